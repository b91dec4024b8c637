// A frame as text for people: the field names, a line with each field's kind ("time",
// "number", "text", ...) with its unit in words and whether it is filterable, then the rows with
// numbers shown for their unit (percent, currency with its code, bytes, ...), every column
// padded to its widest cell.
#pragma once

#include <string>
#include <string_view>

#include "data/frame.h"

namespace tools::hostctl {

std::string FormatFrameTable(const data::Frame& frame);

// A number as a dashboard with this unit shows it: "63.16%" for 0.6316 under "percentunit",
// "USD 113.85" under "currencyUSD", "1.5 KiB" under "bytes"; shortest text without a unit.
std::string FormatForUnit(double value, std::string_view unit);

// The unit in words: "percent", "currency USD", "bytes", ...; the identifier itself when it is
// none of those.
std::string UnitWords(std::string_view unit);

}  // namespace tools::hostctl
