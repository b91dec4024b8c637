// Cube's load answer through the query's frame shaping into both encodings. The input is a
// query JSON, a newline, and the answer body; without a newline the whole input is the answer
// to a query over the members the seeds use.
#include "data/frame.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/cube_query.h"
#include "pkg/plugin/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  std::string_view query_json =
      R"({"dimensions":["orders.status","orders.createdAt","orders.createdAt.day"],)"
      R"("measures":["orders.count","orders.total"],)"
      R"("timeDimensions":[{"dimension":"orders.createdAt","granularity":"day"}]})";
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    query_json = input.substr(0, nl);
    input.remove_prefix(nl + 1);
  }
  auto query = pkg::plugin::DecodeCubeQuery(query_json);
  if (!query.ok()) return 0;
  auto frame = pkg::plugin::frameFromCubeAnswer(std::string(input), *query);
  if (!frame.ok()) return 0;
  auto arrow = (*frame)->MarshalArrow();
  auto json = (*frame)->MarshalJSON();
  fuzz::Check(arrow.ok() == json.ok(), "the two encodings agree on success");
  if (json.ok()) {
    data::Frame back;
    fuzz::Check(!back.UnmarshalJSON(*json), "the frame JSON we write reads back");
  }
  return 0;
}
