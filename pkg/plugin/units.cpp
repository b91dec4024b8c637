/*
 * Reduces a Cube number format to one piece of text and maps that text, with a currency code, to
 * the host's unit identifier. Decode handles the JSON side, and its text overload parses and hands
 * the element to the other one. The mapping first tries the format as a name without its precision
 * suffix, then as a number-format specifier. Money formats from both routes end in
 * cubeCurrencyUnit, and empty text means no unit.
 */
#include "pkg/plugin/units.h"

#include <set>

#include "base/format.h"
#include "base/json_dom.h"
#include "base/strings.h"

namespace pkg::plugin {

namespace {

// The currencies the host knows by name; filled once, only read afterwards.
const std::set<std::string, std::less<>>& KnownCurrencies() {
  static const std::set<std::string, std::less<>> kCodes = {
      "USD", "GBP", "EUR", "JPY", "RUB", "UAH", "BRL", "DKK", "ISK", "NOK",
      "SEK", "CZK", "CHF", "PLN", "BTC", "ZAR", "INR", "KRW", "IDR", "PHP",
      "VND", "TRY", "MYR", "XPF", "BGN", "PYG", "UYU", "ILS"};
  return kCodes;
}

}  // namespace

base::Result<CubeFormat> CubeFormat::Decode(std::string_view json) {
  json = base::TrimSpace(json);
  if (json.empty() || json == "null") return CubeFormat();
  simdjson::dom::parser parser;
  simdjson::dom::element value;
  // The last argument lets simdjson copy the input when it lacks the padding the parser needs, so
  // any view will do. The element points into the parser, which is why the result must own its
  // text.
  if (auto err = parser.parse(json.data(), json.size(), true).get(value)) {
    return base::NewError(std::string("invalid format JSON: ") + simdjson::error_message(err));
  }
  return Decode(value);
}

base::Result<CubeFormat> CubeFormat::Decode(simdjson::dom::element value) {
  if (value.is_null()) return CubeFormat();
  std::string_view text;
  // get() returns an error code, so the negation means the value was a string.
  if (!value.get_string().get(text)) return CubeFormat(std::string(text));
  simdjson::dom::object object;
  if (value.get_object().get(object)) {
    return base::NewError(
        base::Format("cannot decode %s into a format object", base::json::KindName(value.type())));
  }
  std::string_view type, format_value, alias;
  for (auto [key, member] : object) {
    std::string_view* target = key == "type"    ? &type
                               : key == "value" ? &format_value
                               : key == "alias" ? &alias
                                                : nullptr;
    // Unknown keys are skipped before their type is looked at, so {"value":"abbr","other":[1]}
    // still decodes.
    if (target == nullptr) continue;
    if (member.is_null()) {
      *target = {};
    } else if (member.get_string().get(*target)) {
      return base::NewError(base::Format("cannot decode %s into format field %q of type string",
                                         base::json::KindName(member.type()), key));
    }
  }
  // Checked after the loop because the keys may come in any order. Another type gives an empty
  // format, not an error.
  if (!type.empty() && type != "custom-numeric") return CubeFormat();
  if (!alias.empty()) return CubeFormat(std::string(alias));
  return CubeFormat(std::string(format_value));
}

std::string_view cubeFormatBaseName(std::string_view format) {
  size_t underscore = format.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0) return format;
  // Exactly one digit may follow the last underscore: percent_2 has size 9 and underscore 7, so it
  // becomes percent, while currency_12 leaves 3 and stays whole.
  if (format.size() - underscore == 2 && format.back() >= '0' && format.back() <= '6') {
    return format.substr(0, underscore);
  }
  return format;
}

std::string cubeCurrencyUnit(std::string_view code) {
  if (code.empty()) return "currencyUSD";
  std::string upper = base::ToUpper(base::TrimSpace(code));
  if (KnownCurrencies().count(upper) > 0) return "currency" + upper;
  return "currency:" + upper;
}

std::string d3SpecifierUnit(std::string_view specifier, std::string_view currency) {
  // A dollar sign anywhere wins over the last character.
  if (specifier.find('$') != std::string_view::npos) return cubeCurrencyUnit(currency);
  if (specifier.empty()) return {};
  switch (specifier.back()) {
    case '%':
    case 'p':
      return "percentunit";
    case 's':
      return "short";
    default:
      return {};
  }
}

std::string cubeFormatToOrvaneUnit(std::string_view format, std::string_view currency) {
  currency = base::TrimSpace(currency);
  std::string_view name = cubeFormatBaseName(format);
  if (name.empty() || name == "id" || name == "number" || name == "decimal") return {};
  if (name == "abbr") return "short";
  if (name == "percent") return "percentunit";
  if (name == "currency") return cubeCurrencyUnit(currency);
  // Unlike "currency", accounting without a code does not fall back to USD.
  if (name == "accounting") return currency.empty() ? std::string() : cubeCurrencyUnit(currency);
  // The full format goes on, not the stripped name, since a specifier's last character decides its
  // unit.
  return d3SpecifierUnit(format, currency);
}

}  // namespace pkg::plugin
