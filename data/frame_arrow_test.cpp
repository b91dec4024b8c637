// MarshalArrow checked with an independent reader (apache-arrow): schema and field metadata,
// Arrow types, nullability and every cell must be what the frame holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/frame.h"
#include "data/json_records.h"
#include "internal/arrowipc/arrow_reader_peer.h"

namespace data {
namespace {

using base::json::Value;
using ::testing::HasSubstr;

// Shared by the float helpers and the tests. Code that looks for NaN must call std::isnan, since
// kNaN compares unequal even to itself.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives an instant a one-hour zone offset without moving it, so a writer that let the offset into
// the cell or the schema would fail the comparison.
base::Time Ns(int64_t ns) {
  base::Time t = base::Time::FromUnixNanos(ns);
  t.offset_seconds = 3600;  // the zone must not matter
  return t;
}

// Encodes with the standard alphabet and padding, so the bytes of a JSON cell can be compared
// inside a text dump. For "[]" the two bytes 0x5B 0x5D make n = 0x5B5D00, whose six-bit groups 22,
// 53 and 52 give "W10=".
std::string Base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than three bytes. The loop leaves i at the start of the zero, one or two
  // bytes left over.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended where char is
    // signed, which would set the higher bits of n and push k[n >> 18] out of range.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], k[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

std::string ArrowTypeName(FieldType t) {
  // Nullability is stripped first because Arrow keeps it beside the type, not in it;
  // ExpectDumpMatches compares it on its own.
  switch (t.NonNullableType()) {
    case FieldType::kInt8:
      return "Int8";
    case FieldType::kInt16:
      return "Int16";
    case FieldType::kInt32:
      return "Int32";
    case FieldType::kInt64:
      return "Int64";
    case FieldType::kUint8:
      return "UInt8";
    case FieldType::kUint16:
      return "UInt16";
    case FieldType::kUint32:
      return "UInt32";
    case FieldType::kUint64:
      return "UInt64";
    case FieldType::kFloat32:
      return "Float32";
    case FieldType::kFloat64:
      return "Float64";
    case FieldType::kString:
      return "Utf8";
    case FieldType::kBool:
      return "Bool";
    case FieldType::kTime:
      return "Timestamp<NANOSECOND>";
    case FieldType::kJSON:
      return "Binary";
    // An enum shares its Arrow type with kUint16, so only the field's "tstype" metadata can tell
    // the two apart.
    case FieldType::kEnum:
      return "UInt16";
    // No Arrow type has this name, so a field type that is not listed above fails the comparison
    // instead of passing unnoticed.
    default:
      return "?";
  }
}

// JSON numbers cannot express NaN or the infinities, so these three travel as strings; finite
// values stay numbers.
Value FloatCell(double d) {
  if (std::isnan(d)) return "NaN";
  if (d == kInf) return "Infinity";
  if (d == -kInf) return "-Infinity";
  return d;
}

// The dump's form of one present element.
template <class T>
Value Expected(const T& e) {
  // bool has to be tested before the integral branch, since std::is_integral_v is true for it and
  // the cell would become 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    return e;
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
    // 64-bit integers are compared as decimal text because a double is exact only up to 2^53:
    // 9223372036854775807 would round to 9223372036854775808 and hide an error in the last digits.
    return std::to_string(e);
  } else if constexpr (std::is_integral_v<T>) {
    // The integers left here have at most 32 bits, so the double holds them exactly.
    return static_cast<double>(e);
  } else if constexpr (std::is_floating_point_v<T>) {
    // A float is widened without rounding, so 0.1f is expected as about 0.10000000149, not as 0.1.
    return FloatCell(e);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return e;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    // The instant must be representable in 64-bit nanoseconds, because the result is dereferenced
    // unchecked. The far-future case has its own test and does not come through here.
    return std::to_string(*e.UnixNanos());
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return Base64(e.bytes);
  } else {
    // The branch for enum cells: the index goes through uint16_t, the width Arrow stores, before
    // it becomes a JSON number.
    return static_cast<double>(static_cast<uint16_t>(e));
  }
}

template <class T>
Value Expected(const std::optional<T>& e) {
  // Absence becomes JSON null, which keeps it apart from a present empty string, a present NaN
  // ("NaN") and a present JSON text "null" (Base64).
  if (!e) return nullptr;
  return Expected(*e);
}

std::vector<Value> ExpectedColumn(const Field& f) {
  std::vector<Value> out;
  // VisitVector hands the lambda the column with its concrete element type, so overload resolution
  // picks the plain or the optional form of Expected for each column.
  VisitVector(*f.Vector(), [&](const auto& column) {
    for (const auto& e : column.Elements()) out.push_back(Expected(e));
  });
  return out;
}

// Keeps the order of the array, so callers check the order in which metadata keys were written as
// well as their presence.
std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> out;
  for (const Value& k : v.as_array()) out.push_back(k.as_string());
  return out;
}

