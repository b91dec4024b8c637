// A frame as text for people: the field names, a line with each field's type, unit and whether
// it is filterable, then the rows, every column padded to its widest cell.
#pragma once

#include <string>

#include "data/frame.h"

namespace tools::hostctl {

std::string FormatFrameTable(const data::Frame& frame);

}  // namespace tools::hostctl
