/*
 * Turns a data frame into a plain text table: one column per field, with the name on the first
 * line, the kind and unit on the second and the rows below. Every cell becomes text first, with
 * numbers formatted by the field's unit, because column widths are known only when all texts are.
 * Then the lines are joined and padded. The words for a unit and the format of its values are
 * chosen separately, so a new unit needs a branch in both.
 */
#include "tools/hostctl/frame_table.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "base/format.h"
#include "base/time.h"

namespace tools::hostctl {

namespace {

// The currency code of "currencyUSD" or "currency:XYZ"; empty for other units.
std::string_view CurrencyCode(std::string_view unit) {
  if (!unit.starts_with("currency")) return {};
  // 8 is the length of "currency". "currencyUSD" gives "USD" and "currency:XYZ" gives "XYZ"; a
  // bare "currency" gives an empty code, which callers treat as no currency.
  unit.remove_prefix(8);
  if (unit.starts_with(":")) unit.remove_prefix(1);
  return unit;
}

// value scaled down by step while it is that large, with the scale's suffix.
std::string Scaled(double value, double step, const char* const* suffixes, size_t count,
                   const char* separator) {
  size_t i = 0;
  // Stops at the last suffix, so larger values just keep growing there. With step 1024, 1536 is
  // divided once and prints as "1.5 KiB".
  while (i + 1 < count && std::fabs(value) >= step) {
    value /= step;
    ++i;
  }
  std::string text = base::FormatFloat(value, 'f', i == 0 ? 0 : 1);
  // An unscaled fraction would lose its decimals with the format above: 0.25 stays "0.25", while
  // 999 prints without a decimal point.
  if (i == 0 && std::trunc(value) != value) text = base::FormatFloat(value, 'g', -1);
  return text + separator + suffixes[i];
}

std::string CellText(const data::Field& field, int row) {
  if (field.NilAt(row)) return "null";
  auto [value, present] = field.ConcreteAt(row);
  if (!present) return "null";
  const std::string unit = field.Config ? field.Config->Unit : "";
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
          return FormatForUnit(static_cast<double>(v), unit);
        } else if constexpr (std::is_integral_v<V>) {
          // Without a unit an integer is printed directly, as a double holds whole numbers exactly
          // only up to 2^53.
          return unit.empty() ? std::to_string(v) : FormatForUnit(static_cast<double>(v), unit);
        } else if constexpr (std::is_same_v<V, base::Time>) {
          return base::FormatRFC3339Nano(base::Time::FromUnix(v.unix_seconds, v.nanos));
        } else if constexpr (std::is_same_v<V, data::RawJSON>) {
          return v.bytes;
        } else if constexpr (std::is_same_v<V, data::EnumItemIndex>) {
          return std::to_string(static_cast<uint16_t>(v));
        } else {
          return "";
        }
      },
      value);
}

std::string KindOf(data::FieldType type) {
  if (type.Time()) return "time";
  if (type.Numeric()) return "number";
  if (type.JSON()) return "json";
  std::string_view type_class = type.TypeClass();
  if (type_class == "string") return "text";
  return std::string(type_class.empty() ? "unknown" : type_class);
}

// A EUR amount reads "number, currency EUR", and a filterable text field "text, filterable".
std::string TypeText(const data::Field& field) {
  std::string text = KindOf(field.Type());
  if (field.Config) {
    if (!field.Config->Unit.empty()) text += ", " + UnitWords(field.Config->Unit);
    if (field.Config->Filterable.value_or(false)) text += ", filterable";
  }
  return text;
}

}  // namespace

std::string UnitWords(std::string_view unit) {
  if (unit == "percentunit" || unit == "percent") return "percent";
  if (unit == "short") return "short (K, M, B)";
  if (unit == "bytes") return "bytes";
  if (unit == "decbytes") return "bytes (decimal)";
  if (unit == "ms") return "milliseconds";
  if (unit == "s") return "seconds";
  if (std::string_view code = CurrencyCode(unit); !code.empty()) {
    return "currency " + std::string(code);
  }
  return std::string(unit);
}

std::string FormatForUnit(double value, std::string_view unit) {
  // Must come first: an infinite value would otherwise run through every scale and get the last
  // suffix, or a percent sign.
  if (!std::isfinite(value)) return base::FormatFloat(value, 'g', -1);
  // The value is a share of one, so 0.4567 prints as "45.67%"; "percent" below is already in
  // hundredths and is not multiplied.
  if (unit == "percentunit") return base::FormatFloat(value * 100, 'f', 2) + "%";
  if (unit == "percent") return base::FormatFloat(value, 'f', 2) + "%";
  if (std::string_view code = CurrencyCode(unit); !code.empty()) {
    return std::string(code) + " " + base::FormatFloat(value, 'f', 2);
  }
  if (unit == "short") {
    static const char* const kSuffixes[] = {"", "K", "M", "B", "T"};
    return Scaled(value, 1000, kSuffixes, 5, "");
  }
  if (unit == "bytes") {
    static const char* const kSuffixes[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    return Scaled(value, 1024, kSuffixes, 6, " ");
  }
  if (unit == "decbytes") {
    static const char* const kSuffixes[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    return Scaled(value, 1000, kSuffixes, 6, " ");
  }
  if (unit == "ms" || unit == "s")
    return base::FormatFloat(value, 'g', -1) + " " + std::string(unit);
  return base::FormatFloat(value, 'g', -1);
}

std::string FormatFrameTable(const data::Frame& frame) {
  std::vector<std::vector<std::string>> columns;
  int rows = frame.Rows();
  for (const auto& field : frame.Fields) {
    std::vector<std::string> cells;
    cells.push_back(field ? field->Name : "");
    cells.push_back(field ? TypeText(*field) : "");
    for (int r = 0; r < rows; ++r)
      cells.push_back(field && r < field->Len() ? CellText(*field, r) : "");
    columns.push_back(std::move(cells));
  }
  std::vector<size_t> widths;
  for (const auto& c : columns) {
    size_t w = 0;
    for (const auto& cell : c) w = std::max(w, cell.size());
    widths.push_back(w);
  }
  std::string out;
  size_t lines = static_cast<size_t>(rows) + 2;
  for (size_t line = 0; line < lines; ++line) {
    std::string text;
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string& cell = columns[c][line];
      text += cell;
      // Pads to the column's width plus two spaces of gap. The last column needs none, and spaces
      // left by blank cells at the end are removed below.
      if (c + 1 < columns.size()) text.append(widths[c] - cell.size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace tools::hostctl
