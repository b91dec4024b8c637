/*
 * Checks frames as a set of columns: row edits across fields, filtering, lookups, metadata helpers
 * and the detection of time series layouts. Frames are built from owned fields, and many checks
 * reach into Fields directly to set up uneven, null or column-less states. Within a test the steps
 * often build on one another, so the expected lengths and values depend on the order of the calls.
 * Misuse such as a bad field index is expected to panic, while uneven data is reported through a
 * result.
 */
#include "data/frame.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/panic_for_test.h"

namespace data {
namespace {

using base::PanicOf;

// The nullopt argument means the field has no labels, which the EmptyCopy test relies on.
std::unique_ptr<Field> Int64s(std::string name, std::vector<int64_t> v) {
  return NewField(std::move(name), std::nullopt, std::move(v));
}

TEST(FrameTest, RowsAndRowLen) {
  Frame empty("e");
  EXPECT_EQ(empty.Rows(), 0);
  EXPECT_EQ(*empty.RowLen(), 0);

  // Rows() still answers 3, the length of the first field, where RowLen() reports the mismatch.
  auto uneven = NewFrame("u", Int64s("a", {1, 2, 3}), Int64s("b", {1, 2}));
  EXPECT_EQ(uneven->Rows(), 3);
  auto len = uneven->RowLen();
  ASSERT_FALSE(len.ok());
  EXPECT_EQ(len.error().Message(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");

  // Field 2 also differs in length (0 against 1), but the null field at index 1 comes first and is
  // the one reported.
  auto holes = NewFrame("h", Int64s("a", {1}));
  holes->Fields.push_back(nullptr);
  holes->Fields.push_back(Int64s("c", {}));
  EXPECT_EQ(holes->RowLen().error().Message(), "frame's field at index 1 is nil");
  holes->Fields[1] = std::make_unique<Field>();  // no column
  EXPECT_EQ(holes->RowLen().error().Message(), "frame's field at index 1 is nil");

  Frame first_absent("f");
  first_absent.Fields.push_back(nullptr);
  // Rows() tolerates a null first field and gives 0, so only RowLen() tells this frame from an
  // empty one.
  EXPECT_EQ(first_absent.Rows(), 0);
  EXPECT_EQ(first_absent.RowLen().error().Message(), "frame's field at index 0 is nil");
}

TEST(FrameTest, RowOperations) {
  auto f = NewFrame("r", Int64s("a", {}), Int64s("b", {}));
  f->AppendRow({int64_t{1}, int64_t{2}});
  f->AppendRow({int64_t{3}});  // fewer values: the rest stay as they are
  EXPECT_EQ(f->Fields[0]->Len(), 2);
  EXPECT_EQ(f->Fields[1]->Len(), 1);
  // More values than fields: a panic once the fields have been appended to.
  EXPECT_FALSE(PanicOf([&] { f->AppendRow({int64_t{5}, int64_t{6}, int64_t{7}}); }).empty());
  // The panic undoes nothing: 5 and 6 were already appended, taking the lengths from 2 and 1 to 3
  // and 2.
  EXPECT_EQ(f->Fields[0]->Len(), 3);
  EXPECT_EQ(f->Fields[1]->Len(), 2);

  auto g = NewFrame(
      "g", Int64s("a", {1, 2}),
      NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"x", std::nullopt}));
  // Inserting at 0 shifts the old rows down, so column a goes from 1, 2 to 0, 1, 2. The next call
  // then replaces row 2, giving 0, 1, 20.
  g->InsertRow(0, {int64_t{0}, std::optional<std::string>("w")});
  // An empty Value() stores a null in the nullable string field, which NilAt confirms below.
  g->SetRow(2, {int64_t{20}, Value()});
  EXPECT_EQ(g->Fields[0]->Elements<int64_t>(), (std::vector<int64_t>{0, 1, 20}));
  EXPECT_TRUE(g->NilAt(1, 2));
  std::vector<Value> row = g->RowCopy(0);
  EXPECT_EQ(std::get<int64_t>(row[0]), 0);
  // Values of a nullable field come out as optionals, so the variant must be asked for the
  // optional type and then dereferenced.
  EXPECT_EQ(*std::get<std::optional<std::string>>(row[1]), "w");
  g->DeleteRow(0);
  EXPECT_EQ(*g->RowLen(), 2);
  // Two rows are left after the delete, and Extend adds to them: 2 + 3 = 5.
  g->Extend(3);
  EXPECT_EQ(*g->RowLen(), 5);
  g->SetRowCapacity(10);
  // The capacity is counted on top of the current rows: 5 + 10 = 15.
  EXPECT_EQ(g->Fields[0]->Capacity(), 15);
  g->Set(0, 4, int64_t{44});
  // SetConcrete takes a plain string for a nullable field. CopyAt gives it back as an optional,
  // ConcreteAt as the plain value.
  g->SetConcrete(1, 4, std::string("y"));
  EXPECT_EQ(std::get<int64_t>(g->At(0, 4)), 44);
  EXPECT_EQ(*std::get<std::optional<std::string>>(g->CopyAt(1, 4)), "y");
  EXPECT_EQ(std::get<std::string>(g->ConcreteAt(1, 4).first), "y");
  EXPECT_EQ(*g->FloatAt(0, 4), 44);
  g->Clear();
  EXPECT_EQ(*g->RowLen(), 0);
  // The frame has fields 0 and 1, so field index 2 must panic.
  EXPECT_FALSE(PanicOf([&] { g->At(2, 0); }).empty());
}

TEST(FrameTest, EmptyCopyDropsMetaAndConfigsAndMakesLabelsPresent) {
  auto f = NewFrame("n", Int64s("a", {1}),
                    NewField("b", Labels{{"k", "v"}}, std::vector<std::optional<bool>>{true}));
  f->RefID = "A";
  f->Fields[0]->SetConfig(std::make_shared<FieldConfig>(FieldConfig().SetDecimals(2)));
  f->SetMeta(FrameMeta{.ExecutedQueryString = "q"});
  auto c = f->EmptyCopy();
  EXPECT_EQ(c->Name, "n");
  EXPECT_EQ(c->RefID, "A");
  EXPECT_EQ(c->Meta, nullptr);
  ASSERT_EQ(c->Fields.size(), 2u);
  EXPECT_EQ(c->Fields[0]->Config, nullptr);
  // The source field had no labels at all; its copy has a label set that is present but empty.
  EXPECT_TRUE(c->Fields[0]->Labels.has_value());
  EXPECT_TRUE(c->Fields[0]->Labels->empty());
  EXPECT_EQ(c->Fields[1]->Labels->at("k"), "v");
  // The copy keeps the element type, including that it is nullable, but none of the rows.
  EXPECT_EQ(c->Fields[1]->Type(), FieldType::kNullableBool);
  EXPECT_EQ(*c->RowLen(), 0);
}

TEST(FrameTest, FilterRowsByField) {
  auto f = NewFrame("f", Int64s("a", {1, 2, 3, 4}),
                    NewField("s", std::nullopt, std::vector<std::string>{"w", "x", "y", "z"}));
  f->SetMeta(FrameMeta{.Channel = "c"});
  // The predicate sees only field 0, but the rows it picks are taken from both fields: 2 and 4
  // bring "x" and "z" along, in their original order.
  auto even = f->FilterRowsByField(
      0, [](const Value& v) -> base::Result<bool> { return std::get<int64_t>(v) % 2 == 0; });
  ASSERT_TRUE(even.ok());
  EXPECT_EQ((*even)->Fields[0]->Elements<int64_t>(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ((*even)->Fields[1]->Elements<std::string>(), (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ((*even)->Meta, nullptr);

  // The error comes at the second of four rows. A count of 2 shows that the predicate is not
  // called for the rows after it.
  int calls = 0;
  auto failing = f->FilterRowsByField(1, [&](const Value&) -> base::Result<bool> {
    if (++calls == 2) return base::NewError("stop");
    return true;
  });
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Message(), "stop");
  EXPECT_EQ(calls, 2);

  // Leaves lengths of 4 and 3, so filtering fails even though the predicate would accept each row.
  f->Fields[1]->Delete(0);
  EXPECT_FALSE(
      f->FilterRowsByField(0, [](const Value&) -> base::Result<bool> { return true; }).ok());
}

TEST(FrameTest, LookupsAndNames) {
  // The name "a" is used twice on purpose: lookup by name gives the first, index 0, while the
  // search by type finds both.
  auto f = NewFrame("l", Int64s("a", {}), NewField("b", std::nullopt, std::vector<double>{}),
                    Int64s("a", {}));
  EXPECT_EQ(f->FieldByName("a").second, 0);
  EXPECT_EQ(f->FieldByName("b").first, f->Fields[1].get());
  // Names are case-sensitive, and a miss gives index -1 with a null pointer.
  EXPECT_EQ(f->FieldByName("A").second, -1);
  EXPECT_EQ(f->FieldByName("A").first, nullptr);
  EXPECT_EQ(f->TypeIndices({FieldType::kInt64}), (std::vector<int>{0, 2}));
  EXPECT_TRUE(Frame().TypeIndices({FieldType::kInt64}).empty());

  base::Error err = f->SetFieldNames({"x", "y"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "can not set field names, number of names 2 does not match frame field length 3");
  // A wrong number of names must leave the existing ones untouched, not rename the first two.
  EXPECT_EQ(f->Fields[0]->Name, "a");
  EXPECT_FALSE(f->SetFieldNames({"x", "y", "z"}));
  EXPECT_EQ(f->Fields[2]->Name, "z");
}

TEST(FrameTest, MetaHelpers) {
  Frame f("m");
  // Without metadata, TypeInfo() falls back to an empty type and version 0.0.
  EXPECT_EQ(f.TypeInfo().first, FrameType());
  EXPECT_TRUE(f.TypeInfo().second.IsZero());
  // The frame has no metadata yet, so this call has to create it; the second call must add to the
  // same list.
  f.AppendNotices({Notice{.Severity = NoticeSeverity::kWarning, .Text = "w"}});
  ASSERT_NE(f.Meta, nullptr);
  f.AppendNotices({Notice{.Text = "i"}});
  ASSERT_EQ(f.Meta->Notices.size(), 2u);
  EXPECT_EQ(f.Meta->Notices[1].Text, "i");
  f.Meta->Type = kFrameTypeTimeSeriesMulti;
  f.Meta->TypeVersion = {0, 1};
  EXPECT_EQ(f.TypeInfo().first.String(), "timeseries-multi");
  EXPECT_EQ(f.TypeInfo().second.String(), "0.1");
  EXPECT_EQ(&f.SetRefID("B"), &f);
  EXPECT_EQ(f.RefID, "B");
}

TEST(FrameTest, TimeSeriesSchema) {
  // These are factories because a frame takes ownership of its fields, so each frame below needs
  // new ones.
  auto time = [] { return NewField("t", std::nullopt, std::vector<base::Time>{}); };
  auto ntime = [] { return NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{}); };
  auto num = [] { return NewField("v", std::nullopt, std::vector<std::optional<double>>{}); };
  auto str = [] { return NewField("s", std::nullopt, std::vector<std::string>{}); };

  // A time field and a number with no string field make the wide layout.
  auto wide = NewFrame("w", time(), num());
  TimeSeriesSchema s = wide->TimeSeriesSchema();
  EXPECT_EQ(s.Type.String(), "wide");
  EXPECT_EQ(s.ValueIndices, (std::vector<int>{1}));
  EXPECT_TRUE(s.FactorIndices.empty());

  // The string field becomes a factor and makes the layout long. Time is found at index 1, so it
  // need not be the first field.
  auto long_frame =
      NewFrame("l", str(), ntime(), NewField("f", std::nullopt, std::vector<double>{}));
  s = long_frame->TimeSeriesSchema();
  EXPECT_EQ(s.Type, TimeSeriesType::kLong);
  EXPECT_EQ(s.TimeIndex, 1);
  EXPECT_TRUE(s.TimeIsNullable);
  EXPECT_EQ(s.FactorIndices, (std::vector<int>{0}));
  EXPECT_EQ(s.ValueIndices, (std::vector<int>{2}));

  // Time with only a string has no value field, and a number alone has no time, so neither is a
  // time series.
  EXPECT_EQ(NewFrame("n", time(), str())->TimeSeriesSchema().Type.String(), "not");
  EXPECT_EQ(NewFrame("n", num())->TimeSeriesSchema().Type, TimeSeriesType::kNot);
  EXPECT_EQ(Frame().TimeSeriesSchema().Type, TimeSeriesType::kNot);
  // A second time field counts as a value.
  s = NewFrame("tt", time(), time())->TimeSeriesSchema();
  EXPECT_EQ(s.Type, TimeSeriesType::kWide);
  EXPECT_EQ(s.ValueIndices, (std::vector<int>{1}));
  // A number outside the named types falls back to the same text as kNot.
  EXPECT_EQ(TimeSeriesType(7).String(), "not");
}

}  // namespace
}  // namespace data
