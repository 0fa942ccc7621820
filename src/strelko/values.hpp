#pragma once
// The text each logged value becomes on a line.
//
// Three forms exist. The top form follows "=" and decides quoting; the nested
// form is used inside sequences, tuples and records that the writer walks (never
// quoted as a whole, strings escaped); the standard text is the generic text
// conversion used inside options, results, tables and sets.
//
// A type customises its forms with functions in its own namespace, found by
// argument-dependent lookup:
//   void logTopForm(strelko::LineBuffer&, const T&)     replaces the top form
//   void logNestedForm(strelko::LineBuffer&, const T&)  replaces the nested form
//   std::string shortLog(const T&)                      short form, used nested
//   void appendText(std::string&, const T&)             the standard text
//   std::string_view enumName(E)                        enumerator names ("" for
//                                                       a value that is none)
// Records described with SVP_RECORD print through their description.

#include <concepts>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "results/results.hpp"
#include "results/text.hpp"
#include "serialization/record.hpp"
#include "strelko/float_text.hpp"
#include "strelko/line.hpp"

namespace strelko {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<results::Result<T, E>> : std::true_type {};

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};
template <class A, class B>
struct IsTuple<std::pair<A, B>> : std::true_type {};

template <class T>
struct IsDeque : std::false_type {};
template <class T, class A>
struct IsDeque<std::deque<T, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};

// Sequences in the standard sense: written "@[...]" in standard text.
template <class T>
struct IsStdSeq : std::false_type {};
template <class T, class A>
struct IsStdSeq<std::vector<T, A>> : std::true_type {};
template <class T, size_t N>
struct IsStdSeq<std::span<T, N>> : std::true_type {};
// Fixed-size arrays: written "[...]" in standard text.
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// Strings and NUL-terminated byte strings.
template <class T>
concept Stringish = std::same_as<T, std::string> || std::same_as<T, std::string_view> || std::same_as < std::decay_t<T>,
const char* > || std::same_as<std::decay_t<T>, char*>;

