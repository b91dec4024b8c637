/*
 * Answers Cube queries from tables held in memory. A load first reads and checks the query,
 * turning the first problem into a 400, and binds every member to one table. It then makes a
 * single pass over the rows that filters, groups and accumulates, and afterwards sorts, cuts to
 * the limit and adds the annotation that describes the columns. The SQL answer runs a load first
 * and reuses its verdict, while the metadata answer only reads the model. Apart from constants,
 * all state is local to a call.
 */
#include "tools/cube-devserver/load_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "base/format.h"
#include "base/time.h"

namespace tools::cube_devserver {

namespace json = base::json;

namespace {

constexpr int64_t kDay = 86400;
// Used when the query gives no limit. A limit above kMaxLimit is lowered to it without an error.
constexpr int64_t kDefaultLimit = 10000;
constexpr int64_t kMaxLimit = 50000;

// Refusals share this form: a 400 with the message under "error". The fixed text stands in if the
// message cannot be marshalled.
Answer Fail(std::string message) {
  auto body = json::Marshal(json::Object{{"error", std::move(message)}});
  return Answer{400, body.ok() ? *body : "{\"error\":\"bad query\"}"};
}

// Rounds down to the start of the unit, also before 1970, where plain integer division would round
// towards zero: t = -1 gives day -1, and its minute starts at -60.
int64_t Truncate(int64_t t, std::string_view granularity) {
  int64_t days = t >= 0 ? t / kDay : -((-t + kDay - 1) / kDay);
  if (granularity == "second") return t;
  if (granularity == "minute") return t - ((t % 60) + 60) % 60;
  if (granularity == "hour") return t - ((t % 3600) + 3600) % 3600;
  if (granularity == "day") return days * kDay;
  if (granularity == "week") {
    // 1970-01-01 was a Thursday; weeks start on Monday.
    int64_t weekday = ((days + 3) % 7 + 7) % 7;
    // Day 0 has weekday 3 counted from Monday, so its week starts on day -3, 1969-12-29.
    return (days - weekday) * kDay;
  }
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(days, &y, &m, &d);
  if (granularity == "month") return base::DaysFromCivil(y, m, 1) * kDay;
  // Integer division maps each month to the first of its quarter: for May, (5 - 1) / 3 * 3 + 1 =
  // 4.
  if (granularity == "quarter") return base::DaysFromCivil(y, (m - 1) / 3 * 3 + 1, 1) * kDay;
  // Whatever was not matched above counts as a year, so callers check the word with
  // KnownGranularity first.
  return base::DaysFromCivil(y, 1, 1) * kDay;  // year
}

bool KnownGranularity(std::string_view g) {
  // The transparent std::less<> lets count() take the string_view without building a string.
  static const std::set<std::string, std::less<>> kAll = {"second", "minute", "hour",    "day",
                                                          "week",   "month",  "quarter", "year"};
  return kAll.count(g) > 0;
}

// Text of a cell as a filter compares it.
std::string CellText(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  // Numbers in a filter are written by the same call, so 5 and 5.0 in a query match the same
  // cells.
  if (auto* d = std::get_if<double>(&c)) return base::FormatFloat(*d, 'g', -1);
  if (auto* b = std::get_if<bool>(&c)) return *b ? "true" : "false";
  if (auto* t = std::get_if<TimeValue>(&c)) return CubeTimeText(t->unix_seconds);
  // An unset cell reads as empty text, so notEquals with a non-empty value keeps its row.
  return {};
}

// Unlike measures, dimensions keep their JSON type, so a flag stays a boolean and a number a
// number. An unset cell becomes null.
json::Value DimensionValue(const Cell& c) {
  if (auto* s = std::get_if<std::string>(&c)) return *s;
  if (auto* d = std::get_if<double>(&c)) return *d;
  if (auto* b = std::get_if<bool>(&c)) return *b;
  if (auto* t = std::get_if<TimeValue>(&c)) return CubeTimeText(t->unix_seconds);
  return nullptr;
}

// Decimal text the way warehouses hand numbers to Cube.
std::string DecimalText(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Ten decimals with the trailing zeros removed, but at least one digit after the point: 2.5 gives
// "2.5" and 30 gives "30.0". The loop stops at the point, so zeros before it stay.
std::string AverageText(double v) {
  std::string s = DecimalText(v, 10);
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s += '0';
  return s;
}

// True counts as 1, so the average over a flag is the share of its set cells that are true.
double CellNumber(const Cell& c) {
  if (auto* d = std::get_if<double>(&c)) return *d;
  if (auto* b = std::get_if<bool>(&c)) return *b ? 1 : 0;
  return 0;
}

// Running totals of one measure in one group. rows counts each row kept, values only those whose
// cell is set, so an average divides by values and is not pulled down by unset cells.
struct Accumulator {
  int64_t rows = 0;
  int64_t values = 0;
  double sum = 0;
};

// Numbers go out as text. A count of nothing is "0", while a sum or average without a single value
// is null, which also keeps the average from dividing by zero.
json::Value MeasureValue(const Measure& m, const Accumulator& a) {
  switch (m.aggregation) {
    case Aggregation::kCount:
      return std::to_string(a.rows);
    case Aggregation::kSum:
      if (a.values == 0) return nullptr;
      return DecimalText(a.sum, m.decimals);
    case Aggregation::kAvg:
      if (a.values == 0) return nullptr;
      return AverageText(a.sum / static_cast<double>(a.values));
  }
  return nullptr;
}

json::Object FieldInfo(std::string_view title, std::string_view short_title,
                       std::string_view type) {
  return json::Object{{"title", std::string(title)},
                      {"shortTitle", std::string(short_title)},
                      {"type", std::string(type)}};
}

// The format and currency keys are left out when the model gives none, rather than sent empty.
json::Value MeasureInfo(const Measure& m) {
  json::Object info = FieldInfo(m.title, m.short_title, "number");
  if (!m.format.is_null()) info.emplace_back("format", m.format);
  if (!m.currency.empty()) info.emplace_back("currency", m.currency);
  return info;
}

struct TimeDimensionRequest {
  // Points into the model, which therefore has to outlive the request; the same holds for Filter.
  const Dimension* dimension = nullptr;
  std::string name;
  std::string granularity;  // empty: filtering only
  // Unix seconds, both inclusive; either both are set or neither is.
  std::optional<int64_t> from, to;
};

struct Filter {
  const Dimension* dimension = nullptr;
  std::string op;
  std::vector<std::string> values;
};

struct OrderItem {
  // Matched against the keys of the finished rows, so any output name works, with or without a
  // granularity.
  std::string member;
  bool descending = false;
};

// A list of texts, or an error naming the key.
std::optional<std::string> ReadNames(const json::Value& query, std::string_view key,
                                     std::vector<std::string>& out) {
  const json::Value* v = query.Find(key);
  // A missing or null key means an empty list, not an error; nullopt stands for success.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) return base::Format("%s must be an array", key);
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return base::Format("%s must hold member names", key);
    out.push_back(e.as_string());
  }
  return std::nullopt;
}

// Returns a negative, zero or positive number. Null sorts below everything else; two different
// types that are both not null count as equal.
int Compare(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return a.is_null() ? -1 : b.is_null() ? 1 : 0;
  if (a.is_number()) return a.as_number() < b.as_number() ? -1 : a.as_number() > b.as_number();
  if (a.is_bool()) return int(a.as_bool()) - int(b.as_bool());
  if (a.is_string()) {
    // Measures are decimal texts: compare them as numbers when both read as numbers.
    char* end_a = nullptr;
    char* end_b = nullptr;
    // As text "10" would come before "9", as numbers it comes after. Both texts must be numbers to
    // their last character; an instant such as "2024-01-01T00:00:00.000" stops at the first dash
    // and is compared as text, which for this fixed layout is also the order in time.
    double x = std::strtod(a.as_string().c_str(), &end_a);
    double y = std::strtod(b.as_string().c_str(), &end_b);
    if (!a.as_string().empty() && !b.as_string().empty() && *end_a == 0 && *end_b == 0) {
      return x < y ? -1 : x > y;
    }
    return a.as_string().compare(b.as_string()) < 0 ? -1 : a.as_string() > b.as_string();
  }
  return 0;
}

const json::Value* FindMember(const json::Object& o, std::string_view key) {
  for (const auto& [k, v] : o) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

// The order of the steps matters: the members fix the table before any column index is looked up,
// and the limit applies only after the sort. The query is checked in full before the first row is
// read.
Answer Load(const DataModel& model, const json::Value& query) {
  if (!query.is_object()) return Fail("query must be an object");
  std::vector<std::string> measure_names, dimension_names;
  if (auto err = ReadNames(query, "measures", measure_names)) return Fail(*err);
  if (auto err = ReadNames(query, "dimensions", dimension_names)) return Fail(*err);

  const Cube* source = nullptr;
  std::string table_name;
  // The first member named decides the table and later ones must share it, since there are no
  // joins. Only the table is compared, so a view and a cube over the same table can be mixed.
  // nullopt means the member fits.
  auto use_member = [&](std::string_view name) -> std::optional<std::string> {
    const Cube* cube = model.CubeOf(name);
    if (cube == nullptr) return base::Format("Cube not found for path '%s'", name);
    if (table_name.empty()) {
      table_name = cube->table;
      source = cube;
    } else if (table_name != cube->table) {
      return base::Format("Can't find join path to join '%s' and '%s'", source->name, cube->name);
    }
    return std::nullopt;
  };

  std::vector<const Measure*> measures;
  for (const auto& n : measure_names) {
    const Measure* m = model.FindMeasure(n);
    if (m == nullptr) return Fail(base::Format("'%s' not found for path '%s'", n, n));
    if (auto err = use_member(n)) return Fail(*err);
    measures.push_back(m);
  }
  std::vector<const Dimension*> dimensions;
  // A time dimension with a granularity suffix (orders.createdAt.month) among the dimensions.
  struct GranularDimension {
    const Dimension* dimension;
    std::string name;
    std::string granularity;
  };
  std::vector<GranularDimension> granular;
  for (const auto& n : dimension_names) {
    const Dimension* d = model.FindDimension(n);
    if (d == nullptr) {
      // The last dot splits "orders.createdAt.month" into the dimension and its granularity. This
      // is tried only when the full name is no dimension of the model.
      size_t dot = n.rfind('.');
      const Dimension* base_dim =
          dot == std::string::npos ? nullptr : model.FindDimension(n.substr(0, dot));
      if (base_dim != nullptr && base_dim->type == MemberType::kTime &&
          KnownGranularity(n.substr(dot + 1))) {
        if (auto err = use_member(n)) return Fail(*err);
        granular.push_back({base_dim, n, n.substr(dot + 1)});
        // The null entry keeps this column's place among the dimensions; its details sit in
        // granular, filled in the same order.
        dimensions.push_back(nullptr);
        continue;
      }
      return Fail(base::Format("'%s' not found for path '%s'", n, n));
    }
    if (auto err = use_member(n)) return Fail(*err);
    dimensions.push_back(d);
  }

  std::vector<TimeDimensionRequest> time_dimensions;
  if (const json::Value* tds = query.Find("timeDimensions"); tds && !tds->is_null()) {
    if (!tds->is_array()) return Fail("timeDimensions must be an array");
    for (const auto& td : tds->as_array()) {
      const json::Value* dim = td.Find("dimension");
      if (dim == nullptr || !dim->is_string()) return Fail("timeDimensions need a dimension");
      TimeDimensionRequest r;
      r.name = dim->as_string();
      r.dimension = model.FindDimension(r.name);
      if (r.dimension == nullptr || r.dimension->type != MemberType::kTime) {
        return Fail(base::Format("'%s' is not a time dimension", r.name));
      }
      if (auto err = use_member(r.name)) return Fail(*err);
      if (const json::Value* g = td.Find("granularity"); g && g->is_string()) {
        if (!KnownGranularity(g->as_string())) {
          return Fail(base::Format("unknown granularity '%s'", g->as_string()));
        }
        r.granularity = g->as_string();
      }
      if (const json::Value* range = td.Find("dateRange"); range && range->is_array()) {
        const auto& a = range->as_array();
        if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) {
          return Fail("dateRange must hold two dates");
        }
        // With "2024-01-02" and "2024-01-03" the range runs from 00:00:00 of the first day to
        // 23:59:59 of the second.
        r.from = ParseCubeTime(a[0].as_string());
        r.to = ParseCubeTime(a[1].as_string());
        if (!r.from || !r.to) return Fail("dateRange must hold two dates");
        // A date alone as the end covers that whole day.
        if (a[1].as_string().size() == 10) *r.to += kDay - 1;
      }
      time_dimensions.push_back(std::move(r));
    }
  }

  std::vector<Filter> filters;
  if (const json::Value* fs = query.Find("filters"); fs && !fs->is_null()) {
    if (!fs->is_array()) return Fail("filters must be an array");
    for (const auto& f : fs->as_array()) {
      const json::Value* member = f.Find("member");
      // "dimension" is accepted as another name for the key when "member" is absent.
      if (member == nullptr) member = f.Find("dimension");
      const json::Value* op = f.Find("operator");
      if (member == nullptr || !member->is_string() || op == nullptr || !op->is_string()) {
        return Fail("filters need a member and an operator");
      }
      Filter filter;
      filter.dimension = model.FindDimension(member->as_string());
      // Filters look at single rows before they are grouped, so a measure, which exists only
      // afterwards, is refused.
      if (filter.dimension == nullptr) {
        return Fail(base::Format("filter member '%s' is not a dimension", member->as_string()));
      }
      if (auto err = use_member(member->as_string())) return Fail(*err);
      filter.op = op->as_string();
      // Refused here because the row loop tests each operator by name and would let every row
      // through for one it does not know.
      if (filter.op != "equals" && filter.op != "notEquals" && filter.op != "set" &&
          filter.op != "notSet" && filter.op != "contains") {
        return Fail(base::Format("unsupported filter operator '%s'", filter.op));
      }
      // Values become text in the form CellText gives, so the row loop only compares texts. With
      // no values, equals and contains keep no row and notEquals keeps all.
      if (const json::Value* values = f.Find("values"); values && values->is_array()) {
        for (const auto& v : values->as_array()) {
          if (v.is_string()) {
            filter.values.push_back(v.as_string());
          } else if (v.is_number()) {
            filter.values.push_back(base::FormatFloat(v.as_number(), 'g', -1));
          } else if (v.is_bool()) {
            filter.values.push_back(v.as_bool() ? "true" : "false");
          }
        }
      }
      filters.push_back(std::move(filter));
    }
  }

  int64_t limit = kDefaultLimit;
  if (const json::Value* l = query.Find("limit"); l && !l->is_null()) {
    // Zero is allowed and gives an answer without rows; 2.5 and -1 are refused.
    if (!l->is_number() || l->as_number() < 0 || std::floor(l->as_number()) != l->as_number()) {
      return Fail("limit must be a non-negative integer");
    }
    limit = std::min<int64_t>(static_cast<int64_t>(l->as_number()), kMaxLimit);
  }

  std::vector<OrderItem> order;
  // Takes {"orders.status":"asc"} or [["orders.status","desc"]]. Any direction other than "desc"
  // is ascending, and list entries without a name are skipped.
  if (const json::Value* o = query.Find("order"); o && !o->is_null()) {
    if (o->is_object()) {
      for (const auto& [member, dir] : o->as_object()) {
        order.push_back({member, dir.is_string() && dir.as_string() == "desc"});
      }
    } else if (o->is_array()) {
      for (const auto& item : o->as_array()) {
        if (item.is_array() && !item.as_array().empty() && item.as_array()[0].is_string()) {
          const auto& pair = item.as_array();
          order.push_back({pair[0].as_string(), pair.size() > 1 && pair[1].is_string() &&
                                                    pair[1].as_string() == "desc"});
        }
      }
    } else {
      return Fail("order must be an object or an array");
    }
  }

  // A query that names no member has no table; it is still valid and gets an empty data list.
  const Table* table = table_name.empty() ? nullptr : model.FindTable(table_name);

  // Output columns, in the order Cube writes them.
  struct OutputColumn {
    std::string name;
    // Stays -1 when there is no table; no row is read then, so the index goes unused.
    int column = -1;
    std::string granularity;
    bool is_time = false;
    bool with_plain_name = false;  // also reported under the dimension's own name
  };
  std::vector<OutputColumn> keys;
  size_t next_granular = 0;
  for (const Dimension* d : dimensions) {
    if (d == nullptr) {
      // The null entries and granular were filled together, so the next unused one belongs to this
      // place.
      const GranularDimension& g = granular[next_granular++];
      keys.push_back({g.name, table ? table->ColumnIndex(g.dimension->column) : -1, g.granularity,
                      true, false});
      continue;
    }
    keys.push_back({d->name, table ? table->ColumnIndex(d->column) : -1, "", false, false});
  }
  // Cube also reports a truncated instant under the dimension's own name, unless the query names
  // that dimension itself (the name then keeps the dimension's value); each name once per row.
  std::set<std::string, std::less<>> plain_names_taken(dimension_names.begin(),
                                                       dimension_names.end());
  for (const auto& td : time_dimensions) {
    // Without a granularity the entry only restricts the rows by its range and adds no column.
    if (td.granularity.empty()) continue;
    // A time dimension asked for twice, or also named with its granularity among the
    // dimensions, is one column.
    std::string name = td.name + "." + td.granularity;
    auto key = std::find_if(keys.begin(), keys.end(),
                            [&](const OutputColumn& k) { return k.name == name; });
    if (key == keys.end()) {
      keys.push_back({name, table ? table->ColumnIndex(td.dimension->column) : -1, td.granularity,
                      true, false});
      key = std::prev(keys.end());
    }
    // The first to claim the name gets it: with createdAt asked for by month and then by year, the
    // month column also carries the plain name and the year column does not.
    if (plain_names_taken.insert(td.name).second) key->with_plain_name = true;
  }

  // Maps the texts of the key columns to the values to show and one accumulator per measure. The
  // map sorts its keys, so group_order remembers the order in which they were first met.
  std::map<std::vector<std::string>, std::pair<std::vector<json::Value>, std::vector<Accumulator>>>
      groups;
  std::vector<std::vector<std::string>> group_order;
  if (table != nullptr) {
    for (const auto& row : table->rows) {
      bool keep = true;
      for (const auto& f : filters) {
        const Cell& c = row[table->ColumnIndex(f.dimension->column)];
        bool is_set = !std::holds_alternative<std::monostate>(c);
        std::string text = CellText(c);
        bool any = std::find(f.values.begin(), f.values.end(), text) != f.values.end();
        // A row must pass all filters, while one matching value is enough within a filter.
        if (f.op == "equals") keep = keep && any;
        if (f.op == "notEquals") keep = keep && !any;
        if (f.op == "set") keep = keep && is_set;
        if (f.op == "notSet") keep = keep && !is_set;
        if (f.op == "contains") {
          keep = keep && std::any_of(f.values.begin(), f.values.end(), [&](const std::string& v) {
                   return text.find(v) != std::string::npos;
                 });
        }
      }
      for (const auto& td : time_dimensions) {
        if (!td.from) continue;
        const Cell& c = row[table->ColumnIndex(td.dimension->column)];
        const auto* t = std::get_if<TimeValue>(&c);
        // A row whose time is unset falls outside any range. Reading to is fine here because it
        // was set together with from.
        keep = keep && t && t->unix_seconds >= *td.from && t->unix_seconds <= *td.to;
      }
      if (!keep) continue;
      std::vector<std::string> key;
      std::vector<json::Value> values;
      for (const auto& k : keys) {
        const Cell& c = row[k.column];
        if (k.is_time) {
          const auto* t = std::get_if<TimeValue>(&c);
          json::Value v = t ? json::Value(CubeTimeText(Truncate(t->unix_seconds, k.granularity)))
                            : json::Value(nullptr);
          // An unset instant groups under the empty text and is shown as null.
          key.push_back(v.is_string() ? v.as_string() : std::string());
          values.push_back(std::move(v));
        } else {
          key.push_back(CellText(c));
          values.push_back(DimensionValue(c));
        }
      }
      // The values shown come from the first row of a group; later rows with the same key only add
      // to the accumulators.
      auto [it, inserted] = groups.try_emplace(key);
      if (inserted) {
        it->second.first = std::move(values);
        // One accumulator per measure, at the same index as in measures; the loop below and the
        // output rely on that.
        it->second.second.resize(measures.size());
        group_order.push_back(key);
      }
      for (size_t i = 0; i < measures.size(); ++i) {
        Accumulator& a = it->second.second[i];
        ++a.rows;
        // A measure without a column needs only the row count.
        if (!measures[i]->column.empty()) {
          const Cell& c = row[table->ColumnIndex(measures[i]->column)];
          // Unset cells are left out: 10, unset and 20 give a sum of 30 over two values, so an
          // average of 15, yet a count of three rows.
          if (!std::holds_alternative<std::monostate>(c)) {
            ++a.values;
            a.sum += CellNumber(c);
          }
        }
      }
    }
  }
  // Measures alone aggregate over everything, even over no row at all.
  if (keys.empty() && groups.empty() && !measures.empty()) {
    // Without key columns the kept rows all share the empty key, so the group is missing only when
    // no row was kept. Fresh accumulators then give "0" for a count and null for a sum.
    groups[{}].second.resize(measures.size());
    group_order.push_back({});
  }

  std::vector<json::Object> rows;
  for (const auto& key : group_order) {
    // group_order holds only keys already in the map, so the lookup adds no group.
    const auto& [values, accs] = groups[key];
    json::Object row;
    for (size_t i = 0; i < keys.size(); ++i) {
      row.emplace_back(keys[i].name, values[i]);
      if (keys[i].with_plain_name) {
        // Dropping the part after the last dot turns "orders.createdAt.month" back into
        // "orders.createdAt"; both names carry the same truncated value.
        row.emplace_back(keys[i].name.substr(0, keys[i].name.rfind('.')), values[i]);
      }
    }
    for (size_t i = 0; i < measures.size(); ++i) {
      row.emplace_back(measures[i]->name, MeasureValue(*measures[i], accs[i]));
    }
    rows.push_back(std::move(row));
  }

  // Default order: the first time column ascending, else the first measure descending, else the
  // first column ascending. An order given in the query replaces this entirely.
  if (order.empty()) {
    for (const auto& k : keys) {
      if (k.is_time) {
        order.push_back({k.name, false});
        break;
      }
    }
    if (order.empty() && !measures.empty()) order.push_back({measures[0]->name, true});
    if (order.empty() && !keys.empty()) order.push_back({keys[0].name, false});
  }
  // Rows that tie on all items stay in the order their groups were first met, which keeps answers
  // repeatable for tests.
  std::stable_sort(rows.begin(), rows.end(), [&](const json::Object& a, const json::Object& b) {
    for (const auto& o : order) {
      static const json::Value kNull;
      // A name that is no column is null in both rows, so it has no effect on the order.
      const json::Value* x = FindMember(a, o.member);
      const json::Value* y = FindMember(b, o.member);
      int c = Compare(x ? *x : kNull, y ? *y : kNull);
      // Descending turns the comparison round, which puts nulls last there and first in ascending
      // order.
      if (c != 0) return o.descending ? c > 0 : c < 0;
    }
    return false;
  });
  // Cut after sorting, so that the limit keeps the top rows of the requested order.
  if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));

