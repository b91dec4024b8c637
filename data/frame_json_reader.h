// Reading frames from their JSON form, also from inside a larger document (the response JSON).
#pragma once

#include "data/frame.h"
#include "data/json_reader.h"

namespace data {

// Reads one frame object into out (which is reset first). On error out is incomplete.
base::Error ReadFrameJSON(JsonReader& r, od::value v, Frame& out);
// Reads a JSON array of frame objects; null entries become absent frames.
base::Error ReadFramesJSON(JsonReader& r, od::value v, Frames& out);

}  // namespace data
