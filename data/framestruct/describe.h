// Typed records for conversion: a C++ type declares its members (name, accessor, tag) by
// specializing Described<T>, and ToAny turns a value of it into a framestruct::Struct.
//
//   template <> struct data::framestruct::Described<Point> {
//     static constexpr std::string_view kName = "Point";
//     static constexpr auto kMembers = std::make_tuple(
//         Member("Time", &Point::time, "time,,first"), Member("Value", &Point::value));
//   };
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "data/framestruct/any.h"

namespace data::framestruct {

template <class T>
struct Described;

template <class T>
concept DescribedRecord = requires {
  { Described<T>::kName } -> std::convertible_to<std::string_view>;
  Described<T>::kMembers;
};

// One declared member: its name, an accessor (a pointer to member or a callable taking the
// record), its tag, and whether it is visible from outside the record.
template <class F>
struct MemberDecl {
  const char* name;
  F access;
  const char* tag;
  bool accessible;
};

template <class F>
constexpr MemberDecl<F> Member(const char* name, F access, const char* tag = "") {
  return {name, access, tag, true};
}
// A member that is not visible from outside: conversion skips it.
template <class F>
constexpr MemberDecl<F> HiddenMember(const char* name, F access, const char* tag = "") {
  return {name, access, tag, false};
}

template <class V>
Any ToAny(const V& v);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using element = T;
};

std::string Demangle(const char* mangled);

}  // namespace detail

template <DescribedRecord R>
Struct ToStruct(const R& r) {
  Struct s;
  s.type_name = std::string(Described<R>::kName);
  std::apply(
      [&](const auto&... decl) {
        (s.members.push_back(StructMember{decl.name, decl.tag, decl.accessible,
                                          ToAny(std::invoke(decl.access, r))}),
         ...);
      },
      Described<R>::kMembers);
  return s;
}

// The generic value of v: leaves and optional leaves as they are, described records as typed
// records, vectors as lists of what they hold, pointers as references, anything else as an
// unsupported value.
template <class V>
Any ToAny(const V& v) {
  using D = std::decay_t<V>;
  if constexpr (std::is_same_v<D, Any>) {
    return v;
  } else if constexpr (DescribedRecord<D>) {
    return ToStruct(v);
  } else if constexpr (detail::IsVector<D>::value) {
    using E = typename detail::IsVector<D>::element;
    if constexpr (std::is_same_v<E, Record>) {
      return RecordList(v);
    } else if constexpr (DescribedRecord<E>) {
      StructList list;
      list.reserve(v.size());
      for (const E& e : v) list.push_back(ToStruct(e));
      return list;
    } else {
      Array list;
      list.reserve(v.size());
      for (const E& e : v) list.push_back(ToAny(e));
      return list;
    }
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if (v == nullptr) {
      if constexpr (DescribedRecord<P>) {
        return Unsupported{"*" + std::string(Described<P>::kName)};
      } else {
        return Unsupported{"*" + detail::Demangle(typeid(P).name())};
      }
    }
    return Ref(std::make_shared<const Any>(ToAny(*v)));
  } else if constexpr (std::is_constructible_v<Any, const D&> && !std::is_same_v<D, long long> &&
                       !std::is_same_v<D, unsigned long long> && !std::is_same_v<D, char>) {
    return Any(v);
  } else {
    return Unsupported{detail::Demangle(typeid(D).name())};
  }
}

}  // namespace data::framestruct