// Compares one frame with the reader's dump of its file. The ASSERT lines guard the indexing after
// them, but they leave only this function: the calling test goes on with its next frame.
void ExpectDumpMatches(const Frame& frame, const Value& dump) {
  const Value& schema = *dump.Find("schema");
  const Value& meta = *schema.Find("metadata");
  EXPECT_EQ(meta.Find("name")->as_string(), frame.Name);
  EXPECT_EQ(meta.Find("refId")->as_string(), frame.RefID);
  if (frame.Meta) {
    // Keys are expected in alphabetical order, with "meta" present only when the frame has
    // metadata. Name and refId are required even when both are empty strings.
    EXPECT_EQ(Keys(*schema.Find("metadataKeys")),
              (std::vector<std::string>{"meta", "name", "refId"}));
    EXPECT_EQ(meta.Find("meta")->as_string(), *MarshalJSON(*frame.Meta));
  } else {
    EXPECT_EQ(Keys(*schema.Find("metadataKeys")), (std::vector<std::string>{"name", "refId"}));
  }

  const auto& fields = schema.Find("fields")->as_array();
  ASSERT_EQ(fields.size(), frame.Fields.size());
  const int rows = frame.Rows();
  const auto& batches = dump.Find("batches")->as_array();
  // A frame without rows must produce no record batch at all, rather than one batch of length
  // zero.
  ASSERT_EQ(batches.size(), rows > 0 ? 1u : 0u) << frame.Name;
  EXPECT_EQ(dump.Find("rows")->as_number(), rows);
  const auto& columns = dump.Find("columns")->as_array();
  ASSERT_EQ(columns.size(), frame.Fields.size());

  for (size_t k = 0; k < fields.size(); ++k) {
    const Field& f = *frame.Fields[k];
    const Value& a = fields[k];
    SCOPED_TRACE("field " + std::to_string(k) + " " + f.Name);
    EXPECT_EQ(a.Find("name")->as_string(), f.Name);
    EXPECT_EQ(a.Find("type")->as_string(), ArrowTypeName(f.Type()));
    EXPECT_EQ(a.Find("nullable")->as_bool(), f.Nullable());
    // The reader may report a missing zone as no key, null or an empty string; all three pass. The
    // offset that Ns sets must not turn up here.
    if (f.Type().Time()) {
      const Value* zone = a.Find("timezone");
      EXPECT_TRUE(zone == nullptr || zone->is_null() || zone->as_string().empty());
    }
    const Value& fm = *a.Find("metadata");
    // Built in the order the file must use: config, labels, tstype. The first two depend on the
    // field, the last is written for each field.
    std::vector<std::string> keys;
    if (f.Config) {
      keys.push_back("config");
      EXPECT_EQ(fm.Find("config")->as_string(), *MarshalJSON(*f.Config));
    }
    // This tests whether labels are present, not whether they are empty: a field given Labels{} is
    // expected to carry the key, one given nullopt is not.
    if (f.Labels) {
      keys.push_back("labels");
      EXPECT_EQ(fm.Find("labels")->as_string(), *MarshalJSON(*f.Labels));
    } else {
      EXPECT_EQ(fm.Find("labels"), nullptr);
    }
    keys.push_back("tstype");
    EXPECT_EQ(Keys(*a.Find("metadataKeys")), keys);
    EXPECT_EQ(fm.Find("tstype")->as_string(), f.Type().TypeClass());

    // Comparing the marshalled text makes the kind of each cell count too, so the string "5" does
    // not match the number 5.
    EXPECT_EQ(*base::json::Marshal(columns[k]), *base::json::Marshal(Value(ExpectedColumn(f))));
    // batches[0] exists only when there are rows, as asserted above. The null count is stored in
    // the batch separately from the validity bits, so correct cells do not prove it correct.
    if (rows > 0) {
      int nulls = 0;
      for (int r = 0; r < rows; ++r) nulls += f.NilAt(r);
      EXPECT_EQ(batches[0].Find("nullCounts")->as_array()[k].as_number(), nulls);
      if (!f.Nullable()) {
        EXPECT_EQ(nulls, 0);
      }
    }
  }
  // Read front to back as a stream, the file shows the same schema and batches.
  const Value& stream = *dump.Find("stream");
  // The stream result carries an "error" key only on failure, so its absence is checked before the
  // schema and batches are looked up.
  ASSERT_EQ(stream.Find("error"), nullptr);
  EXPECT_EQ(*stream.Find("schema"), schema);
  EXPECT_EQ(stream.Find("batches")->as_array().size(), batches.size());
}

