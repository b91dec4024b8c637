// UTF-8 decoding and encoding shared by the text readers and writers (quoting, JSON escaping,
// HAR bodies, the Cube answer scanner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence that starts at s[i]: its length in bytes and its code point, or 0
// when the bytes there are not a valid, shortest-form sequence of a Unicode scalar value.
int DecodeRune(std::string_view s, size_t i, uint32_t* cp);

// Appends the UTF-8 sequence of a code point below 0x110000 (a surrogate too: the caller decides
// what it accepts).
void AppendRune(std::string& out, uint32_t cp);

// The value of the JSON escape \uXXXX at s[i], or -1 when there is none (hex digits of
// either case).
int32_t JSONEscapeAt(std::string_view s, size_t i);

// Whether all of s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// JSON text made readable where it carries broken text: every byte that does not belong to a
// valid UTF-8 sequence becomes U+FFFD, and so does a \u escape of a surrogate without its other
// half (written as \ufffd). Everything else stays as it is, byte for byte.
std::string ReplaceBrokenJSONText(std::string_view json);

}  // namespace base