  json::Object measures_info, dimensions_info, time_info;
  for (const Measure* m : measures) measures_info.emplace_back(m->name, MeasureInfo(*m));
  for (const Dimension* d : dimensions) {
    // Columns with a granularity are described under timeDimensions instead.
    if (d == nullptr) continue;
    dimensions_info.emplace_back(d->name,
                                 FieldInfo(d->title, d->short_title, MemberTypeName(d->type)));
  }
  for (const auto& g : granular) {
    time_info.emplace_back(g.name, FieldInfo(g.dimension->title, g.dimension->short_title, "time"));
  }
  // Keeps the first entry for a name, so a time dimension asked for twice, or also listed among
  // the dimensions, does not write its key again.
  auto annotate_time = [&](const std::string& name, const json::Value& info) {
    if (FindMember(time_info, name) == nullptr) time_info.emplace_back(name, info);
  };
  for (const auto& td : time_dimensions) {
    if (td.granularity.empty()) continue;
    json::Value info = FieldInfo(td.dimension->title, td.dimension->short_title, "time");
    annotate_time(td.name + "." + td.granularity, info);
    annotate_time(td.name, info);
  }
  json::Array data;
  data.reserve(rows.size());
  // Moves the rows out, so from here on only data holds them.
  for (auto& r : rows) data.emplace_back(std::move(r));
  json::Object answer{
      {"query", query},
      {"data", std::move(data)},
      {"lastRefreshTime", base::FormatRFC3339Nano(base::Now())},
      {"annotation", json::Object{{"measures", std::move(measures_info)},
                                  {"dimensions", std::move(dimensions_info)},
                                  {"segments", json::Object{}},
                                  {"timeDimensions", std::move(time_info)}}},
  };
  auto body = json::Marshal(answer);
  if (!body.ok()) return Fail(body.error().Message());
  return Answer{200, std::move(body).value()};
}