// Builds a four-row frame with a plain and a nullable column for each type, filled with limits and
// awkward values. Every column added here needs four elements, or the lengths differ and
// MarshalArrow returns an error.
std::unique_ptr<Frame> EveryType() {
  using std::nullopt;
  using std::optional;
  auto f = std::make_unique<Frame>("every <type> & more");
  f->RefID = "A";
  f->Meta = std::make_unique<FrameMeta>();
  f->Meta->Type = kFrameTypeTimeSeriesWide;
  f->Meta->TypeVersion = {0, 1};
  f->Meta->ExecutedQueryString = "SELECT a < b && c > d";
  // The keys are out of alphabetical order and the text holds characters that some JSON encoders
  // escape, so the metadata string must match MarshalJSON byte for byte.
  f->Meta->Custom = base::json::Object{{"z", 1}, {"a", "<&>"}};
  auto add = [&](std::unique_ptr<Field> field) { f->Fields.push_back(std::move(field)); };
  add(NewField("i8", Labels{}, std::vector<int8_t>{-128, 0, 127, 1}));
  add(NewField("ni8", Labels{{"b", "2"}, {"a", "<1>"}},
               std::vector<optional<int8_t>>{nullopt, 1, -1, nullopt}));
  add(NewField("i16", nullopt, std::vector<int16_t>{-32768, 1, 32767, 0}));
  add(NewField("ni16", nullopt, std::vector<optional<int16_t>>{1, nullopt, 2, 3}));
  // The minimum is written as a subtraction because 2147483648 does not fit in an int.
  add(NewField("i32", nullopt, std::vector<int32_t>{-2147483647 - 1, 0, 2147483647, 5}));
  add(NewField("ni32", nullopt, std::vector<optional<int32_t>>{nullopt, nullopt, 3, nullopt}));
  add(NewField("i64", nullopt,
               std::vector<int64_t>{std::numeric_limits<int64_t>::min(), 0,
                                    std::numeric_limits<int64_t>::max(), -1}));
  add(NewField("ni64", nullopt, std::vector<optional<int64_t>>{-1, nullopt, 1, 0}));
  add(NewField("u8", nullopt, std::vector<uint8_t>{0, 128, 255, 7}));
  add(NewField("nu8", nullopt, std::vector<optional<uint8_t>>{255, nullopt, 0, 1}));
  add(NewField("u16", nullopt, std::vector<uint16_t>{0, 1, 65535, 2}));
  add(NewField("nu16", nullopt, std::vector<optional<uint16_t>>{nullopt, 65535, 0, 4}));
  add(NewField("u32", nullopt, std::vector<uint32_t>{0, 1, 4294967295u, 3}));
  add(NewField("nu32", nullopt, std::vector<optional<uint32_t>>{4294967295u, nullopt, 7, 8}));
  add(NewField("u64", nullopt, std::vector<uint64_t>{0, 1, 18446744073709551615ull, 9}));
  add(NewField("nu64", nullopt,
               std::vector<optional<uint64_t>>{nullopt, 18446744073709551615ull, 2, nullopt}));
  add(NewField("f32", nullopt,
               std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), -1e-30f}));
  // A nullable column with both a null and a NaN: the NaN is a present value and must not be
  // counted as a null.
  add(NewField("nf32", nullopt,
               std::vector<optional<float>>{nullopt, -std::numeric_limits<float>::infinity(), 3.5f,
                                            std::numeric_limits<float>::quiet_NaN()}));
  add(NewField("f64", nullopt, std::vector<double>{0.1, -kInf, kInf, kNaN}));
  add(NewField("nf64", nullopt, std::vector<optional<double>>{1.5, nullopt, kNaN, -2.5e-300}));
  // Covers an empty cell, characters that need escaping, and multi-byte UTF-8, where byte offsets
  // and character counts differ.
  add(NewField("s", nullopt, std::vector<std::string>{"", "a\"b\\<&>\n", "é\u2028", "x"}));
  add(NewField("ns", nullopt, std::vector<optional<std::string>>{nullopt, "x", "", nullopt}));
  add(NewField("b", nullopt, std::vector<bool>{true, false, true, true}));
  add(NewField("nb", nullopt, std::vector<optional<bool>>{nullopt, false, true, nullopt}));
  // Negative values are instants before 1970; the last lies about 190 years before it and still
  // fits in 64-bit nanoseconds.
  add(NewField(
      "t", nullopt,
      std::vector<base::Time>{Ns(-1), Ns(0), Ns(1704067200000000001), Ns(-6000000000000000001)}));
  add(NewField("nt", nullopt,
               std::vector<optional<base::Time>>{nullopt, Ns(-1500000), Ns(1999), nullopt}));
  // The cells are opaque bytes: an empty one and one that is not valid JSON must come back
  // unchanged, and the text "null" is a present value.
  add(NewField("j", nullopt,
               std::vector<RawJSON>{RawJSON(R"({"a":[1,2]})"), RawJSON("null"), RawJSON(""),
                                    RawJSON("{not json")}));
  add(NewField("nj", nullopt,
               std::vector<optional<RawJSON>>{nullopt, RawJSON("[]"), RawJSON("3.5"), nullopt}));
  add(NewField("e", nullopt,
               std::vector<EnumItemIndex>{EnumItemIndex{0}, EnumItemIndex{2}, EnumItemIndex{65535},
                                          EnumItemIndex{1}}));
  add(NewField(
      "ne", nullopt,
      std::vector<optional<EnumItemIndex>>{nullopt, EnumItemIndex{1}, EnumItemIndex{0}, nullopt}));
  auto config = std::make_shared<FieldConfig>();
  config->TypeConfig =
      FieldTypeConfig{.Enum = EnumFieldConfig{.Text = std::vector<std::string>{"a", "b", "<c>"}}};
  // An infinite minimum must still marshal, unlike the infinite Interval that ListsAndFailures
  // expects to be refused.
  config->SetMin(-kInf).SetFilterable(false).Unit = "percent";
  // This has to run before the next two fields are added, while back() is still "ne". Index 6
  // below is "i64", so inserting a column earlier would move the shared config.
  f->Fields.back()->Config = config;
  f->Fields[6]->Config = config;                                  // shared
  add(NewField("", nullopt, std::vector<int64_t>{1, 2, 3, 4}));   // unnamed
  add(NewField("i8", nullopt, std::vector<double>{1, 2, 3, 4}));  // duplicate name
  return f;
}

