/*
 * Checks the exact bytes of log records and that concurrent records stay whole. Most tests log
 * into an in-memory sink and compare a line whose timestamp has been replaced by a fixed letter.
 * The last one sends records through a real pipe in place of standard error, to exercise the
 * descriptor sink's separate handling of short and long lines.
 */
#include "backend/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "base/json_value.h"
#include "base/metadata.h"

namespace backend::log {
namespace {

using ::testing::MatchesRegex;

// ConcurrentWrites keeps its default of false, so the logger's own mutex orders the calls to
// Write. The tests read lines without locking, which requires that no writer is still running.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct LoggerFixture : ::testing::Test {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  Logger logger{Options{Level::kDebug, "", sink}};

  // The line with its timestamp replaced, so the rest can be compared exactly.
  std::string Line(size_t i) {
    std::string line = sink->lines.at(i);
    auto pos = line.find("\"@timestamp\":\"");
    if (pos != std::string::npos) {
      // 14 is the length of the searched text, from the key's opening quote to the value's. The
      // replacement therefore covers only the characters between the value's quotes.
      auto end = line.find('"', pos + 14);
      line.replace(pos + 14, end - pos - 14, "T");
    }
    return line;
  }
};

// The arguments start with zeta to show that output order comes from sorting, not from the call.
// '@' sorts before the letters, which puts the fixed keys first.
TEST_F(LoggerFixture, LineHasSortedKeysEscapingAndOneNewline) {
  logger.Info("Plugin <started> & ready", "zeta", 1, "alpha", "a\"b", "err", base::NewError("boom"),
              "took", std::chrono::milliseconds(1500), "list", std::vector<std::string>{"x"});
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(Line(0),
            "{\"@level\":\"info\",\"@message\":\"Plugin \\u003cstarted\\u003e \\u0026 ready\","
            "\"@timestamp\":\"T\",\"alpha\":\"a\\\"b\",\"err\":\"boom\",\"list\":[\"x\"],"
            "\"took\":\"1.5s\",\"zeta\":1}\n");
}

TEST_F(LoggerFixture, TimestampIsRFC3339WithMicroseconds) {
  logger.Debug("x");
  auto doc = base::json::Parse(sink->lines.at(0));
  ASSERT_TRUE(doc.ok());
  EXPECT_THAT(doc->Find("@timestamp")->as_string(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"
                           "(Z|[+-][0-9]{2}:[0-9]{2})"));
}

// A plain odd value and a StackTrace end up under different keys. Upper-case letters sort between
// '@' and the lower-case ones, hence the place of EXTRA_VALUE_AT_END.
TEST_F(LoggerFixture, OddArgumentsKeepTheLastValue) {
  logger.Warn("odd", "a", 1, "b");
  EXPECT_EQ(Line(0),
            "{\"@level\":\"warn\",\"@message\":\"odd\",\"@timestamp\":\"T\","
            "\"EXTRA_VALUE_AT_END\":\"b\",\"a\":1}\n");
  logger.Error("panic", "error", "x", StackTrace{"frame 1"});
  EXPECT_EQ(Line(1),
            "{\"@level\":\"error\",\"@message\":\"panic\",\"@timestamp\":\"T\",\"error\":\"x\","
            "\"stacktrace\":\"frame 1\"}\n");
}

// The second derivation turns b from 2 into 3, and the call's own argument replaces a.
TEST_F(LoggerFixture, WithMergesAndCallArgumentsWin) {
  Logger derived = logger.WithArgs("b", 2, "a", 1, "odd").WithArgs("b", 3);
  derived.Info("m", "a", "call");
  // The set-aside value of the first derivation stays an implied pair of the next one.
  EXPECT_EQ(Line(0),
            "{\"@level\":\"info\",\"@message\":\"m\",\"@timestamp\":\"T\","
            "\"EXTRA_VALUE_AT_END\":\"odd\",\"a\":\"call\",\"b\":3}\n");
  // Deriving leaves logger unchanged, so this record has neither a nor b.
  logger.WithArgs("k", 1, "tail").Info("n");
  EXPECT_EQ(Line(1),
            "{\"@level\":\"info\",\"@message\":\"n\",\"@timestamp\":\"T\","
            "\"EXTRA_VALUE_AT_END\":\"tail\",\"k\":1}\n");
}

// The context holds endpoint twice, and the one added later wins. dsUid from the call beats the
// one from the context.
TEST_F(LoggerFixture, ContextualAttributesAppendAndCallArgumentsOverride) {
  base::Context ctx = WithContextualAttributes(base::Context(), {"dsUid", "u1", "endpoint", "x"});
  ctx = WithContextualAttributes(ctx, {"endpoint", "queryData"});
  logger.FromContext(ctx).Info("m", "dsUid", "call");
  EXPECT_EQ(Line(0),
            "{\"@level\":\"info\",\"@message\":\"m\",\"@timestamp\":\"T\",\"dsUid\":\"call\","
            "\"endpoint\":\"queryData\"}\n");
  logger.FromContext(base::Context()).Info("plain");
  EXPECT_EQ(Line(1), "{\"@level\":\"info\",\"@message\":\"plain\",\"@timestamp\":\"T\"}\n");
}

// The fallback record loses the pair "v" altogether rather than showing it as null.
TEST_F(LoggerFixture, UnserializableValueGivesTheWarnLine) {
  logger.Info("nan", "v", std::nan(""));
  EXPECT_EQ(Line(0),
            "{\"@level\":\"info\",\"@message\":\"nan\",\"@timestamp\":\"T\","
            "\"@warn\":\"logging contained values that don't serialize to json\"}\n");
}

TEST_F(LoggerFixture, ThresholdDropsTraceAndNamedLoggersCarryModule) {
  logger.Trace("hidden");
  EXPECT_TRUE(sink->lines.empty());
  EXPECT_EQ(logger.Level(), Level::kDebug);
  Logger trace{Options{Level::kTrace, "plugin", sink}};
  trace.Named("mux").Trace("shown");
  EXPECT_EQ(Line(0),
            "{\"@level\":\"trace\",\"@message\":\"shown\",\"@module\":\"plugin.mux\","
            "\"@timestamp\":\"T\"}\n");
  EXPECT_EQ(Default().Level(), Level::kDebug);
}

TEST(ContextualMetadataTest, ParsesWellFormedPairsOnly) {
  base::IncomingMetadata md;
  for (const char* v : {"user:::alice", "a:::b:::c", ":::v", "k:::", "nosep", "team:::core"}) {
    // The key is stored in lower case while the code asks for it in mixed case, so the lookup has
    // to bridge the two.
    md.entries.emplace_back("loggerparamsctxmetadata", v);
  }
  md.entries.emplace_back("other", "x:::y");
  base::Context ctx = base::WithIncomingMetadata(base::Context(), md);
  Attrs attrs = ContextualAttributesFromIncomingContext(ctx);
  // Two of the six values are well formed, each giving a key and a value; the entry under "other"
  // is ignored.
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].KeyText(), "user");
  EXPECT_EQ(attrs[1].KeyText(), "alice");
  EXPECT_EQ(attrs[2].KeyText(), "team");
  EXPECT_EQ(attrs[3].KeyText(), "core");
  EXPECT_TRUE(ContextualAttributesFromIncomingContext(base::Context()).empty());
}

