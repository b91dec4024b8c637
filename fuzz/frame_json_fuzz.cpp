// The frame JSON reader, and the writers on whatever it accepts.
#include "data/frame.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  data::Frame frame;
  if (frame.UnmarshalJSON(fuzz::Text(data, size))) return 0;
  auto json = frame.MarshalJSON();
  (void)frame.MarshalArrow();
  if (json.ok()) {
    data::Frame back;
    fuzz::Check(!back.UnmarshalJSON(*json), "the frame JSON we write reads back");
    auto again = back.MarshalJSON();
    fuzz::Check(again.ok() && *again == *json, "a frame read back writes the same JSON");
  }
  return 0;
}
