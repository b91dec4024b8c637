/*
 * Flattens a tree of generic values into the columns of one frame, in a single walk that stops at
 * the first error. Convert passes the input to Handle, which sends containers to the matching
 * Convert method and everything else to UpsertField; the container methods call Handle again with
 * a longer dotted name. The walk shares maxLen, the count of list rows begun so far, fields and
 * fieldNames, the columns in order of first use, and tags, scratch space that nested calls
 * overwrite. Options must be applied before the walk, and Finish must come last because it moves
 * the columns out.
 */
#include "data/framestruct/framestruct.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace data::framestruct {

namespace {

// The inner alias exists only in the specialization, so the visitors below may name it only inside
// a branch guarded by value.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

// The exact types a column can store, with no conversion between them. LeafType, TypeName and
// Append all branch on this list: a type held by Any but absent here gets no column, and TypeName
// compiles for it only if it has a type_name.
template <class T>
constexpr bool kIsLeaf =
    std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, int64_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
    std::is_same_v<T, base::Time>;

// The nullable column type of a leaf value (plain or optional); unknown for anything else.
FieldType LeafType(const Any& v) {
  return std::visit(
      [](const auto& x) -> FieldType {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kIsLeaf<X>) {
          return kElementType<X>.NullableType();
        } else if constexpr (IsOptional<X>::value) {
          return kElementType<typename IsOptional<X>::inner>.NullableType();
        } else {
          return FieldType::kUnknown;
        }
      },
      v.variant());
}

base::Error NotSupported() {
  return base::NewError("unsupported type: can only convert structs, slices, and maps");
}

base::Error NoSlices() {
  return base::NewError("unsupported type: converted types may not contain slices");
}

}  // namespace

namespace detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  // With null buffer arguments the result is allocated with malloc, so it is copied into a string
  // and then released with free. A name that cannot be demangled is returned as it came.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return mangled;
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace detail

std::string TypeName(const Any& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (kIsLeaf<X>) {
          return std::string(ElementTypeName<X>());
        } else if constexpr (IsOptional<X>::value) {
          return "*" + std::string(ElementTypeName<typename IsOptional<X>::inner>());
        } else if constexpr (std::is_same_v<X, Record>) {
          return "map[string]interface {}";
        } else if constexpr (std::is_same_v<X, Struct>) {
          return x.type_name;
        } else if constexpr (std::is_same_v<X, RecordList>) {
          return "[]map[string]interface {}";
        } else if constexpr (std::is_same_v<X, StructList>) {
          return x.empty() ? "[]struct" : "[]" + x.front().type_name;
        } else if constexpr (std::is_same_v<X, Array>) {
          return "[]interface {}";
        } else if constexpr (std::is_same_v<X, Ref>) {
          // Recurses through each level, so a reference to a reference to a double reads
          // "**float64".
          return x ? "*" + TypeName(*x) : "*<nil>";
        } else {
          return x.type_name;
        }
      },
      v.variant());
}

FramestructOption WithConverterFor(std::string name, ValueConverter converter) {
  return [name = std::move(name), converter = std::move(converter)](Converter& c) {
    // When two options give the same name, the one applied later replaces the earlier one.
    c.converters.insert_or_assign(name, converter);
  };
}

base::Result<std::unique_ptr<Frame>> Converter::Convert(std::string name, const Any& input) {
  const Any* v = &input;
  // Exactly one level of reference is followed. A reference to a reference stays a Ref and fails
  // the check below.
  if (const Ref* ref = v->get_if<Ref>()) {
    if (!*ref) return NotSupported();
    v = ref->get();
  }
  // Array is not in this list, so even an empty one is refused at the top level, although
  // ConvertArray accepts an empty one inside a row.
  const bool supported = v->get_if<Record>() || v->get_if<Struct>() || v->get_if<RecordList>() ||
                         v->get_if<StructList>();
  if (!supported) return NotSupported();
  if (base::Error err = Handle(*v, "", "")) return err;
  return Finish(std::move(name));
}

base::Result<std::unique_ptr<Frame>> Converter::Convert(std::string name, const Record& input) {
  // A single record does not touch maxLen. It stays 0, which UpsertField treats as row 0 and
  // Finish treats as nothing to pad.
  if (base::Error err = ConvertMap(input, "", "")) return err;
  return Finish(std::move(name));
}

