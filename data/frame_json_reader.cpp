/*
 * Builds a frame from its JSON in one forward pass. The schema comes first and creates typed,
 * empty fields; the value arrays then fill them in field order, and the entities and nanos tables
 * correct the cells afterwards. The order matters: values need the fields and entities need the
 * rows, while nanos that arrive before the values are kept until their column is there. The first
 * value array is read leniently, taking some numbers given as text and fractions for integers, and
 * it sets the row count that the later, strictly read arrays must match.
 */
#include "data/frame_json_reader.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "data/json_records.h"

namespace data {

namespace {

constexpr std::string_view kSchemaLabel = "read schema";
constexpr std::string_view kValuesLabel = "read values";
constexpr std::string_view kEntitiesLabel = "read entities";
constexpr std::string_view kNanosLabel = "read nanos";

// The integer types that take a number with a fraction in the first array, cut toward zero. The
// 64-bit types are left out: a double holds whole numbers exactly only up to 2^53.
template <class T>
constexpr bool kTruncatesFractions =
    std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, EnumItemIndex>;

// The state of reading one frame object.
class FrameReader {
 public:
  FrameReader(JsonReader& r, Frame& frame) : r_(r), frame_(frame) {}

  base::Error Read(od::value v) {
    base::Error err = r_.ForEachMember(v, "bind l1", [&](std::string_view key, od::value& m) {
      if (key == "schema") return ReadSchema(m);
      if (key == "data") return ReadData(m);
      return r_.Fail("bind l1", "unexpected field: " + std::string(key));
    });
    if (err) return err;
    return {};
  }

 private:
  base::Error ReadSchema(od::value& v) {
    if (has_schema_) return r_.Fail(kSchemaLabel, "schema given twice");
    if (values_read_) {
      return r_.Fail(kSchemaLabel, "schema after values, malformed key order");
    }
    has_schema_ = true;
    // A member that is null clears its target or leaves it alone and is not an error; an unknown
    // key is ignored, unlike one beside the schema or inside the data.
    return r_.ForEachMember(v, kSchemaLabel, [&](std::string_view key, od::value& m) {
      if (key == "name") return StringOrNull(m, frame_.Name);
      if (key == "refId") return StringOrNull(m, frame_.RefID);
      if (key == "meta") {
        frame_.Meta.reset();
        return r_.UnlessNull(m, kSchemaLabel, [&] {
          frame_.Meta = std::make_unique<FrameMeta>();
          return ReadJSON(r_, m, *frame_.Meta);
        });
      }
      if (key == "fields") {
        frame_.Fields.clear();
        return r_.UnlessNull(m, kSchemaLabel, [&] {
          return r_.ForEachElement(m, kSchemaLabel, [&](od::value& f) { return ReadField(f); });
        });
      }
      return base::Error();
    });
  }

  base::Error StringOrNull(od::value& v, std::string& out) {
    return r_.UnlessNull(v, kSchemaLabel, [&] { return r_.ReadString(v, kSchemaLabel, out); });
  }

  // Collects the members first and creates the field at the end, because the type must be known
  // before the vector can be made and the keys may come in any order.
  base::Error ReadField(od::value& v) {
    std::string name;
    std::optional<Labels> labels;
    std::shared_ptr<FieldConfig> config;
    std::optional<std::string> item_type;
    bool nullable = false;
    base::Error err = r_.ForEachMember(v, kSchemaLabel, [&](std::string_view key, od::value& m) {
      if (key == "name") return StringOrNull(m, name);
      if (key == "labels") {
        // An empty labels object and no labels stay different: {} gives an empty Labels, while
        // null or a missing key gives none.
        labels.reset();
        return r_.UnlessNull(m, kSchemaLabel, [&] {
          labels.emplace();
          return ReadJSON(r_, m, *labels);
        });
      }
      if (key == "config") {
        config.reset();
        return r_.UnlessNull(m, kSchemaLabel, [&] {
          config = std::make_shared<FieldConfig>();
          return ReadJSON(r_, m, *config);
        });
      }
      // Only typeInfo decides the type; the field's plain type key falls through to the ignored
      // ones.
      if (key == "typeInfo") {
        return r_.ForEachMember(m, kSchemaLabel, [&](std::string_view k, od::value& t) {
          if (k == "frame") {
            std::string s;
            if (base::Error e = r_.ReadString(t, kSchemaLabel, s)) return e;
            item_type = std::move(s);
            return base::Error();
          }
          if (k == "nullable") {
            return r_.UnlessNull(t, kSchemaLabel,
                                 [&] { return r_.ReadBool(t, kSchemaLabel, nullable); });
          }
          return base::Error();
        });
      }
      return base::Error();
    });
    if (err) return err;
    if (!item_type) {
      return r_.Fail(kSchemaLabel,
                     base::Format("field %d has no typeInfo frame type", frame_.Fields.size()));
    }
    auto [type, ok] = FieldTypeFromItemTypeString(*item_type);
    if (!ok) return base::NewError("unknown field type: " + *item_type);
    if (nullable) type = type.NullableType();
    // The vector starts with no rows; ReadValues appends them.
    auto field = std::make_unique<Field>(std::move(name), std::move(labels), NewVector(type, 0));
    field->Config = std::move(config);
    frame_.Fields.push_back(std::move(field));
    return {};
  }

