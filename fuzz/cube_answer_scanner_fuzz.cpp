// The scanner against the parsed document: wherever the scanner reads an answer, in one range or
// split into ranges from every byte, it must give what the general reading gives (the rows'
// frame, the annotation, the row count); where the general reading refuses an answer, the
// scanner must leave it.
#include "data/frame.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/cube_answer_scanner.h"
#include "pkg/plugin/query.h"

namespace {

struct Reading {
  std::string frame;
  int64_t rows = 0;
  std::set<std::string, std::less<>> numbers;
};

std::optional<Reading> General(const std::string& body) {
  simdjson::dom::parser parser;
  auto answer = pkg::plugin::DecodeCubeAPIResponse(parser, body);
  if (!answer.ok()) return std::nullopt;
  pkg::plugin::RecordColumns columns(pkg::plugin::convertDataTypes(answer->Annotation));
  if (answer->HasData && columns.AddRows(answer->Data)) return std::nullopt;
  auto json = columns.ToFrame("response")->MarshalJSON();
  if (!json.ok()) return std::nullopt;
  return Reading{*json, static_cast<int64_t>(answer->RowCount()),
                 pkg::plugin::convertDataTypes(answer->Annotation)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::Text(data, size));
  const std::optional<Reading> want = General(body);
  for (auto [threads, min_bytes] :
       {std::pair{1, size_t{1} << 20}, {3, size_t{1}}, {7, size_t{16}}}) {
    pkg::plugin::ScanOptions options;
    options.threads = threads;
    options.min_bytes_per_range = min_bytes;
    auto scanned = pkg::plugin::scanCubeAnswer(body, options);
    if (!scanned) continue;
    fuzz::Check(want.has_value(), "the scanner reads only what the general reading reads");
    fuzz::Check(pkg::plugin::RecordColumns::CanJoinInOrder(scanned->ranges),
                "the scanner's ranges join");
    auto frame = pkg::plugin::RecordColumns::JoinInOrder(std::move(scanned->ranges), threads)
                     .ToFrame("response")
                     ->MarshalJSON();
    fuzz::Check(frame.ok() && *frame == want->frame,
                "the scanner's rows are the general reading's");
    fuzz::Check(scanned->row_count == want->rows, "the scanner counts the rows alike");
    fuzz::Check(pkg::plugin::convertDataTypes(scanned->annotation) == want->numbers,
                "the scanner's annotation is the answer's");
  }
  return 0;
}
