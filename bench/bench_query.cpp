// The query path from a Cube load answer's bytes to the Arrow bytes of its frame (parse, typed
// columns with number conversion, reordering, time columns, units, Arrow encoding), for answers
// of 10,000, 100,000 and 1,000,000 rows with two dimensions (a text and a time) and three
// measures sent as decimal texts, next to parsing the same bytes alone with simdjson.
//
// Targets at 1,000,000 rows: the whole path takes at most 3 times the parse alone
// (counter path_over_parse), and its peak resident memory stays under 4 times the body's size
// (counter peak_rss_over_body of BM_QueryPathPeakMemory).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench/cube_load_body.h"
#include "pkg/plugin/cube_answer_scanner.h"
#include "pkg/plugin/query.h"

namespace {

using bench::MakeBody;
using bench::Query;

const std::string& Body(int rows) {
  static std::map<int, std::string> bodies;
  auto it = bodies.find(rows);
  if (it == bodies.end()) it = bodies.emplace(rows, MakeBody(rows)).first;
  return it->second;
}

// A copy with the parser's padding room, as the HTTP client leaves it.
std::string PaddedCopy(const std::string& body) {
  std::string copy;
  copy.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  copy = body;
  return copy;
}

bool RunPath(std::string body, benchmark::State& state, size_t* arrow_bytes) {
  auto frame = pkg::plugin::frameFromCubeAnswer(std::move(body), Query());
  if (!frame.ok()) {
    state.SkipWithError(frame.error().Message().c_str());
    return false;
  }
  auto arrow = (*frame)->MarshalArrow();
  if (!arrow.ok()) {
    state.SkipWithError(arrow.error().Message().c_str());
    return false;
  }
  *arrow_bytes = arrow->size();
  benchmark::DoNotOptimize(arrow->data());
  return true;
}

double ParseSeconds(const std::string& body) {
  auto start = std::chrono::steady_clock::now();
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto err = parser.parse(body).get(root);
  benchmark::DoNotOptimize(err);
  benchmark::DoNotOptimize(root);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string body = PaddedCopy(Body(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // A parser per answer, as the query path has.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body).get(root)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
  state.counters["body_bytes"] = double(body.size());
}

// Scans body on every iteration.
void ScanLoop(benchmark::State& state, const std::string& body, int threads) {
  pkg::plugin::ScanOptions options;
  options.threads = threads;
  for (auto _ : state) {
    auto scanned = pkg::plugin::scanCubeAnswer(body, options);
    if (!scanned) {
      state.SkipWithError("the scanner left the answer");
      break;
    }
    benchmark::DoNotOptimize(scanned);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
}

// The answer's text into columns by the scanner, on one thread or on the plugin's.
void BM_Scan(benchmark::State& state) {
  ScanLoop(state, Body(static_cast<int>(state.range(0))),
           state.range(1) != 0 ? pkg::plugin::ConversionThreads() : 1);
}

// The same answer with its annotation first, as a server that writes its keys in order sends it.
void BM_ScanAnnotationFirst(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  const size_t data_at = body.find(R"("data":)");
  const size_t annotation_at = body.rfind(R"(,"annotation":)");
  const std::string reordered =
      "{" + body.substr(annotation_at + 1, body.size() - 1 - annotation_at - 1) + "," +
      body.substr(data_at, annotation_at - data_at) + "}";
  ScanLoop(state, reordered, pkg::plugin::ConversionThreads());
}

void BM_QueryPath(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  double path_seconds = 0;
  double parse_seconds = 0;
  size_t arrow_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = PaddedCopy(body);
    // The parse alone, timed in the same run on the same bytes.
    parse_seconds += ParseSeconds(copy);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (!RunPath(std::move(copy), state, &arrow_bytes)) break;
    path_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * body.size()));
  state.counters["body_bytes"] = double(body.size());
  state.counters["arrow_bytes"] = double(arrow_bytes);
  state.counters["path_over_parse"] = parse_seconds > 0 ? path_seconds / parse_seconds : 0;
}

long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

void BM_QueryPathPeakMemory(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double ratio = 0;
  double body_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    long before_kb = StatusKB("VmRSS:");
    std::string body = MakeBody(rows);
    body_size = double(body.size());
    // From here VmHWM counts the peak of what follows (the body already resident).
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    state.ResumeTiming();
    size_t arrow_bytes = 0;
    if (!RunPath(std::move(body), state, &arrow_bytes)) break;
    state.PauseTiming();
    long peak_kb = StatusKB("VmHWM:");
    ratio = double(peak_kb - before_kb) * 1024.0 / body_size;
    state.ResumeTiming();
  }
  state.counters["body_bytes"] = body_size;
  state.counters["peak_rss_over_body"] = ratio;
}

// First, while the process holds nothing else: memory freed by earlier runs would be reused
// without showing in the resident size.
BENCHMARK(BM_QueryPathPeakMemory)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAnnotationFirst)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryPath)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