template <class T>
std::string_view asStringView(const T& v) {
  if constexpr (std::is_array_v<T>) {
    return std::string_view(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else {
    return std::string_view(v);
  }
}

template <class T>
concept Number = std::is_arithmetic_v<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

template <class T>
concept EnumType = std::is_enum_v<T>;

template <class T>
concept ExceptionType = std::is_base_of_v<std::exception, T>;

template <class T>
concept HasTopHook = requires(LineBuffer& o, const T& v) {
  logTopForm(o, v);
};
template <class T>
concept HasNestedHook = requires(LineBuffer& o, const T& v) {
  logNestedForm(o, v);
};
template <class T>
concept HasShortLog = requires(const T& v) {
  { shortLog(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasOwnText = results::HasTextForm<T>;

template <class T>
concept StdContainer =
    IsStdSeq<T>::value || IsStdArray<T>::value || IsDeque<T>::value || IsMap<T>::value || IsSet<T>::value;

// Text appenders working on both a LineBuffer and a std::string.
inline void put(std::string& s, char c) { s.push_back(c); }
inline void put(LineBuffer& b, char c) { b.put(c); }
inline void add(std::string& s, std::string_view t) { s.append(t); }
inline void add(LineBuffer& b, std::string_view t) { b.append(t); }

template <class Out, Number T>
void addNumber(Out& out, T v) {
  if constexpr (std::is_floating_point_v<T>) {
    char buf[40];
    add(out, std::string_view(buf, formatFloat(buf, static_cast<double>(v))));
  } else {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    add(out, std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
}

template <class Out, EnumType E>
void addEnum(Out& out, E e) {
  if constexpr (requires { enumName(e); }) {
    const auto name = enumName(e);
    std::string_view text;
    if constexpr (std::is_pointer_v<std::remove_cvref_t<decltype(name)>>) {
      if (name != nullptr) text = name;
    } else {
      text = name;
    }
    if (!text.empty()) {
      add(out, text);
      return;
    }
  }
  addNumber(out, static_cast<std::underlying_type_t<E>>(e));
  add(out, " (invalid data!)");
}

// The standard text's quoted string literal.
void appendStringLiteral(std::string& out, std::string_view s);

}  // namespace detail

template <class T>
void appendStandard(std::string& out, const T& v);
template <class T>
void writeTop(LineBuffer& out, const T& v);
template <class T>
void writeNested(LineBuffer& out, const T& v);

namespace detail {

// Inside an option or a result a string is written as it is.
template <class T>
void appendPayload(std::string& out, const T& v) {
  if constexpr (Stringish<T>) add(out, asStringView(v));
  else appendStandard(out, v);
}

template <class T, class E>
void appendResult(std::string& out, const results::Result<T, E>& r) {
  if (r.isOk()) {
    out += "ok(";
    if constexpr (!std::is_void_v<T>) appendPayload(out, r.value());
    out += ')';
  } else if constexpr (std::is_void_v<E>) {
    out += "none()";
  } else {
    out += "err(";
    appendPayload(out, r.error());
    out += ')';
  }
}

template <class Out, class Seq, class F>
void addJoined(Out& out, const Seq& seq, F&& each) {
  bool first = true;
  for (const auto& e : seq) {
    if (!first) add(out, ", ");
    first = false;
    each(e);
  }
}

template <class Out, class Tup, class F>
void addTupleJoined(Out& out, const Tup& t, F&& each) {
  std::apply(
      [&](const auto&... e) {
        bool first = true;
        ((add(out, first ? std::string_view() : std::string_view(", ")), first = false, each(e)), ...);
      },
      t);
}

template <class Out, class R, class F>
void addRecordFields(Out& out, const R& rec, F&& each) {
  bool first = true;
  serialization::forEachField(rec, [&](const auto& desc, const auto& member) {
    if (!first) add(out, ", ");
    first = false;
    add(out, desc.name);
    add(out, ": ");
    each(member);
  });
}

// Tables and sets: "{k: v, ...}" ("{:}" empty) and "{a, b}" ("{}" empty).
template <class T>
void appendCollectionText(std::string& out, const T& v) {
  if constexpr (IsMap<T>::value) {
    if (v.empty()) {
      out += "{:}";
      return;
    }
    out += '{';
    addJoined(out, v, [&](const auto& kv) {
      appendStandard(out, kv.first);
      out += ": ";
      appendStandard(out, kv.second);
    });
    out += '}';
  } else if constexpr (IsSet<T>::value) {
    out += '{';
    addJoined(out, v, [&](const auto& e) { appendStandard(out, e); });
    out += '}';
  } else {  // deque: its own text, "[a, b]"
    out += '[';
    addJoined(out, v, [&](const auto& e) { appendStandard(out, e); });
    out += ']';
  }
}

}  // namespace detail

// The standard text ("$") of a value.
template <class T>
void appendStandard(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (Stringish<T>) {
    appendStringLiteral(out, asStringView(v));
  } else if constexpr (std::same_as<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::same_as<T, char>) {
    appendStringLiteral(out, std::string_view(&v, 1));
  } else if constexpr (Number<T>) {
    addNumber(out, v);
  } else if constexpr (EnumType<T>) {
    addEnum(out, v);
  } else if constexpr (IsResult<T>::value) {
    appendResult(out, v);
  } else if constexpr (IsStdSeq<T>::value || IsStdArray<T>::value) {
    out += IsStdArray<T>::value ? "[" : "@[";
    addJoined(out, v, [&](const auto& e) { appendStandard(out, e); });
    out += ']';
  } else if constexpr (IsDeque<T>::value || IsMap<T>::value || IsSet<T>::value) {
    appendCollectionText(out, v);
  } else if constexpr (HasOwnText<T>) {
    appendText(out, v);
  } else if constexpr (serialization::Record<T>) {
    out += '(';
    addRecordFields(out, v, [&](const auto& m) { appendStandard(out, m); });
    out += ')';
  } else if constexpr (IsTuple<T>::value) {
    out += '(';
    addTupleJoined(out, v, [&](const auto& e) { appendStandard(out, e); });
    out += ')';
  } else if constexpr (ExceptionType<T>) {
    out += v.what();
  } else if constexpr (std::ranges::range<T>) {
    out += "@[";
    addJoined(out, v, [&](const auto& e) { appendStandard(out, e); });
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no standard text for this type: give it appendText");
  }
}

template <class T>
std::string standardText(const T& v) {
  std::string s;
  appendStandard(s, v);
  return s;
}

// The form that follows "=" on a line.
template <class T>
void writeTop(LineBuffer& out, const T& v) {
  using namespace detail;
  if constexpr (HasTopHook<T>) {
    logTopForm(out, v);
  } else if constexpr (Stringish<T>) {
    writeTopString(out, asStringView(v));
  } else if constexpr (std::same_as<T, char>) {
    writeTopString(out, std::string_view(&v, 1));
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (Number<T>) {
    addNumber(out, v);
  } else if constexpr (EnumType<T>) {
    addEnum(out, v);
  } else if constexpr (IsResult<T>::value) {
    std::string s;
    appendResult(s, v);
    out.append(s);
  } else if constexpr (serialization::Record<T>) {
    out.append("\"(");
    addRecordFields(out, v, [&](const auto& m) { writeNested(out, m); });
    out.append(")\"");
  } else if constexpr (IsTuple<T>::value) {
    out.append("\"(");
    addTupleJoined(out, v, [&](const auto& e) { writeNested(out, e); });
    out.append(")\"");
  } else if constexpr (ExceptionType<T>) {
    writeTopString(out, v.what());
  } else if constexpr (IsDeque<T>::value || IsMap<T>::value || IsSet<T>::value) {
    std::string s;
    appendCollectionText(s, v);
    out.append(s);
  } else if constexpr (HasOwnText<T> && !StdContainer<T>) {
    std::string s;
    appendText(s, v);
    out.append(s);
  } else if constexpr (std::ranges::range<T>) {
    if (std::ranges::empty(v)) {
      out.append("[]");
      return;
    }
    out.append("\"[");
    addJoined(out, v, [&](const auto& e) { writeTop(out, e); });
    out.append("]\"");
  } else {
    static_assert(sizeof(T) == 0, "no log form for this type: give it appendText or logTopForm");
  }
}

// The form inside sequences, tuples and records the writer walks.
template <class T>
void writeNested(LineBuffer& out, const T& v) {
  using namespace detail;
  if constexpr (HasNestedHook<T>) {
    logNestedForm(out, v);
  } else if constexpr (HasShortLog<T>) {
    auto&& s = shortLog(v);
    writeEscapedString(out, std::string_view(s));
  } else if constexpr (Stringish<T>) {
    writeEscapedString(out, asStringView(v));
  } else if constexpr (std::same_as<T, char>) {
    writeEscapedString(out, std::string_view(&v, 1));
  } else if constexpr (std::same_as<T, bool> || Number<T> || EnumType<T>) {
    writeTop(out, v);
  } else if constexpr (IsResult<T>::value) {
    if constexpr (requires(const typename T::ValueType& p) {
                    { shortLog(p) } -> std::convertible_to<std::string_view>;
                  }) {
      if (v.isOk()) {
        auto&& s = shortLog(v.value());
        writeEscapedString(out, std::string_view(s));
      } else {
        out.append("[none]");
      }
    } else {
      writeTop(out, v);
    }
  } else if constexpr (serialization::Record<T>) {
    out.put('(');
    addRecordFields(out, v, [&](const auto& m) { writeNested(out, m); });
    out.put(')');
  } else if constexpr (IsTuple<T>::value) {
    out.put('(');
    addTupleJoined(out, v, [&](const auto& e) { writeNested(out, e); });
    out.put(')');
  } else if constexpr (ExceptionType<T>) {
    writeEscapedString(out, v.what());
  } else if constexpr (IsDeque<T>::value || IsMap<T>::value || IsSet<T>::value) {
    writeTop(out, v);
  } else if constexpr (HasOwnText<T> && !StdContainer<T>) {
    std::string s;
    appendText(s, v);
    out.append(s);
  } else if constexpr (std::ranges::range<T>) {
    out.put('[');
    addJoined(out, v, [&](const auto& e) { writeNested(out, e); });
    out.put(']');
  } else {
    static_assert(sizeof(T) == 0, "no nested log form for this type: give it appendText or logNestedForm");
  }
}

// A property's value in a JSON line: a number or a boolean as itself, a
// string as a JSON string, anything else as its top form in a JSON string.
template <class T>
void writeJsonValue(LineBuffer& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::integral<T>) {
    out.appendInt(value);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    writeJsonString(out, std::string_view(value));
  } else {
    // Its own buffer: a value's formatter may log lines of its own.
    LineBuffer text;
    writeTop(text, value);
    writeJsonString(out, text.view());
  }
}

// Appends one property: a blank, the name, "=" and the value's top form.
template <class T>
void setProperty(LogRecord& record, std::string_view name, const T& value) {
  writeFieldName(record, name);
  if (jsonLines()) return writeJsonValue(*record.stream, value);
  const bool colors = colorsEnabled();
  if (colors) record.stream->append(kValueEscape);
  writeTop(*record.stream, value);
  if (colors) record.stream->append(kResetEscape);
}

// The text of a value in its top form, without a line (tests and tools).
template <class T>
std::string topForm(const T& v) {
  LineBuffer b;
  writeTop(b, v);
  return std::string(b.view());
}
template <class T>
std::string nestedForm(const T& v) {
  LineBuffer b;
  writeNested(b, v);
  return std::string(b.view());
}

}  // namespace strelko
