#include "tools/hostctl/frame_table.h"

#include <algorithm>
#include <variant>

#include "base/format.h"
#include "base/time.h"

namespace tools::hostctl {

namespace {

std::string CellText(const data::Field& field, int row) {
  if (field.NilAt(row)) return "null";
  auto [value, present] = field.ConcreteAt(row);
  if (!present) return "null";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
          return base::FormatFloat(static_cast<double>(v), 'g', -1);
        } else if constexpr (std::is_integral_v<V>) {
          return std::to_string(v);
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

std::string TypeText(const data::Field& field) {
  std::string text(field.Type().ItemTypeString());
  if (field.Config) {
    if (!field.Config->Unit.empty()) text += " " + field.Config->Unit;
    if (field.Config->Filterable.value_or(false)) text += " filterable";
  }
  return text;
}

}  // namespace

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
      if (c + 1 < columns.size()) text.append(widths[c] - cell.size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace tools::hostctl
