#pragma once
// What the batch-root interop tests of whole states and of block bodies
// share: the generator's text forms of roots and index sets, and the batch
// roots of an index set in the same form.

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ssz_serialization/batch_indices.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace batchtest {

using ssz_serialization::Eth2Digest;
using ssz_serialization::GeneralizedIndex;

inline std::string hexOf(const Eth2Digest& d) {
  return svptest::toHex(std::vector<uint8_t>(d.data.begin(), d.data.end()));
}
template <class R>
std::string joinRoots(const R& roots) {
  std::string s;
  for (const auto& r : roots) s += (s.empty() ? "" : ",") + hexOf(r);
  return s;
}
inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string t; std::getline(in, t, sep);) out.push_back(t);
  return out;
}
inline std::vector<GeneralizedIndex> parseIndices(const std::string& s) {
  std::vector<GeneralizedIndex> out;
  for (const auto& t : split(s, ',')) out.push_back(std::stoull(t));
  return out;
}

// The roots of `gs` out of one pass, or "refused".
template <class T>
std::string batchOf(const T& x, std::span<const GeneralizedIndex> gs) {
  const auto order = ssz_serialization::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size());
  if (!ssz_serialization::hashTreeRootInto(x, gs, order, roots)) return "refused";
  return joinRoots(roots);
}

}  // namespace batchtest