  base::Error ReadData(od::value& v) {
    return r_.ForEachMember(v, "bind l2", [&](std::string_view key, od::value& m) {
      if (key == "values") return ReadValues(m);
      if (key == "entities") return ReadEntities(m);
      if (key == "nanos") return ReadNanos(m);
      return r_.Fail("bind l2", "unexpected field: " + std::string(key));
    });
  }

  // Fills the fields in order, one array each. The first array sets rows_, and the number of
  // arrays must equal the number of fields, so one array for two fields fails. values_read_ is set
  // only at the end, which keeps entities from touching half-read columns.
  base::Error ReadValues(od::value& v) {
    if (!has_schema_) {
      return base::NewError("fields is nil, malformed key order or frame without schema");
    }
    if (values_read_) return r_.Fail(kValuesLabel, "values given twice");
    size_t k = 0;
    base::Error err = r_.ForEachElement(v, kValuesLabel, [&](od::value& inner) -> base::Error {
      if (k >= frame_.Fields.size()) {
        return r_.Fail(kValuesLabel,
                       base::Format("more value arrays than the %d fields", frame_.Fields.size()));
      }
      Field& field = *frame_.Fields[k];
      base::Error e = VisitVector(*field.Vector(), [&](auto& column) {
        return ReadColumn(inner, column.Elements(), k == 0);
      });
      if (e) return e;
      if (k == 0) rows_ = field.Len();
      // Nanos read before the values can be added only now that the rows of this column exist.
      if (base::Error ne = ApplyPendingNanos(k)) return ne;
      ++k;
      return {};
    });
    if (err) return err;
    if (k != frame_.Fields.size()) {
      return r_.Fail(kValuesLabel,
                     base::Format("%d value arrays for %d fields", k, frame_.Fields.size()));
    }
    values_read_ = true;
    return {};
  }

  // The first array sets the row count; later ones must match it exactly.
  template <class S>
  base::Error ReadColumn(od::value& inner, S& out, bool first) {
    od::array arr;
    if (inner.get_array().get(arr)) return r_.Fail(kValuesLabel, "expected array");
    // rows_ is known only after the first array, whose length is found by reading it.
    if (!first) out.reserve(static_cast<size_t>(rows_));
    size_t count = 0;
    for (auto element : arr) {
      od::value cell;
      if (auto e = element.get(cell)) return r_.Fail(kValuesLabel, e);
      // Checked before the cell is read: with 2 rows, the third cell ends the reading with an
      // error and nothing is appended to the column for it.
      if (!first && count == static_cast<size_t>(rows_)) {
        return r_.Fail(kValuesLabel, "expected close array");
      }
      if (base::Error err = ReadCell(cell, out, first)) return err;
      ++count;
    }
    if (!first && count != static_cast<size_t>(rows_)) {
      return r_.Fail(kValuesLabel, "expected array");
    }
    return {};
  }

  // For nullable columns: null becomes an absent cell, in a nullable JSON field too.
  template <class T>
  base::Error ReadCell(od::value& cell, NullableStorage<T>& out, bool first) {
    auto null = r_.IsNull(cell, kValuesLabel);
    if (!null.ok()) return null.error();
    if (*null) {
      out.emplace_back();
      return {};
    }
    T e{};
    if (base::Error err = ReadElement(cell, e, first)) return err;
    out.emplace_back(std::move(e));
    return {};
  }

