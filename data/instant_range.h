// Instants that the frame encodings cannot carry. Arrow stores a time as signed 64-bit
// nanoseconds (about 1677-09-21 to 2262-04-11); a field may hold any calendar instant. Both
// encodings write such a cell as null and add a warning notice that names the field and counts
// its cells, so that Arrow and JSON readers see the same frame.
#pragma once

#include <memory>

#include "data/frame.h"

namespace data {

// Whether an encoding writes the instant as it is.
inline bool Encodable(const base::Time& t) { return t.UnixNanos().has_value(); }

// The frame's metadata with one warning notice per time field holding instants that cannot be
// encoded; nullptr when every instant can (the frame's own metadata is written then).
std::unique_ptr<FrameMeta> MetaWithInstantNotices(const Frame& frame);

// Whether the field holds an instant that cannot be encoded: its cells then go out as nullable.
bool HoldsUnencodableInstant(const Field& field);

}  // namespace data
