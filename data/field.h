// A column of a frame: a name, optional labels and display configuration, and a typed column
// whose class fixes the field's type for its whole life.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/result.h"
#include "data/element.h"
#include "data/field_config.h"
#include "data/labels.h"
#include "data/vector.h"

namespace data {

class Field {
 public:
  std::string Name;
  std::optional<data::Labels> Labels;
  // May be shared between fields; nothing here copies it.
  std::shared_ptr<FieldConfig> Config;

  Field() = default;
  Field(std::string name, std::optional<data::Labels> labels, std::unique_ptr<vector> column)
      : Name(std::move(name)), Labels(std::move(labels)), vector_(std::move(column)) {}

  // The column; null for a field made without one.
  vector* Vector() { return vector_.get(); }
  const vector* Vector() const { return vector_.get(); }

  // 0 without a column.
  int Len() const { return vector_ ? vector_->Len() : 0; }
  int Capacity() const { return Column().Cap(); }
  FieldType Type() const { return Column().Type(); }
  bool Nullable() const { return Type().Nullable(); }

  Value At(int i) const { return Column().At(i); }
  Value CopyAt(int i) const { return Column().CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(int i) const { return Column().ConcreteAt(i); }
  bool NilAt(int i) const { return Column().NilAt(i); }
  Slot PointerAt(int i) { return Column().PointerAt(i); }
  void Set(int i, Value v) { Column().Set(i, std::move(v)); }
  void SetConcrete(int i, Value v) { Column().SetConcrete(i, std::move(v)); }
  void Append(Value v) { Column().Append(std::move(v)); }
  void Insert(int i, Value v) { Column().Insert(i, std::move(v)); }
  void Delete(int i) { Column().Delete(i); }
  void Extend(int n) { Column().Extend(n); }
  void Grow(int n) { Column().Grow(n); }
  void Clear() { Column().Clear(); }

  Field& SetConfig(std::shared_ptr<FieldConfig> config) {
    Config = std::move(config);
    return *this;
  }

  // Appends CopyAt(k) of every row of other; other must have the same type. A null or empty
  // other changes nothing.
  void AppendAll(const Field* other);

  // Row i as a float64: numbers converted, text parsed, bools 1/0, times in milliseconds
  // (truncated toward zero); NaN for null rows (0 for null bools). JSON and enum fields fail.
  base::Result<double> FloatAt(int i) const;
  // As FloatAt, but null rows give nothing.
  base::Result<std::optional<double>> NullableFloatAt(int i) const;

  // The typed storage of a non-nullable field of element T (a programming error for another
  // type): the fast path for builders and encoders.
  template <class T>
  Storage<T>& Elements() {
    return Typed<TypedVector<T>>(kElementType<T>).Elements();
  }
  template <class T>
  const Storage<T>& Elements() const {
    return const_cast<Field*>(this)->Elements<T>();
  }
  // The typed storage of a nullable field of element T.
  template <class T>
  NullableStorage<T>& NullableElements() {
    return Typed<NullableTypedVector<T>>(kElementType<T>.NullableType()).Elements();
  }
  template <class T>
  const NullableStorage<T>& NullableElements() const {
    return const_cast<Field*>(this)->NullableElements<T>();
  }

 private:
  vector& Column() const;
  template <class C>
  C& Typed(FieldType want) {
    if (Column().Type() != want) WrongStorage(want);
    return static_cast<C&>(*vector_);
  }
  [[noreturn]] void WrongStorage(FieldType want) const;

  std::unique_ptr<vector> vector_;
};

namespace detail {

template <class T>
struct IsStdVector : std::false_type {};
template <class T>
struct IsStdVector<std::vector<T>> : std::true_type {};

std::string DemangledName(const std::type_info& t);

template <class V>
std::string TypeNameOf() {
  if constexpr (kIsElement<V>) {
    return std::string(ElementTypeName<V>());
  } else if constexpr (IsOptional<V>::value) {
    if constexpr (kIsElement<typename IsOptional<V>::inner>) {
      return "*" + std::string(ElementTypeName<typename IsOptional<V>::inner>());
    } else {
      return "*" + TypeNameOf<typename IsOptional<V>::inner>();
    }
  } else if constexpr (IsStdVector<V>::value) {
    return "[]" + TypeNameOf<typename V::value_type>();
  } else if constexpr (std::is_same_v<V, int>) {
    return "int";
  } else {
    return DemangledName(typeid(V));
  }
}

[[noreturn]] void UnsupportedNewField(std::string_view name, const std::string& type);

}  // namespace detail

// A field holding a copy of values: a list of one of the 15 element types (non-nullable) or of
// optionals of them (nullable). Any other kind of value is a programming error,
// "field '%s' specified with unsupported type %T".
template <class V>
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels, V values) {
  using D = std::decay_t<V>;
  if constexpr (detail::IsStdVector<D>::value) {
    using E = typename D::value_type;
    if constexpr (kIsElement<E>) {
      if constexpr (std::is_same_v<E, bool>) {
        return std::make_unique<Field>(std::move(name), std::move(labels),
                                       std::make_unique<TypedVector<bool>>(BoolVector(values)));
      } else {
        return std::make_unique<Field>(std::move(name), std::move(labels),
                                       std::make_unique<TypedVector<E>>(std::move(values)));
      }
    } else if constexpr (detail::IsOptional<E>::value) {
      using T = typename detail::IsOptional<E>::inner;
      if constexpr (kIsElement<T>) {
        return std::make_unique<Field>(std::move(name), std::move(labels),
                                       std::make_unique<NullableTypedVector<T>>(std::move(values)));
      }
    }
  }
  detail::UnsupportedNewField(name, detail::TypeNameOf<D>());
}

// A field with an empty name, no labels or config, and n rows of zeros (or nulls) of type t.
// A type outside 1 to 30 is a programming error, "unsupported FieldType".
std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, int n);

}  // namespace data
