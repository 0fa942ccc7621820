#pragma once
// Describing a record once.
//
// A record's fields are listed one time, next to the struct, with their wire
// names (as the JSON forms spell them) bound to their members, in the order
// the binary encodings use:
//
//   struct Withdrawal { uint64_t index; uint64_t validatorIndex; Address address; uint64_t amount; };
//   SVP_RECORD(Withdrawal,
//              field("index", &Withdrawal::index),
//              field("validatorIndex", &Withdrawal::validatorIndex),
//              field("address", &Withdrawal::address),
//              field("amount", &Withdrawal::amount));
//
// The macro must stand in the record's own namespace: it declares
// `recordFields(const Withdrawal*)`, found by argument-dependent lookup.
// JSON readers and writers of every flavour, SSZ, RLP and the log printer
// iterate the description with `forEachField`; no codec repeats the list.
//
// A field is "expected" (must be present when a reader requires all
// fields) unless its type is optional (std::optional, Opt) or it is declared
// with `optionalField(...)`.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "results/results.hpp"

namespace serialization {

template <class C, class M>
struct FieldDesc {
  using Record = C;
  using Member = M;
  std::string_view name;
  M C::*ptr;
  bool optional = false;

  constexpr M& of(C& obj) const { return obj.*ptr; }
  constexpr const M& of(const C& obj) const { return obj.*ptr; }
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view name, M C::*ptr) {
  return {name, ptr, false};
}

// A field that may be missing even when a reader requires all fields.
template <class C, class M>
constexpr FieldDesc<C, M> optionalField(std::string_view name, M C::*ptr) {
  return {name, ptr, true};
}

// Types whose absence is a value of their own: such fields are never
// expected. Other optional-like types specialise this.
template <class T>
struct IsOptionalType : std::false_type {};
template <class T>
struct IsOptionalType<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptionalType<results::Opt<T>> : std::true_type {};

template <class T>
concept Record = requires {
  recordFields(static_cast<const std::remove_cvref_t<T>*>(nullptr));
};

// The tuple of FieldDesc of a record.
template <Record T>
constexpr auto fieldsOf() {
  return recordFields(static_cast<const std::remove_cvref_t<T>*>(nullptr));
}

template <Record T>
inline constexpr size_t fieldCount = std::tuple_size_v<decltype(fieldsOf<T>())>;

// Calls f(desc, member) for each field in declared order.
template <Record T, class F>
constexpr void forEachField(T&& obj, F&& f) {
  std::apply([&](const auto&... desc) { (f(desc, desc.of(obj)), ...); }, fieldsOf<T>());
}

// Calls f(desc) for each field in declared order (no object needed).
template <Record T, class F>
constexpr void forEachFieldDesc(F&& f) {
  std::apply([&](const auto&... desc) { (f(desc), ...); }, fieldsOf<T>());
}

// Whether field `desc` must be present when all fields are required.
template <class Desc>
constexpr bool isFieldExpected(const Desc& desc) {
  return !desc.optional && !IsOptionalType<typename Desc::Member>::value;
}

// The record type's name as errors print it; a record may give its own
// with `static constexpr std::string_view typeName`.
template <class T>
constexpr std::string_view typeNameOf() {
  if constexpr (requires { T::typeName; }) {
    return T::typeName;
  } else {
    std::string_view p = __PRETTY_FUNCTION__;
    auto start = p.find("T = ") + 4;
    auto end = p.find_first_of(";]", start);
    std::string_view full = p.substr(start, end - start);
    auto colon = full.rfind("::");
    return colon == std::string_view::npos ? full : full.substr(colon + 2);
  }
}

}  // namespace serialization

#define SVP_RECORD(Type, ...)                                 \
  [[maybe_unused]] constexpr auto recordFields(const Type*) { \
    using ::serialization::field;                             \
    using ::serialization::optionalField;                     \
    return std::make_tuple(__VA_ARGS__);                      \
  }
