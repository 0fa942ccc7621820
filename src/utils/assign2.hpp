#pragma once
// assign(target, source): the result of `target = source`, with as few
// memory copies as possible. Values without owned resources (trivially
// copyable: integers, byte arrays, digests, plain records of these) are
// copied as raw memory; vectors of them take the source's length without
// zero-filling and reuse the target's storage when it is large enough;
// vectors of other elements keep the target's elements (and their storage)
// and assign each in turn; std::variant keeps the target's branch when both
// sides hold the same one. Other records use their copy assignment, which
// already copies field by field (flat fields as raw memory, vectors reusing
// their storage) and never misses a field a hand-written list could forget.

#include <concepts>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "results/errors.hpp"

namespace utils {

template <class T>
concept FlatValue = std::is_trivially_copyable_v<T>;

namespace detail {
[[noreturn]] void raiseAssignLengthDefect(size_t target, size_t source);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
}  // namespace detail

// Spans of flat elements: equal lengths required (a broken caller contract
// otherwise); one overlap-safe copy.
template <FlatValue T, size_t N, class U, size_t M>
requires std::same_as<std::remove_const_t<U>, T>
void assign(std::span<T, N> target, std::span<U, M> source) {
  if (target.size() != source.size()) [[unlikely]]
    detail::raiseAssignLengthDefect(target.size(), source.size());
  if (!source.empty()) std::memmove(target.data(), source.data(), source.size_bytes());
}

// A vector of flat elements from a span: the source's length, one copy.
template <FlatValue T, class A>
void assign(std::vector<T, A>& target, std::span<const T> source) {
  target.assign(source.begin(), source.end());
}

template <class T>
void assign(T& target, const T& source);

namespace detail {

template <class... Ts, size_t... I>
void assignVariant(std::variant<Ts...>& target, const std::variant<Ts...>& source, std::index_sequence<I...>) {
  auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (source.index() != K) return;
    // A different branch: drop the old one first, then fill a fresh one.
    if (target.index() != K) target.template emplace<K>();
    assign(std::get<K>(target), std::get<K>(source));
  };
  (one(std::integral_constant<size_t, I>{}), ...);
}

}  // namespace detail

// Any other value: flat in one copy; vectors resized then filled (flat
// elements in one copy, others element by element); variants by branch;
// everything else by its copy assignment.
template <class T>
void assign(T& target, const T& source) {
  if constexpr (FlatValue<T>) {
    if (&target != &source) std::memmove(static_cast<void*>(&target), &source, sizeof(T));
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (FlatValue<E>) {
      target.assign(source.begin(), source.end());
    } else {
      if (&target == &source) return;
      target.resize(source.size());
      for (size_t i = 0; i < source.size(); ++i) assign(target[i], source[i]);
    }
  } else if constexpr (detail::IsVariant<T>::value) {
    if (source.valueless_by_exception()) {
      target = source;
    } else {
      detail::assignVariant(target, source, std::make_index_sequence<std::variant_size_v<T>>{});
    }
  } else {
    target = source;
  }
}

}  // namespace utils
