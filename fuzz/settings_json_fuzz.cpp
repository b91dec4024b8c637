// The data source's settings JSON and secrets.
#include "fuzz/fuzz_support.h"
#include "pkg/models/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  backend::DataSourceInstanceSettings s;
  s.URL = "http://127.0.0.1:4000";
  // The input goes in as raw text, so malformed JSON reaches the loader too; whether loading
  // succeeds is not checked.
  s.JSONData = std::string(fuzz::Text(data, size));
  s.DecryptedSecureJSONData = {{"apiKey", "k"}};
  (void)pkg::models::LoadPluginSettings(s);
  return 0;
}
