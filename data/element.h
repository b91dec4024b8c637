// The 15 element types of frame columns, the generic value that carries one element (or an
// optional element) through the untyped column operations, and the type names the messages use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/time.h"
#include "data/field_type.h"

namespace data {

// Raw JSON text, kept byte for byte as given. A type of its own so that columns of JSON and of
// text stay apart in the generic value.
struct RawJSON {
  std::string bytes;

  RawJSON() = default;
  explicit RawJSON(std::string b) : bytes(std::move(b)) {}
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// An index into the enum texts of a field's configuration.
enum class EnumItemIndex : uint16_t {};

template <class... T>
struct TypeList {};

// In FieldType order: element k is the element of the types 2k+1 and 2k+2.
using ElementTypes =
    TypeList<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float,
             double, std::string, bool, base::Time, RawJSON, EnumItemIndex>;

namespace detail {

template <class T, class List>
struct IndexOf;
template <class T, class... Rest>
struct IndexOf<T, TypeList<T, Rest...>> : std::integral_constant<int, 0> {};
template <class T, class U, class... Rest>
struct IndexOf<T, TypeList<U, Rest...>>
    : std::integral_constant<int, 1 + IndexOf<T, TypeList<Rest...>>::value> {};
template <class T>
struct IndexOf<T, TypeList<>> : std::integral_constant<int, -1000> {};

template <class List>
struct MakeValue;
template <class... T>
struct MakeValue<TypeList<T...>> {
  using type = std::variant<std::monostate, T..., std::optional<T>..., const T*...>;
  using slot = std::variant<T*..., std::optional<T>*...>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};

}  // namespace detail

template <class T>
inline constexpr bool kIsElement = detail::IndexOf<T, ElementTypes>::value >= 0;

// The non-nullable FieldType of element T; its nullable type is the next value.
template <class T>
requires kIsElement<T>
inline constexpr FieldType kElementType =
    FieldType(2 * detail::IndexOf<T, ElementTypes>::value + 1);

// A generic value: nothing (null), a plain element, an owned optional element, or a read-only
// view of an element stored elsewhere (null pointer: a null row). Nullable columns hand out
// views from At and owned copies from CopyAt; they accept all three forms of handle.
using Value = detail::MakeValue<ElementTypes>::type;

// A reference to the storage slot of one row: T* for non-nullable columns, std::optional<T>*
// for nullable ones.
using Slot = detail::MakeValue<ElementTypes>::slot;

// The wire spelling of element and handle types, for messages ("int64", "*int64", "time.Time").
template <class T>
std::string_view ElementTypeName() {
  return kElementType<T>.ItemTypeString();
}

// The type name of what a generic value holds; "<nil>" for nothing.
std::string ValueTypeName(const Value& v);

// The generic value of a plain element.
template <class T>
requires kIsElement<T> Value MakeValue(T v) { return Value(std::in_place_type<T>, std::move(v)); }

}  // namespace data
