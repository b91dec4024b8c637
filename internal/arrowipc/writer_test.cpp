/*
 * Checks WriteFile in two ways: by handing finished files to an independent reader and comparing
 * what it reports, and by walking the bytes directly with a flatbuffers verifier. Tables of
 * ready-made cells feed both: TypeCases supplies raw bytes paired with the value the reader must
 * give back, Table.Add turns them into a schema field, a TestColumn and the expected values, and
 * Write produces the file. TestColumn can also misreport its sizes, null count or last offset,
 * which drives the error tests. The last group compares files written on several threads with the
 * one written in order, and counts how often each column was written.
 */
#include "internal/arrowipc/writer.h"

#include <flatbuffers/flatbuffers.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "internal/arrowipc/arrow_reader_peer.h"

namespace base::json {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// Value. With it a failed EXPECT_EQ on two Values shows their JSON text.
void PrintTo(const Value& v, std::ostream* os) {
  auto text = Marshal(v);
  *os << (text.ok() ? *text : "<unprintable>");
}
}  // namespace base::json

namespace internal::arrowipc {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using ::testing::HasSubstr;

// A column held as ready-made bytes: the little-endian values (or cell bytes) and a validity flag
// per row. Tests may override what it reports to play a faulty column.
class TestColumn : public ColumnWriter {
 public:
  // The sum of the cell sizes is the exact size of the values buffer, except for booleans, where
  // each one-byte cell shrinks to a bit. Ten Int64 cells give 80 bytes, ten booleans give 2.
  std::vector<std::string> cells;  // the raw bytes of each row's value
  std::vector<bool> valid;
  // Read by Table.Add and the tests only. Write does not look at it and decides by whether
  // offsets() returns a pointer, so the type in the schema is what counts there.
  bool variable_length = false;
  bool bits = false;  // booleans: each cell is "\x01" or "\x00"
  // Changes only the count that Write returns. The bitmap still follows valid, so the two disagree
  // on purpose.
  std::optional<int64_t> null_count_override;
  // Takes precedence over guess in ValuesBytes and over the real sum in ExactValuesBytes, so the
  // wrong size is announced both in order and side by side, while Write still appends the real
  // cells.
  std::optional<size_t> values_bytes_override;
  // Replaces just the final offset after all offsets have been filled in, leaving offsets that no
  // longer end at the size of the values.
  std::optional<int32_t> last_offset_override;
  // Variable-length columns: the size reported as a guess, the exact one only when asked.
  std::optional<size_t> guess;
  // Counts calls of Write, which is how a test notices that a side by side attempt failed and the
  // file was written again in order. It is mutable because Write is const, and atomic because
  // columns may be written from different threads.
  mutable std::atomic<int> writes{0};

  int64_t Nulls() const { return std::count(valid.begin(), valid.end(), false); }

  // An override wins over the guess, and without either the exact size is reported. A guess
  // therefore reaches the writer through this method alone and never through ExactValuesBytes.
  size_t ValuesBytes() const override {
    if (guess && !values_bytes_override) return *guess;
    return ExactValuesBytes();
  }
  bool ValuesBytesGuessed() const override { return guess.has_value(); }
  size_t ExactValuesBytes() const override {
    if (values_bytes_override) return *values_bytes_override;
    if (bits) return (cells.size() + 7) / 8;
    size_t n = 0;
    for (const std::string& c : cells) n += c.size();
    return n;
  }
  // Fills the bitmap and the offsets before appending any value. That order matters: an Append may
  // move the file's storage, after which the pointers from validity() and offsets() no longer
  // hold.
  int64_t Write(ColumnOutput& out) const override {
    writes.fetch_add(1);
    if (uint8_t* validity = out.validity()) {
      const std::string packed = PackBits([&](size_t i) { return bool(valid[i]); });
      std::memcpy(validity, packed.data(), packed.size());
    }
    // Each offset is the previous one plus the size of the cell, so the cells "" and "abc" give 0,
    // 0, 3. An empty or null cell repeats the offset before it.
    if (int32_t* offsets = out.offsets()) {
      offsets[0] = 0;
      for (size_t i = 0; i < cells.size(); ++i)
        offsets[i + 1] = offsets[i] + int32_t(cells[i].size());
      if (last_offset_override) offsets[cells.size()] = *last_offset_override;
    }
    if (bits) {
      const std::string packed = PackBits([&](size_t i) { return cells[i] == "\x01"; });
      out.Append(packed.data(), packed.size());
    } else {
      // One append per cell: the writer must cope with small pieces too.
      for (const std::string& c : cells) out.Append(c.data(), c.size());
    }
    return null_count_override.value_or(Nulls());
  }

