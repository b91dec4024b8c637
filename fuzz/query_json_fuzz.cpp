// Query JSON: the decoder and the Cube query it forwards; numbers keep their text.
#include "base/json_dom.h"
#include "base/json_value.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/cube_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  auto kept = base::json::ParseKeepingNumbers(input);
  // Checked one way only: input that Valid rejects may still parse here, and then it must pass the
  // write checks below too.
  fuzz::Check(kept.ok() || !base::json::Valid(input),
              "a document the strict reader accepts is accepted when keeping numbers");
  if (kept.ok()) {
    auto text = base::json::Marshal(*kept);
    fuzz::Check(text.ok(), "a kept value writes");
    auto again = base::json::ParseKeepingNumbers(*text);
    fuzz::Check(again.ok(), "what we write reads back");
    // Compares the two written texts, not the input, so the first write may change the layout but
    // the second must repeat it.
    fuzz::Check(*base::json::Marshal(*again) == *text, "writing is stable");
  }
  auto query = pkg::plugin::DecodeCubeQuery(input);
  // Decodes the raw input, even when the parse above failed; a refusal ends the run normally.
  if (!query.ok()) return 0;
  auto cube = pkg::plugin::MarshalCubeQuery(*query);
  if (cube.ok()) {
    fuzz::Check(base::json::ParseKeepingNumbers(*cube).ok(), "the Cube query is JSON");
    (void)pkg::plugin::GranularTimeFields(*query);
  }
  return 0;
}
