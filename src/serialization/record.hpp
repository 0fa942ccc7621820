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

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace serialization {

template <class C, class M>
struct FieldDesc {
  using Record = C;
  using Member = M;
  std::string_view name;
  M C::*ptr;

  constexpr M& of(C& obj) const { return obj.*ptr; }
  constexpr const M& of(const C& obj) const { return obj.*ptr; }
};

template <class C, class M>
constexpr FieldDesc<C, M> field(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

template <class T>
concept Record = requires { recordFields(static_cast<const std::remove_cvref_t<T>*>(nullptr)); };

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

}  // namespace serialization

#define SVP_RECORD(Type, ...)                                              \
  [[maybe_unused]] constexpr auto recordFields(const Type*) {              \
    using ::serialization::field;                                          \
    return std::make_tuple(__VA_ARGS__);                                   \
  }
