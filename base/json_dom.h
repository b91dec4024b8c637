// Reading parsed JSON (simdjson's document) into records, with the rules every record of ours
// shares: null leaves a text member as it is and empties an optional one, and a value of the
// wrong kind is an error that names the kind and the member.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/result.h"

namespace base::json {

// "string", "number", "object", ... as messages name them.
std::string_view KindName(simdjson::dom::element_type t);
// cannot decode <kind> into <what> "<key>" (or: into a <what>, without a key)
Error WrongKind(simdjson::dom::element v, std::string_view what, std::string_view key);

Error ReadText(std::string_view key, simdjson::dom::element v, std::string& out);
Error ReadOptionalInt(std::string_view key, simdjson::dom::element v, std::optional<int64_t>& out);
// A generic copy, for values passed along as they are.
Value FromElement(simdjson::dom::element v);

// Parses one JSON document (surrounding white space allowed) into a generic value whose numbers
// keep the text they were written in, so that a value passed along is written exactly as it came
// (1e20 stays 1e20, -0.0 stays -0.0) and integers of any size are read.
Result<Value> ParseKeepingNumbers(std::string_view text);

}  // namespace base::json