 private:
  // Packs one bit per row, least significant bit first, and leaves the unused bits of the last
  // byte at 0. With ten rows of which 1 and 8 are null, the validity bytes come out as 0xFD and
  // 0x02: row 9 lands in byte 1, bit 1.
  template <class Bit>
  std::string PackBits(Bit bit) const {
    std::string packed((cells.size() + 7) / 8, '\0');
    for (size_t i = 0; i < cells.size(); ++i) {
      if (bit(i)) packed[i / 8] = char(packed[i / 8] | (1u << (i % 8)));
    }
    return packed;
  }
};

// One value: its bytes in a column and what the reader must report for it.
struct Cell {
  std::string raw;
  Value want;
};

template <class T>
Cell Num(T v, Value want) {
  std::string raw(sizeof v, '\0');
  std::memcpy(raw.data(), &v, sizeof v);
  return {raw, std::move(want)};
}
Cell Bytes(std::string raw, Value want) { return {std::move(raw), std::move(want)}; }
// False needs the explicit one-character string: a "\x00" literal converted to std::string would
// stop at the zero and give an empty cell. Both values thus occupy one byte, and packing compares
// the cell with "\x01".
Cell Bit(bool b) { return {b ? "\x01" : std::string(1, '\0'), b}; }

// type_text is the name the reader reports for the type. Table.Add also builds the field name from
// it, and a test later cuts it back out of that name.
struct TypeCase {
  TypeId type;
  std::string type_text;
  std::vector<Cell> cells;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Built on first use and kept until the program ends, so the references handed out stay valid. The
// expected values follow the reader's JSON: 64-bit integers and timestamps are decimal strings,
// since a double is exact only up to 2^53, NaN and the infinities are strings because JSON has no
// number for them, and Binary cells are base64. The order of the entries is relied upon: index 3
// must stay Int64, and the error cases count columns from it.
const std::vector<TypeCase>& TypeCases() {
  static const auto* cases = new std::vector<TypeCase>{
      {TypeId::kInt8,
       "Int8",
       {Num<int8_t>(-128, -128), Num<int8_t>(127, 127), Num<int8_t>(-1, -1)}},
      {TypeId::kInt16, "Int16", {Num<int16_t>(-32768, -32768), Num<int16_t>(32767, 32767)}},
      {TypeId::kInt32,
       "Int32",
       {Num<int32_t>(std::numeric_limits<int32_t>::min(), -2147483648.0),
        Num<int32_t>(2147483647, 2147483647)}},
      {TypeId::kInt64,
       "Int64",
       {Num<int64_t>(std::numeric_limits<int64_t>::min(), "-9223372036854775808"),
        Num<int64_t>(std::numeric_limits<int64_t>::max(), "9223372036854775807"),
        Num<int64_t>(-1, "-1")}},
      {TypeId::kUInt8, "UInt8", {Num<uint8_t>(255, 255), Num<uint8_t>(0, 0)}},
      {TypeId::kUInt16, "UInt16", {Num<uint16_t>(65535, 65535), Num<uint16_t>(7, 7)}},
      {TypeId::kUInt32, "UInt32", {Num<uint32_t>(4294967295u, 4294967295.0)}},
      {TypeId::kUInt64,
       "UInt64",
       {Num<uint64_t>(std::numeric_limits<uint64_t>::max(), "18446744073709551615"),
        Num<uint64_t>(0, "0")}},
      {TypeId::kFloat32,
       "Float32",
       {Num<float>(1.5f, 1.5), Num<float>(std::nanf(""), "NaN"), Num<float>(kInfF, "Infinity"),
        Num<float>(-kInfF, "-Infinity"), Num<float>(-0.25f, -0.25)}},
      {TypeId::kFloat64,
       "Float64",
       {Num<double>(1.5, 1.5), Num<double>(std::nan(""), "NaN"), Num<double>(kInf, "Infinity"),
        Num<double>(-kInf, "-Infinity"), Num<double>(1e300, 1e300), Num<double>(5e-324, 5e-324)}},
      {TypeId::kUtf8,
       "Utf8",
       {Bytes("", ""), Bytes("abc", "abc"),
        Bytes("h\xC3\xA9llo \xE2\x9C\x93", "h\xC3\xA9llo \xE2\x9C\x93"),
        Bytes("\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"),
        Bytes(std::string("a\0b\"\\\n", 6), std::string("a\0b\"\\\n", 6))}},
      {TypeId::kBinary,
       "Binary",
       {Bytes(std::string("\x00\xFF\x10", 3), "AP8Q"), Bytes("", ""),
        Bytes("{\"a\":1}", "eyJhIjoxfQ==")}},
      {TypeId::kBool, "Bool", {Bit(true), Bit(false), Bit(true), Bit(true)}},
      {TypeId::kTimestampNanos,
       "Timestamp<NANOSECOND>",
       {Num<int64_t>(1704067200000000001, "1704067200000000001"), Num<int64_t>(-1, "-1"),
        Num<int64_t>(-86400000000000, "-86400000000000"), Num<int64_t>(0, "0")}},
  };
  return *cases;
}

// Ten rows cross a byte of the bitmaps; rows 1 and 8 are the nulls of nullable columns.
constexpr int kRows = 10;
bool NullRow(int row) { return row == 1 || row == 8; }

// Columns and fields of a file with every type, each once without and once with nulls, and one
// nullable column that has no nulls.
struct Table {
  // The fields here, the columns in owned and the arrays in want belong together by index. A test
  // that changes the cells of a column has to change its want entry too.
  Schema schema;
  std::vector<std::unique_ptr<TestColumn>> owned;
  std::vector<Array> want;  // per column, the reader's values

