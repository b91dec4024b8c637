// Cube's rows turned straight into typed columns: the frame the record-to-frame conversion
// builds from a list of record maps (one nullable column per name seen with a non-null value,
// names sorted, nulls where a row lacks a name, nested objects flattened into dotted names, one
// value type per column), with the number conversion of "number" members applied on the way,
// and without a generic value per cell.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data/field.h"
#include "data/frame.h"

namespace pkg::plugin {

class RecordColumns {
 public:
  enum class Kind { kNumber, kText, kBool };

  struct Column {
    std::string name;
    Kind kind = Kind::kNumber;
    int64_t created_row = 0;
    int64_t last_row = -1;
    // False for a name whose values are not kept (RecordColumns' stored names): its kind is
    // still followed, so that a conflict fails as it would, but its cells hold nothing.
    bool stored = true;
    // One entry per row filled so far; valid[r] == 0 for a null cell.
    std::vector<uint8_t> valid;
    std::vector<double> numbers;  // kNumber
    std::vector<uint8_t> bools;   // kBool
    std::string chars;            // kText: every cell's bytes, one after the other
    std::vector<size_t> ends;     // kText: end of each cell in chars

    std::string_view TextAt(size_t row) const {
      size_t begin = row == 0 ? 0 : ends[row - 1];
      return std::string_view(chars).substr(begin, ends[row] - begin);
    }
  };

  // number_members: the names whose text values are read as numbers where they parse.
  // stored: where given, the only names whose values are kept (a query's members: Cube reports
  // a time dimension under two names, and the frame takes one). Only for rows fed cell by cell,
  // which name each key once per row; Columns and Find leave the other names out.
  using Names = std::set<std::string, std::less<>>;
  explicit RecordColumns(Names number_members, std::shared_ptr<const Names> stored = nullptr);

  // Adds the rows of a list whose elements are objects or null (null: a row of nulls). Fails
  // with the conversion's message on a non-empty list inside a row or on a column whose values
  // have different types.
  base::Error AddRows(simdjson::dom::array rows);
  // The same outcome as AddRows, with the rows converted in ranges on up to `threads` threads
  // (this one included) and the ranges' columns joined in row order. Where joining could differ
  // from one pass (an error, two value types, a column retyped in a later range), the rows are
  // converted again in one pass, so that the outcome and the message stay exactly AddRows'.
  // Ranges have at least min_rows_per_range rows.
  static constexpr size_t kMinRowsPerRange = 25000;
  base::Error AddRowsParallel(simdjson::dom::array rows, int threads,
                              size_t min_rows_per_range = kMinRowsPerRange);

  // Rows fed cell by cell by another reader of the same text (the answer scanner), with the
  // outcome AddRows gives for the same rows: a row begins, then its cells by slot, each name
  // once. expected_rows sizes the columns as they are created.
  void ExpectRows(int64_t expected_rows) { expected_rows_ = rows_ + expected_rows; }
  void BeginRow() { ++rows_; }
  int Slot(std::string_view name) { return SlotOf(name); }
  base::Error AddNumber(int slot, double value);
  base::Error AddBool(int slot, bool value);
  // Read as a number where the name is a number member and the text parses, as text otherwise.
  base::Error AddString(int slot, std::string_view text);
  // Pads every column to rows().
  void EndRows();

  // Ranges converted apart, whose rows follow one another: whether joining them gives what
  // converting them in one pass would (not where one name has two value types, or a column was
  // retyped in a later range), and the join itself, each column on one of up to `threads`
  // threads; each range's copy of a column is freed as soon as it is joined.
  static bool CanJoinInOrder(const std::vector<RecordColumns>& ranges);
  static RecordColumns JoinInOrder(std::vector<RecordColumns> ranges, int threads);

  int64_t rows() const { return rows_; }
  // The columns in frame order (names ascending), every one padded to rows().
  std::vector<const Column*> Columns() const;
  const Column* Find(std::string_view name) const;

  // The nullable field of a column: float64, string or bool. The query fills its fields its own
  // way (from a column's pieces, in chunks of rows side by side); this plain fill stays apart
  // from it as the form the tests hold that one to.
  static std::unique_ptr<data::Field> ToField(const Column& c);
  // The frame of every column, as the record-to-frame conversion would build it.
  std::unique_ptr<data::Frame> ToFrame(std::string name) const;

 private:
  struct Plan {
    size_t member;  // position in the row's members
    int slot;
  };

  base::Error AddRange(simdjson::dom::array::iterator begin, simdjson::dom::array::iterator end,
                       size_t count);
  base::Error AddRow(simdjson::dom::object row);
  base::Error AddValue(int slot, simdjson::dom::element v, bool as_number);
  base::Error AddText(int slot, std::string_view text);
  base::Error AddNested(const std::string& prefix, simdjson::dom::object o);
  int SlotOf(std::string_view name);
  Column& ColumnFor(int slot, Kind kind, base::Error* err);
  void Pad(Column& c, int64_t row) const;
  void ReserveChars(Column& c, size_t more) const;

  std::set<std::string, std::less<>> number_members_;
  std::shared_ptr<const Names> stored_;
  std::vector<std::string> slot_names_;
  std::vector<uint8_t> slot_is_number_;
  std::vector<int> slot_column_;  // -1 until a non-null value comes
  std::unordered_map<std::string, int> slots_;
  std::vector<Column> columns_;
  int64_t rows_ = 0;
  int64_t expected_rows_ = 0;
  // A column took another type within the row that created it.
  bool retyped_ = false;

  // The layout of the previous row: rows of one answer usually repeat it exactly.
  std::vector<std::string_view> layout_keys_;
  std::vector<Plan> layout_plan_;
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members_;
};

// The rows of one answer as ranges converted apart and not joined, read through one view: a
// range's columns cover its rows, and a name a range lacks is null there. The ranges must be
// joinable (RecordColumns::CanJoinInOrder), so that a name has one kind throughout; they must
// outlive the view.
class ColumnRanges {
 public:
  struct Piece {
    size_t first_row;  // of the whole answer
    const RecordColumns::Column* column;
  };

  explicit ColumnRanges(const std::vector<RecordColumns>& ranges);

  // A name's pieces in row order; none where no range has it.
  std::vector<Piece> Find(std::string_view name) const;

 private:
  std::vector<std::pair<size_t, const RecordColumns*>> ranges_;
};

// Reads a time the way Cube's texts come: RFC 3339 with any fraction and a zone; three
// fractional digits and Z; three fractional digits without a zone (UTC); a date alone (midnight
// UTC). Anything else gives nothing.
std::optional<base::Time> parseCubeTime(std::string_view text);

}  // namespace pkg::plugin
