// The development server's built-in data model: a few cubes over small generated tables, and
// views that expose some of their members under names of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_value.h"

namespace tools::cube_devserver {

enum class MemberType { kString, kNumber, kBoolean, kTime };
std::string_view MemberTypeName(MemberType t);

enum class Aggregation { kCount, kSum, kAvg };

// One cell of a table: text, a number, a flag, a time (seconds since the epoch), or nothing.
struct TimeValue {
  int64_t unix_seconds = 0;
};
using Cell = std::variant<std::monostate, std::string, double, bool, TimeValue>;

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  int ColumnIndex(std::string_view name) const;
};

struct Dimension {
  std::string name;  // cube.member
  std::string title;
  std::string short_title;
  std::string description;
  MemberType type = MemberType::kString;
  std::string column;
};

struct Measure {
  std::string name;
  std::string title;
  std::string short_title;
  std::string description;
  Aggregation aggregation = Aggregation::kCount;
  std::string column;        // empty for a count of rows
  int decimals = 0;          // digits of a sum's text
  base::json::Value format;  // null, a text, or an object
  std::string currency;
};

struct Cube {
  std::string name;
  std::string title;
  bool is_view = false;
  std::string table;
  std::vector<Dimension> dimensions;
  std::vector<Measure> measures;
};

class DataModel {
 public:
  // The model every server starts with.
  static DataModel BuiltIn();

  const std::vector<Cube>& cubes() const { return cubes_; }
  const Table* FindTable(std::string_view name) const;
  // The cube or view and member of a full member name; null when unknown.
  const Cube* CubeOf(std::string_view member) const;
  const Dimension* FindDimension(std::string_view name) const;
  const Measure* FindMeasure(std::string_view name) const;

 private:
  std::vector<Cube> cubes_;
  std::map<std::string, Table, std::less<>> tables_;
};

// Text of a time in the form Cube answers with: 2024-01-02T03:04:05.000, no zone.
std::string CubeTimeText(int64_t unix_seconds);
// Reads 2024-01-02, 2024-01-02T03:04:05 with an optional fraction and zone.
std::optional<int64_t> ParseCubeTime(std::string_view text);

}  // namespace tools::cube_devserver