// The order is part of the contract: the main test picks the "response" frame by index 3. New
// frames belong after it.
std::vector<std::unique_ptr<Frame>> Frames() {
  std::vector<std::unique_ptr<Frame>> out;
  out.push_back(EveryType());

  auto empty_rows = EveryType();
  empty_rows->Name = "no rows";
  empty_rows->Clear();
  out.push_back(std::move(empty_rows));

  auto no_fields = std::make_unique<Frame>("");
  out.push_back(std::move(no_fields));

  auto simple = NewFrame("response", NewField("n", std::nullopt, std::vector<int64_t>{1, 2, 3}));
  simple->RefID = "A";
  out.push_back(std::move(simple));

  // Enough rows that validity bitmaps and value buffers span several bytes and words, and the
  // encoder's windows of rows; a few cells of hundreds or thousands of bytes among short ones.
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<double>> floats;
  std::vector<bool> bools;
  std::vector<std::optional<bool>> nullable_bools;
  for (int i = 0; i < 1000; ++i) {
    // Rows 1, 98, 195 and so on get long cells, from 307 bytes at row 1 to 7097 at row 971, except
    // where the next line makes them null.
    std::string text =
        i % 97 == 1 ? std::string(300 + 7 * i, char('a' + i % 26)) : std::to_string(i);
    strings.push_back(i % 3 == 0 ? std::nullopt : std::optional<std::string>(std::move(text)));
    // The null patterns use periods 3, 7 and 11, none of which divides 8, so nulls fall on
    // different bits from one bitmap byte to the next.
    floats.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(i / 8.0));
    bools.push_back(i % 5 == 0);
    nullable_bools.push_back(i % 11 == 0 ? std::nullopt : std::optional<bool>(i % 3 == 1));
  }
  out.push_back(NewFrame("long", NewField("s", std::nullopt, strings),
                         NewField("f", std::nullopt, floats), NewField("b", std::nullopt, bools),
                         NewField("nb", std::nullopt, nullable_bools)));

  // Nullable columns that hold no null at all, over a partly used last bitmap byte.
  std::vector<std::optional<double>> present_floats;
  std::vector<std::optional<std::string>> present_strings;
  std::vector<std::optional<bool>> present_bools;
  std::vector<std::optional<base::Time>> present_times;
  // Eleven rows fill one bitmap byte and three bits of a second.
  for (int i = 0; i < 11; ++i) {
    present_floats.push_back(i * 1.5);
    present_strings.push_back(std::string(i, 'x'));
    present_bools.push_back(i % 2 == 0);
    // Widened before multiplying, since 3 * 1000000007 already overflows a 32-bit int.
    present_times.push_back(Ns(int64_t{i} * 1000000007));
  }
  out.push_back(NewFrame("nullable without nulls", NewField("f", std::nullopt, present_floats),
                         NewField("s", std::nullopt, present_strings),
                         NewField("b", std::nullopt, present_bools),
                         NewField("t", std::nullopt, present_times)));

  // Large text columns size the file from a sample of their rows: here one holds long cells only
  // between the rows a spread sample would read (the file must grow while it is written), the
  // other only on them (the file ends up shorter than reserved); the columns after them must land
  // where the text actually ended.
  constexpr int kLargeRows = 10240;
  std::vector<std::string> between_samples;
  std::vector<std::optional<std::string>> on_samples;
  std::vector<double> after;
  std::vector<std::optional<int64_t>> after_nullable;
  for (int i = 0; i < kLargeRows; ++i) {
    const bool sampled_like = i % 10 == 5;
    // The 1024 rows ending in 5 hold one byte each, while the other 9216 hold 150 to 199, over 1.3
    // million bytes that a sample of only the short rows would miss.
    between_samples.push_back(sampled_like ? "s" : std::string(150 + i % 50, char('a' + i % 26)));
    // Rows ending in 5 are odd and so never divisible by 4: none of the 400-byte cells is lost to
    // a null.
    on_samples.push_back(i % 4 == 0     ? std::nullopt
                         : sampled_like ? std::optional<std::string>(std::string(400, 'z'))
                                        : std::optional<std::string>(""));
    after.push_back(i * 0.25);
    after_nullable.push_back(i % 6 == 0 ? std::nullopt : std::optional<int64_t>(-i));
  }
  out.push_back(NewFrame("large text", NewField("between", std::nullopt, between_samples),
                         NewField("on", std::nullopt, on_samples),
                         NewField("after", std::nullopt, after),
                         NewField("after nullable", std::nullopt, after_nullable)));

  // Frames this large have their columns written side by side, each into its place.
  constexpr int kSideBySideRows = 60000;
  std::vector<std::optional<std::string>> texts;
  std::vector<base::Time> times;
  std::vector<std::optional<base::Time>> nullable_times;
  std::vector<double> numbers;
  std::vector<std::optional<bool>> flags;
  std::vector<int64_t> counts;
  for (int i = 0; i < kSideBySideRows; ++i) {
    // Lengths run from 0 to 12 bytes, plus a two-byte character on every third row, so cell
    // boundaries follow no fixed step. Row 3 is "ddd" and that character, five bytes.
    texts.push_back(i % 7 == 0 ? std::nullopt
                               : std::optional<std::string>(std::string(i % 13, 'a' + i % 26) +
                                                            (i % 3 == 0 ? "\xC3\xA9" : "")));
    // One day per row: the last, 59999 days, is about 5.18e18 nanoseconds, below the 64-bit limit
    // of about 9.22e18. Many more rows would overflow.
    times.push_back(Ns(int64_t{i} * 86400000000000));
    nullable_times.push_back(i % 5 == 0 ? std::nullopt : std::optional<base::Time>(Ns(-i)));
    numbers.push_back(i * 0.5 - 7);
    flags.push_back(i % 9 == 0 ? std::nullopt : std::optional<bool>(i % 2 == 0));
    // 59999 squared is 3599880001, beyond a 32-bit int, hence the widening.
    counts.push_back(int64_t{i} * i);
  }
  out.push_back(NewFrame(
      "side by side", NewField("text", std::nullopt, texts), NewField("time", std::nullopt, times),
      NewField("nullable time", std::nullopt, nullable_times),
      NewField("number", std::nullopt, numbers), NewField("flag", std::nullopt, flags),
      NewField("count", std::nullopt, counts)));
  return out;
}

