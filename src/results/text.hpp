#pragma once
// Text forms of values as the system prints them everywhere (defect
// messages, Result text forms, log properties of plain values).
//
// A type has a text form when an `appendText(std::string&, const T&)`
// overload exists: the basic ones are here, other types declare theirs in
// their own namespace (found by argument-dependent lookup). An enumeration
// has a text form when `enumName(E)` returns its enumerator's name.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace results {

inline void appendText(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void appendText(std::string& out, std::string_view v) { out += v; }
inline void appendText(std::string& out, const std::string& v) { out += v; }
inline void appendText(std::string& out, const char* v) {
  if (v != nullptr) out += v;
}
inline void appendText(std::string& out, char v) { out += v; }

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void appendText(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest text that reads back as the same value; a whole number keeps
// ".0" so it still reads as a float.
template <std::floating_point T>
void appendText(std::string& out, T v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  out += s;
  if (s.find_first_of(".en") == std::string_view::npos) out += ".0";
}

// Byte sequences print as "@[1, 2, 3]".
inline void appendText(std::string& out, std::span<const uint8_t> bytes) {
  out += "@[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    appendText(out, static_cast<unsigned>(bytes[i]));
  }
  out += ']';
}
inline void appendText(std::string& out, const std::vector<uint8_t>& bytes) {
  appendText(out, std::span<const uint8_t>(bytes));
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enumName(e) } -> std::convertible_to<std::string_view>;
};

template <NamedEnum E>
void appendText(std::string& out, E e) {
  out += std::string_view(enumName(e));
}

// Fixed arrays print as "[a, b, c]" (a byte sequence has the "@" form above);
// the elements are not quoted.
template <class T, size_t N>
requires requires(std::string& o, const T& v) { appendText(o, v); }
void appendText(std::string& out, const std::array<T, N>& items) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ", ";
    appendText(out, items[i]);
  }
  out += ']';
}

template <class T>
concept HasTextForm = requires(std::string& out, const T& v) {
  appendText(out, v);
};

template <HasTextForm T>
std::string textOf(const T& v) {
  std::string out;
  appendText(out, v);
  return out;
}

}  // namespace results