base::Result<std::unique_ptr<Frame>> Converter::Convert(std::string name, const RecordList& input) {
  if (base::Error err = ConvertRecords(input, "")) return err;
  return Finish(std::move(name));
}

base::Error Converter::Handle(const Any& v, std::string_view tag, std::string_view prefix) {
  if (const auto* m = v.get_if<Record>()) return ConvertMap(*m, tag, prefix);
  if (const auto* l = v.get_if<RecordList>()) return ConvertRecords(*l, prefix);
  if (const auto* l = v.get_if<StructList>()) return ConvertStructs(*l, prefix);
  if (const auto* l = v.get_if<Array>()) return ConvertArray(*l);
  if (const auto* s = v.get_if<Struct>()) return ConvertStruct(*s, prefix);
  // References and unsupported values also end here. They fail for want of a column type, unless a
  // converter registered for the name turns them into a leaf.
  return UpsertField(v, prefix);
}

base::Error Converter::ConvertRecords(const RecordList& list, std::string_view prefix) {
  for (const Record& m : list) {
    // Counted before the record is read, because UpsertField takes maxLen - 1 as the current row.
    // A record that yields no values still counts, and Finish fills its cells with nulls.
    ++maxLen;
    if (base::Error err = ConvertMap(m, "", prefix)) return err;
  }
  return {};
}

base::Error Converter::ConvertStructs(const StructList& list, std::string_view prefix) {
  for (const Struct& s : list) {
    ++maxLen;
    if (base::Error err = ConvertStruct(s, prefix)) return err;
  }
  return {};
}

base::Error Converter::ConvertArray(const Array& list) {
  // A list of generic values holds no declared records, whatever its elements are.
  if (list.empty()) return {};
  ++maxLen;
  return NoSlices();
}

base::Error Converter::ConvertMap(const Record& m, std::string_view tag, std::string_view prefix) {
  anyMap = true;
  // Record keys are texts by construction, so "maps must have string keys" cannot happen here.
  for (const auto& [key, value] : m) {
    const Any* v = &value;
    if (const Ref* ref = v->get_if<Ref>()) {
      // A null reference is treated like a missing key: no column is created and no converter
      // runs. The cell becomes null by padding if another row has the key.
      if (!*ref) continue;
      v = ref->get();
    }
    if (v->is_nothing()) continue;
    if (tag.empty() && prefix.empty()) {
      if (base::Error err = Handle(*v, "", key)) return err;
      continue;
    }
    const std::string name = FieldName(key, tag, prefix);
    if (base::Error err = Handle(*v, "", name)) return err;
  }
  return {};
}

base::Error Converter::ConvertStruct(const Struct& s, std::string_view prefix) {
  for (const StructMember& m : s.members) {
    if (!m.accessible || m.tag == "-") continue;
    const std::string name = FieldName(m.name, m.tag, prefix);
    if (base::Error err = Handle(m.value, m.tag, name)) return err;
    // The tag is parsed again because Handle may have gone through nested members and overwritten
    // tags. Without this, a nested record ending in a member marked "first" would make col0 the
    // parent's name, which has no column. If several members set the third part, the last one
    // wins.
    ParseTags(m.tag);
    if (!tags[2].empty()) col0 = name;
  }
  return {};
}

// Splits at the first two commas at most: "time,,first" gives "time", "" and "first". Parts that
// end at a comma are trimmed, while the remainder is kept as it is, with its spaces and any
// further commas.
void Converter::ParseTags(std::string_view tag) {
  tags = {"", "", ""};
  size_t part = 0;
  for (; part < 2; ++part) {
    const size_t comma = tag.find(',');
    if (comma == std::string_view::npos) break;
    tags[part] = std::string(base::TrimSpace(tag.substr(0, comma)));
    tag.remove_prefix(comma + 1);
  }
  tags[part] = std::string(tag);
}

std::string Converter::FieldName(std::string_view name, std::string_view tag,
                                 std::string_view prefix) {
  ParseTags(tag);
  // The prefix is dropped whole, not just its last step: under prefix "x.p", the tag
  // "a,omitparent" gives "a", while "a,b" gives "x.p.a".
  if (tags[1] == "omitparent") prefix = {};
  std::string base = tags[0].empty() ? std::string(name) : tags[0];
  if (prefix.empty()) return base;
  std::string out;
  out.reserve(prefix.size() + 1 + base.size());
  out.append(prefix).append(".").append(base);
  return out;
}

