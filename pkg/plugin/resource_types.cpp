/*
 * Turns the records exchanged with the editor and with Cube into JSON text and back. A Decode
 * function parses the body once, walks its top-level members through ForEachTopMember and hands
 * the keys it knows to a reader such as ReadFiles; the first error ends the walk and is returned
 * in place of the record. A Marshal function streams into one JsonWriter and ends in Finish, where
 * a writer error surfaces. No state is shared between calls.
 */
#include "pkg/plugin/resource_types.h"

#include <simdjson.h>

#include "base/json_dom.h"
#include "base/json_writer.h"

namespace pkg::plugin {

namespace {

using simdjson::dom::element;

// The chained writer calls are not checked one by one, so the error has to be looked at here
// before the text is taken.
base::Result<std::string> Finish(base::JsonWriter& w) {
  if (w.error()) return w.error();
  return w.Take();
}

// Calls member(key, value) for each member of an object; null is an object without members.
template <class F>
base::Error ForEachMember(element v, std::string_view what, std::string_view key, F&& member) {
  // A null entry in a file list therefore gives a file with both texts empty, and a body of just
  // null gives a default record.
  if (v.is_null()) return {};
  simdjson::dom::object members;
  if (v.get_object().get(members)) return base::json::WrongKind(v, what, key);
  // A repeated key reaches member once per occurrence, in document order, so the list and object
  // readers clear their output first and a later value replaces an earlier one.
  for (auto [k, value] : members) {
    if (auto err = member(k, value)) return err;
  }
  return {};
}

// Parses a whole document and walks the members of its top-level object.
template <class F>
base::Error ForEachTopMember(std::string_view body, std::string_view what, F&& member) {
  // The elements point into the parser's memory, so none may be kept once this function returns.
  simdjson::dom::parser parser;
  element root;
  // The true lets simdjson copy the body into a padded buffer; it reads past the end of its input,
  // and a string_view promises no spare bytes there.
  if (auto err = parser.parse(body.data(), body.size(), true).get(root)) {
    return base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  }
  return ForEachMember(root, what, "", member);
}

// The reset comes first so that a null after an earlier object under the same key leaves out
// without a value.
base::Error ReadObject(std::string_view key, element v, std::optional<base::json::Value>& out) {
  out.reset();
  if (v.is_null()) return {};
  if (!v.is_object()) return base::json::WrongKind(v, "object", key);
  out = base::json::FromElement(v);
  return {};
}

template <class File>
base::Error ReadFiles(std::string_view key, element v, std::vector<File>& out) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::array list;
  if (v.get_array().get(list)) return base::json::WrongKind(v, "list", key);
  out.reserve(list.size());
  for (element e : list) {
    File f;
    auto err = ForEachMember(e, "file", key, [&](std::string_view k, element value) {
      if (k == "fileName") return base::json::ReadText(k, value, f.FileName);
      if (k == "content") return base::json::ReadText(k, value, f.Content);
      return base::Error();
    });
    if (err) return err;
    out.push_back(std::move(f));
  }
  return {};
}

// Keeps three cases apart: [["public","orders"],null] gives two entries, the second without a
// value, [] gives a present but empty list, and null leaves out itself without a value.
// MarshalGenerateSchemaRequest writes the same three forms back.
base::Error ReadTables(std::string_view key, element v,
                       std::optional<std::vector<std::optional<std::vector<std::string>>>>& out) {
  out.reset();
  if (v.is_null()) return {};
  simdjson::dom::array list;
  if (v.get_array().get(list)) return base::json::WrongKind(v, "list of tables", key);
  out.emplace();
  out->reserve(list.size());
  for (element table : list) {
    if (table.is_null()) {
      out->emplace_back();
      continue;
    }
    simdjson::dom::array names;
    if (table.get_array().get(names)) return base::json::WrongKind(table, "table", key);
    std::vector<std::string> parts;
    parts.reserve(names.size());
    for (element name : names) {
      std::string part;
      if (auto err = base::json::ReadText(key, name, part)) return err;
      parts.push_back(std::move(part));
    }
    // An empty table arrives here as an empty but present vector, so it is written back as [] and
    // not as null.
    out->emplace_back(std::move(parts));
  }
  return {};
}

// Serves both file records, which share the members FileName and Content; no files gives
// {"files":[]}.
template <class File>
void WriteFiles(base::JsonWriter& w, const std::vector<File>& files) {
  w.BeginObject().Key("files").BeginArray();
  for (const File& f : files) {
    w.BeginObject().Key("fileName").String(f.FileName).Key("content").String(f.Content).EndObject();
  }
  w.EndArray().EndObject();
}

// The caller has already written the key, so something must be written here: null stands for an
// absent object.
void WriteOptionalObject(base::JsonWriter& w, const std::optional<base::json::Value>& v) {
  if (v) {
    base::json::Write(w, *v);
  } else {
    w.Null();
  }
}

// label, value, type and cube are written even when empty; the order of the calls is the order of
// the keys.
void WriteOption(base::JsonWriter& w, const SelectOption& o) {
  w.BeginObject();
  w.Key("label").String(o.Label);
  w.Key("value").String(o.Value);
  w.Key("type").String(o.Type);
  if (!o.Description.empty()) w.Key("description").String(o.Description);
  if (!o.Format.empty()) w.Key("format").String(o.Format);
  if (!o.Currency.empty()) w.Key("currency").String(o.Currency);
  w.Key("cube").String(o.Cube);
  w.EndObject();
}

}  // namespace

