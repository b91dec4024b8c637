// The JSON form of frames: {"schema":...,"data":...}, written in one streaming pass over the
// columns. The writers can also write into a larger document (the response JSON).
#pragma once

#include <string>

#include "base/json_writer.h"
#include "base/result.h"
#include "data/frame.h"

namespace data {

// Which parts of the frame object to write; any other value writes {}.
enum class FrameInclude : int {
  kIncludeAll = 1,
  kIncludeDataOnly = 2,
  kIncludeSchemaOnly = 3,
};

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);

// Writes the frame object into w. On error w holds an incomplete document: drop it.
base::Error WriteFrameJSON(base::JsonWriter& w, const Frame& frame,
                           FrameInclude include = FrameInclude::kIncludeAll);
// Writes the JSON array of frames (null for an absent one) into w, with the same rule.
base::Error WriteFramesJSON(base::JsonWriter& w, const Frames& frames);

}  // namespace data