  template <class S>
  base::Error ReadCell(od::value& cell, S& out, bool first) {
    using T = typename S::value_type;
    if constexpr (std::is_same_v<T, RawJSON>) {
      // Any JSON value, null included, is an element of a JSON field.
      T e{};
      if (base::Error err = ReadElement(cell, e, first)) return err;
      out.push_back(std::move(e));
      return {};
    } else {
      auto null = r_.IsNull(cell, kValuesLabel);
      if (!null.ok()) return null.error();
      if (*null) {
        // Non-finite floats are written as null with their value in "entities".
        if constexpr (std::is_floating_point_v<T>) {
          // The 0 keeps the row in place until ReadEntities overwrites it; a row that no entity
          // names keeps the 0.
          out.push_back(T{});
          return {};
        }
        return r_.Fail(kValuesLabel, "null in a non-nullable field");
      }
      T e{};
      if (base::Error err = ReadElement(cell, e, first)) return err;
      out.push_back(std::move(e));
      return {};
    }
  }

  base::Error OutOfRange() { return r_.Fail(kValuesLabel, "value out of range"); }

  // Refuses what does not fit instead of wrapping: 300 for int8_t is an error. Not for use with
  // uint64_t, whose maximum turns into -1 as an int64_t, so no value would pass.
  template <class I>
  base::Error Narrow(int64_t wide, I& out) {
    if (wide < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        wide > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return OutOfRange();
    }
    out = static_cast<I>(wide);
    return {};
  }

  // Whole numbers that fit are taken in any array. The first array also takes text, except for
  // int64_t, and a prefix can give the base, so "-0x10" is -16; it takes fractions too for the
  // types in kTruncatesFractions. Later arrays refuse both.
  template <class I>
  base::Error ReadInteger(od::value& cell, I& out, bool first) {
    od::json_type type;
    if (auto e = cell.type().get(type)) return r_.Fail(kValuesLabel, e);
    constexpr bool kTextAllowed = !std::is_same_v<I, int64_t>;
    if (first && kTextAllowed && type == od::json_type::string) {
      std::string_view s;
      if (auto e = cell.get_string().get(s)) return r_.Fail(kValuesLabel, e);
      if constexpr (std::is_signed_v<I>) {
        auto parsed = base::ParseIntAnyBase(s);
        if (!parsed.ok()) return parsed.error();
        return Narrow(*parsed, out);
      } else {
        auto parsed = base::ParseUintAnyBase(s);
        if (!parsed.ok()) return parsed.error();
        if (*parsed > static_cast<uint64_t>(std::numeric_limits<I>::max())) return OutOfRange();
        out = static_cast<I>(*parsed);
        return {};
      }
    }
    if (type != od::json_type::number) return r_.Fail(kValuesLabel, "expected a number");
    if constexpr (std::is_same_v<I, uint64_t>) {
      // uint64_t is read on its own, since values from 2^63 up do not fit the int64_t used for the
      // other types.
      if (!cell.get_uint64().get(out)) return {};
    } else {
      int64_t wide = 0;
      if (!cell.get_int64().get(wide)) return Narrow(wide, out);
    }
    if (first && kTruncatesFractions<I>) {
      double d = 0;
      if (auto e = cell.get_double().get(d)) return r_.Fail(kValuesLabel, e);
      // Cutting comes before the range check, so 127.9 fits int8_t as 127; the check must come
      // before the cast, which is undefined for a double out of range.
      d = std::trunc(d);
      if (!(d >= static_cast<double>(std::numeric_limits<I>::min()) &&
            d <= static_cast<double>(std::numeric_limits<I>::max()))) {
        return OutOfRange();
      }
      out = static_cast<I>(d);
      return {};
    }
    return r_.Fail(kValuesLabel, "expected an integer");
  }

