// Reading Cube's and the host's JSON into this data source's records with the decoding rules
// every record here shares: null leaves a member empty, a value of the wrong kind is an error
// naming the kind and the member.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace pkg::plugin {

// "string", "number", "object", ... as messages name them.
std::string_view KindName(simdjson::dom::element_type t);
// cannot decode <kind> into <what> "<key>"
base::Error WrongKind(simdjson::dom::element v, std::string_view what, std::string_view key);

base::Error ReadText(std::string_view key, simdjson::dom::element v, std::string& out);
base::Error ReadOptionalInt(std::string_view key, simdjson::dom::element v,
                            std::optional<int64_t>& out);
// A generic copy, for values passed along as they are (filters, time dimensions, order).
base::json::Value ToJSONValue(simdjson::dom::element v);

}  // namespace pkg::plugin
