#pragma once
// Moving one table or set into another: when the target is empty the two
// swap storage (no copying); otherwise every entry of the source is put into
// the target, replacing a value under the same key. The source ends empty.

#include <utility>

namespace execution_chain {

template <class M>
void mergeAndReset(M& into, M& from) {
  if (from.empty()) return;  // (clearing an empty table still sweeps its buckets)
  if (into.empty()) {
    using std::swap;
    swap(into, from);
  } else {
    for (auto& entry : from) {
      if constexpr (requires { entry.second; }) into.insert_or_assign(entry.first, std::move(entry.second));
      else into.insert(entry);
    }
  }
  from.clear();
}

}  // namespace execution_chain