  template <class T>
  base::Error ReadElement(od::value& cell, T& out, bool first) {
    if constexpr (std::is_same_v<T, bool>) {
      return r_.ReadBool(cell, kValuesLabel, out);
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      uint16_t i = 0;
      if (base::Error err = ReadInteger(cell, i, first)) return err;
      out = static_cast<EnumItemIndex>(i);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(cell, out, first);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      od::json_type type;
      if (auto e = cell.type().get(type)) return r_.Fail(kValuesLabel, e);
      // Only the first array takes a number as text: "-1e3" gives -1000.
      if (first && type == od::json_type::string) {
        std::string_view s;
        if (auto e = cell.get_string().get(s)) return r_.Fail(kValuesLabel, e);
        auto parsed = base::ParseFloat(s);
        if (!parsed.ok()) return parsed.error();
        d = *parsed;
      } else if (base::Error err = r_.ReadDouble(cell, kValuesLabel, d)) {
        return err;
      }
      out = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      od::json_type type;
      if (auto e = cell.type().get(type)) return r_.Fail(kValuesLabel, e);
      // In the first array a value that is not a string is kept as its source text, so 1.50
      // becomes "1.50" and an object becomes its JSON.
      if (first && type != od::json_type::string) {
        std::string_view raw;
        if (base::Error err = r_.ReadRaw(cell, kValuesLabel, raw)) return err;
        out.assign(raw);
        return {};
      }
      return r_.ReadString(cell, kValuesLabel, out);
    } else if constexpr (std::is_same_v<T, base::Time>) {
      int64_t ms = 0;
      int64_t wide = 0;
      // Milliseconds as a whole number; only the first array also takes a fraction, cut toward
      // zero: -1.9 gives -1.
      if (!cell.get_int64().get(wide)) {
        ms = wide;
      } else if (first) {
        double d = 0;
        if (auto e = cell.get_double().get(d)) return r_.Fail(kValuesLabel, e);
        d = std::trunc(d);
        // The limits lie just inside the int64_t range of about 9.22e18, so the cast below is
        // defined.
        if (!(d >= -9.2e18 && d <= 9.2e18)) return OutOfRange();
        ms = static_cast<int64_t>(d);
      } else {
        return r_.Fail(kValuesLabel, "expected an integer number of milliseconds");
      }
      // Split before scaling, since a whole count of milliseconds times 1000000 can overflow:
      // -62135596800000 becomes -62135596800 s and 0 ns. For a negative count the remainder is
      // negative too, so -1500 gives -1 s and -500000000 ns.
      out = base::Time::FromUnix(ms / 1000, ms % 1000 * 1000000);
      return {};
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      std::string_view raw;
      if (base::Error err = r_.ReadRaw(cell, kValuesLabel, raw)) return err;
      out.bytes.assign(raw);
      return {};
    }
  }

  // Puts the non-finite values back into cells that were written as null. Entries match fields by
  // position, so k moves on for skipped entries too. It needs the values first, because it writes
  // into existing rows.
  base::Error ReadEntities(od::value& v) {
    if (!values_read_) return r_.Fail(kEntitiesLabel, "entities before values");
    size_t k = 0;
    return r_.ForEachElement(v, kEntitiesLabel, [&](od::value& entry) -> base::Error {
      if (k >= frame_.Fields.size()) return r_.Fail(kEntitiesLabel, "more entries than fields");
      const size_t index = k++;
      od::json_type type;
      if (auto e = entry.type().get(type)) return r_.Fail(kEntitiesLabel, e);
      // null or anything else that is no object means nothing to restore, but it must still be
      // read past.
      if (type != od::json_type::object) {
        std::string_view skipped;
        return r_.ReadRaw(entry, kEntitiesLabel, skipped);
      }
      Field& field = *frame_.Fields[index];
      const FieldType ft = field.Type().NonNullableType();
      if (ft != FieldType::kFloat32 && ft != FieldType::kFloat64) {
        return r_.Fail(kEntitiesLabel, base::Format("entities for the non-float field %d", index));
      }
      return r_.ForEachMember(entry, kEntitiesLabel, [&](std::string_view key, od::value& rows) {
        // Any key other than Inf and NegInf counts as NaN.
        double replacement = std::numeric_limits<double>::quiet_NaN();
        if (key == "Inf") replacement = std::numeric_limits<double>::infinity();
        if (key == "NegInf") replacement = -std::numeric_limits<double>::infinity();
        return r_.ForEachElement(rows, kEntitiesLabel, [&](od::value& row) {
          int64_t r = 0;
          if (base::Error err = r_.ReadInt64(row, kEntitiesLabel, r)) return err;
          // SetFloat does no check of its own, so this test is what keeps the write inside the
          // column.
          if (r < 0 || r >= rows_) return r_.Fail(kEntitiesLabel, "row index out of range");
          SetFloat(field, static_cast<size_t>(r), replacement);
          return base::Error();
        });
      });
    });
  }

  // Sets the cell whatever it held, so an absent nullable cell becomes present. The caller has
  // ruled out other types, which leaves nullable float64 for the default case.
  static void SetFloat(Field& field, size_t row, double value) {
    switch (field.Type()) {
      case FieldType::kFloat32:
        field.Elements<float>()[row] = static_cast<float>(value);
        break;
      case FieldType::kNullableFloat32:
        field.NullableElements<float>()[row] = static_cast<float>(value);
        break;
      case FieldType::kFloat64:
        field.Elements<double>()[row] = value;
        break;
      default:
        field.NullableElements<double>()[row] = value;
        break;
    }
  }

