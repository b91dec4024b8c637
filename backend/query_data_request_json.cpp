/*
 * Parses the JSON text of a query request into a QueryDataRequest. ReadRequest and ReadQuery give
 * ForMembers the field names they accept and a callback that stores each value in the struct being
 * built, so values are applied in document order and absent fields keep their defaults. The first
 * error is returned up through the walk, and the half-filled request is dropped with it.
 */
#include "backend/query_data_request_json.h"

#include <simdjson.h>

#include <functional>

#include "base/format.h"
#include "base/json_dom.h"
#include "base/strings.h"

namespace backend {

namespace {

using simdjson::dom::element;

// Calls read(field, value) for every non-null member whose key equals one of the field names
// without regard to case; the first error ends the walk.
base::Error ForMembers(element v, std::string_view what,
                       std::initializer_list<std::string_view> fields,
                       const std::function<base::Error(std::string_view, element)>& read) {
  simdjson::dom::object object;
  if (v.get_object().get(object)) return base::json::WrongKind(v, what, "");
  for (auto [key, value] : object) {
    if (value.is_null()) continue;
    // The callback gets the listed spelling, not the key as sent: "refid" arrives as "RefID". That
    // is why the callbacks can compare field names exactly.
    for (std::string_view field : fields) {
      if (base::EqualFold(key, field)) {
        if (base::Error err = read(field, value)) return err;
        break;
      }
    }
  }
  return {};
}

base::Error ReadInt(std::string_view key, element v, int64_t& out) {
  std::optional<int64_t> n;
  if (base::Error err = base::json::ReadOptionalInt(key, v, n)) return err;
  // out is written only when a number was read, so callers pass the current value in and keep it
  // otherwise.
  if (n) out = *n;
  return {};
}

base::Error ReadTime(std::string_view key, element v, base::Time& out) {
  std::string text;
  if (base::Error err = base::json::ReadText(key, v, text)) return err;
  auto parsed = base::ParseRFC3339(text);
  if (!parsed)
    return base::NewError(base::Format("cannot parse %q of %q as RFC 3339 time", text, key));
  out = *parsed;
  return {};
}

base::Error ReadQuery(element v, DataQuery& q) {
  return ForMembers(
      v, "query", {"RefID", "QueryType", "MaxDataPoints", "Interval", "TimeRange", "JSON"},
      [&q](std::string_view field, element value) -> base::Error {
        if (field == "RefID") return base::json::ReadText(field, value, q.RefID);
        if (field == "QueryType") return base::json::ReadText(field, value, q.QueryType);
        if (field == "MaxDataPoints") return ReadInt(field, value, q.MaxDataPoints);
        if (field == "Interval") {
          // Seeded with the present interval, so that writing ns back changes nothing when ReadInt
          // leaves it alone. 1500000000 becomes 1.5 seconds.
          int64_t ns = q.Interval.count();
          if (base::Error err = ReadInt(field, value, ns)) return err;
          q.Interval = base::Duration(ns);
          return {};
        }
        if (field == "TimeRange") {
          return ForMembers(
              value, "time range", {"From", "To"}, [&q](std::string_view f, element t) {
                // Only the two listed names can arrive here, so whatever is not "From" is "To". A
                // range with just one of them leaves the other end as it was.
                return ReadTime(f, t, f == "From" ? q.TimeRange.From : q.TimeRange.To);
              });
        }
        // "JSON" is the one name left. The value is written out again without whitespace, so { "a"
        // : 1 } is kept as {"a":1}, and a string value keeps its quotes.
        q.JSON = simdjson::minify(value);
        return {};
      });
}

base::Error ReadRequest(element v, QueryDataRequest& req) {
  return ForMembers(v, "query request", {"PluginContext", "Headers", "Queries", "Format"},
                    [&req](std::string_view field, element value) -> base::Error {
                      if (field == "Headers") {
                        simdjson::dom::object headers;
                        if (value.get_object().get(headers))
                          return base::json::WrongKind(value, "map", field);
                        // Header names are data, not fields, so this loop bypasses ForMembers:
                        // names keep their spelling and null values reach ReadText.
                        for (auto [name, text] : headers) {
                          std::string& slot = req.Headers[std::string(name)];
                          if (base::Error err = base::json::ReadText(name, text, slot)) return err;
                        }
                        return {};
                      }
                      if (field == "Queries") {
                        simdjson::dom::array queries;
                        if (value.get_array().get(queries))
                          return base::json::WrongKind(value, "list", field);
                        // A repeated "Queries" key replaces the earlier list instead of adding to
                        // it.
                        req.Queries.clear();
                        for (element q : queries) {
                          // The entry is added before the null check, so a null still takes its
                          // place: [null, {"RefID":"A"}] gives two queries, with A at index 1.
                          DataQuery& query = req.Queries.emplace_back();
                          if (q.is_null()) continue;
                          if (base::Error err = ReadQuery(q, query)) return err;
                        }
                        return {};
                      }
                      if (field == "Format") {
                        int64_t format = static_cast<int64_t>(req.Format);
                        if (base::Error err = ReadInt(field, value, format)) return err;
                        req.Format = static_cast<DataFrameFormat>(format);
                        return {};
                      }
                      return {};  // the plugin context: the caller's replaces it
                    });
}

}  // namespace

base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json) {
  // The DOM elements refer to memory the parser owns, so it must outlive root and every element
  // read from it.
  simdjson::dom::parser parser;
  element root;
  if (auto code = parser.parse(json.data(), json.size()).get(root)) {
    return base::NewError(simdjson::error_message(code));
  }
  QueryDataRequest req;
  // Null is skipped only for members; a document that is null as a whole fails here as the wrong
  // kind.
  if (base::Error err = ReadRequest(root, req)) return err;
  return req;
}

}  // namespace backend
