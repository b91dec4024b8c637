// Texts from Cube: the time forms, number texts, and the mending of broken text in answers.
#include "base/time.h"
#include "base/utf8.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/query.h"
#include "pkg/plugin/record_columns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  if (auto t = pkg::plugin::parseCubeTime(input)) {
    const std::string text = base::FormatRFC3339Nano(*t);
    auto back = base::ParseRFC3339(text);
    fuzz::Check(back.has_value() && *back == *t, "a parsed instant formats and reads back");
  }
  (void)pkg::plugin::convertToNumber(input);
  const std::string mended = base::ReplaceBrokenJSONText(input);
  fuzz::Check(base::ValidUTF8(mended), "mended text is UTF-8");
  fuzz::Check(base::ReplaceBrokenJSONText(mended) == mended, "mending is stable");
  return 0;
}