  // After the values a list is added to its column at once; before them it waits in
  // pending_nanos_. The limit on entries can be checked here only once the schema is known.
  base::Error ReadNanos(od::value& v) {
    size_t k = 0;
    return r_.ForEachElement(v, kNanosLabel, [&](od::value& entry) -> base::Error {
      if (k >= frame_.Fields.size() && has_schema_) {
        return r_.Fail(kNanosLabel, "more entries than fields");
      }
      const size_t index = k++;
      od::json_type type;
      if (auto e = entry.type().get(type)) return r_.Fail(kNanosLabel, e);
      if (type != od::json_type::array) {
        std::string_view skipped;
        return r_.ReadRaw(entry, kNanosLabel, skipped);
      }
      std::vector<int64_t> list;
      base::Error err = r_.ForEachElement(entry, kNanosLabel, [&](od::value& n) {
        int64_t ns = 0;
        if (base::Error e = r_.ReadInt64(n, kNanosLabel, ns)) return e;
        list.push_back(ns);
        return base::Error();
      });
      if (err) return err;
      if (values_read_) return ApplyNanos(index, list);
      if (pending_nanos_.size() <= index) pending_nanos_.resize(index + 1);
      pending_nanos_[index] = std::move(list);
      return {};
    });
  }

  base::Error ApplyPendingNanos(size_t k) {
    if (k >= pending_nanos_.size() || !pending_nanos_[k]) return {};
    return ApplyNanos(k, *pending_nanos_[k]);
  }

  // Adds the nanoseconds to times already read: 1 ms with 500 becomes 1000500 ns. A list may be
  // shorter than the column, which leaves the later rows as they are, but a longer one is an
  // error. Since it adds, calling it twice with the same list would shift the times twice.
  base::Error ApplyNanos(size_t k, const std::vector<int64_t>& list) {
    if (k >= frame_.Fields.size()) return r_.Fail(kNanosLabel, "more entries than fields");
    Field& field = *frame_.Fields[k];
    if (!field.Type().Time()) {
      return r_.Fail(kNanosLabel, base::Format("nanos for the non-time field %d", k));
    }
    if (list.size() > static_cast<size_t>(field.Len())) {
      return r_.Fail(kNanosLabel, "more nanos than rows");
    }
    for (size_t r = 0; r < list.size(); ++r) {
      base::Time* t = nullptr;
      if (field.Type() == FieldType::kTime) {
        t = &field.Elements<base::Time>()[r];
      } else {
        auto& slot = field.NullableElements<base::Time>()[r];
        // An absent time has nothing to add to, so its number is ignored.
        if (slot) t = &*slot;
      }
      if (t != nullptr) *t = t->Add(base::Duration(list[r]));
    }
    return {};
  }

  JsonReader& r_;
  Frame& frame_;
  bool has_schema_ = false;
  bool values_read_ = false;
  // Length of the first column; meaningful once that column is read.
  int rows_ = 0;
  std::vector<std::optional<std::vector<int64_t>>> pending_nanos_;
};

}  // namespace

base::Error ReadFrameJSON(JsonReader& r, od::value v, Frame& out) {
  out = Frame();
  FrameReader reader(r, out);
  return reader.Read(v);
}

base::Error ReadFramesJSON(JsonReader& r, od::value v, Frames& out) {
  out.clear();
  return r.ForEachElement(v, "read frames", [&](od::value& element) -> base::Error {
    auto null = r.IsNull(element, "read frames");
    if (!null.ok()) return null.error();
    if (*null) {
      out.push_back(nullptr);
      return {};
    }
    // The frame joins the list only when it was read in full, so on error out holds just the
    // entries before it.
    auto frame = std::make_unique<Frame>();
    if (base::Error err = ReadFrameJSON(r, element, *frame)) return err;
    out.push_back(std::move(frame));
    return {};
  });
}

base::Error Frame::UnmarshalJSON(std::string_view json) {
  return ReadJSONDocument(
      json, [&](JsonReader& r, od::value root) { return ReadFrameJSON(r, root, *this); });
}

base::Error UnmarshalJSON(std::string_view json, Frames& frames) {
  return ReadJSONDocument(
      json, [&](JsonReader& r, od::value root) { return ReadFramesJSON(r, root, frames); });
}

}  // namespace data
