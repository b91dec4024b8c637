// Display units from Cube's number formats: Cube describes how a measure is meant to be shown
// (a named format, a number-format specifier or an object, plus a currency code for money) and
// the host shows a field by the unit identifier in its configuration.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace pkg::plugin {

// Cube's "format" of a member as text: a name such as percent_2, a specifier such as $,.2f,
// or what an object format stands for.
class CubeFormat {
 public:
  CubeFormat() = default;
  explicit CubeFormat(std::string text) : text_(std::move(text)) {}

  // Reads a format from its JSON text: null or nothing gives empty text, a JSON string its
  // text, an object {"type","value","alias"} its alias or value when the type is empty or
  // "custom-numeric". Anything else (a number, a list) fails.
  static base::Result<CubeFormat> Decode(std::string_view json);
  static base::Result<CubeFormat> Decode(simdjson::dom::element value);

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const CubeFormat&, const CubeFormat&) = default;

 private:
  std::string text_;
};

// The host unit for a format and currency: "short", "percentunit", "currency" + a known code,
// "currency:" + any other code, or empty text for no unit.
std::string cubeFormatToOrvaneUnit(std::string_view format, std::string_view currency);
// The format's name without a precision suffix _0 to _6.
std::string_view cubeFormatBaseName(std::string_view format);
// The unit of a number-format specifier.
std::string d3SpecifierUnit(std::string_view specifier, std::string_view currency);
// The unit of a currency code; USD when the code is empty.
std::string cubeCurrencyUnit(std::string_view code);

}  // namespace pkg::plugin