TEST(LoggerConcurrencyTest, LinesNeverInterleave) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger{Options{Level::kDebug, "", sink}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("m", "t", t, "i", i);
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads of 200 records each. The count shows that none was lost, and the parse below that
  // each line holds exactly one JSON value.
  ASSERT_EQ(sink->lines.size(), 800u);
  for (const auto& line : sink->lines) EXPECT_TRUE(base::json::Valid(line)) << line;
}

// Records written at once from many threads to standard error on a pipe, as the host reads it.
// Short records do not wait for one another there, and none may come between the parts of a
// long one: the reader takes little at a time, so the pipe fills and a long record goes in
// parts.
TEST(LoggerConcurrencyTest, RecordsOnAPipeStayWholeLines) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to the pipe once closed fails rather than ends the test
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // The logger duplicates descriptor 2 when it is built, so the pipe has to be in place just for
  // that. Afterwards standard error is restored, and the test's own messages go where they
  // normally do.
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  auto logger = std::make_unique<Logger>(Options{Level::kDebug, "", nullptr});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);

  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  const std::string long_text(6000, 'x');  // beyond what a pipe takes whole
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // One record in ten is long, 30 of each thread's 300, so long writes regularly meet short
        // ones from other threads.
        if (i % 10 == 0) {
          logger->Info("long", "t", t, "i", i, "text", long_text);
        } else {
          logger->Info("short", "t", t, "i", i);
        }
      }
    });
  }
  std::string text;
  // Thread and index identify a record. A set drops repeats, so 2400 entries from at most 2400
  // lines mean that each record arrived once.
  std::set<std::pair<int64_t, int64_t>> seen;
  std::string broken;  // the first line that is not a whole record
  int lines = 0;
  char buf[512];
  // The loop must stop by count: the logger still holds a write end of the pipe, so a further read
  // would block instead of reporting the end.
  while (lines < kThreads * kRecords && broken.empty()) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A read can end in the middle of a line; the rest stays in text until later reads bring its
    // newline.
    for (size_t nl; broken.empty() && (nl = text.find('\n')) != std::string::npos;
         text.erase(0, nl + 1)) {
      ++lines;
      const std::string line = text.substr(0, nl);
      auto record = base::json::Parse(line);
      const base::json::Value* message = record.ok() ? record->Find("@message") : nullptr;
      const base::json::Value* t = record.ok() ? record->Find("t") : nullptr;
      const base::json::Value* i = record.ok() ? record->Find("i") : nullptr;
      const base::json::Value* long_value = record.ok() ? record->Find("text") : nullptr;
      // A long record must also carry its full text, since a foreign line inside the string could
      // go unnoticed if only the keys were checked.
      if (!message || !t || !i ||
          (message->as_string() == "long" &&
           !(long_value && long_value->as_string() == long_text))) {
        // Cut to 300 characters to keep a failure message readable when the line is a long record.
        broken = line.substr(0, 300);
        break;
      }
      seen.emplace(static_cast<int64_t>(t->as_number()), static_cast<int64_t>(i->as_number()));
    }
  }
  // Writers still blocked on a full pipe fail their writes once nobody reads it.
  ::close(fds[0]);
  for (auto& w : writers) w.join();
  EXPECT_EQ(broken, "");
  EXPECT_EQ(seen.size(), size_t{kThreads * kRecords});
  logger.reset();
}

}  // namespace
}  // namespace backend::log
