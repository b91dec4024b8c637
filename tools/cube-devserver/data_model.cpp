/*
 * Builds the fixed demo data and the cubes that describe it, looks members up by full name, and
 * converts times to and from text. BuiltIn fills the tables from plain arithmetic on the row
 * number, so each run yields the same rows. A cube refers to its table by name and a member to its
 * column by name, so those strings have to agree with the table builders. Lookups return pointers
 * into the model, usable only while it lives unchanged.
 */
#include "tools/cube-devserver/data_model.h"

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/time.h"

namespace tools::cube_devserver {

namespace {

constexpr int64_t kDay = 86400;

int64_t Date(int64_t y, unsigned m, unsigned d) { return base::DaysFromCivil(y, m, d) * kDay; }

Dimension Dim(std::string name, std::string title, MemberType type, std::string column,
              std::string description = "") {
  // The copy is taken before title is moved from below; reading title after the move would give an
  // unspecified text.
  std::string short_title = title;
  return Dimension{
      std::move(name),  std::move(title), std::move(short_title), std::move(description), type,
      std::move(column)};
}

Measure Agg(std::string name, std::string title, Aggregation agg, std::string column,
            int decimals = 0, base::json::Value format = nullptr, std::string currency = "") {
  std::string short_title = title;
  return Measure{
      std::move(name), std::move(title),  std::move(short_title), "", agg, std::move(column),
      decimals,        std::move(format), std::move(currency)};
}

// A view exposes members of one cube under its own name: view.member.
Cube ViewOf(const Cube& cube, std::string name, std::string title,
            const std::vector<std::string>& members) {
  Cube view;
  view.name = name;
  view.title = std::move(title);
  view.is_view = true;
  view.table = cube.table;
  // Members keep the order of the list within dimensions and within measures, and a name the cube
  // lacks adds nothing. Only the member name changes: orders.count becomes orders_view.count,
  // while titles and column stay, so a view reads the same table data as its cube.
  for (const std::string& m : members) {
    std::string full = cube.name + "." + m;
    for (const auto& d : cube.dimensions) {
      if (d.name == full) {
        Dimension copy = d;
        copy.name = name + "." + m;
        view.dimensions.push_back(std::move(copy));
      }
    }
    for (const auto& ms : cube.measures) {
      if (ms.name == full) {
        Measure copy = ms;
        copy.name = name + "." + m;
        view.measures.push_back(std::move(copy));
      }
    }
  }
  return view;
}

Table OrdersTable() {
  static const char* kStatuses[] = {"completed", "processing", "shipped", "completed", "cancelled"};
  Table t;
  t.columns = {"id", "status", "created_at", "amount", "quantity", "is_paid", "customer_id"};
  for (int i = 1; i <= 48; ++i) {
    // Orders lie 37 hours apart, shifted by 0 to 3 minutes, so they fall on varied hours and run
    // from 2024-01-01 to 2024-03-13. Row 1 is created at 00:01:00.
    int64_t created = Date(2024, 1, 1) + int64_t{i - 1} * 37 * 3600 + (i % 4) * 60;
    // Amounts are worked out in whole cents, from 1000 to 20999, and divided once at the end. Row
    // 3: 3 * 7351 = 22053, modulo 20000 is 2053, plus 1000 is 3053, so 30.53.
    int cents = 1000 + (i * 7351) % 20000;
    // Cells must follow the order of t.columns, since a column is found by its position. The last
    // cell stays within 1 to 8, the ids CustomersTable creates, so each order has a customer.
    t.rows.push_back({Cell(double(i)), Cell(std::string(kStatuses[i % 5])),
                      Cell(TimeValue{created}), Cell(cents / 100.0), Cell(double(1 + i % 5)),
                      Cell(i % 3 != 0), Cell(double(1 + i % 8))});
  }
  return t;
}

Table CustomersTable() {
  static const char* kNames[] = {"Ada", "Bram", "Chiara", "Dev", "Elif", "Femi", "Greta", "Hiro"};
  static const char* kCities[] = {"Lisbon", "Oslo", "Lisbon", "Nairobi"};
  Table t;
  t.columns = {"id", "name", "city", "signed_up_at", "is_vip"};
  for (int i = 1; i <= 8; ++i) {
    // The row number also serves as the sign-up month and indexes kNames, so the loop cannot grow
    // past 8 without more names, nor past 12 at all. Row 1 is Ada in Oslo, signed up on 2023-01-15
    // at 09:00; rows 1 and 5 are VIPs.
    t.rows.push_back(
        {Cell(double(i)), Cell(std::string(kNames[i - 1])), Cell(std::string(kCities[i % 4])),
         Cell(TimeValue{Date(2023, static_cast<unsigned>(i), 15) + 9 * 3600}), Cell(i % 4 == 1)});
  }
  return t;
}

Table LineItemsTable() {
  static const char* kProducts[] = {"lamp", "desk", "chair"};
  Table t;
  t.columns = {"product", "quantity"};
  for (int i = 0; i < 12; ++i) {
    // The cycles of 3 and 4 have no common factor, so the 12 rows hold each product and quantity
    // pair once. Each product therefore totals 1 + 2 + 3 + 4 = 10.
    t.rows.push_back({Cell(std::string(kProducts[i % 3])), Cell(double(1 + i % 4))});
  }
  return t;
}

}  // namespace

std::string_view MemberTypeName(MemberType t) {
  switch (t) {
    case MemberType::kString:
      return "string";
    case MemberType::kNumber:
      return "number";
    case MemberType::kBoolean:
      return "boolean";
    case MemberType::kTime:
      return "time";
  }
  // Reached only by a value outside the enum; it also gives the function a return on every path.
  return "string";
}

// Gives the position to use in each row, or -1 when the column is unknown, which callers must test
// before indexing.
int Table::ColumnIndex(std::string_view name) const {
  auto it = std::find(columns.begin(), columns.end(), name);
  return it == columns.end() ? -1 : static_cast<int>(it - columns.begin());
}

DataModel DataModel::BuiltIn() {
  DataModel m;
  m.tables_.emplace("orders", OrdersTable());
  m.tables_.emplace("customers", CustomersTable());
  m.tables_.emplace("line_items", LineItemsTable());

  Cube orders;
  orders.name = "orders";
  orders.title = "Orders";
  orders.table = "orders";
  orders.dimensions = {
      Dim("orders.id", "Orders Id", MemberType::kNumber, "id", "Order number"),
      Dim("orders.status", "Orders Status", MemberType::kString, "status", "Fulfilment state"),
      Dim("orders.createdAt", "Orders Created at", MemberType::kTime, "created_at"),
      Dim("orders.isPaid", "Orders Is paid", MemberType::kBoolean, "is_paid"),
      Dim("orders.customerId", "Orders Customer id", MemberType::kNumber, "customer_id"),
  };
  base::json::Object avg_format{
      {"type", "custom-numeric"}, {"value", ".2f"}, {"alias", "number_2"}};
  // A measure's format may be a text or, as for avgQuantity, an object. paidShare averages the
  // flag column is_paid, so whatever computes averages has to accept bool cells; 32 of the 48
  // orders are paid.
  orders.measures = {
      Agg("orders.count", "Orders Count", Aggregation::kCount, ""),
      Agg("orders.totalAmount", "Orders Total amount", Aggregation::kSum, "amount", 2, "currency",
          "EUR"),
      Agg("orders.avgAmount", "Orders Average amount", Aggregation::kAvg, "amount", 0, "currency_2",
          "USD"),
      Agg("orders.paidShare", "Orders Paid share", Aggregation::kAvg, "is_paid", 0, "percent"),
      Agg("orders.totalQuantity", "Orders Total quantity", Aggregation::kSum, "quantity", 0,
          "abbr"),
      Agg("orders.avgQuantity", "Orders Average quantity", Aggregation::kAvg, "quantity", 0,
          base::json::Value(avg_format)),
  };

  Cube customers;
  customers.name = "customers";
  customers.title = "Customers";
  customers.table = "customers";
  customers.dimensions = {
      Dim("customers.id", "Customers Id", MemberType::kNumber, "id"),
      Dim("customers.name", "Customers Name", MemberType::kString, "name"),
      Dim("customers.city", "Customers City", MemberType::kString, "city", "Home city"),
      Dim("customers.signedUpAt", "Customers Signed up at", MemberType::kTime, "signed_up_at"),
      Dim("customers.isVip", "Customers Is VIP", MemberType::kBoolean, "is_vip"),
  };
  customers.measures = {
      Agg("customers.count", "Customers Count", Aggregation::kCount, ""),
      Agg("customers.vipShare", "Customers VIP share", Aggregation::kAvg, "is_vip", 0, "percent_1"),
  };

  Cube line_items;
  line_items.name = "line_items";
  line_items.title = "Line Items";
  line_items.table = "line_items";
  line_items.dimensions = {
      Dim("line_items.product", "Line Items Product", MemberType::kString, "product")};
  line_items.measures = {
      Agg("line_items.count", "Line Items Count", Aggregation::kCount, ""),
      Agg("line_items.totalQuantity", "Line Items Total quantity", Aggregation::kSum, "quantity"),
  };

  // Views copy from the cubes, so they must be built before the cubes are moved into the model.
  // This also puts the views first in cubes(), the order listings follow.
  m.cubes_.push_back(ViewOf(orders, "orders_view", "Orders view",
                            {"status", "createdAt", "isPaid", "count", "totalAmount", "avgAmount",
                             "paidShare", "totalQuantity"}));
  m.cubes_.push_back(ViewOf(customers, "customers_view", "Customers view",
                            {"name", "city", "signedUpAt", "isVip", "count", "vipShare"}));
  m.cubes_.push_back(std::move(orders));
  m.cubes_.push_back(std::move(customers));
  m.cubes_.push_back(std::move(line_items));
  return m;
}

const Table* DataModel::FindTable(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

const Cube* DataModel::CubeOf(std::string_view member) const {
  // Only the text before the first dot picks the cube, and the member itself is not checked:
  // orders.nosuch still returns orders. A name without a dot gives null.
  size_t dot = member.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view cube = member.substr(0, dot);
  for (const auto& c : cubes_) {
    if (c.name == cube) return &c;
  }
  return nullptr;
}

const Dimension* DataModel::FindDimension(std::string_view name) const {
  const Cube* c = CubeOf(name);
  if (c == nullptr) return nullptr;
  // Stored names include the cube, so the whole text is compared. A longer name such as
  // orders.createdAt.day finds the cube but no dimension.
  for (const auto& d : c->dimensions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

const Measure* DataModel::FindMeasure(std::string_view name) const {
  const Cube* c = CubeOf(name);
  if (c == nullptr) return nullptr;
  for (const auto& m : c->measures) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::string CubeTimeText(int64_t unix_seconds) {
  // Rounds down for times before 1970 too, where plain division would round towards zero and leave
  // a negative time of day. For -1 this gives day -1 and second 86399, so 1969-12-31T23:59:59.
  int64_t days = unix_seconds >= 0 ? unix_seconds / kDay : -((-unix_seconds + kDay - 1) / kDay);
  int64_t sod = unix_seconds - days * kDay;
  int64_t y;
  unsigned mo, d;
  base::CivilFromDays(days, &y, &mo, &d);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.000",
                static_cast<long long>(y), mo, d, static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  return buf;
}

std::optional<int64_t> ParseCubeTime(std::string_view text) {
  // Reads exactly n digits and checks the length first, so a short text fails instead of being
  // read past its end. The output is written only on success.
  auto digits = [&](size_t pos, size_t n, int64_t* out) {
    if (pos + n > text.size()) return false;
    int64_t v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int64_t y, mo, d;
  // The order matters: the length test must come before text[4] and text[7] are read, and the
  // range tests run only once mo and d are set.
  if (!digits(0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(5, 2, &mo) ||
      text[7] != '-' || !digits(8, 2, &d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return std::nullopt;
  }
  int64_t t = Date(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  if (text.size() == 10) return t;
  // The full form goes first because it carries a zone. What it refuses is read below as UTC, with
  // seconds optional: 2024-01-02T03:04 is 3 * 3600 + 4 * 60 = 11040 seconds into the day.
  if (auto rfc = base::ParseRFC3339(text)) return rfc->UnixSeconds();
  int64_t h, mi, s = 0;
  if (text.size() < 16 || (text[10] != 'T' && text[10] != ' ') || !digits(11, 2, &h) ||
      text[13] != ':' || !digits(14, 2, &mi)) {
    return std::nullopt;
  }
  if (text.size() >= 19 && (text[16] != ':' || !digits(17, 2, &s))) return std::nullopt;
  return t + h * 3600 + mi * 60 + s;
}

}  // namespace tools::cube_devserver
