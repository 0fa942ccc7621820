/*
 * Measures the address space the process may map and already maps, trims malloc arenas and thread
 * stacks under a limit, and divides the remaining room among three memory bounds. A limit of 0
 * stands for none throughout, so the preparation does nothing and the fit returns the bounds as
 * asked. The fit uses only the snapshot it is given, so whatever is mapped after that snapshot
 * must come out of kServingWorkingSet.
 */
#include "verified_proxy/address_space.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace verified_proxy {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The sizes the bounds are lowered to are multiples of this.
constexpr uint64_t kBoundStep = uint64_t{64} << 10;

// A failed getrlimit also gives 0, so callers treat an unreadable limit as no limit.
uint64_t softAddressSpaceLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(r.rlim_cur);
}

// Needs round up and the limit rounds down, so the message never promises too much: 1.5 MiB reads
// "2 MiB" as a need, "1 MiB" as a limit.
std::string mibText(uint64_t bytes, bool up) {
  return std::to_string(up ? (bytes + kMiB - 1) / kMiB : bytes / kMiB) + " MiB";
}

}  // namespace

AddressSpace currentAddressSpace() {
  AddressSpace space;
  space.limit = softAddressSpaceLimit();
  // The first number in statm is the mapped size in pages; on any failure `used` stays 0.
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) == 1) space.used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  return space;
}

void prepareForAddressSpaceLimit() {
  if (softAddressSpaceLimit() == 0) return;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return;
  size_t stack = 0;
  // Only lowers the default: a stack size already at or below kLimitedThreadStack is left alone.
  if (::pthread_attr_getstacksize(&attr, &stack) == 0 && stack > kLimitedThreadStack &&
      ::pthread_attr_setstacksize(&attr, kLimitedThreadStack) == 0)
    (void)::pthread_setattr_default_np(&attr);
  ::pthread_attr_destroy(&attr);
}

uint64_t threadStackBytes() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return kLimitedThreadStack;
  size_t stack = 0;
  if (::pthread_attr_getstacksize(&attr, &stack) != 0) stack = kLimitedThreadStack;
  ::pthread_attr_destroy(&attr);
  return stack;
}

results::Result<MemoryFit, std::string> fitMemoryBounds(const MemoryBounds& asked, const AddressSpace& space) {
  MemoryFit fit;
  fit.bounds = asked;
  if (space.limit == 0) return results::ok(fit);
  const uint64_t need = space.used + kServingWorkingSet;
  // The first test keeps the unsigned subtraction from wrapping. With 100 MiB mapped, a limit of
  // 116 MiB just passes (100 + 12 + 4).
  if (space.limit < need || space.limit - need < kLeastBoundsRoom)
    return results::err("the address-space limit of " + mibText(space.limit, false) +
                        " (ulimit -v) is too small: the proxy maps " + mibText(space.used, true) +
                        " before it serves, and its work and its memory bounds (--max-request-memory, "
                        "--max-answer-memory, --block-cache-memory) need " +
                        mibText(kServingWorkingSet + kLeastBoundsRoom, true) + " more: raise the limit to " +
                        mibText(need + kLeastBoundsRoom, true) + " or more");
  fit.room = space.limit - need;

  // What each bound costs and its weight: the default's cost. A bound of 0
  // is none (the block cache's: nothing kept, nothing to lower).
  struct Part {
    // Points into `fit.bounds`, so lowering a part writes straight into the result.
    uint64_t* bound;
    uint64_t copies;
    uint64_t weight;
    bool none;  // no bound: above any share
    bool kept = false;
  };
  std::array<Part, 3> parts{{{&fit.bounds.request, 1, 256 * kMiB, asked.request == 0},
                             {&fit.bounds.answer, 2, 2 * 512 * kMiB, asked.answer == 0},
                             {&fit.bounds.blockCache, 1, 64 * kMiB, false}}};
  // Saturates instead of overflowing, so a huge bound counts as above its share rather than
  // wrapping to a small cost.
  auto cost = [](const Part& p) { return *p.bound > UINT64_MAX / p.copies ? UINT64_MAX : *p.bound * p.copies; };
  uint64_t left = fit.room;
  for (Part& p : parts)
    if (!p.none && cost(p) == 0) p.kept = true;
  // Those within their share keep their bound and give what they leave of
  // it to the others, until every one left is above its share.
  for (bool settled = false; !settled;) {
    settled = true;
    uint64_t weights = 0;
    for (const Part& p : parts)
      if (!p.kept) weights += p.weight;
    for (Part& p : parts) {
      if (p.kept || p.none) continue;
      // The product of two byte counts can exceed 64 bits, hence the 128-bit step.
      const uint64_t share = static_cast<uint64_t>(static_cast<unsigned __int128>(left) * p.weight / weights);
      if (cost(p) > share) continue;
      left -= cost(p);
      p.kept = true;
      settled = false;
      // Keeping one part changes both `left` and the weights, so the shares are computed afresh
      // before another part is judged.
      break;
    }
  }
  uint64_t weights = 0;
  for (const Part& p : parts)
    if (!p.kept) weights += p.weight;
  // With 672 MiB of room and bounds of 256, 512 and 64 MiB, the weights total 1344 MiB and each
  // part gets half its cost: 128, 256 (512 over two copies) and 32 MiB.
  for (Part& p : parts) {
    if (p.kept) continue;
    const uint64_t share = static_cast<uint64_t>(static_cast<unsigned __int128>(left) * p.weight / weights);
    *p.bound = std::max(share / p.copies / kBoundStep * kBoundStep, kBoundStep);
    fit.lowered = true;
  }
  return results::ok(fit);
}

}  // namespace verified_proxy
