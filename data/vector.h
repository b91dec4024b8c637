// The column classes behind every field: one class per element type and nullability, all
// behind the interface `vector`. Elements live in contiguous typed storage; the generic
// operations convert only the one element they touch. Encoders and builders use the typed
// storage directly (Elements()).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "data/bool_vector.h"
#include "data/element.h"
#include "data/field_type.h"

namespace data {

// Non-nullable storage of T: std::vector<T>, except for bool (one addressable bool per row).
template <class T>
using Storage = std::conditional_t<std::is_same_v<T, bool>, BoolVector, std::vector<T>>;
// bool needs no special case here: a vector of std::optional<bool> is not the packed
// std::vector<bool>, so each row is addressable.
template <class T>
using NullableStorage = std::vector<std::optional<T>>;

// Rows are numbered from 0. A bad index or a Value of the wrong kind ends in a panic, not an error
// result; NilAt on a non-nullable column is the exception, as it ignores its index. A non-nullable
// column of T hands out and takes plain T. A nullable one hands out const T* from At and
// std::optional<T> from CopyAt, and its Set, Append and Insert take either of these or an empty
// Value, but not a plain T.
class vector {
 public:
  // Columns are owned and destroyed through std::unique_ptr<vector>, which needs the virtual
  // destructor.
  virtual ~vector() = default;

  virtual int Len() const = 0;
  virtual int Cap() const = 0;
  // Must name the concrete class exactly, because VisitVector downcasts on this answer alone.
  virtual FieldType Type() const = 0;

  // Nullable columns: a view of the stored element (a null view for a null row).
  virtual Value At(int i) const = 0;
  // Nullable columns: an owned copy of the element (or nothing).
  virtual Value CopyAt(int i) const = 0;
  // (element, true), or (zero element, false) for a null row.
  virtual std::pair<Value, bool> ConcreteAt(int i) const = 0;
  virtual bool NilAt(int i) const = 0;
  // The address points into the column's storage, so adding, inserting or deleting rows can
  // invalidate it.
  virtual Slot PointerAt(int i) = 0;

  virtual void Set(int i, Value v) = 0;
  // Takes a plain T in both column classes, so a nullable row can be filled but not made null
  // through it.
  virtual void SetConcrete(int i, Value v) = 0;
  virtual void Append(Value v) = 0;
  virtual void Insert(int i, Value v) = 0;
  virtual void Delete(int i) = 0;
  // Adds n rows holding the zero element or null, whereas Grow only reserves room and leaves Len()
  // unchanged.
  virtual void Extend(int n) = 0;
  virtual void Grow(int n) = 0;
  virtual void Clear() = 0;

