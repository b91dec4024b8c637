/*
 * Checks the header codec against literal wire bytes, and the splitting of a tagged log line into
 * level and message. Both tests walk a table of cases.
 */
#include "internal/multiplexer/frame.h"

#include <gtest/gtest.h>

#include "internal/multiplexer/line_log.h"

namespace internal::multiplexer {
namespace {

TEST(FrameHeaderTest, FieldsAreBigEndianAtFixedOffsets) {
  struct Case {
    FrameHeader header;
    EncodedHeader bytes;
  };
  // The values differ per byte so that a swapped order or wrong offset shows: length 262144 is
  // 0x00040000, hence 0, 4, 0, 0. The last case has a version and type outside the known ones,
  // which must survive unchanged in both directions.
  const Case cases[] = {
      {{.type = kTypeData, .flags = 0, .stream_id = 1, .length = 5},
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {{.type = kTypeWindowUpdate,
        .flags = kFlagSyn | kFlagAck,
        .stream_id = 0x01020304,
        .length = 262144},
       {0, 1, 0, 3, 1, 2, 3, 4, 0, 4, 0, 0}},
      {{.type = kTypePing, .flags = kFlagFin | kFlagRst, .stream_id = 0, .length = 0xfffffffe},
       {0, 2, 0, 12, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe}},
      {{.version = 7, .type = 0xff, .flags = 0x8001, .stream_id = 0xffffffff, .length = 2},
       {7, 0xff, 0x80, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeHeader(c.header), c.bytes);
    EXPECT_EQ(DecodeHeader(c.bytes), c.header);
  }
}

TEST(LineLogTest, LevelComesFromTheLinesTag) {
  using backend::log::Level;
  struct Case {
    std::string_view line;
    Level level;
    std::string_view message;
  };
  // A tag counts only as a whole: "[ERRATIC]" begins like "[ERR]" but isn't one, so the line keeps
  // its full text at info level, as an untagged line does.
  const Case cases[] = {
      {"[ERR] Failed to read header: EOF", Level::kError, "Failed to read header: EOF"},
      {"[ERROR] x", Level::kError, "x"},
      {"[WARN] backlog exceeded", Level::kWarn, "backlog exceeded"},
      {"[INFO] y", Level::kInfo, "y"},
      {"[DEBUG] z", Level::kDebug, "z"},
      {"[TRACE] t", Level::kTrace, "t"},
      {"no tag here", Level::kInfo, "no tag here"},
      {"[ERRATIC] not a tag", Level::kInfo, "[ERRATIC] not a tag"},
  };
  for (const Case& c : cases) {
    const TaggedLine tagged = InferLevel(c.line);
    EXPECT_EQ(tagged.level, c.level) << c.line;
    EXPECT_EQ(tagged.message, c.message) << c.line;
  }
}

}  // namespace
}  // namespace internal::multiplexer