// Lists cubes and views alike, told apart by "type". Measures have the type "number", with the
// aggregation given separately. If marshalling fails the result is an empty list rather than an
// error.
std::string Meta(const DataModel& model) {
  json::Array cubes;
  for (const Cube& c : model.cubes()) {
    json::Array dims, measures;
    for (const Dimension& d : c.dimensions) {
      json::Object o{{"name", d.name},
                     {"title", d.title},
                     {"type", std::string(MemberTypeName(d.type))},
                     {"shortTitle", d.short_title}};
      if (!d.description.empty()) o.emplace_back("description", d.description);
      dims.emplace_back(std::move(o));
    }
    for (const Measure& m : c.measures) {
      json::Object o{{"name", m.name},
                     {"title", m.title},
                     {"type", "number"},
                     {"shortTitle", m.short_title},
                     {"aggType", m.aggregation == Aggregation::kCount ? "count"
                                 : m.aggregation == Aggregation::kSum ? "sum"
                                                                      : "avg"}};
      if (!m.format.is_null()) o.emplace_back("format", m.format);
      if (!m.currency.empty()) o.emplace_back("currency", m.currency);
      measures.emplace_back(std::move(o));
    }
    cubes.emplace_back(json::Object{{"name", c.name},
                                    {"title", c.title},
                                    {"type", c.is_view ? "view" : "cube"},
                                    {"dimensions", std::move(dims)},
                                    {"measures", std::move(measures)},
                                    {"segments", json::Array{}}});
  }
  auto body = json::Marshal(json::Object{{"cubes", std::move(cubes)}});
  return body.ok() ? *body : "{\"cubes\":[]}";
}