base::Error Converter::UpsertField(const Any& v, std::string_view name) {
  const Any* value = &v;
  Any converted;
  // The converter runs before the column is looked up, so the type it returns, not the type of the
  // input, decides the column type.
  if (!converters.empty()) {
    auto conv = converters.find(name);
    if (conv != converters.end()) {
      auto result = conv->second(v);
      if (!result.ok()) return base::Errorf("field conversion error %s: %w", name, result.error());
      converted = std::move(*result);
      value = &converted;
    }
  }
  auto it = fields.find(name);
  if (it == fields.end()) {
    const FieldType type = LeafType(*value);
    if (!type.Valid()) return base::Errorf("unsupported type %s", TypeName(*value));
    std::unique_ptr<Field> field = NewFieldFromFieldType(type, 0);
    field->Name = std::string(name);
    fieldNames.push_back(field->Name);
    it = fields.emplace(field->Name, std::move(field)).first;
  }
  Field& field = *it->second;
  // Example: a key first seen in the third record has maxLen 3 and row 2, so its new column is
  // extended by two nulls and the value lands at index 2. A length already above row means that
  // this row has filled the column, and another append would shift all later rows.
  const int row = maxLen > 0 ? maxLen - 1 : 0;
  if (field.Len() > row) {
    return base::Errorf("column %s gets a second value in row %d", name, row);
  }
  if (field.Len() < row) field.Extend(row - field.Len());
  return Append(field, *value, name);
}

base::Error Converter::Append(Field& field, const Any& v, std::string_view name) {
  return std::visit(
      [&](const auto& x) -> base::Error {
        using X = std::decay_t<decltype(x)>;
        if constexpr (kIsLeaf<X>) {
          // The first value fixed the column type and nothing is widened: a float32 column refuses
          // a double. On a mismatch control falls through to the error below.
          if (field.Type() == kElementType<X>.NullableType()) {
            field.NullableElements<X>().emplace_back(x);
            return {};
          }
        } else if constexpr (IsOptional<X>::value) {
          using T = typename IsOptional<X>::inner;
          if (field.Type() == kElementType<T>.NullableType()) {
            field.NullableElements<T>().push_back(x);
            return {};
          }
        }
        return base::Errorf("a value of type %s does not fit column %s of type %s", TypeName(v),
                            name, field.Type().ItemTypeString());
      },
      v.variant());
}

base::Result<std::unique_ptr<Frame>> Converter::Finish(std::string name) {
  // Columns whose last value came before the last row are filled up with nulls, so that all have
  // maxLen cells.
  for (auto& [n, field] : fields) {
    if (field->Len() < maxLen) field->Extend(maxLen - field->Len());
  }
  // One record map anywhere in the input, even an empty one, sorts all names, including those from
  // typed records. Otherwise they keep the order of first use.
  if (anyMap) std::sort(fieldNames.begin(), fieldNames.end());
  std::vector<std::string> order;
  order.reserve(fieldNames.size());
  if (!col0.empty()) order.push_back(col0);
  for (const std::string& n : fieldNames) {
    if (n != col0) order.push_back(n);
  }
  auto frame = std::make_unique<Frame>(std::move(name));
  frame->Fields.reserve(order.size());
  for (const std::string& n : order) {
    auto it = fields.find(n);
    if (it == fields.end()) continue;  // a col0 that never got a value
    // The fields are moved out and leave null pointers in the map, so a Converter serves one
    // conversion only.
    frame->Fields.push_back(std::move(it->second));
  }
  return frame;
}

namespace {

template <class In>
base::Result<std::unique_ptr<Frame>> Run(std::string name, const In& input,
                                         const std::vector<FramestructOption>& options) {
  // Each call gets its own Converter, so no columns or row counts carry over between conversions.
  Converter c;
  for (const FramestructOption& option : options) option(c);
  return c.Convert(std::move(name), input);
}

}  // namespace

base::Result<std::unique_ptr<Frame>> ToDataFrame(std::string name, const Any& input,
                                                 const std::vector<FramestructOption>& options) {
  return Run(std::move(name), input, options);
}

base::Result<std::unique_ptr<Frame>> ToDataFrame(std::string name, const Record& input,
                                                 const std::vector<FramestructOption>& options) {
  return Run(std::move(name), input, options);
}

base::Result<std::unique_ptr<Frame>> ToDataFrame(std::string name, const RecordList& input,
                                                 const std::vector<FramestructOption>& options) {
  return Run(std::move(name), input, options);
}

}  // namespace data::framestruct
