/*
 * Builds columns from a run-time FieldType, names the type held by a Value, and raises the panics
 * shared by the column classes. Both the factory and the naming turn a run-time tag into a C++
 * type by trying the members of ElementTypes in turn. The explicit instantiations at the end
 * provide the code that the header declares extern.
 */
#include "data/vector.h"

#include "base/format.h"

namespace data {

namespace detail {

// The functions of this group are declared [[noreturn]], so ThrowPanic must not come back: callers
// such as Take have no return after them.
void IndexOutOfRange(int i, int len) {
  base::ThrowPanic(base::Format("runtime error: index out of range [%d] with length %d", i, len));
}

void WrongValueType(const Value& v, FieldType column) {
  base::ThrowPanic(base::Format("value of type %s can not be stored in a %s column",
                                ValueTypeName(v), column.String()));
}

void InsertBeyondEnd() {
  base::ThrowPanic("Invalid index; vector length should be greater or equal to that index");
}

void NegativeExtend(int n) {
  base::ThrowPanic(base::Format("can not extend a vector by a negative count %d", n));
}

void UnsupportedFieldType() { base::ThrowPanic("unsupported FieldType"); }

}  // namespace detail

namespace {

template <class... T>
std::string NameOfAlternative(const Value& v, TypeList<T...>) {
  std::string out;
  // The null E* carries only a type. The fold below calls this once per element type, and out
  // stays empty when none matches.
  auto one = [&]<class E>(E*) {
    if (std::holds_alternative<E>(v)) out = std::string(ElementTypeName<E>());
    // An owned optional and a borrowed pointer are both nullable forms and get the same asterisk,
    // even when they hold null.
    if (std::holds_alternative<std::optional<E>>(v) || std::holds_alternative<const E*>(v)) {
      out = "*" + std::string(ElementTypeName<E>());
    }
  };
  (one(static_cast<T*>(nullptr)), ...);
  return out;
}

template <class... T>
std::unique_ptr<vector> MakeVector(FieldType t, int n, TypeList<T...>) {
  std::unique_ptr<vector> out;
  auto one = [&]<class E>(E*) {
    // n reaches the constructors as an int and is cast to size_t there, so NewVector must reject
    // negative counts first.
    if (t == kElementType<E>) out = std::make_unique<TypedVector<E>>(n);
    if (t == kElementType<E>.NullableType()) out = std::make_unique<NullableTypedVector<E>>(n);
  };
  (one(static_cast<T*>(nullptr)), ...);
  return out;
}

}  // namespace

std::string ValueTypeName(const Value& v) {
  // The search covers only element types and their nullable forms, so the empty Value is named
  // here.
  if (std::holds_alternative<std::monostate>(v)) return "<nil>";
  return NameOfAlternative(v, ElementTypes{});
}

std::unique_ptr<vector> NewVector(FieldType t, int n) {
  if (!t.Valid()) detail::UnsupportedFieldType();
  if (n < 0) detail::NegativeExtend(n);
  return MakeVector(t, n, ElementTypes{});
}

// These must match the extern template declarations in vector.h; a class declared there but not
// instantiated here can fail to link.
template class TypedVector<int8_t>;
template class TypedVector<int16_t>;
template class TypedVector<int32_t>;
template class TypedVector<int64_t>;
template class TypedVector<uint8_t>;
template class TypedVector<uint16_t>;
template class TypedVector<uint32_t>;
template class TypedVector<uint64_t>;
template class TypedVector<float>;
template class TypedVector<double>;
template class TypedVector<std::string>;
template class TypedVector<bool>;
template class TypedVector<base::Time>;
template class TypedVector<RawJSON>;
template class TypedVector<EnumItemIndex>;
template class NullableTypedVector<int8_t>;
template class NullableTypedVector<int16_t>;
template class NullableTypedVector<int32_t>;
template class NullableTypedVector<int64_t>;
template class NullableTypedVector<uint8_t>;
template class NullableTypedVector<uint16_t>;
template class NullableTypedVector<uint32_t>;
template class NullableTypedVector<uint64_t>;
template class NullableTypedVector<float>;
template class NullableTypedVector<double>;
template class NullableTypedVector<std::string>;
template class NullableTypedVector<bool>;
template class NullableTypedVector<base::Time>;
template class NullableTypedVector<RawJSON>;
template class NullableTypedVector<EnumItemIndex>;

}  // namespace data
