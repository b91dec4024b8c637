// Generated Cube load answers for the query-path benchmarks: two dimensions (a text and a time
// at day granularity, reported under both member names as Cube does) and three measures sent as
// decimal texts, with the annotation Cube gives them.
#pragma once

#include <simdjson.h>

#include <cstdio>
#include <string>

#include "pkg/plugin/query.h"

namespace bench {

// Builds a deterministic load answer as one JSON text, so runs with the same row count parse
// identical bytes. The row index alone drives each value, and the statuses repeat every five rows.
// MakeBody's row keys, its annotation and the members Query lists must be changed together.
inline const char* const kStatuses[] = {"completed", "processing", "shipped", "cancelled",
                                        "returned"};

inline std::string MakeBody(int rows) {
  std::string body;
  body.reserve(static_cast<size_t>(rows) * 190 + 1024 + simdjson::SIMDJSON_PADDING);
  body += R"({"query":{"measures":["orders.count","orders.totalAmount","orders.avgAmount"],)"
          R"("dimensions":["orders.status"],"timeDimensions":[{"dimension":"orders.createdAt",)"
          R"("granularity":"day"}]},"data":[)";
  // snprintf returns the length it wanted to write, and the append below trusts it, so a row must
  // stay under 256 characters; the longest is a little over 200.
  char row[256];
  // With zero rows the data array stays empty and the text is still valid JSON.
  for (int i = 0; i < rows; ++i) {
    int day = i % 365;
    int month = 1 + day / 31 % 12;
    // Capping the day at 28 keeps dates valid in February too. Row 40 gives month 2, day 13; row
    // 28 gives January 1 again, as row 0 did, so dates repeat and are not in order.
    int dom = 1 + day % 28;
    // Row 3 gives count "4", totalAmount "1003.03" and avgAmount "13.0000023757".
    int n = std::snprintf(
        row, sizeof row,
        R"(%s{"orders.status":"%s","orders.createdAt.day":"2024-%02d-%02dT00:00:00.000",)"
        R"("orders.createdAt":"2024-%02d-%02dT00:00:00.000","orders.count":"%d",)"
        R"("orders.totalAmount":"%d.%02d","orders.avgAmount":"%d.%010d"})",
        i == 0 ? "" : ",", kStatuses[i % 5], month, dom, month, dom, 1 + i % 97, 1000 + i % 9000,
        i % 100, 10 + i % 90, (i * 7919) % 1000000000);
    body.append(row, static_cast<size_t>(n));
  }
  body += R"(],"lastRefreshTime":"2024-06-01T00:00:00.000Z","annotation":{"measures":{)"
          R"("orders.count":{"title":"Orders Count","shortTitle":"Count","type":"number"},)"
          R"("orders.totalAmount":{"title":"Orders Total","shortTitle":"Total","type":"number",)"
          R"("format":"currency","currency":"EUR"},"orders.avgAmount":{"title":"Orders Average",)"
          R"("shortTitle":"Average","type":"number","format":"number_2"}},"dimensions":{)"
          R"("orders.status":{"title":"Orders Status","shortTitle":"Status","type":"string"}},)"
          R"("segments":{},"timeDimensions":{"orders.createdAt.day":{"title":"Orders Created at",)"
          R"("shortTitle":"Created at","type":"time"},"orders.createdAt":{"title":)"
          R"("Orders Created at","shortTitle":"Created at","type":"time"}}}})";
  return body;
}

inline pkg::plugin::CubeQuery Query() {
  pkg::plugin::CubeQuery q;
  q.Dimensions = {"orders.status", "orders.createdAt.day"};
  q.Measures = {"orders.count", "orders.totalAmount", "orders.avgAmount"};
  return q;
}

// The query JSON a dashboard sends for these answers.
inline const char kQueryJson[] =
    R"({"measures":["orders.count","orders.totalAmount","orders.avgAmount"],)"
    R"("dimensions":["orders.status","orders.createdAt.day"]})";

}  // namespace bench
