// URL parsing and the query string of an address.
#include "backend/httpclient/url.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = backend::httpclient::ParseURL(fuzz::Text(data, size));
  if (!url.ok()) return 0;
  (void)url->Hostname();
  (void)url->Port();
  (void)url->Query();
  return 0;
}