  // A column of the same class with no rows.
  virtual std::unique_ptr<vector> NewEmpty() const = 0;
};

namespace detail {

[[noreturn]] void IndexOutOfRange(int i, int len);
[[noreturn]] void WrongValueType(const Value& v, FieldType column);
[[noreturn]] void InsertBeyondEnd();
[[noreturn]] void NegativeExtend(int n);

// With len 3, indexes 0 to 2 pass, while -1 and 3 panic. The sign is tested before the cast to an
// unsigned type.
inline void CheckIndex(int i, size_t len) {
  if (i < 0 || static_cast<size_t>(i) >= len) IndexOutOfRange(i, static_cast<int>(len));
}

// BoolVector takes an index where std::vector takes an iterator. The if constexpr discards the
// branch that would not compile for S. Callers check i beforehand.
template <class S, class E>
void InsertAt(S& s, size_t i, E&& e) {
  if constexpr (std::is_same_v<S, BoolVector>) {
    s.insert_at(i, e);
  } else {
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(i), std::forward<E>(e));
  }
}

template <class S>
void EraseAt(S& s, size_t i) {
  if constexpr (std::is_same_v<S, BoolVector>) {
    s.erase_at(i);
  } else {
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Compares the spare room with n, so repeated calls do not reserve again while enough is left.
// With size 5 and capacity 8, n = 3 returns at once and n = 4 reserves 9. A count of zero or less
// must leave before the cast, which would turn it into a huge size.
template <class S>
void GrowStorage(S& s, int n) {
  if (n <= 0 || s.capacity() - s.size() >= static_cast<size_t>(n)) return;
  s.reserve(s.size() + static_cast<size_t>(n));
}

}  // namespace detail

namespace detail {

// What both column classes do with their storage alone, whatever its elements.
template <class S>
class StoredVector : public vector {
 public:
  // Direct access skips the index and type checks of the virtual methods. References to elements
  // follow the storage's own rules and can dangle once it reallocates.
  S& Elements() { return data_; }
  const S& Elements() const { return data_; }

  int Len() const override { return static_cast<int>(data_.size()); }
  int Cap() const override { return static_cast<int>(data_.capacity()); }

  void Delete(int i) override {
    CheckIndex(i, data_.size());
    EraseAt(data_, static_cast<size_t>(i));
  }
  void Extend(int n) override {
    // Checked before the cast, since -1 as size_t would ask for an enormous column.
    if (n < 0) NegativeExtend(n);
    data_.resize(data_.size() + static_cast<size_t>(n));
  }
  // A negative n is ignored here, while Extend panics on it.
  void Grow(int n) override { GrowStorage(data_, n); }
  void Clear() override { data_.clear(); }

 protected:
  // Protected, so that storage is set up only through the derived column classes.
  StoredVector() = default;
  explicit StoredVector(S data) : data_(std::move(data)) {}

  // Inserting at Len() appends; past it is a programming error.
  void CheckInsertIndex(int i) const {
    // With 3 rows, 3 passes and appends, 4 gives the insert panic, and -1 gives the ordinary index
    // panic.
    if (i < 0) IndexOutOfRange(i, Len());
    if (static_cast<size_t>(i) > data_.size()) InsertBeyondEnd();
  }

  S data_;
};

}  // namespace detail

// The column class for rows that cannot be null. Values go in and out as exactly T, and the using
// declaration is needed because data_ belongs to a base class that depends on T.
template <class T>
class TypedVector final : public detail::StoredVector<Storage<T>> {
  using detail::StoredVector<Storage<T>>::data_;

 public:
  TypedVector() = default;
  explicit TypedVector(Storage<T> data) : detail::StoredVector<Storage<T>>(std::move(data)) {}
  // Makes n rows of the zero element. n must not be negative; NewVector checks this before it
  // calls here.
  explicit TypedVector(int n) { data_.resize(static_cast<size_t>(n)); }

  FieldType Type() const override { return kElementType<T>; }

  Value At(int i) const override {
    detail::CheckIndex(i, data_.size());
    // Naming the alternative with in_place_type keeps the variant from choosing one by conversion
    // among the many numeric types. The element is copied, so the result stays valid after the
    // column changes.
    return Value(std::in_place_type<T>, data_[i]);
  }
  // At already returns an owned element, so both calls give the same result.
  Value CopyAt(int i) const override { return At(i); }
  std::pair<Value, bool> ConcreteAt(int i) const override { return {At(i), true}; }
  bool NilAt(int) const override { return false; }
  Slot PointerAt(int i) override {
    detail::CheckIndex(i, data_.size());
    return Slot(std::in_place_type<T*>, &data_[i]);
  }

  void Set(int i, Value v) override {
    detail::CheckIndex(i, data_.size());
    // The index is checked before the value, so when both are wrong the index panic is raised.
    // Take panics before the assignment, leaving the row as it was.
    data_[i] = Take(v);
  }
  void SetConcrete(int i, Value v) override { Set(i, std::move(v)); }
  void Append(Value v) override { data_.push_back(Take(v)); }
  void Insert(int i, Value v) override {
    this->CheckInsertIndex(i);
    // Position and type are both checked before the storage is touched, so neither panic leaves a
    // half-made change.
    T e = Take(v);
    detail::InsertAt(data_, static_cast<size_t>(i), std::move(e));
  }
  std::unique_ptr<vector> NewEmpty() const override { return std::make_unique<TypedVector>(); }

 private:
  // Moves the element out of the caller's by-value parameter. The match is exact, with no numeric
  // conversion: an int32_t offered to an int64_t column panics, and so does an optional or a
  // pointer, even a non-null one.
  T Take(Value& v) const {
    if (T* e = std::get_if<T>(&v)) return std::move(*e);
    detail::WrongValueType(v, Type());
  }
};

// The column class for rows that may be null, each stored as std::optional<T>. Null has one stored
// form, the empty optional, while incoming nulls may take several forms that TakeHandle reduces to
// it.
template <class T>
class NullableTypedVector final : public detail::StoredVector<NullableStorage<T>> {
  using detail::StoredVector<NullableStorage<T>>::data_;

 public:
  NullableTypedVector() = default;
  explicit NullableTypedVector(NullableStorage<T> data)
      : detail::StoredVector<NullableStorage<T>>(std::move(data)) {}
  // The optionals start out empty, so a new column of n rows is all null.
  explicit NullableTypedVector(int n)
      : detail::StoredVector<NullableStorage<T>>(NullableStorage<T>(static_cast<size_t>(n))) {}

  FieldType Type() const override { return kElementType<T>.NullableType(); }

  Value At(int i) const override {
    detail::CheckIndex(i, data_.size());
    const std::optional<T>& e = data_[i];
    // The result borrows from the row and must not be used after the row is overwritten or the
    // storage moves; CopyAt gives a value that lasts. A null row yields a null const T*, not
    // std::monostate, so the element type is still known.
    return Value(std::in_place_type<const T*>, e ? &*e : nullptr);
  }
  Value CopyAt(int i) const override {
    detail::CheckIndex(i, data_.size());
    return Value(std::in_place_type<std::optional<T>>, data_[i]);
  }
  std::pair<Value, bool> ConcreteAt(int i) const override {
    detail::CheckIndex(i, data_.size());
    const std::optional<T>& e = data_[i];
    // A null row still returns a T, the zero element, so the flag is what tells it from a stored
    // zero: a stored 0 gives (0, true), null gives (0, false).
    if (!e) return {Value(std::in_place_type<T>), false};
    return {Value(std::in_place_type<T>, *e), true};
  }
  bool NilAt(int i) const override {
    detail::CheckIndex(i, data_.size());
    return !data_[i].has_value();
  }
  Slot PointerAt(int i) override {
    detail::CheckIndex(i, data_.size());
    // Points to the optional and not to the element inside it, so that a holder can also set the
    // row to null or fill a null row.
    return Slot(std::in_place_type<std::optional<T>*>, &data_[i]);
  }

  void Set(int i, Value v) override {
    detail::CheckIndex(i, data_.size());
    data_[i] = TakeHandle(v);
  }
  void SetConcrete(int i, Value v) override {
    detail::CheckIndex(i, data_.size());
    // Only a plain T is accepted, the reverse of Set: optionals, pointers and the empty Value
    // panic here. The row is non-null afterwards.
    T* e = std::get_if<T>(&v);
    if (!e) detail::WrongValueType(v, Type());
    data_[i] = std::move(*e);
  }
  void Append(Value v) override { data_.push_back(TakeHandle(v)); }
  void Insert(int i, Value v) override {
    this->CheckInsertIndex(i);
    // TakeHandle makes an owned optional before the rows shift. A view of a row in this same
    // column, as returned by At, can therefore be inserted even though the insertion moves or
    // reallocates the element it points to.
    std::optional<T> e = TakeHandle(v);
    detail::InsertAt(data_, static_cast<size_t>(i), std::move(e));
  }
  std::unique_ptr<vector> NewEmpty() const override {
    return std::make_unique<NullableTypedVector>();
  }

 private:
  // Reduces the accepted forms to one owned optional. An empty Value, an empty optional and a null
  // const T* all become null; a filled optional is moved out, and a non-null pointer has its
  // target copied because it is only borrowed. A plain T matches none of these and panics.
  std::optional<T> TakeHandle(Value& v) const {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (auto* o = std::get_if<std::optional<T>>(&v)) return std::move(*o);
    if (auto* p = std::get_if<const T*>(&v)) {
      if (*p == nullptr) return std::nullopt;
      return **p;
    }
    detail::WrongValueType(v, Type());
  }
};

// The column class of each FieldType, spelled as the wire formats name the types.
using int8Vector = TypedVector<int8_t>;
using nullableInt8Vector = NullableTypedVector<int8_t>;
using int16Vector = TypedVector<int16_t>;
using nullableInt16Vector = NullableTypedVector<int16_t>;
using int32Vector = TypedVector<int32_t>;
using nullableInt32Vector = NullableTypedVector<int32_t>;
using int64Vector = TypedVector<int64_t>;
using nullableInt64Vector = NullableTypedVector<int64_t>;
using uint8Vector = TypedVector<uint8_t>;
using nullableUint8Vector = NullableTypedVector<uint8_t>;
using uint16Vector = TypedVector<uint16_t>;
using nullableUint16Vector = NullableTypedVector<uint16_t>;
using uint32Vector = TypedVector<uint32_t>;
using nullableUint32Vector = NullableTypedVector<uint32_t>;
using uint64Vector = TypedVector<uint64_t>;
using nullableUint64Vector = NullableTypedVector<uint64_t>;
using float32Vector = TypedVector<float>;
using nullableFloat32Vector = NullableTypedVector<float>;
using float64Vector = TypedVector<double>;
using nullableFloat64Vector = NullableTypedVector<double>;
using stringVector = TypedVector<std::string>;
using nullableStringVector = NullableTypedVector<std::string>;
using boolVector = TypedVector<bool>;
using nullableBoolVector = NullableTypedVector<bool>;
using timeTimeVector = TypedVector<base::Time>;
using nullableTimeTimeVector = NullableTypedVector<base::Time>;
using jsonRawMessageVector = TypedVector<RawJSON>;
using nullableJsonRawMessageVector = NullableTypedVector<RawJSON>;
using enumVector = TypedVector<EnumItemIndex>;
using nullableEnumVector = NullableTypedVector<EnumItemIndex>;

// A column of type t with n rows of the zero element (or null). t outside 1 to 30 is a
// programming error with the text "unsupported FieldType".
std::unique_ptr<vector> NewVector(FieldType t, int n);

// Calls f(column) with the column cast to its concrete class. One dispatch per column, so
// typed loops run without virtual calls per cell. f must return the same type for every class.
namespace detail {
// Carries the constness of V over to C, so visiting a const vector gives f a const column and a
// mutable one gives it write access.
template <class V, class C>
using Like = std::conditional_t<std::is_const_v<V>, const C, C>;
[[noreturn]] void UnsupportedFieldType();
}  // namespace detail

// decltype(auto) passes on exactly what f returns, so a reference stays a reference. The
// constraint admits vector itself and its subclasses, const or not.
template <class V, class F>
requires std::is_base_of_v<vector, std::remove_const_t<V>>
decltype(auto) VisitVector(V& v, F&& f) {
  // The static_casts have no run-time check: each case relies on Type() being reported by the
  // matching final class. A new element type needs its two cases here, besides its place in
  // ElementTypes and in both instantiation lists.
  switch (v.Type()) {
    case FieldType::kInt8:
      return f(static_cast<detail::Like<V, TypedVector<int8_t>>&>(v));
    case FieldType::kNullableInt8:
      return f(static_cast<detail::Like<V, NullableTypedVector<int8_t>>&>(v));
    case FieldType::kInt16:
      return f(static_cast<detail::Like<V, TypedVector<int16_t>>&>(v));
    case FieldType::kNullableInt16:
      return f(static_cast<detail::Like<V, NullableTypedVector<int16_t>>&>(v));
    case FieldType::kInt32:
      return f(static_cast<detail::Like<V, TypedVector<int32_t>>&>(v));
    case FieldType::kNullableInt32:
      return f(static_cast<detail::Like<V, NullableTypedVector<int32_t>>&>(v));
    case FieldType::kInt64:
      return f(static_cast<detail::Like<V, TypedVector<int64_t>>&>(v));
    case FieldType::kNullableInt64:
      return f(static_cast<detail::Like<V, NullableTypedVector<int64_t>>&>(v));
    case FieldType::kUint8:
      return f(static_cast<detail::Like<V, TypedVector<uint8_t>>&>(v));
    case FieldType::kNullableUint8:
      return f(static_cast<detail::Like<V, NullableTypedVector<uint8_t>>&>(v));
    case FieldType::kUint16:
      return f(static_cast<detail::Like<V, TypedVector<uint16_t>>&>(v));
    case FieldType::kNullableUint16:
      return f(static_cast<detail::Like<V, NullableTypedVector<uint16_t>>&>(v));
    case FieldType::kUint32:
      return f(static_cast<detail::Like<V, TypedVector<uint32_t>>&>(v));
    case FieldType::kNullableUint32:
      return f(static_cast<detail::Like<V, NullableTypedVector<uint32_t>>&>(v));
    case FieldType::kUint64:
      return f(static_cast<detail::Like<V, TypedVector<uint64_t>>&>(v));
    case FieldType::kNullableUint64:
      return f(static_cast<detail::Like<V, NullableTypedVector<uint64_t>>&>(v));
    case FieldType::kFloat32:
      return f(static_cast<detail::Like<V, TypedVector<float>>&>(v));
    case FieldType::kNullableFloat32:
      return f(static_cast<detail::Like<V, NullableTypedVector<float>>&>(v));
    case FieldType::kFloat64:
      return f(static_cast<detail::Like<V, TypedVector<double>>&>(v));
    case FieldType::kNullableFloat64:
      return f(static_cast<detail::Like<V, NullableTypedVector<double>>&>(v));
    case FieldType::kString:
      return f(static_cast<detail::Like<V, TypedVector<std::string>>&>(v));
    case FieldType::kNullableString:
      return f(static_cast<detail::Like<V, NullableTypedVector<std::string>>&>(v));
    case FieldType::kBool:
      return f(static_cast<detail::Like<V, TypedVector<bool>>&>(v));
    case FieldType::kNullableBool:
      return f(static_cast<detail::Like<V, NullableTypedVector<bool>>&>(v));
    case FieldType::kTime:
      return f(static_cast<detail::Like<V, TypedVector<base::Time>>&>(v));
    case FieldType::kNullableTime:
      return f(static_cast<detail::Like<V, NullableTypedVector<base::Time>>&>(v));
    case FieldType::kJSON:
      return f(static_cast<detail::Like<V, TypedVector<RawJSON>>&>(v));
    case FieldType::kNullableJSON:
      return f(static_cast<detail::Like<V, NullableTypedVector<RawJSON>>&>(v));
    case FieldType::kEnum:
      return f(static_cast<detail::Like<V, TypedVector<EnumItemIndex>>&>(v));
    case FieldType::kNullableEnum:
      return f(static_cast<detail::Like<V, NullableTypedVector<EnumItemIndex>>&>(v));
    default:
      break;
  }
  // Reached only for a type without a case. The call does not return, so no result is needed on
  // this path.
  detail::UnsupportedFieldType();
}

// Refers including files to the single set of instantiations in vector.cpp. Each class has one
// line here and one there, and the two lists must change together.
extern template class TypedVector<int8_t>;
extern template class TypedVector<int16_t>;
extern template class TypedVector<int32_t>;
extern template class TypedVector<int64_t>;
extern template class TypedVector<uint8_t>;
extern template class TypedVector<uint16_t>;
extern template class TypedVector<uint32_t>;
extern template class TypedVector<uint64_t>;
extern template class TypedVector<float>;
extern template class TypedVector<double>;
extern template class TypedVector<std::string>;
extern template class TypedVector<bool>;
extern template class TypedVector<base::Time>;
extern template class TypedVector<RawJSON>;
extern template class TypedVector<EnumItemIndex>;
extern template class NullableTypedVector<int8_t>;
extern template class NullableTypedVector<int16_t>;
extern template class NullableTypedVector<int32_t>;
extern template class NullableTypedVector<int64_t>;
extern template class NullableTypedVector<uint8_t>;
extern template class NullableTypedVector<uint16_t>;
extern template class NullableTypedVector<uint32_t>;
extern template class NullableTypedVector<uint64_t>;
extern template class NullableTypedVector<float>;
extern template class NullableTypedVector<double>;
extern template class NullableTypedVector<std::string>;
extern template class NullableTypedVector<bool>;
extern template class NullableTypedVector<base::Time>;
extern template class NullableTypedVector<RawJSON>;
extern template class NullableTypedVector<EnumItemIndex>;

}  // namespace data
