#pragma once
// Force-included by scripts/check-tidy only. clang-tidy 14 cannot parse
// libstdc++ 12's <source_location> (it lacks __builtin_source_location,
// which clang has from 15 on), and the runtime's futures take a
// source_location in their default arguments; this stands in for it there.
// The compilers that build the tree never see it.
#if defined(__clang__) && __clang_major__ < 15
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(), const char* fn = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t col = __builtin_COLUMN()) noexcept {
    source_location s;
    s.file_ = file;
    s.fn_ = fn;
    s.line_ = line;
    s.col_ = col;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return col_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return fn_; }

 private:
  const char* file_ = "";
  const char* fn_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t col_ = 0;
};
}  // namespace std
#endif
