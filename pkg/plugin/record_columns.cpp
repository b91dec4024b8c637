#include "pkg/plugin/record_columns.h"

#include <algorithm>
#include <numeric>

#include "base/format.h"
#include "base/parallel.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/plugin/query.h"

namespace pkg::plugin {

namespace {

std::string_view KindText(RecordColumns::Kind k) {
  switch (k) {
    case RecordColumns::Kind::kNumber:
      return "*float64";
    case RecordColumns::Kind::kText:
      return "*string";
    case RecordColumns::Kind::kBool:
      return "*bool";
  }
  return "";
}

base::Error SliceError() {
  return base::NewError("unsupported type: converted types may not contain slices");
}

}  // namespace

namespace {

// (c) 2006-01-02T15:04:05.000 without a zone, read as UTC: most cells of a time column, so its
// fixed places are read in one pass rather than field by field, with the same checks.
std::optional<base::Time> ParseZonelessMillis(std::string_view s) {
  if (s.size() != 23) return std::nullopt;
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || p[19] != '.') {
    return std::nullopt;
  }
  auto digit = [p](int i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0'; };
  static constexpr int kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
  for (int i : kDigits) {
    if (digit(i) > 9) return std::nullopt;
  }
  const int64_t year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
  const unsigned month = digit(5) * 10 + digit(6);
  const unsigned day = digit(8) * 10 + digit(9);
  const unsigned hour = digit(11) * 10 + digit(12);
  const unsigned minute = digit(14) * 10 + digit(15);
  const unsigned second = digit(17) * 10 + digit(18);
  const unsigned millis = digit(20) * 100 + digit(21) * 10 + digit(22);
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return base::Time::FromUnix(
      base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second,
      int64_t{millis} * 1000000);
}

}  // namespace

std::optional<base::Time> parseCubeTime(std::string_view s) {
  // Cube's usual form first. A text of that form ends in a digit where RFC 3339 needs a zone,
  // so no text is read both ways and the order changes no outcome.
  if (auto t = ParseZonelessMillis(s)) return t;
  // (a) RFC 3339, which also covers three fractional digits and Z (b).
  if (auto t = base::ParseRFC3339(s)) return t;
  std::optional<int64_t> days = base::ParseCivilDate(s);
  if (!days) return std::nullopt;
  // (d) the date alone.
  if (s.size() == 10) return base::Time::FromUnix(*days * 86400, 0);
  return std::nullopt;
}

RecordColumns::RecordColumns(Names number_members, std::shared_ptr<const Names> stored)
    : number_members_(std::move(number_members)), stored_(std::move(stored)) {}

// A new slot's number is the size of slot_names_ before the push, so slot_names_, slot_is_number_
// and slot_column_ must grow together. The -1 means no column yet, which keeps a name seen with
// nothing but nulls out of the frame.
int RecordColumns::SlotOf(std::string_view name) {
  auto [it, inserted] = slots_.try_emplace(std::string(name), static_cast<int>(slot_names_.size()));
  if (inserted) {
    slot_names_.emplace_back(name);
    slot_is_number_.push_back(number_members_.count(name) > 0);
    slot_column_.push_back(-1);
  }
  return it->second;
}

void RecordColumns::Pad(Column& c, int64_t row) const {
  if (!c.stored) return;
  size_t n = static_cast<size_t>(row);
  if (c.valid.size() >= n) return;
  c.valid.resize(n, 0);
  switch (c.kind) {
    case Kind::kNumber:
      c.numbers.resize(n, 0);
      break;
    case Kind::kBool:
      c.bools.resize(n, 0);
      break;
    case Kind::kText:
      c.ends.resize(n, c.chars.size());
      break;
  }
}

RecordColumns::Column& RecordColumns::ColumnFor(int slot, Kind kind, base::Error* err) {
  int64_t row = rows_ - 1;
  int index = slot_column_[slot];
  if (index < 0) {
    index = static_cast<int>(columns_.size());
    slot_column_[slot] = index;
    Column c;
    c.name = slot_names_[slot];
    c.kind = kind;
    c.created_row = row;
    c.stored = stored_ == nullptr || stored_->count(c.name) > 0;
    size_t reserve = c.stored ? static_cast<size_t>(expected_rows_) : 0;
    c.valid.reserve(reserve);
    if (kind == Kind::kNumber) c.numbers.reserve(reserve);
    if (kind == Kind::kBool) c.bools.reserve(reserve);
    if (kind == Kind::kText) c.ends.reserve(reserve);
    columns_.push_back(std::move(c));
  }
  Column& c = columns_[static_cast<size_t>(index)];
  // A column not stored holds no cells to take back; it is fed cell by cell, each key once a row
  // (the scanner leaves repeated keys to AddRows).
  if (c.stored && c.last_row == row) {
    // A second value for the name in this row (a dotted key beside a nested object of the same
    // name): the later one wins, as a map would keep it.
    c.valid.pop_back();
    if (c.kind == Kind::kNumber) c.numbers.pop_back();
    if (c.kind == Kind::kBool) c.bools.pop_back();
    if (c.kind == Kind::kText) {
      c.ends.pop_back();
      c.chars.resize(c.ends.empty() ? 0 : c.ends.back());
    }
    if (c.kind != kind && c.created_row == row) {
      // Nothing but nulls before this row: the column takes the type of the value that stays.
      c.numbers.clear();
      c.bools.clear();
      c.chars.clear();
      c.ends.clear();
      c.valid.clear();
      c.kind = kind;
      retyped_ = true;
    }
  }
  if (c.kind != kind) {
    *err = base::NewError(base::Format("field %q holds values of different types: %s and %s",
                                       c.name, KindText(c.kind), KindText(kind)));
    return c;
  }
  Pad(c, row);
  c.last_row = row;
  return c;
}

base::Error RecordColumns::AddNumber(int slot, double value) {
  base::Error err;
  Column& c = ColumnFor(slot, Kind::kNumber, &err);
  if (err || !c.stored) return err;
  c.numbers.push_back(value);
  c.valid.push_back(1);
  return {};
}

base::Error RecordColumns::AddBool(int slot, bool value) {
  base::Error err;
  Column& c = ColumnFor(slot, Kind::kBool, &err);
  if (err || !c.stored) return err;
  c.bools.push_back(value ? 1 : 0);
  c.valid.push_back(1);
  return {};
}

base::Error RecordColumns::AddText(int slot, std::string_view text) {
  base::Error err;
  Column& c = ColumnFor(slot, Kind::kText, &err);
  if (err || !c.stored) return err;
  if (c.chars.size() + text.size() > c.chars.capacity()) ReserveChars(c, text.size());
  c.chars.append(text);
  c.ends.push_back(c.chars.size());
  c.valid.push_back(1);
  return {};
}

void RecordColumns::ReserveChars(Column& c, size_t more) const {
  // Grown by doubling, a text column of hundreds of kilobytes is copied and takes fresh memory
  // a dozen times over. After a few rows, their average length and the rows still expected give
  // the column's size in a step or two. A step is at most a few times what the column holds:
  // long texts in the first rows and short ones after them must not make it ask for far more
  // than the answer can hold.
  constexpr size_t kRowsToAverage = 16;
  constexpr size_t kMaxStep = 8;
  size_t want = std::max(c.chars.size() + more, 2 * c.chars.capacity());
  if (c.ends.size() >= kRowsToAverage && expected_rows_ > rows_) {
    const size_t average = c.chars.size() / c.ends.size() + 1;
    const size_t projected =
        c.chars.size() + more + average * static_cast<size_t>(expected_rows_ - rows_);
    want = std::max(want, std::min(projected, kMaxStep * c.chars.size()));
  }
  c.chars.reserve(want);
}

base::Error RecordColumns::AddString(int slot, std::string_view text) {
  if (slot_is_number_[static_cast<size_t>(slot)] != 0) {
    if (auto parsed = convertToNumber(text)) return AddNumber(slot, *parsed);
  }
  return AddText(slot, text);
}

void RecordColumns::EndRows() {
  for (Column& c : columns_) Pad(c, rows_);
}

base::Error RecordColumns::AddValue(int slot, simdjson::dom::element v, bool as_number) {
  switch (v.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return {};
    case simdjson::dom::element_type::BOOL:
      return AddBool(slot, v.get_bool().value_unsafe());
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return AddNumber(slot, v.is_int64()    ? static_cast<double>(v.get_int64().value_unsafe())
                             : v.is_uint64() ? static_cast<double>(v.get_uint64().value_unsafe())
                                             : v.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: {
      std::string_view text = v.get_string().value_unsafe();
      return as_number ? AddString(slot, text) : AddText(slot, text);
    }
    case simdjson::dom::element_type::ARRAY:
      if (v.get_array().value_unsafe().size() == 0) return {};
      return SliceError();
    case simdjson::dom::element_type::OBJECT: {
      // A copy: new names may move the list that holds this one.
      std::string prefix = slot_names_[slot];
      return AddNested(prefix, v.get_object().value_unsafe());
    }
  }
  return {};
}

// Calls AddValue for the members, which comes back here for deeper objects, so "x" in "m" with a
// member "deep" ends as "m.x.deep". Text in here is never read as a number, even under a number
// member.
base::Error RecordColumns::AddNested(const std::string& prefix, simdjson::dom::object o) {
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
  for (auto [key, value] : o) members.emplace_back(key, value);
  // Keys in ascending order; of repeated keys the last one counts.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    int slot = SlotOf(prefix + "." + std::string(members[i].first));
    if (auto err = AddValue(slot, members[i].second, false)) return err;
  }
  return {};
}

// Sorting and slot lookup are needed when the keys differ from the previous row's in number,
// spelling or order; otherwise layout_plan_ is reused. For a first row with keys b, a, c the plan
// holds members 1, 0, 2 with slots 0, 1, 2.
base::Error RecordColumns::AddRow(simdjson::dom::object row) {
  members_.clear();
  for (auto [key, value] : row) members_.emplace_back(key, value);
  bool same_layout = members_.size() == layout_keys_.size();
  for (size_t i = 0; same_layout && i < members_.size(); ++i) {
    same_layout = members_[i].first == layout_keys_[i];
  }
  if (!same_layout) {
    layout_keys_.clear();
    for (const auto& m : members_) layout_keys_.push_back(m.first);
    std::vector<size_t> order(members_.size());
    std::iota(order.begin(), order.end(), 0);
    // Ascending order also settles name clashes: "m" comes before "m.x", so the dotted key is
    // added after the nested value, wherever it stood in the row.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members_[a].first < members_[b].first; });
    layout_plan_.clear();
    for (size_t i = 0; i < order.size(); ++i) {
      // Of repeated keys the last one counts, as a map keeps it.
      if (i + 1 < order.size() && members_[order[i + 1]].first == members_[order[i]].first) {
        continue;
      }
      layout_plan_.push_back({order[i], SlotOf(members_[order[i]].first)});
    }
  }
  for (const Plan& p : layout_plan_) {
    if (auto err = AddValue(p.slot, members_[p.member].second, slot_is_number_[p.slot] != 0)) {
      return err;
    }
  }
  return {};
}

base::Error RecordColumns::AddRows(simdjson::dom::array rows) {
  return AddRange(rows.begin(), rows.end(), rows.size());
}

base::Error RecordColumns::AddRange(simdjson::dom::array::iterator begin,
                                    simdjson::dom::array::iterator end, size_t count) {
  expected_rows_ = rows_ + static_cast<int64_t>(count);
  for (auto it = begin; it != end; ++it) {
    ++rows_;
    simdjson::dom::object members;
    if ((*it).get_object().get(members)) continue;  // null: a row of nulls
    if (auto err = AddRow(members)) return err;
  }
  for (Column& c : columns_) Pad(c, rows_);
  // The layout refers into the document, which goes away after this.
  layout_keys_.clear();
  members_.clear();
  return {};
}

base::Error RecordColumns::AddRowsParallel(simdjson::dom::array rows, int threads,
                                           size_t min_rows_per_range) {
  const size_t n = rows.size();
  size_t parts = std::min(static_cast<size_t>(std::max(threads, 1)),
                          n / std::max<size_t>(min_rows_per_range, 1));
  if (parts < 2 || rows_ != 0 || !columns_.empty()) return AddRows(rows);

  std::vector<simdjson::dom::array::iterator> bounds;
  bounds.reserve(parts + 1);
  {
    size_t i = 0;
    size_t next = 0;
    for (auto it = rows.begin(); it != rows.end(); ++it, ++i) {
      if (i == next) {
        bounds.push_back(it);
        next = (bounds.size() * n) / parts;
      }
    }
    bounds.push_back(rows.end());
  }
  auto count = [&](size_t p) { return (p + 1) * n / parts - p * n / parts; };

  std::vector<RecordColumns> ranges;
  ranges.reserve(parts);
  for (size_t p = 0; p < parts; ++p) ranges.emplace_back(number_members_, stored_);
  std::vector<base::Error> errors(parts);
  base::ParallelFor(parts, parts, [&](size_t p) {
    errors[p] = ranges[p].AddRange(bounds[p], bounds[p + 1], count(p));
  });
  for (const base::Error& err : errors) {
    if (err) return AddRows(rows);
  }
  if (!CanJoinInOrder(ranges)) return AddRows(rows);
  *this = JoinInOrder(std::move(ranges), threads);
  return {};
}

bool RecordColumns::CanJoinInOrder(const std::vector<RecordColumns>& ranges) {
  std::unordered_map<std::string_view, Kind> kinds;
  for (size_t p = 0; p < ranges.size(); ++p) {
    if (p > 0 && ranges[p].retyped_) return false;
    for (const Column& c : ranges[p].columns_) {
      auto [it, inserted] = kinds.try_emplace(c.name, c.kind);
      if (!inserted && it->second != c.kind) return false;
    }
  }
  return true;
}

RecordColumns RecordColumns::JoinInOrder(std::vector<RecordColumns> ranges, int threads) {
  RecordColumns all = std::move(ranges.at(0));
  const size_t parts = ranges.size();
  std::vector<int64_t> offsets(parts, 0);
  int64_t total_rows = all.rows_;
  for (size_t p = 1; p < parts; ++p) {
    offsets[p] = total_rows;
    total_rows += ranges[p].rows_;
  }
  // Each joined column and the pieces it takes from the later ranges, in row order.
  struct Piece {
    size_t range;
    Column* column;
  };
  std::vector<std::vector<Piece>> pieces(all.columns_.size());
  for (size_t p = 1; p < parts; ++p) {
    for (Column& from : ranges[p].columns_) {
      const int slot = all.SlotOf(from.name);
      int index = all.slot_column_[static_cast<size_t>(slot)];
      if (index < 0) {
        index = static_cast<int>(all.columns_.size());
        all.slot_column_[static_cast<size_t>(slot)] = index;
        Column c;
        c.name = from.name;
        c.kind = from.kind;
        c.created_row = offsets[p] + from.created_row;
        c.stored = from.stored;
        all.columns_.push_back(std::move(c));
        pieces.emplace_back();
      }
      pieces[static_cast<size_t>(index)].push_back({p, &from});
    }
  }
  const size_t total = static_cast<size_t>(total_rows);
  base::ParallelFor(all.columns_.size(), static_cast<size_t>(std::max(threads, 1)), [&](size_t i) {
    Column& c = all.columns_[i];
    // Each column grows once to its final size, not step by step.
    c.valid.reserve(total);
    if (c.kind == Kind::kNumber) c.numbers.reserve(total);
    if (c.kind == Kind::kBool) c.bools.reserve(total);
    if (c.kind == Kind::kText) {
      size_t bytes = c.chars.size();
      for (const Piece& piece : pieces[i]) bytes += piece.column->chars.size();
      c.chars.reserve(bytes);
      c.ends.reserve(total);
    }
    for (const Piece& piece : pieces[i]) {
      Column& from = *piece.column;
      const int64_t offset = offsets[piece.range];
      all.Pad(c, offset);
      c.valid.insert(c.valid.end(), from.valid.begin(), from.valid.end());
      if (c.kind == Kind::kNumber) {
        c.numbers.insert(c.numbers.end(), from.numbers.begin(), from.numbers.end());
      } else if (c.kind == Kind::kBool) {
        c.bools.insert(c.bools.end(), from.bools.begin(), from.bools.end());
      } else {
        const size_t base = c.chars.size();
        c.chars.append(from.chars);
        for (size_t e : from.ends) c.ends.push_back(base + e);
      }
      if (from.last_row >= 0) c.last_row = offset + from.last_row;
      // The range's copy goes at once, so that the columns are never held twice over.
      from = Column();
    }
    all.Pad(c, total_rows);
  });
  all.rows_ = total_rows;
  return all;
}

std::vector<const RecordColumns::Column*> RecordColumns::Columns() const {
  std::vector<const Column*> out;
  out.reserve(columns_.size());
  for (const Column& c : columns_) {
    if (c.stored) out.push_back(&c);
  }
  std::sort(out.begin(), out.end(),
            [](const Column* a, const Column* b) { return a->name < b->name; });
  return out;
}

const RecordColumns::Column* RecordColumns::Find(std::string_view name) const {
  auto it = slots_.find(std::string(name));
  if (it == slots_.end() || slot_column_[it->second] < 0) return nullptr;
  const Column& c = columns_[static_cast<size_t>(slot_column_[it->second])];
  return c.stored ? &c : nullptr;
}

ColumnRanges::ColumnRanges(const std::vector<RecordColumns>& ranges) {
  size_t first_row = 0;
  for (const RecordColumns& r : ranges) {
    ranges_.emplace_back(first_row, &r);
    first_row += static_cast<size_t>(r.rows());
  }
}

std::vector<ColumnRanges::Piece> ColumnRanges::Find(std::string_view name) const {
  std::vector<Piece> pieces;
  for (const auto& [first_row, range] : ranges_) {
    if (const RecordColumns::Column* c = range->Find(name)) pieces.push_back({first_row, c});
  }
  return pieces;
}

// Cells with valid 0 stay nullopt, so Pad's filler doesn't show up as 0, false or empty text.
std::unique_ptr<data::Field> RecordColumns::ToField(const Column& c) {
  size_t n = c.valid.size();
  switch (c.kind) {
    case Kind::kNumber: {
      std::vector<std::optional<double>> values(n);
      for (size_t i = 0; i < n; ++i) {
        if (c.valid[i]) values[i] = c.numbers[i];
      }
      return data::NewField(c.name, std::nullopt, std::move(values));
    }
    case Kind::kBool: {
      std::vector<std::optional<bool>> values(n);
      for (size_t i = 0; i < n; ++i) {
        if (c.valid[i]) values[i] = c.bools[i] != 0;
      }
      return data::NewField(c.name, std::nullopt, std::move(values));
    }
    case Kind::kText: {
      std::vector<std::optional<std::string>> values(n);
      for (size_t i = 0; i < n; ++i) {
        if (c.valid[i]) values[i].emplace(c.TextAt(i));
      }
      return data::NewField(c.name, std::nullopt, std::move(values));
    }
  }
  return nullptr;
}

std::unique_ptr<data::Frame> RecordColumns::ToFrame(std::string name) const {
  auto frame = std::make_unique<data::Frame>(std::move(name));
  for (const Column* c : Columns()) frame->Fields.push_back(ToField(*c));
  return frame;
}

}  // namespace pkg::plugin
