#pragma once
// The address-space limit a host may set on the process (RLIMIT_AS:
// `ulimit -v`, `prlimit --as`, systemd's LimitAS=), and the memory bounds
// of the configuration fitted under it. Every mapping counts against such
// a limit, thread stacks and reserved heaps too, so the bounds get what the
// started process leaves of it: a large request beyond them is refused by
// its bound (413, 503) instead of failing an allocation.

#include <cstdint>
#include <string>

#include "results/results.hpp"

namespace verified_proxy {

// Bytes; `limit` 0 where none is set, `used` 0 where it cannot be read.
struct AddressSpace {
  uint64_t limit = 0;
  uint64_t used = 0;  // mapped by the process now
};
// The soft limit and what the process maps now (/proc/self/statm).
AddressSpace currentAddressSpace();

// Under a limit, every thread's first allocation would reserve a heap of
// its own (64 MiB of address space each with glibc), and every thread's
// stack as much as `ulimit -s` says (8 MiB by default): one heap for all
// threads instead (unless MALLOC_ARENA_MAX says otherwise), and stacks of
// kLimitedThreadStack at most. No thread needs more: the EVM runs its call
// frames without native recursion, and glibc gives its threads that much
// where `ulimit -s` is unlimited. Called before any thread starts.
void prepareForAddressSpaceLimit();
inline constexpr uint64_t kLimitedThreadStack = uint64_t{2} << 20;
// The stack a thread started now gets, in bytes.
uint64_t threadStackBytes();

// The bounds of --max-request-memory, --max-answer-memory and
// --block-cache-memory in bytes, 0 as those options mean it.
struct MemoryBounds {
  uint64_t request = 0;
  uint64_t answer = 0;
  uint64_t blockCache = 0;
  bool operator==(const MemoryBounds&) const = default;
};

// What the proxy's own work takes beside its bounds once it serves: the
// rest of the start (database, backends, listeners), calls on the EVM,
// requests below kUncountedRequestBytes, log lines. A proxy that served
// each kind of read of the local chain under a limit mapped 2 to 3 MiB
// more than at the fit; the rest is margin for a real chain's larger
// blocks and many connections.
inline constexpr uint64_t kServingWorkingSet = uint64_t{12} << 20;
// The least room the bounds must get together: below it no request of a
// MiB with its answer would fit.
inline constexpr uint64_t kLeastBoundsRoom = uint64_t{4} << 20;

struct MemoryFit {
  MemoryBounds bounds;
  bool lowered = false;
  uint64_t room = 0;  // what the bounds got together (0 without a limit)
};

// The bounds `asked` under `space`: unchanged without a limit or where they
// fit; otherwise each bound above its share of the room (the defaults'
// proportions, what a bound below its share leaves given to the others) is
// lowered to it, a bound of 0 (none) counting as above any. An answer counts
// twice (its bytes and what they decode into). Error: the text that ends the
// start, naming the limit, what the process takes and the options, when not
// even kLeastBoundsRoom is left.
results::Result<MemoryFit, std::string> fitMemoryBounds(const MemoryBounds& asked, const AddressSpace& space);

}  // namespace verified_proxy