  // The pointers are borrowed from owned, so they hold only while the table keeps its columns.
  // Take them after any change to owned, not before.
  std::vector<const ColumnWriter*> columns() const {
    std::vector<const ColumnWriter*> out;
    for (const auto& c : owned) out.push_back(c.get());
    return out;
  }
  // Rows cycle through the cells of the type case, so with three Int8 cells row 3 repeats cell 0.
  // A null row of a fixed-width type gets zero bytes of the full width, which keeps the total at
  // rows * width. A null row of a variable-length type gets an empty cell.
  void Add(const TypeCase& tc, bool nullable, bool with_nulls, int rows = kRows) {
    auto column = std::make_unique<TestColumn>();
    column->variable_length = tc.type == TypeId::kUtf8 || tc.type == TypeId::kBinary;
    column->bits = tc.type == TypeId::kBool;
    Array values;
    for (int row = 0; row < rows; ++row) {
      const Cell& cell = tc.cells[row % tc.cells.size()];
      const bool is_null = with_nulls && NullRow(row);
      column->valid.push_back(!is_null);
      if (is_null) {
        column->cells.push_back(column->variable_length ? "" : std::string(cell.raw.size(), '\0'));
        values.push_back(nullptr);
      } else {
        column->cells.push_back(cell.raw);
        values.push_back(cell.want);
      }
    }
    // Gives names such as "Int8", "Int8?" and "Int8?nonull". Everything before the first '?' is
    // the reader's name of the type, so no type_text may contain that character.
    std::string name = tc.type_text + (nullable ? (with_nulls ? "?" : "?nonull") : "");
    schema.fields.push_back({name, tc.type, nullable, {{"tstype", "x"}}});
    owned.push_back(std::move(column));
    want.push_back(std::move(values));
  }
};

// Type case k becomes column 2k without nulls and column 2k + 1 with them: Int64, case 3, is
// columns 6 and 7, and Utf8, case 10, is columns 20 and 21. With 14 cases and the extra column at
// the end this makes 29. The error cases name columns by these positions, so a new type case
// belongs after the existing ones, and even then the count in their messages changes.
Table AllTypes() {
  Table t;
  for (const TypeCase& tc : TypeCases()) {
    t.Add(tc, false, false);
    t.Add(tc, true, true);
  }
  t.Add(TypeCases()[3], true, false);  // Int64, nullable, no nulls
  t.schema.metadata = {{"name", "all"}, {"refId", "A"}};
  return t;
}

// On failure the test is marked failed and an empty string comes back, so the caller carries on.
// Tests that expect an error call WriteFile directly instead.
std::string Write(const Table& t, int64_t rows = kRows, size_t threads = 1) {
  auto columns = t.columns();
  auto bytes = WriteFile(t.schema, rows, columns, threads);
  if (!bytes.ok()) ADD_FAILURE() << bytes.error().Message();
  return bytes.ok() ? *bytes : std::string();
}

// A missing key yields a shared default Value, so a lookup cannot tell an absent entry from a null
// one. Where that difference matters, call Find. The default is static because the function
// returns a reference.
const Value& At(const Value& v, std::string_view key) {
  static const Value kNull;
  const Value* found = v.Find(key);
  return found ? *found : kNull;
}

// A reader streaming the file must see the same schema (from the leading schema message) and
// batches as one that starts from the footer.
void ExpectStreamAgrees(const Value& dump) {
  const Value& stream = At(dump, "stream");
  // Holds both when the reader left the key out and when it reported null, as At treats the two
  // alike.
  EXPECT_EQ(At(stream, "error"), Value());
  EXPECT_EQ(At(stream, "schema"), At(dump, "schema"));
  // The stream side is expected to list just the row count of each batch, so the expected array is
  // rebuilt from the footer side's batches with their other entries, such as nullCounts, dropped.
  Array rows;
  for (const Value& b : At(dump, "batches").as_array())
    rows.push_back(Value(Object{{"rows", At(b, "rows")}}));
  EXPECT_EQ(At(stream, "batches"), Value(rows));
}

// Every file read through here also gets the stream comparison. After a reader error the test is
// already marked failed and the returned Value is empty, so the lookups that follow add failures
// of their own.
Value Dump(const std::string& bytes) {
  auto dump = ReadWithPeer(bytes);
  if (!dump.ok()) ADD_FAILURE() << dump.error().Message();
  if (!dump.ok()) return Value();
  ExpectStreamAgrees(*dump);
  return *dump;
}

Value Strings(std::vector<std::string> texts) {
  Array out;
  for (auto& t : texts) out.push_back(std::move(t));
  return out;
}

TEST(WriteFileTest, ReaderSeesEveryTypeWithNullsAndSpecialValues) {
  const Table t = AllTypes();
  const Value dump = Dump(Write(t));

  const Array& fields = At(At(dump, "schema"), "fields").as_array();
  ASSERT_EQ(fields.size(), t.schema.fields.size());
  const Array& columns = At(dump, "columns").as_array();
  ASSERT_EQ(columns.size(), t.schema.fields.size());
  const Array& batches = At(dump, "batches").as_array();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(At(batches[0], "rows"), Value(kRows));
  const Array& null_counts = At(batches[0], "nullCounts").as_array();

  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldSpec& field = t.schema.fields[i];
    SCOPED_TRACE(field.name);
    EXPECT_EQ(At(fields[i], "name"), Value(field.name));
    // Undoes the naming of Table.Add. A name without '?' makes find return npos, and substr then
    // keeps the whole name.
    const std::string type_text = field.name.substr(0, field.name.find('?'));
    EXPECT_EQ(At(fields[i], "type"), Value(type_text));
    EXPECT_EQ(At(fields[i], "nullable"), Value(field.nullable));
    if (field.type == TypeId::kTimestampNanos) {
      // The key has to be present with a null value. The next check alone would also accept a
      // missing key.
      ASSERT_NE(fields[i].Find("timezone"), nullptr);
      EXPECT_TRUE(At(fields[i], "timezone").is_null());
    }
    EXPECT_EQ(columns[i], Value(t.want[i]));
    EXPECT_EQ(null_counts[i], Value(t.owned[i]->Nulls()));
  }
  EXPECT_EQ(At(dump, "rows"), Value(kRows));
}

// A nullable column without nulls keeps its bitmap (all ones); readers must see every row, also
// where the bitmap's last byte is only partly used.
TEST(WriteFileTest, NullableColumnWithoutNullsKeepsAValidityBuffer) {
  // The bitmaps take 1, 1, 1, 2 and 3 bytes. Only at 8 rows is the last byte full; 9 and 17 rows
  // leave a single used bit in it.
  const std::vector<int> row_counts = {1, 7, 8, 9, 17};
  std::vector<Table> tables(row_counts.size());
  std::vector<std::string> files;
  for (size_t k = 0; k < row_counts.size(); ++k) {
    for (const TypeCase& tc : TypeCases()) tables[k].Add(tc, true, false, row_counts[k]);
    files.push_back(Write(tables[k], row_counts[k]));
  }
  // All files go to the reader in one call, and the dumps are matched to the row counts by
  // position, so tables, files and row_counts must keep the same order.
  auto dumps = ReadAllWithPeer(files);
  ASSERT_TRUE(dumps.ok()) << dumps.error().Message();
  ASSERT_EQ(dumps->size(), files.size());
  for (size_t k = 0; k < row_counts.size(); ++k) {
    SCOPED_TRACE(row_counts[k]);
    const Value& dump = (*dumps)[k];
    ExpectStreamAgrees(dump);
    const Array& batches = At(dump, "batches").as_array();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(At(batches[0], "rows"), Value(row_counts[k]));
    // One zero per column: the bitmap is there, but no column may count a null.
    EXPECT_EQ(At(batches[0], "nullCounts"), Value(Array(tables[k].want.size(), Value(0))));
    const Array& columns = At(dump, "columns").as_array();
    ASSERT_EQ(columns.size(), tables[k].want.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(columns[i], Value(tables[k].want[i])) << tables[k].schema.fields[i].name;
    }
  }
}

TEST(WriteFileTest, NamesAndMetadataKeepTheirOrder) {
  Table t;
  const TypeCase& int64 = TypeCases()[3];
  for (int i = 0; i < 4; ++i) t.Add(int64, false, false);
  // Covers an empty name, two equal names and a non-ASCII one. Add had given the fields distinct
  // tasks only by position, so the checks below go by index too.
  t.schema.fields[0].name = "";
  t.schema.fields[1].name = "dup";
  t.schema.fields[2].name = "dup";
  t.schema.fields[3].name = "gr\xC3\xBC\xC3\x9F";
  t.schema.fields[0].metadata = {};
  t.schema.fields[1].metadata = {{"tstype", "number"}, {"labels", "{}"}, {"config", "{\"u\":1}"}};
  t.schema.fields[2].metadata = {{"b", ""}, {"a", "\xE2\x9C\x93"}};
  // The value contains a backslash followed by u003c as plain characters, and it must come back
  // just so, neither unescaped nor escaped a second time.
  t.schema.metadata = {{"refId", "A"}, {"name", ""}, {"meta", "{\"x\":\"\\u003c\"}"}};
  // The duplicate names must keep their own columns.
  t.owned[2]->cells.assign(kRows, Num<int64_t>(7, "7").raw);
  // Columns 1 and 2 would otherwise hold the same cells, and a reader that mixed up the equal
  // names would go unnoticed. The new cells are eight bytes each, so the column's size still fits
  // its ten rows.
  t.want[2] = Array(kRows, Value("7"));

  const Value dump = Dump(Write(t));
  const Value& schema = At(dump, "schema");
  // Order is checked through the separate list of keys, here and for each field below. Looking up
  // values by key would pass in any order.
  EXPECT_EQ(At(schema, "metadataKeys"), Strings({"refId", "name", "meta"}));
  EXPECT_EQ(At(At(schema, "metadata"), "name"), Value(""));
  EXPECT_EQ(At(At(schema, "metadata"), "meta"), Value("{\"x\":\"\\u003c\"}"));
  const Array& fields = At(schema, "fields").as_array();
  ASSERT_EQ(fields.size(), 4u);
  const std::vector<std::string> names = {"", "dup", "dup", "gr\xC3\xBC\xC3\x9F"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(At(fields[i], "name"), Value(names[i]));
  EXPECT_EQ(At(fields[0], "metadataKeys"), Strings({}));
  EXPECT_EQ(At(fields[1], "metadataKeys"), Strings({"tstype", "labels", "config"}));
  EXPECT_EQ(At(At(fields[1], "metadata"), "config"), Value("{\"u\":1}"));
  EXPECT_EQ(At(fields[2], "metadataKeys"), Strings({"b", "a"}));
  EXPECT_EQ(At(At(fields[2], "metadata"), "a"), Value("\xE2\x9C\x93"));
  EXPECT_EQ(At(dump, "columns").as_array()[1], Value(t.want[1]));
  EXPECT_EQ(At(dump, "columns").as_array()[2], Value(t.want[2]));
}

TEST(WriteFileTest, FilesWithoutRowsOrFieldsHoldNoBatch) {
  Table zero_rows = AllTypes();
  Table no_fields;
  no_fields.schema.metadata = {{"name", "empty"}, {"refId", "B"}};
  // The columns of the first table still hold ten cells although 0 rows are written. That is
  // accepted because WriteFile plans, measures and writes columns only when rows > 0.
  const std::vector<std::string> files = {Write(zero_rows, 0), Write(no_fields, 0)};
  auto dumps = ReadAllWithPeer(files);
  ASSERT_TRUE(dumps.ok()) << dumps.error().Message();
  ASSERT_EQ(dumps->size(), 2u);

  for (const Value& dump : *dumps) ExpectStreamAgrees(dump);
  const Value& zero = (*dumps)[0];
  EXPECT_EQ(At(zero, "batches"), Value(Array{}));
  EXPECT_EQ(At(zero, "rows"), Value(0));
  const Array& fields = At(At(zero, "schema"), "fields").as_array();
  ASSERT_EQ(fields.size(), zero_rows.schema.fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(At(fields[i], "name"), Value(zero_rows.schema.fields[i].name));
    EXPECT_EQ(At(fields[i], "nullable"), Value(zero_rows.schema.fields[i].nullable));
    EXPECT_EQ(At(fields[i], "metadataKeys"), Strings({"tstype"}));
  }

  const Value& none = (*dumps)[1];
  EXPECT_EQ(At(At(none, "schema"), "fields"), Value(Array{}));
  EXPECT_EQ(At(At(none, "schema"), "metadataKeys"), Strings({"name", "refId"}));
  EXPECT_EQ(At(none, "batches"), Value(Array{}));
}

TEST(WriteFileTest, PeerReportsWhatItCannotRead) {
  std::string bytes = Write(AllTypes());
  // Those ten bytes are the 4-byte footer length and the 6-byte magic, without which a reader
  // starting from the end cannot locate the footer.
  bytes.resize(bytes.size() - 10);  // footer length and closing magic gone
  auto dump = ReadWithPeer(bytes);
  ASSERT_FALSE(dump.ok());
  EXPECT_THAT(dump.error().Message(), HasSubstr("reader failed"));
}

// ---- The bytes themselves, checked the way a verifying reader walks them.

constexpr flatbuffers::voffset_t Slot(int k) { return flatbuffers::voffset_t(4 + 2 * k); }

// This entry and the two below restate the stored layouts instead of using the structs in
// ipc_metadata.h, so a change made there does not silently change what the tests expect.
struct alignas(8) BufferEntry {
  int64_t offset;
  int64_t length;
};
struct alignas(8) NodeEntry {
  int64_t length;
  int64_t null_count;
};
// The 4 padding bytes are spelled out to bring body_length to offset 16 and the whole entry to 24
// bytes.
struct alignas(8) BlockEntry {
  int64_t offset;
  int32_t meta_data_length;
  int32_t padding;
  int64_t body_length;
};

// Copies with memcpy because the position need not be aligned for T, as with the footer length ten
// bytes before the end. A value that would run past the end of the file reads as zero, and the
// check on it then decides.
template <class T>
T Read(const std::string& bytes, size_t at) {
  T v{};
  if (at + sizeof v <= bytes.size()) std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// One flatbuffer inside the file, read by slot after verifying each table, field and vector
// (bounds and natural alignment relative to the buffer start).
class FlatBuffer {
 public:
  // The root offset is verified before GetRoot follows it. If that fails, root_ stays null, and
  // each accessor given a null table reports a failure instead of dereferencing it.
  FlatBuffer(const std::string& file, size_t offset, size_t size)
      : start_(reinterpret_cast<const uint8_t*>(file.data()) + offset), verifier_(start_, size) {
    EXPECT_EQ(offset % 8, 0u) << "flatbuffer starts unaligned";
    if (!verifier_.Verify<flatbuffers::uoffset_t>(0)) {
      ADD_FAILURE() << "no root offset";
      return;
    }
    root_ = Checked(flatbuffers::GetRoot<flatbuffers::Table>(start_));
  }
  const flatbuffers::Table* root() const { return root_; }

  // An absent field passes VerifyOffset and gives null without a failure, so a caller can assert
  // that a table is missing, as the compression check does. A present but malformed one fails the
  // test.
  const flatbuffers::Table* Table(const flatbuffers::Table* t, int slot) {
    if (!t || !t->VerifyOffset(verifier_, Slot(slot))) return Fail<const flatbuffers::Table*>();
    return Checked(t->GetPointer<const flatbuffers::Table*>(Slot(slot)));
  }
  // An absent scalar gives def, as flatbuffers leaves out fields that equal their default.
  // Expecting 0 with a default of 0 therefore accepts both a stored zero and a missing field.
  template <class T>
  T Scalar(const flatbuffers::Table* t, int slot, T def) {
    if (!t || !t->VerifyField<T>(verifier_, Slot(slot), sizeof(T))) return Fail<T>();
    return t->GetField<T>(Slot(slot), def);
  }
  std::optional<std::string> String(const flatbuffers::Table* t, int slot) {
    if (!t || !t->VerifyOffset(verifier_, Slot(slot))) return Fail<std::optional<std::string>>();
    auto* s = t->GetPointer<const flatbuffers::String*>(Slot(slot));
    if (!s) return std::nullopt;
    if (!verifier_.VerifyString(s)) return Fail<std::optional<std::string>>();
    return s->str();
  }
  // An absent vector and an empty one both come back empty. A table inside the vector that does
  // not verify is kept as null, so positions still match the schema.
  std::vector<const flatbuffers::Table*> Tables(const flatbuffers::Table* t, int slot) {
    using Vec = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>;
    if (!t || !t->VerifyOffset(verifier_, Slot(slot)))
      return Fail<std::vector<const flatbuffers::Table*>>();
    auto* v = t->GetPointer<const Vec*>(Slot(slot));
    std::vector<const flatbuffers::Table*> out;
    if (!v) return out;
    if (!verifier_.VerifyVector(v)) return Fail<std::vector<const flatbuffers::Table*>>();
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) out.push_back(Checked(v->Get(i)));
    return out;
  }
  // A vector of structs; nullopt when absent.
  template <class S>
  std::optional<std::vector<S>> Structs(const flatbuffers::Table* t, int slot) {
    using Vec = flatbuffers::Vector<const S*>;
    // Absent and empty stay distinct here: the footer must carry its block vector even when it
    // holds nothing.
    if (!t || !t->VerifyOffset(verifier_, Slot(slot))) return Fail<std::optional<std::vector<S>>>();
    auto* v = t->GetPointer<const Vec*>(Slot(slot));
    if (!v) return std::nullopt;
    if (!verifier_.VerifyVector(v)) return Fail<std::optional<std::vector<S>>>();
    EXPECT_EQ((reinterpret_cast<const uint8_t*>(v->data()) - start_) % alignof(S), 0)
        << "struct vector unaligned in slot " << slot;
    std::vector<S> out;
    for (flatbuffers::uoffset_t i = 0; i < v->size(); ++i) out.push_back(*v->Get(i));
    return out;
  }

 private:
  template <class T>
  T Fail() {
    // The failure does not end the test. Returning an empty T lets the walk go on, with later
    // checks failing on the missing data.
    ADD_FAILURE() << "flatbuffer does not verify";
    return T{};
  }
  const flatbuffers::Table* Checked(const flatbuffers::Table* t) {
    if (t && !t->VerifyTableStart(verifier_)) return Fail<const flatbuffers::Table*>();
    if (t) verifier_.EndTable();  // the nesting depth counts open tables; these are read flat
    return t;
  }
  // Must be declared before verifier_, whose initializer uses it: members are initialized in order
  // of declaration.
  const uint8_t* start_;
  flatbuffers::Verifier verifier_;
  const flatbuffers::Table* root_ = nullptr;
};

// The framing of the message at offset: its flatbuffer position and size as stated.
struct Framing {
  size_t flatbuffer_at;
  size_t metadata_size;
};
// The stated size covers the flatbuffer and its padding but not the 8 bytes of marker and size
// field in front. The next part of the file therefore starts at flatbuffer_at + metadata_size.
Framing MessageAt(const std::string& file, size_t offset) {
  EXPECT_EQ(offset % 8, 0u);
  EXPECT_EQ(Read<uint32_t>(file, offset), 0xFFFFFFFFu) << "continuation marker at " << offset;
  const int32_t size = Read<int32_t>(file, offset + 4);
  EXPECT_EQ((8 + size) % 8, 0) << "metadata not padded";
  return {offset + 8, size_t(size)};
}

// An absent vector fails the test but still gives something to iterate over.
std::vector<BlockEntry> StructsOrEmpty(std::optional<std::vector<BlockEntry>> v) {
  EXPECT_TRUE(v.has_value());
  return v.value_or(std::vector<BlockEntry>{});
}

TEST(WriteFileTest, LayoutFollowsTheFileFormat) {
  const Table t = AllTypes();
  const std::string file = Write(t);
  ASSERT_GT(file.size(), 64u);
  EXPECT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");
  // The flatbuffer checks measure alignment from the start of each buffer. The structs are also
  // read in place, so the string's storage itself has to be 8-aligned for those file offsets to be
  // aligned in memory.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(file.data()) % 8, 0u);

  // Footer, found from the end as readers find it.
  const int32_t footer_size = Read<int32_t>(file, file.size() - 10);
  const size_t footer_at = file.size() - 10 - footer_size;
  ASSERT_LT(size_t(footer_size), file.size());
  EXPECT_EQ(file.substr(footer_at - 8, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8)) << "EOS";
  FlatBuffer footer(file, footer_at, footer_size);
  EXPECT_EQ(footer.Scalar<int16_t>(footer.root(), 0, 0), 4) << "footer version V5";
  const auto* footer_schema = footer.Table(footer.root(), 1);
  EXPECT_EQ(footer.Tables(footer_schema, 1).size(), t.schema.fields.size());
  // Slot 2 of the footer lists dictionary batches: the vector must be there, and empty.
  EXPECT_TRUE(StructsOrEmpty(footer.Structs<BlockEntry>(footer.root(), 2)).empty());
  const auto blocks = StructsOrEmpty(footer.Structs<BlockEntry>(footer.root(), 3));
  ASSERT_EQ(blocks.size(), 1u);

  // Schema message right after the leading magic.
  const Framing schema_framing = MessageAt(file, 8);
  FlatBuffer schema_message(file, schema_framing.flatbuffer_at, schema_framing.metadata_size);
  EXPECT_EQ(schema_message.Scalar<int16_t>(schema_message.root(), 0, 0), 4);
  EXPECT_EQ(schema_message.Scalar<uint8_t>(schema_message.root(), 1, 0), 1) << "Schema header";
  EXPECT_EQ(schema_message.Scalar<int64_t>(schema_message.root(), 3, 0), 0);
  const auto* schema = schema_message.Table(schema_message.root(), 2);
  EXPECT_EQ(schema_message.Scalar<int16_t>(schema, 0, 0), 0) << "little-endian";
  const auto fields = schema_message.Tables(schema, 1);
  ASSERT_EQ(fields.size(), t.schema.fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(schema_message.String(fields[i], 0), t.schema.fields[i].name);
    EXPECT_EQ(schema_message.Scalar<uint8_t>(fields[i], 1, 0), t.schema.fields[i].nullable);
    EXPECT_NE(schema_message.Table(fields[i], 3), nullptr) << "type table";
    EXPECT_EQ(schema_message.Tables(fields[i], 6).size(), 1u) << "field metadata";
  }

  // The record batch follows the schema message; the block locates it exactly.
  const BlockEntry& block = blocks[0];
  // Ties the footer's block to the framing found by walking forward: the batch must begin at the
  // very byte where the schema message ends.
  EXPECT_EQ(size_t(block.offset), schema_framing.flatbuffer_at + schema_framing.metadata_size);
  const Framing batch_framing = MessageAt(file, block.offset);
  // The block counts the 8-byte prefix as part of the metadata, the message's own size field does
  // not.
  EXPECT_EQ(size_t(block.meta_data_length), 8 + batch_framing.metadata_size);
  EXPECT_EQ(block.body_length % 8, 0);
  const size_t body_at = block.offset + block.meta_data_length;
  EXPECT_EQ(body_at + block.body_length, footer_at - 8) << "EOS right after the body";

  FlatBuffer batch_message(file, batch_framing.flatbuffer_at, batch_framing.metadata_size);
  EXPECT_EQ(batch_message.Scalar<int16_t>(batch_message.root(), 0, 0), 4);
  EXPECT_EQ(batch_message.Scalar<uint8_t>(batch_message.root(), 1, 0), 3) << "RecordBatch header";
  EXPECT_EQ(batch_message.Scalar<int64_t>(batch_message.root(), 3, 0), block.body_length);
  const auto* batch = batch_message.Table(batch_message.root(), 2);
  EXPECT_EQ(batch_message.Scalar<int64_t>(batch, 0, 0), kRows);
  EXPECT_EQ(batch_message.Table(batch, 3), nullptr) << "no compression";
  const auto nodes = batch_message.Structs<NodeEntry>(batch, 1).value_or(std::vector<NodeEntry>{});
  const auto buffers =
      batch_message.Structs<BufferEntry>(batch, 2).value_or(std::vector<BufferEntry>{});
  ASSERT_EQ(nodes.size(), t.schema.fields.size());

  // Buffers: in order, 8-aligned, inside the body, exact lengths, zeros everywhere else.
  std::vector<bool> covered(block.body_length, false);
  // Index of the current column's first buffer. Columns take two or three buffers each, so it
  // cannot be computed from i alone.
  size_t next = 0;
  int64_t end_of_previous = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FieldSpec& field = t.schema.fields[i];
    SCOPED_TRACE(field.name);
    EXPECT_EQ(nodes[i].length, kRows);
    EXPECT_EQ(nodes[i].null_count, t.owned[i]->Nulls());
    const bool variable = field.type == TypeId::kUtf8 || field.type == TypeId::kBinary;
    const size_t count = variable ? 3 : 2;
    ASSERT_LE(next + count, buffers.size());
    const BufferEntry validity = buffers[next];
    // Ten rows need (10 + 7) / 8 = 2 bytes. A non-nullable field still has its entry in the list,
    // with length 0.
    EXPECT_EQ(validity.length, field.nullable ? 2 : 0) << "validity present iff nullable";
    const BufferEntry values = buffers[next + count - 1];
    EXPECT_EQ(size_t(values.length), t.owned[i]->ValuesBytes());
    if (variable) {
      // Eleven offsets of 4 bytes make 44, which leaves 4 bytes of padding before the values.
      EXPECT_EQ(buffers[next + 1].length, 4 * (kRows + 1));
    }
    for (size_t b = next; b < next + count; ++b) {
      EXPECT_EQ(buffers[b].offset % 8, 0);
      // Equal positions are allowed, because a zero-length bitmap starts where the buffer after it
      // starts.
      EXPECT_GE(buffers[b].offset, end_of_previous);
      ASSERT_LE(buffers[b].offset + buffers[b].length, block.body_length);
      end_of_previous = buffers[b].offset + buffers[b].length;
      for (int64_t k = buffers[b].offset; k < end_of_previous; ++k) covered[k] = true;
    }
    next += count;
  }
  EXPECT_EQ(next, buffers.size());
  for (int64_t k = 0; k < block.body_length; ++k) {
    if (!covered[k]) {
      ASSERT_EQ(file[body_at + k], '\0') << "padding byte " << k << " of the body";
    }
  }
  // The nullable column without nulls keeps its bitmap, all ones up to the last row.
  const BufferEntry kept = buffers[buffers.size() - 2];
  ASSERT_EQ(kept.length, 2);
  EXPECT_EQ(file.substr(body_at + kept.offset, 2), std::string("\xFF\x03", 2));
}

TEST(WriteFileTest, ZeroRowsWritesTheSchemaTwiceAndNoBlock) {
  const Table t = AllTypes();
  const std::string file = Write(t, 0);
  const int32_t footer_size = Read<int32_t>(file, file.size() - 10);
  const size_t footer_at = file.size() - 10 - footer_size;
  FlatBuffer footer(file, footer_at, footer_size);
  EXPECT_TRUE(StructsOrEmpty(footer.Structs<BlockEntry>(footer.root(), 3)).empty());
  const Framing schema_framing = MessageAt(file, 8);
  // The 8 bytes before the footer are the end-of-stream marker, so nothing else fits between it
  // and the schema message.
  EXPECT_EQ(schema_framing.flatbuffer_at + schema_framing.metadata_size, footer_at - 8)
      << "EOS right after the schema message";
}

// ---- Errors: the writer refuses inconsistent input and returns no bytes.

struct ErrorCase {
  std::string name;
  // May change the table, the row count passed to WriteFile, or both, before the column pointers
  // are taken.
  std::function<void(Table&, int64_t& rows)> spoil;
  // A part of the expected error text, not the whole of it.
  std::string message;
};

TEST(WriteFileTest, InconsistentInputFails) {
  const std::vector<ErrorCase> cases = {
      {"fewer columns than fields", [](Table& t, int64_t&) { t.owned.pop_back(); },
       "arrow: 28 columns for a schema of 29 fields"},
      {"negative rows", [](Table&, int64_t& rows) { rows = -1; }, "invalid row count -1"},
      {"unknown type", [](Table& t, int64_t&) { t.schema.fields[0].type = TypeId(99); },
       "unknown type id 99"},
      {"nulls in a non-nullable column", [](Table& t, int64_t&) { t.owned[0]->valid[3] = false; },
       "column 0 (\"Int8\") is not nullable but holds 1 nulls"},
      {"more nulls than rows", [](Table& t, int64_t&) { t.owned[1]->null_count_override = 11; },
       "reports 11 nulls in 10 rows"},
      {"negative null count", [](Table& t, int64_t&) { t.owned[1]->null_count_override = -1; },
       "reports -1 nulls"},
      {"fixed-width values of the wrong size",
       [](Table& t, int64_t&) { t.owned[6]->values_bytes_override = 39; },
       "column 6 (\"Int64\") has 39 value bytes for 10 rows, want 80"},
      {"bits of the wrong size", [](Table& t, int64_t&) { t.owned[24]->values_bytes_override = 1; },
       "has 1 value bytes for 10 rows, want 2"},
      {"rows differ from the columns", [](Table&, int64_t& rows) { rows = 11; },
       "value bytes for 11 rows"},
      {"text beyond 32-bit offsets",
       [](Table& t, int64_t&) { t.owned[20]->values_bytes_override = size_t{1} << 31; },
       "holds 2147483648 bytes, more than 32-bit offsets can address"},
      {"values shorter than announced",
       [](Table& t, int64_t&) {
         // The ten cells are two rounds of 0 + 3 + 10 + 6 + 6 = 25 bytes, hence 50 written against
         // 51 announced.
         t.owned[20]->values_bytes_override = t.owned[20]->ValuesBytes() + 1;
       },
       "column 20 (\"Utf8\") wrote 50 value bytes, announced 51"},
      {"values longer than announced",
       [](Table& t, int64_t&) { t.owned[22]->values_bytes_override = 0; },
       "column 22 (\"Binary\") wrote 33 value bytes, announced 0"},
      {"offsets that miss the data",
       [](Table& t, int64_t&) { t.owned[22]->last_offset_override = 3; },
       "column 22 (\"Binary\") wrote offsets 0..3 for"},
  };
  for (const ErrorCase& c : cases) {
    // Thread counts 1 and 4 must end in the same message. Each run builds a new table, as spoil
    // alters the one it gets.
    for (size_t threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
      Table t = AllTypes();
      int64_t rows = kRows;
      c.spoil(t, rows);
      // Taken only after spoil has run: the first case destroys a column, and an earlier pointer
      // to it would dangle.
      auto columns = t.columns();
      auto result = WriteFile(t.schema, rows, columns, threads);
      ASSERT_FALSE(result.ok());
      EXPECT_THAT(result.error().Message(), HasSubstr(c.message));
    }
  }
}

// Columns written side by side, each into its place, give the file written in order, whatever
// the variable-length columns guessed about their size.
TEST(WriteFileTest, ColumnsSideBySideGiveTheSameFile) {
  for (int rows : {1, 9, 10, 1000, 5000}) {
    for (bool guess_small : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << rows << " rows, guesses too " << (guess_small ? "small" : "large"));
      Table t;
      for (const TypeCase& tc : TypeCases()) {
        t.Add(tc, false, false, rows);
        t.Add(tc, true, true, rows);
      }
      for (auto& column : t.owned) {
        if (column->variable_length) {
          // The small guess makes the file written in order outgrow its reservation and move. The
          // large one reserves far too much: 50 bytes of text give a guess of 4596. Neither may
          // show in the bytes.
          column->guess = guess_small ? 1 : column->ExactValuesBytes() * 10 + 4096;
        }
      }
      const std::string in_order = Write(t, rows, 1);
      ASSERT_FALSE(in_order.empty());
      // WriteFile lowers 64 to the number of columns, 28 here, so that run covers a request for
      // more threads than columns.
      for (size_t threads : {2, 4, 64}) {
        // The file written in order has already raised the counters to 1, and each further thread
        // count would add to them.
        for (auto& column : t.owned) column->writes = 0;
        EXPECT_TRUE(Write(t, rows, threads) == in_order) << threads << " threads";
        // Each column written once: side by side, with no second try in order.
        for (auto& column : t.owned) EXPECT_EQ(column->writes.load(), 1);
      }
    }
  }
  // And what an independent reader makes of one.
  const Table t = AllTypes();
  const Value dump = Dump(Write(t, kRows, 4));
  const Array& columns = At(dump, "columns").as_array();
  ASSERT_EQ(columns.size(), t.want.size());
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i], Value(t.want[i])) << i;
}

TEST(WriteFileTest, MissingColumnFails) {
  Table t = AllTypes();
  auto columns = t.columns();
  // Column 5 is the nullable half of the third type case, which is why the message names "Int32?".
  // The null pointer has to be reported before any method of a column is called.
  columns[5] = nullptr;
  auto result = WriteFile(t.schema, kRows, columns);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "arrow: column 5 (\"Int32?\") is missing");
}

}  // namespace
}  // namespace internal::arrowipc