TEST(FrameArrowTest, IndependentReaderSeesWhatTheFrameHolds) {
  auto frames = Frames();
  std::vector<std::string> files;
  for (const auto& f : frames) {
    auto bytes = f->MarshalArrow();
    ASSERT_TRUE(bytes.ok()) << f->Name << ": " << bytes.error().Message();
    // Checked first because the size() - 6 below would wrap on a shorter result.
    ASSERT_GE(bytes->size(), 8u);
    // The opening magic is padded with two zero bytes to eight, while the closing one is not. The
    // explicit length is needed because a string built from the bare literal would stop at the
    // first zero.
    EXPECT_EQ(bytes->substr(0, 8), std::string("ARROW1\0\0", 8));
    EXPECT_EQ(bytes->substr(bytes->size() - 6), "ARROW1");
    files.push_back(std::move(*bytes));
  }
  // All files go to the reader in one call, and dumps are matched to frames by position, so the
  // counts are compared before indexing.
  auto dumps = internal::arrowipc::ReadAllWithPeer(files);
  ASSERT_TRUE(dumps.ok()) << dumps.error().Message();
  ASSERT_EQ(dumps->size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]->Name);
    ExpectDumpMatches(*frames[i], (*dumps)[i]);
  }
  // The documented example, spelled out.
  const Value& simple = (*dumps)[3];
  // Without frame metadata there is no "meta" key, not an empty one.
  EXPECT_EQ(*base::json::Marshal(*simple.Find("schema")->Find("metadata")),
            R"({"name":"response","refId":"A"})");
  EXPECT_EQ(*base::json::Marshal(*simple.Find("schema")->Find("fields")),
            R"([{"metadata":{"tstype":"number"},"metadataKeys":["tstype"],"name":"n",)"
            R"("nullable":false,"type":"Int64"}])");
}