Answer Sql(const DataModel& model, const json::Value& query) {
  // The load checks the query; its SQL is a plain rendering of what the load would compute.
  Answer checked = Load(model, query);
  // A refused query gets the load's own status and message.
  if (checked.status != 200) return checked;
  std::vector<std::string> members;
  // Dimensions come before measures, as the columns do in a load's rows. Time dimensions, filters
  // and the order do not appear in the text.
  for (const char* key : {"dimensions", "measures"}) {
    if (const json::Value* v = query.Find(key); v && v->is_array()) {
      for (const auto& e : v->as_array()) {
        if (e.is_string()) members.push_back(e.as_string());
      }
    }
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "\"" + members[i] + "\"";
  }
  // With no members the text becomes SELECT 1 FROM dual.
  if (members.empty()) sql += "1";
  // The load has checked that the members share one table, so the cube of the first is enough to
  // name it.
  const Cube* cube = members.empty() ? nullptr : model.CubeOf(members[0]);
  sql += " FROM " + (cube ? cube->table : std::string("dual"));
  // The answer nests as {"sql":{"sql":[text,[]]}}; the inner list is for parameters and stays
  // empty, as the text has no placeholders.
  auto body =
      json::Marshal(json::Object{{"sql", json::Object{{"sql", json::Array{sql, json::Array{}}}}}});
  return Answer{200, body.ok() ? *body : "{}"};
}

}  // namespace tools::cube_devserver
