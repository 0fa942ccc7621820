#pragma once
// Exact signed 64-bit arithmetic: an overflow or a division by zero is a
// defect that ends the process.

#include <cstdint>

namespace results {

[[noreturn]] void raiseOverflowDefect();
[[noreturn]] void raiseDivByZeroDefect();

inline int64_t addChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
    raiseOverflowDefect();
  return r;
}
inline int64_t subChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
    raiseOverflowDefect();
  return r;
}
inline int64_t mulChecked(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
    raiseOverflowDefect();
  return r;
}
inline int64_t divChecked(int64_t a, int64_t b) {
  if (b == 0) [[unlikely]]
    raiseDivByZeroDefect();
  if (a == INT64_MIN && b == -1) [[unlikely]]
    raiseOverflowDefect();
  return a / b;
}

}  // namespace results
