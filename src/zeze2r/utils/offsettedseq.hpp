#pragma once
// A sequence whose first element has index `offset`.

#include <cstdint>
#include <vector>

namespace zeze2r {

template <class T>
struct OffsettedSeq {
  std::vector<T> s;
  int64_t offset = 0;

  int64_t high() const noexcept { return static_cast<int64_t>(s.size()) - 1 + offset; }
};

}  // namespace zeze2r
