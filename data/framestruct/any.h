// The generic values that record-to-frame conversion reads: the 13 leaf types (plain or
// optional), record maps, typed records and lists, as decoded JSON or a typed record gives them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/time.h"

namespace data::framestruct {

class Any;

// A record map: keys are visited in ascending byte order.
using Record = std::map<std::string, Any>;

struct StructMember;

// A typed record: declared members in a fixed order, each with an optional tag (see
// describe.h for making one from a C++ type).
struct Struct {
  // Declared here and defined below StructMember: their definitions need the complete member
  // type, which holds an Any, which holds a Struct.
  Struct();
  Struct(std::string type_name, std::vector<StructMember> members);
  Struct(const Struct&);
  Struct(Struct&&) noexcept;
  Struct& operator=(const Struct&);
  Struct& operator=(Struct&&) noexcept;
  ~Struct();

  std::string type_name{};
  std::vector<StructMember> members;
};

// Lists, told apart by what they are declared to hold: record maps, typed records, or generic
// values (a decoded JSON array).
using RecordList = std::vector<Record>;
using StructList = std::vector<Struct>;
using Array = std::vector<Any>;

// A reference to a value held elsewhere (null: refers to nothing).
using Ref = std::shared_ptr<const Any>;

// A value of a type conversion knows nothing about, named for the error message.
struct Unsupported {
  std::string type_name{};
};

class Any {
 public:
  using Variant =
      std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                   uint64_t, float, double, std::string, bool, base::Time, std::optional<int8_t>,
                   std::optional<int16_t>, std::optional<int32_t>, std::optional<int64_t>,
                   std::optional<uint8_t>, std::optional<uint16_t>, std::optional<uint32_t>,
                   std::optional<uint64_t>, std::optional<float>, std::optional<double>,
                   std::optional<std::string>, std::optional<bool>, std::optional<base::Time>,
                   Record, Struct, RecordList, StructList, Array, Ref, Unsupported>;

  Any() = default;
  Any(std::nullptr_t) {}                      // NOLINT
  Any(const char* s) : v_(std::string(s)) {}  // NOLINT
  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::decay_t<T>, Any>)&&(!std::is_same_v<std::decay_t<T>, const char*>)
          Any(T&& v)
      : v_(std::forward<T>(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  bool is_nothing() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_{};
};

struct StructMember {
  std::string name{};
  std::string tag{};  // the "frame" tag: name[,omitparent[,first]]; "-" skips the member
  bool accessible = true;
  Any value{};
};

inline Struct::Struct() = default;
inline Struct::Struct(std::string type_name, std::vector<StructMember> members)
    : type_name(std::move(type_name)), members(std::move(members)) {}
inline Struct::Struct(const Struct&) = default;
inline Struct::Struct(Struct&&) noexcept = default;
inline Struct& Struct::operator=(const Struct&) = default;
inline Struct& Struct::operator=(Struct&&) noexcept = default;
inline Struct::~Struct() = default;

// The name of what a value holds, for "unsupported type %T": "int8", "*int8" (optional),
// "string", "time.Time", "map[string]interface {}", the record's type name, "[]..." for lists,
// "*" + the target's name for a reference.
std::string TypeName(const Any& v);

}  // namespace data::framestruct