TEST(FrameArrowTest, ListsAndFailures) {
  // Qualified because the helper function Frames in the unnamed namespace hides the type of the
  // same name.
  data::Frames list;
  list.push_back(NewFrame("a", NewField("x", std::nullopt, std::vector<bool>{true})));
  list.push_back(NewFrame("b"));
  auto files = MarshalArrow(list);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  // Marshalling the same frame twice must give identical bytes, whether alone or in a list.
  EXPECT_EQ((*files)[0], *list[0]->MarshalArrow());
  for (const std::string& f : *files) {
    EXPECT_EQ(f.substr(0, 6), "ARROW1");
    EXPECT_EQ(f.substr(f.size() - 6), "ARROW1");
  }

  // One null frame fails the whole list, even though the two before it can be marshalled.
  list.push_back(nullptr);
  auto absent = MarshalArrow(list);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "frame can not be nil");

  auto uneven = NewFrame("u", NewField("a", std::nullopt, std::vector<int64_t>{1}),
                         NewField("b", std::nullopt, std::vector<int64_t>{}));
  auto r = uneven->MarshalArrow();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  // The lengths still cannot match, but the missing field is what must be reported, with its
  // index.
  uneven->Fields[1] = nullptr;
  EXPECT_EQ(uneven->MarshalArrow().error().Message(), "frame's field at index 1 is nil");

  auto stat = NewFrame("s", NewField("a", std::nullopt, std::vector<int64_t>{1}));
  stat->Meta = std::make_unique<FrameMeta>();
  stat->Meta->Stats.push_back(QueryStat());
  // Metadata is embedded as JSON, which has no NaN, so the error from encoding it must surface
  // from MarshalArrow instead of the file going out without it.
  stat->Meta->Stats[0].Value = kNaN;
  EXPECT_THAT(stat->MarshalArrow().error().Message(), HasSubstr("unsupported value"));
  auto config = NewFrame("c", NewField("a", std::nullopt, std::vector<int64_t>{1}));
  config->Fields[0]->Config = std::make_shared<FieldConfig>();
  // The same rule for a field's config, which is encoded as JSON too.
  config->Fields[0]->Config->Interval = kInf;
  EXPECT_FALSE(config->MarshalArrow().ok());
}

