/*
 * Converts single rows of a typed column to doubles and appends one column to another of the same
 * type. FloatAt visits the concrete column class, checks the index and hands the cell to a ToFloat
 * overload, plain or optional, which ends in ElementFloat; NullableFloatAt sorts out null rows
 * first, then relies on FloatAt. Conversion failures come back as error results, while misuse such
 * as a missing column or a wrong type panics.
 */
#include "data/field.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

base::Error UnsupportedFloatType() {
  return base::NewError("unsupported field type data.FieldType");
}

// The float of one present element.
template <class T>
base::Result<double> ElementFloat(const T& e) {
  if constexpr (std::is_same_v<T, bool>) {
    return e ? 1.0 : 0.0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // 64-bit integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    return static_cast<double>(e);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return base::ParseFloat(e);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    // Milliseconds truncated toward zero, also before the epoch.
    int64_t ms = e.UnixMillis();
    // A floored -2 for 1.5 ms before the epoch becomes -1; whole milliseconds stay.
    if (ms < 0 && e.nanos % 1000000 != 0) ++ms;
    return static_cast<double>(ms);
  } else {
    return UnsupportedFloatType();
  }
}

template <class T>
base::Result<double> ToFloat(const T& e) {
  return ElementFloat(e);
}

template <class T>
base::Result<double> ToFloat(const std::optional<T>& e) {
  // Decided by type before the null test, so null rows fail too.
  if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, EnumItemIndex>) {
    return UnsupportedFloatType();
  } else {
    if (!e) return std::is_same_v<T, bool> ? 0.0 : kNaN;
    return ElementFloat(*e);
  }
}

}  // namespace

namespace detail {

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return t.name();
  std::string out(name);
  // The demangler allocates the buffer with malloc, so it is freed here, after the copy.
  std::free(name);
  return out;
}

void UnsupportedNewField(std::string_view name, const std::string& type) {
  base::ThrowPanic(base::Format("field '%s' specified with unsupported type %s", name, type));
}

}  // namespace detail

vector& Field::Column() const {
  if (!vector_) base::ThrowPanic("field '" + Name + "' has no vector");
  return *vector_;
}

void Field::WrongStorage(FieldType want) const {
  base::ThrowPanic(
      base::Format("field '%s' of type %s accessed as %s", Name, Type().String(), want.String()));
}

void Field::AppendAll(const Field* other) {
  // Comes before the type check, so an empty field of another type, or one without a column, is
  // accepted.
  if (other == nullptr || other->Len() == 0) return;
  if (other->Type() != Type()) {
    base::ThrowPanic(base::Format("can not append a %s field to a %s field", other->Type().String(),
                                  Type().String()));
  }
  const int start = Len();
  // Both lengths are read before Extend, so appending a field to itself copies only its original
  // rows.
  const int n = other->Len();
  Extend(n);
  for (int k = 0; k < n; ++k) Set(start + k, other->CopyAt(k));
}

base::Result<double> Field::FloatAt(int i) const {
  return VisitVector(Column(), [&](const auto& column) -> base::Result<double> {
    const auto& data = column.Elements();
    detail::CheckIndex(i, data.size());
    return ToFloat(data[static_cast<size_t>(i)]);
  });
}

base::Result<std::optional<double>> Field::NullableFloatAt(int i) const {
  if (!Nullable()) {
    auto f = FloatAt(i);
    if (!f.ok()) return f.error();
    return std::optional<double>(*f);
  }
  if (Type().JSON() || Type() == FieldType::kNullableEnum) return UnsupportedFloatType();
  // Must precede FloatAt, whose NaN or 0 for a null row looks like a real value.
  if (NilAt(i)) return std::optional<double>();
  auto f = FloatAt(i);
  if (!f.ok()) return f.error();
  return std::optional<double>(*f);
}

std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, int n) {
  return std::make_unique<Field>("", std::nullopt, NewVector(t, n));
}

}  // namespace data
