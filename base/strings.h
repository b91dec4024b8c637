// Text helpers shared across the code base: trimming, splitting, number parsing with the
// classic parse rules and messages, and canonical HTTP header names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits at every occurrence of sep; an empty s gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);

// Decimal integer with an optional sign, digits only. Errors read
// strconv.ParseInt: parsing "12a": invalid syntax (or: value out of range).
Result<int64_t> ParseInt(std::string_view s);
// Integer with an optional sign and base prefix (0x, 0o, 0b, or a leading 0 for octal).
Result<int64_t> ParseIntAnyBase(std::string_view s);
Result<uint64_t> ParseUintAnyBase(std::string_view s);
// Decimal or hexadecimal float with optional sign and exponent; inf, infinity and nan in any
// case. Out of range values fail with "value out of range".
Result<double> ParseFloat(std::string_view s);
// The general reading behind ParseFloat, which takes plain decimals of few digits on a shorter
// road with the same outcome; for tests that compare the two.
Result<double> ParseFloatGeneral(std::string_view s);
// That shorter road alone: [+-]digits[.digits] of at most 19 digits whose value it reads exactly
// as ParseFloat does, nothing for every other text. No error value to make, for readers of many
// cells that try it first.
std::optional<double> ParsePlainDecimal(std::string_view s);
// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view s);

// The canonical form of a header name: first letter and every letter after a hyphen upper
// case, the others lower case. A name with characters that header names may not hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace base