// A non-nullable time field holding an instant Arrow cannot store goes out as nullable, with a
// null in that row and a notice beside the frame's own metadata.
TEST(FrameArrowTest, InstantsArrowCannotHoldAreNulls) {
  // Signed 64-bit nanoseconds since 1970 end in April 2262, so this instant has no Arrow value,
  // while the 5 ns beside it does.
  const base::Time far = *base::ParseRFC3339("9999-12-31T00:00:00Z");
  auto frame = NewFrame("t", NewField("at", std::nullopt, std::vector<base::Time>{Ns(5), far}));
  frame->Meta = std::make_unique<FrameMeta>();
  frame->Meta->ExecutedQueryString = "q";
  auto bytes = frame->MarshalArrow();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto dump = internal::arrowipc::ReadWithPeer(*bytes);
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  const Value& field = dump->Find("schema")->Find("fields")->as_array()[0];
  // The field was built from plain base::Time values, so the nullable flag comes from the
  // marshalling, not from the frame.
  EXPECT_TRUE(field.Find("nullable")->as_bool());
  EXPECT_EQ(field.Find("type")->as_string(), "Timestamp<NANOSECOND>");
  EXPECT_EQ(*base::json::Marshal(*dump->Find("columns")), R"([["5",null]])");
  EXPECT_EQ(dump->Find("batches")->as_array()[0].Find("nullCounts")->as_array()[0].as_number(), 1);
  // The notice names the field, the number of values replaced and the range, whose ends are the
  // smallest and largest 64-bit nanosecond counts. The query string must survive next to it.
  EXPECT_EQ(
      dump->Find("schema")->Find("metadata")->Find("meta")->as_string(),
      R"({"typeVersion":[0,0],"notices":[{"severity":"warning","text":"field \"at\": 1 )"
      R"(values lie outside 1677-09-21T00:12:43.145224192Z to )"
      R"(2262-04-11T23:47:16.854775807Z and are shown as null"}],"executedQueryString":"q"})");
  // The frame's own metadata is left as it was.
  EXPECT_TRUE(frame->Meta->Notices.empty());
  // The JSON form makes the same substitution and also reports the field as nullable.
  auto json = frame->MarshalJSON();
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr(R"("typeInfo":{"frame":"time.Time","nullable":true})"));
  // JSON times are whole milliseconds with the remainder kept in "nanos": 5 ns becomes 0 and 5,
  // and the null row has a remainder of 0.
  EXPECT_THAT(*json, HasSubstr(R"("values":[[0,null]],"nanos":[[5,0]])"));
}

}  // namespace
}  // namespace data
