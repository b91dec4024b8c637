/*
 * Decodes the JSON answer to a load query into rows and the annotation that describes their
 * fields. DecodeCubeAPIResponse parses the body and walks the top-level members in whatever order
 * they come, passing the annotation down through its sections to DecodeCubeFieldInfo. Unknown
 * members are skipped, and the first value of a wrong kind ends the decoding with an error. Rows
 * are not copied: they stay in the parser's document.
 */
#include "pkg/plugin/cube_answer.h"

#include "base/format.h"
#include "base/json_dom.h"
#include "base/utf8.h"

namespace pkg::plugin {

namespace {

// Fills one section, keyed by field name. Clearing first means that null gives an empty section
// and that a section occurring twice keeps only its last value.
base::Error DecodeInfos(std::string_view key, simdjson::dom::element v, CubeFieldInfos& out) {
  out.clear();
  if (v.is_null()) return {};
  simdjson::dom::object members;
  if (v.get_object().get(members)) return base::json::WrongKind(v, "annotation section", key);
  for (auto [name, info] : members) {
    auto decoded = DecodeCubeFieldInfo(info);
    if (!decoded.ok()) {
      return base::Errorf("annotation %s %q: %w", key, name, decoded.error());
    }
    // When a name occurs twice, the later information replaces the earlier.
    out.insert_or_assign(std::string(name), std::move(decoded).value());
  }
  return {};
}

base::Error DecodeAnnotation(simdjson::dom::element v, CubeAnnotation& out) {
  out = CubeAnnotation();
  if (v.is_null()) return {};
  simdjson::dom::object members;
  if (v.get_object().get(members)) return base::json::WrongKind(v, "annotation", "annotation");
  for (auto [key, value] : members) {
    base::Error err;
    if (key == "measures") {
      err = DecodeInfos(key, value, out.Measures);
    } else if (key == "dimensions") {
      err = DecodeInfos(key, value, out.Dimensions);
    } else if (key == "segments") {
      err = DecodeInfos(key, value, out.Segments);
    } else if (key == "timeDimensions") {
      err = DecodeInfos(key, value, out.TimeDimensions);
    }
    // Checked after each member, since the next pass starts with a fresh err and would lose this
    // one.
    if (err) return err;
  }
  return {};
}

}  // namespace

// Members that are absent keep their defaults, and null in place of the object gives a wholly
// default result instead of an error.
base::Result<CubeFieldInfo> DecodeCubeFieldInfo(simdjson::dom::element v) {
  CubeFieldInfo info;
  if (v.is_null()) return info;
  simdjson::dom::object members;
  if (v.get_object().get(members)) return base::json::WrongKind(v, "field information", "");
  for (auto [key, value] : members) {
    base::Error err;
    if (key == "title") {
      err = base::json::ReadText(key, value, info.Title);
    } else if (key == "shortTitle") {
      err = base::json::ReadText(key, value, info.ShortTitle);
    } else if (key == "type") {
      err = base::json::ReadText(key, value, info.Type);
    } else if (key == "currency") {
      err = base::json::ReadText(key, value, info.Currency);
    } else if (key == "format") {
      auto format = CubeFormat::Decode(value);
      if (!format.ok()) return format.error();
      info.Format = std::move(format).value();
    }
    if (err) return err;
  }
  return info;
}

// The Data in the result points into the parser's document, so the parser must outlive it and must
// not parse another text while the rows are in use.
base::Result<CubeAPIResponse> DecodeCubeAPIResponse(simdjson::dom::parser& parser,
                                                    const std::string& body) {
  simdjson::dom::element root;
  // In place when the text has room for the parser's padding, copied otherwise.
  bool padded = body.size() + simdjson::SIMDJSON_PADDING <= body.capacity();
  // The last argument asks the parser to make its own padded copy. The parser may read past the
  // end of the text, so it works in place only when the string's capacity covers that.
  auto err = parser.parse(body.data(), body.size(), !padded).get(root);
  if (err == simdjson::UTF8_ERROR || err == simdjson::STRING_ERROR) {
    // Broken text in a value (bytes that are not UTF-8, half a surrogate pair) costs that text,
    // not the whole answer: it reads as U+FFFD. The document keeps its own copy of every string.
    const std::string mended = base::ReplaceBrokenJSONText(body);
    // Parsed a second time only after a text error; other errors go straight to the message below.
    // The mended string has no promised spare room, hence the copy.
    err = parser.parse(mended.data(), mended.size(), true).get(root);
  }
  if (err) return base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err));
  CubeAPIResponse out;
  // A bare null is accepted as an answer with nothing set.
  if (root.is_null()) return out;
  simdjson::dom::object members;
  if (root.get_object().get(members)) return base::json::WrongKind(root, "load answer object", "");
  for (auto [key, value] : members) {
    if (key == "data") {
      if (value.is_null()) {
        out.HasData = false;
        continue;
      }
      if (value.get_array().get(out.Data))
        return base::json::WrongKind(value, "list of rows", "data");
      out.HasData = true;
      // Only the shape of each row is checked here, so a later reader can count on an object or
      // null but must still check the cells.
      for (simdjson::dom::element row : out.Data) {
        if (!row.is_object() && !row.is_null())
          return base::json::WrongKind(row, "row object", "data");
      }
    } else if (key == "annotation") {
      if (auto err = DecodeAnnotation(value, out.Annotation)) return err;
    }
  }
  return out;
}

}  // namespace pkg::plugin
