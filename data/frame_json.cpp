/*
 * Turns a frame into JSON by appending to one growing buffer, cells first and side tables after
 * them. WriteFrameJSON checks that the columns have equal length, then writes the schema, the data
 * or both; the other entry points wrap it for strings and lists. JSON has no form for NaN or
 * infinity, and times are written in whole milliseconds, so DataWriter notes what a cell loses
 * while the columns are written. Its tables can therefore be written only after the last column,
 * with one entry per field in field order.
 */
#include "data/frame_json.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/format.h"
#include "data/instant_range.h"
#include "data/json_records.h"

namespace data {

namespace {

// Row numbers of the non-finite floats of one field, in rising order because rows are visited from
// 0.
struct EntityLookup {
  std::vector<int> nan;
  std::vector<int> inf;
  std::vector<int> neg_inf;
};

// Appends a decimal integer without the generic range append.
template <class I>
inline void AppendInteger(std::string& out, I v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code is not looked at.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// A rough size of the frame's JSON, so the output grows once or twice instead of many times.
size_t EstimateJSONSize(const Frame& frame) {
  // A guess, not a bound: an int64 column of 1000 rows adds 20 * 1000 + 128 bytes to the starting
  // 256, and a column that needs more just makes the buffer grow.
  size_t total = 256;
  for (const auto& f : frame.Fields) {
    if (!f || !f->Vector()) continue;  // the write fails on such a frame anyway
    size_t per_row = 8;
    switch (f->Type().NonNullableType()) {
      case FieldType::kInt32:
      case FieldType::kUint32:
        per_row = 11;
        break;
      case FieldType::kInt64:
      case FieldType::kUint64:
      case FieldType::kFloat32:
      case FieldType::kFloat64:
        per_row = 20;
        break;
      case FieldType::kString:
      case FieldType::kJSON:
        per_row = 16;
        break;
      case FieldType::kTime:
        per_row = 15;
        break;
      default:
        break;
    }
    total += per_row * static_cast<size_t>(f->Len()) + 128;
  }
  return total;
}

// Per-call state of writing the data part: the side tables of non-finite floats and of
// sub-millisecond time parts.
class DataWriter {
 public:
  explicit DataWriter(size_t fields) : entities_(fields), nanos_(fields) {}

  template <class C>
  void WriteColumn(std::string& out, const C& column, size_t k) {
    const auto& data = column.Elements();
    const size_t n = data.size();
    for (size_t r = 0; r < n; ++r) {
      if (r != 0) out += ',';
      WriteCell(out, data[r], k, r, n);
    }
  }

  // Call it after the last WriteColumn. A table is left out when nothing was noted for it;
  // otherwise it has one entry per field, with null for a field that lost nothing, since the
  // reader matches entries to fields by position.
  void WriteTables(base::JsonWriter& w) const {
    if (entity_count_ > 0) {
      w.Key("entities").BeginArray();
      for (const auto& e : entities_) {
        if (!e) {
          w.Null();
          continue;
        }
        w.BeginObject();
        WriteIndices(w, "NaN", e->nan);
        WriteIndices(w, "Inf", e->inf);
        WriteIndices(w, "NegInf", e->neg_inf);
        w.EndObject();
      }
      w.EndArray();
    }
    if (nanos_count_ > 0) {
      w.Key("nanos").BeginArray();
      for (const auto& list : nanos_) {
        if (!list) {
          w.Null();
          continue;
        }
        w.BeginArray();
        // The numbers go straight into the writer's buffer, as the cells do, so the commas between
        // them are written here.
        std::string& out = w.buffer();
        for (size_t r = 0; r < list->size(); ++r) {
          if (r != 0) out += ',';
          AppendInteger(out, (*list)[r]);
        }
        w.EndArray();
      }
      w.EndArray();
    }
  }

 private:
  static void WriteIndices(base::JsonWriter& w, const char* key, const std::vector<int>& rows) {
    if (rows.empty()) return;
    w.Key(key).BeginArray();
    for (int r : rows) w.Int(r);
    w.EndArray();
  }

  template <class T>
  void WriteCell(std::string& out, const std::optional<T>& e, size_t k, size_t r, size_t n) {
    if (!e) {
      out.append("null", 4);
      return;
    }
    WriteCell(out, *e, k, r, n);
  }

  template <class T>
  void WriteCell(std::string& out, const T& e, size_t k, size_t r, size_t n) {
    if constexpr (std::is_same_v<T, bool>) {
      out += e ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      if (std::isfinite(e)) {
        if constexpr (std::is_same_v<T, float>) {
          base::AppendJSONFloat32(out, e);
        } else {
          base::AppendJSONFloat(out, e);
        }
        return;
      }
      // The cell itself becomes null; the row number in the side table is what tells it from a
      // missing value.
      out += "null";
      auto& lookup = entities_[k];
      if (!lookup) lookup.emplace();
      int row = static_cast<int>(r);
      if (std::isnan(e)) {
        lookup->nan.push_back(row);
      } else if (e > 0) {
        lookup->inf.push_back(row);
      } else {
        lookup->neg_inf.push_back(row);
      }
      ++entity_count_;
    } else if constexpr (std::is_integral_v<T>) {
      AppendInteger(out, e);
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      AppendInteger(out, static_cast<uint16_t>(e));
    } else if constexpr (std::is_same_v<T, std::string>) {
      base::AppendJSONString(out, e);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      // A time that cannot be encoded becomes null even in a non-nullable column; WriteSchema
      // marks such a field nullable, without which the reader would refuse the null.
      if (!Encodable(e)) {
        out += "null";
        return;
      }
      AppendInteger(out, e.UnixMillis());
      // The part below a millisecond that UnixMillis drops. Milliseconds round down, so the rest
      // is not negative: -1500000 ns gives -2 ms and 500000 ns.
      const int64_t rest = e.nanos % 1000000;
      if (rest != 0) {
        auto& list = nanos_[k];
        // The list gets one 0 per row at the first non-zero rest, so rows without a rest need no
        // entry of their own.
        if (!list) list.emplace(n, 0);
        (*list)[r] = rest;
        ++nanos_count_;
      }
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      // The text is copied as it is, so it must be one complete JSON value; a broken one would
      // spoil the whole document.
      if (IsValidJSON(e.bytes)) {
        out += e.bytes;
      } else {
        out += "null";
      }
    }
  }

  bool IsValidJSON(const std::string& text) {
    // The parser is made at the first JSON cell and kept for later ones, so its buffers are reused
    // and frames without JSON fields do not pay for it.
    if (!dom_) dom_.emplace();
    simdjson::dom::element root;
    // true lets simdjson copy the text when it lacks the padding bytes the parser reads past the
    // end.
    return !dom_->parse(text.data(), text.size(), true).get(root);
  }

  std::vector<std::optional<EntityLookup>> entities_;
  std::vector<std::optional<std::vector<int64_t>>> nanos_;
  size_t entity_count_ = 0;
  size_t nanos_count_ = 0;
  std::optional<simdjson::dom::parser> dom_;
};

void WriteSchema(base::JsonWriter& w, const Frame& frame) {
  w.BeginObject();
  if (!frame.Name.empty()) w.Key("name").String(frame.Name);
  if (!frame.RefID.empty()) w.Key("refId").String(frame.RefID);
  // Keeps the metadata alive while meta points to it; when it is null the frame's own metadata is
  // used, if there is one.
  const std::unique_ptr<FrameMeta> noticed = MetaWithInstantNotices(frame);
  if (const FrameMeta* meta = noticed ? noticed.get() : frame.Meta.get()) {
    w.Key("meta");
    WriteJSON(w, *meta);
  }
  w.Key("fields").BeginArray();
  for (const auto& f : frame.Fields) {
    const FieldType t = f->Type();
    w.BeginObject();
    if (!f->Name.empty()) w.Key("name").String(f->Name);
    w.Key("type").String(t.TypeClass());
    w.Key("typeInfo").BeginObject();
    w.Key("frame").String(t.NonNullableType().ItemTypeString());
    if (t.Nullable() || (t == FieldType::kTime && HoldsUnencodableInstant(*f))) {
      w.Key("nullable").Bool(true);
    }
    w.EndObject();
    if (f->Labels) {
      w.Key("labels");
      WriteJSON(w, *f->Labels);
    }
    if (f->Config) {
      w.Key("config");
      WriteJSON(w, *f->Config);
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void WriteData(base::JsonWriter& w, const Frame& frame) {
  DataWriter data(frame.Fields.size());
  w.BeginObject();
  w.Key("values").BeginArray();
  for (size_t k = 0; k < frame.Fields.size(); ++k) {
    w.BeginArray();
    VisitVector(*frame.Fields[k]->Vector(),
                [&](const auto& column) { data.WriteColumn(w.buffer(), column, k); });
    w.EndArray();
  }
  w.EndArray();
  data.WriteTables(w);
  w.EndObject();
}

}  // namespace

base::Error WriteFrameJSON(base::JsonWriter& w, const Frame& frame, FrameInclude include) {
  // The data part needs a consistent frame, and so does the schema (every field present).
  auto rows = frame.RowLen();
  if (!rows.ok()) return rows.error();
  w.BeginObject();
  switch (include) {
    case FrameInclude::kIncludeAll:
      w.Key("schema");
      WriteSchema(w, frame);
      w.Key("data");
      WriteData(w, frame);
      break;
    case FrameInclude::kIncludeDataOnly:
      w.Key("data");
      WriteData(w, frame);
      break;
    case FrameInclude::kIncludeSchemaOnly:
      w.Key("schema");
      WriteSchema(w, frame);
      break;
  }
  w.EndObject();
  return w.error();
}

base::Error WriteFramesJSON(base::JsonWriter& w, const Frames& frames) {
  w.BeginArray();
  for (const auto& f : frames) {
    if (!f) {
      w.Null();
      continue;
    }
    if (base::Error err = WriteFrameJSON(w, *f)) return err;
  }
  w.EndArray();
  return w.error();
}

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  base::JsonWriter w(include == FrameInclude::kIncludeSchemaOnly ? 256 : EstimateJSONSize(frame));
  if (base::Error err = WriteFrameJSON(w, frame, include)) return err;
  return w.Take();
}

base::Result<std::string> Frame::MarshalJSON() const {
  return FrameToJSON(*this, FrameInclude::kIncludeAll);
}

base::Result<std::string> MarshalJSON(const Frames& frames) {
  base::JsonWriter w;
  if (base::Error err = WriteFramesJSON(w, frames)) return err;
  return w.Take();
}

}  // namespace data