base::Result<std::string> MarshalMetadataResponse(const MetadataResponse& r) {
  base::JsonWriter w(64 + 128 * (r.Dimensions.size() + r.Measures.size()));
  w.BeginObject().Key("dimensions").BeginArray();
  for (const auto& o : r.Dimensions) WriteOption(w, o);
  w.EndArray().Key("measures").BeginArray();
  for (const auto& o : r.Measures) WriteOption(w, o);
  w.EndArray().EndObject();
  return Finish(w);
}

base::Result<std::string> MarshalTagValues(const std::vector<TagValue>& values) {
  base::JsonWriter w(2 + 16 * values.size());
  w.BeginArray();
  for (const auto& v : values) w.BeginObject().Key("text").String(v.Text).EndObject();
  w.EndArray();
  return Finish(w);
}

base::Result<std::string> MarshalSQLAnswer(std::string_view sql) {
  base::JsonWriter w(sql.size() + 16);
  w.BeginObject().Key("sql").String(sql).EndObject();
  return Finish(w);
}

base::Result<std::string> MarshalModelFilesResponse(const ModelFilesResponse& r) {
  base::JsonWriter w;
  WriteFiles(w, r.Files);
  return Finish(w);
}

base::Result<std::string> MarshalDbSchemaResponse(const DbSchemaResponse& r) {
  base::JsonWriter w;
  w.BeginObject().Key("tablesSchema");
  WriteOptionalObject(w, r.TablesSchema);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> MarshalGenerateSchemaRequest(const GenerateSchemaRequest& r) {
  base::JsonWriter w;
  w.BeginObject().Key("format").String(r.Format).Key("tables");
  if (r.Tables) {
    w.BeginArray();
    for (const auto& table : *r.Tables) {
      if (!table) {
        w.Null();
        continue;
      }
      w.BeginArray();
      for (const auto& part : *table) w.String(part);
      w.EndArray();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("tablesSchema");
  WriteOptionalObject(w, r.TablesSchema);
  w.EndObject();
  return Finish(w);
}

base::Result<std::string> MarshalGenerateSchemaResponse(const GenerateSchemaResponse& r) {
  base::JsonWriter w;
  WriteFiles(w, r.Files);
  return Finish(w);
}

// Unwraps two levels that share the key "sql": {"sql":{"sql":["SELECT 1",[]]}} leaves two elements
// in SQL. A missing or null level, or an empty list, leaves SQL empty, which fetchCubeSQL turns
// into an error.
base::Result<CubeSQLResponse> DecodeCubeSQLResponse(std::string_view body) {
  CubeSQLResponse out;
  auto err = ForEachTopMember(body, "sql answer", [&](std::string_view key, element value) {
    if (key != "sql") return base::Error();
    return ForEachMember(value, "object", key, [&](std::string_view inner, element list) {
      if (inner != "sql") return base::Error();
      out.SQL.clear();
      if (list.is_null()) return base::Error();
      if (!list.is_array()) return base::json::WrongKind(list, "list", inner);
      out.SQL = std::move(base::json::FromElement(list).as_array());
      return base::Error();
    });
  });
  if (err) return err;
  return out;
}

base::Result<ModelFilesResponse> DecodeModelFilesResponse(std::string_view body) {
  ModelFilesResponse out;
  auto err = ForEachTopMember(body, "model files answer", [&](std::string_view key, element v) {
    if (key == "files") return ReadFiles(key, v, out.Files);
    return base::Error();
  });
  if (err) return err;
  return out;
}

base::Result<DbSchemaResponse> DecodeDbSchemaResponse(std::string_view body) {
  DbSchemaResponse out;
  auto err = ForEachTopMember(body, "database schema answer", [&](std::string_view key, element v) {
    if (key == "tablesSchema") return ReadObject(key, v, out.TablesSchema);
    return base::Error();
  });
  if (err) return err;
  return out;
}

// Keys the body lacks keep their defaults: an empty Format, no Tables, no TablesSchema.
base::Result<GenerateSchemaRequest> DecodeGenerateSchemaRequest(std::string_view body) {
  GenerateSchemaRequest out;
  auto err =
      ForEachTopMember(body, "generate schema request", [&](std::string_view key, element v) {
        if (key == "format") return base::json::ReadText(key, v, out.Format);
        if (key == "tables") return ReadTables(key, v, out.Tables);
        if (key == "tablesSchema") return ReadObject(key, v, out.TablesSchema);
        return base::Error();
      });
  if (err) return err;
  return out;
}

// An answer without a files key is not an error and gives an empty list.
base::Result<GenerateSchemaResponse> DecodeGenerateSchemaResponse(std::string_view body) {
  GenerateSchemaResponse out;
  auto err = ForEachTopMember(body, "generate schema answer", [&](std::string_view key, element v) {
    if (key == "files") return ReadFiles(key, v, out.Files);
    return base::Error();
  });
  if (err) return err;
  return out;
}

}  // namespace pkg::plugin
