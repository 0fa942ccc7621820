// The memory bounds fitted under an address-space limit: each above its
// share of what the started process leaves is lowered to it, one below it
// keeps its bound and leaves the rest to the others, and a limit that
// leaves too little ends the start naming the limit and the options.
// Figures worked out by hand: the room is limit - mapped - 12 MiB, the
// shares go by the defaults' costs (256 MiB of requests, 2 x 512 MiB of
// answers, 64 MiB of blocks: 1344 MiB in all), rounded down to 64 KiB.
#include <gtest/gtest.h>

#include "verified_proxy/address_space.hpp"

namespace verified_proxy {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
const MemoryBounds kDefaults{256 * MiB, 512 * MiB, 64 * MiB};

TEST(AddressSpace, BoundsFitTheRoomTheStartedProcessLeaves) {
  struct Case {
    const char* what;
    MemoryBounds asked;
    AddressSpace space;
    MemoryBounds fitted;
    bool lowered;
  };
  const Case cases[] = {
      {"no limit", kDefaults, {0, 66 * MiB}, kDefaults, false},
      {"a limit with room for the defaults", kDefaults, {(66 + 12 + 1344) * MiB, 66 * MiB}, kDefaults, false},
      // Room 50 MiB = 52428800: 52428800 * 256 / 1344 = 9986438 -> 152 x 64 KiB;
      // * 1024 / 1344 = 39945752, half of it 19972876 -> 304 x 64 KiB;
      // * 64 / 1344 = 2496609 -> 38 x 64 KiB.
      {"128 MiB, the defaults", kDefaults, {128 * MiB, 66 * MiB}, {9961472, 19922944, 2490368}, true},
      // A request bound of 1 MiB is below its share: 51380224 left, * 1024 /
      // 1088 = 48357857, half 24178928 -> 368 x 64 KiB; * 64 / 1088 = 3022366
      // -> 46 x 64 KiB.
      {"128 MiB, a small request bound kept",
       {1 * MiB, 512 * MiB, 64 * MiB},
       {128 * MiB, 66 * MiB},
       {1 * MiB, 24117248, 3014656},
       true},
      // No request bound (0) is above any share; no block cache takes none:
      // 52428800 * 256 / 1280 = 10 MiB, * 1024 / 1280 / 2 = 20 MiB.
      {"128 MiB, no request bound and no block cache",
       {0, 512 * MiB, 0},
       {128 * MiB, 66 * MiB},
       {10 * MiB, 20 * MiB, 0},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fit = fitMemoryBounds(c.asked, c.space);
    ASSERT_TRUE(fit) << fit.error();
    EXPECT_EQ(fit->bounds, c.fitted) << fit->bounds.request << " " << fit->bounds.answer << " "
                                     << fit->bounds.blockCache;
    EXPECT_EQ(fit->lowered, c.lowered);
  }
}

TEST(AddressSpace, ALimitLeavingTooLittleEndsTheStartNamingItAndTheOptions) {
  // 59 MiB mapped, 12 MiB of work and 4 MiB of bounds at least: 75 MiB.
  auto fit = fitMemoryBounds(kDefaults, {64 * MiB, 59 * MiB});
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error(),
            "the address-space limit of 64 MiB (ulimit -v) is too small: the proxy maps 59 MiB before it serves, and "
            "its work and its memory bounds (--max-request-memory, --max-answer-memory, --block-cache-memory) need "
            "16 MiB more: raise the limit to 75 MiB or more");
  // At 75 MiB it starts, its bounds sharing the 4 MiB.
  auto just = fitMemoryBounds(kDefaults, {75 * MiB, 59 * MiB});
  ASSERT_TRUE(just) << just.error();
  EXPECT_TRUE(just->lowered);
  EXPECT_LE(just->bounds.request + 2 * just->bounds.answer + just->bounds.blockCache, 4 * MiB);
  // Mapped past the limit (threads started meanwhile) is no start either.
  EXPECT_FALSE(fitMemoryBounds(kDefaults, {64 * MiB, 70 * MiB}));
}

}  // namespace
}  // namespace verified_proxy
