// The query reply's message bytes against protobuf's own serialization of the same reply, and
// the large frames handed over rather than copied.
#include "backend/grpcplugin/reply_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using backend::grpcplugin::kReferencedFrameBytes;
using backend::grpcplugin::QueryDataReplyBuffer;

// The slices come back in message order, so joining them gives the message bytes wherever the
// buffer split them between copied and referenced pieces.
std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Byte i is seed + 31 * i modulo 256, so 'a' gives 97, 128, 159. As 31 is odd, the pattern repeats
// only after 256 bytes, and bytes shifted by less than that show up as a mismatch.
std::string Filled(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31);
  return s;
}

pluginv2::DataResponse Response(std::vector<std::string> frames) {
  pluginv2::DataResponse r;
  for (auto& f : frames) r.add_frames(std::move(f));
  return r;
}

TEST(QueryDataReplyBuffer, SameBytesAsProtobuf) {
  struct Case {
    const char* name;
    pluginv2::QueryDataResponse reply;
  };
  std::vector<Case> cases;
  // With no map entries the message has zero bytes, yet a buffer must still come back rather than
  // null.
  cases.push_back({"no responses", {}});
  {
    Case c{"one large frame", {}};
    (*c.reply.mutable_responses())["A"] = Response({Filled(200000, 'a')});
    (*c.reply.mutable_responses())["A"].set_status(200);
    cases.push_back(std::move(c));
  }
  {
    // Frame sizes at the reference threshold and where the length takes another varint byte.
    Case c{"frames around the thresholds", {}};
    (*c.reply.mutable_responses())["B"] =
        Response({Filled(kReferencedFrameBytes - 1, 'b'), Filled(kReferencedFrameBytes, 'c'), "",
                  Filled(127, 'd'), Filled(128, 'e'), Filled(16383, 'f'), Filled(2097152, 'g')});
    // A length of 127 takes one varint byte and 128 two, 16383 two and 16384 three, 2097152 four.
    // The empty frame still needs its tag and a zero length.
    cases.push_back(std::move(c));
  }
  {
    Case c{"every field, several responses", {}};
    auto& responses = *c.reply.mutable_responses();
    pluginv2::DataResponse a = Response({Filled(70000, 'h'), "small frame"});
    a.set_jsonmeta(R"({"notices":[]})");
    a.set_status(200);
    a.set_format(pluginv2::DataFrameFormat::ARROW);
    responses["A"] = std::move(a);
    // Without frames, all of this value's bytes come from the part protobuf serializes itself.
    pluginv2::DataResponse b;
    b.set_error("Invalid query JSON: \xc3\xa9");
    b.set_status(400);
    b.set_errorsource("downstream");
    responses["B"] = std::move(b);
    responses[""] = Response({Filled(kReferencedFrameBytes * 3, 'i')});
    // The key length 300 takes two varint bytes and the value is empty, so the entry size is 1 + 2
    // + 300 + 1 + 1 = 305.
    responses[std::string(300, 'k')] = Response({});
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken first, because the call below moves the large frames out of the reply.
    const std::string want = c.reply.SerializeAsString();
    auto buffer = QueryDataReplyBuffer(c.reply);
    ASSERT_TRUE(buffer.has_value());
    const std::string got = Bytes(*buffer);
    EXPECT_EQ(got.size(), want.size());
    // Compared as a bool so that a failure doesn't print megabytes of frame bytes.
    EXPECT_TRUE(got == want);
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(got));
  }
}

TEST(QueryDataReplyBuffer, LargeFramesAreHandedOverNotCopied) {
  pluginv2::QueryDataResponse reply;
  std::string large = Filled(kReferencedFrameBytes * 8, 'x');
  const char* storage = large.data();
  // A separate copy of the contents, since large is moved from below.
  const std::string copy = large;
  pluginv2::DataResponse& a = (*reply.mutable_responses())["A"];
  a.add_frames(std::move(large));
  a.add_frames("tiny");
  // Moved into the message, the string keeps its storage.
  ASSERT_EQ(reply.responses().at("A").frames(0).data(), storage);

  std::optional<grpc::ByteBuffer> buffer = QueryDataReplyBuffer(reply);
  ASSERT_TRUE(buffer.has_value());
  EXPECT_TRUE(reply.responses().at("A").frames(0).empty());
  EXPECT_EQ(reply.responses().at("A").frames(1), "tiny");

  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(buffer->Dump(&slices).ok());
  bool referenced = false;
  for (const grpc::Slice& s : slices) {
    // A referenced frame starts its own slice, as the tag and length before it close the previous
    // one, so its address matches exactly.
    if (reinterpret_cast<const char*>(s.begin()) == storage) {
      referenced = true;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.begin()), s.size()), copy);
    }
  }
  EXPECT_TRUE(referenced) << "the frame's bytes were copied";

  // The buffer outlives the reply: the frame lives as long as a slice refers to it.
  reply.Clear();
  pluginv2::QueryDataResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes(*buffer)));
  EXPECT_EQ(parsed.responses().at("A").frames(0), copy);
  EXPECT_EQ(parsed.responses().at("A").frames(1), "tiny");
}

}  // namespace
