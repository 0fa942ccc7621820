/*
 * Derives the seeds, shuffles and slices that assign validators to duties. Seeds, round pivots and
 * source bits all come from sha256Short. The shuffle has two forms, shuffledIndex for one position
 * and shuffle_list for a whole list; they must agree, because ShuffledDraw can switch from the
 * first to the second partway through a sequence.
 */
#include "beacon_chain/spec/validator.hpp"

#include <bit>
#include <cstring>
#include <utility>

#include "hashes/sha2.hpp"

namespace beacon_chain {

Eth2Digest sha256Short(std::span<const uint8_t> msg) {
  SVP_ASSERT(msg.size() <= 55, "message fits one block");
  alignas(16) std::array<uint8_t, 64> block{};
  std::memcpy(block.data(), msg.data(), msg.size());
  // The 0x80 byte and the 8-byte big-endian bit length take 9 of the 64 bytes, hence the limit of
  // 55. For 44 bytes the length is 352 = 0x0160, so block[62] is 0x01 and block[63] is 0x60.
  block[msg.size()] = 0x80;
  const uint64_t bits = uint64_t(msg.size()) * 8;
  for (int k = 0; k < 8; ++k) block[63 - k] = uint8_t(bits >> (8 * k));
  std::array<uint32_t, 8> st = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  hashes::sha256Compress(st, block, 1);
  Eth2Digest out;
  for (size_t w = 0; w < 8; ++w)
    for (size_t k = 0; k < 4; ++k) out.data[4 * w + k] = uint8_t(st[w] >> (24 - 8 * k));
  return out;
}

Eth2Digest get_seed(Epoch epoch, const DomainType& domainType, const Eth2Digest& mix) {
  std::array<uint8_t, 44> buf;
  std::memcpy(buf.data(), domainType.data.data(), 4);
  std::memcpy(buf.data() + 4, &epoch, 8);
  std::memcpy(buf.data() + 12, mix.data.data(), 32);
  return sha256Short(buf);
}

Eth2Digest proposerSlotSeed(const Eth2Digest& epochSeed, Slot slot) {
  std::array<uint8_t, 40> buf;
  std::memcpy(buf.data(), epochSeed.data.data(), 32);
  std::memcpy(buf.data() + 32, &slot, 8);
  return sha256Short(buf);
}

namespace {

// seed || round || position div 256 (LE32): the 37-byte hashing buffer.
struct RoundHasher {
  std::array<uint8_t, 37> buf{};
  RoundHasher(const Eth2Digest& seed, uint8_t round) {
    std::memcpy(buf.data(), seed.data.data(), 32);
    buf[32] = round;
  }
  uint64_t pivot(uint64_t n) const {
    const Eth2Digest h = sha256Short(std::span<const uint8_t>(buf.data(), 33));
    uint64_t p;
    std::memcpy(&p, h.data.data(), 8);
    return p % n;
  }
  Eth2Digest source(uint64_t position) {
    const uint32_t block = uint32_t(position >> 8);
    std::memcpy(buf.data() + 33, &block, 4);
    return sha256Short(buf);
  }
};

using Pivots = std::array<uint64_t, SHUFFLE_ROUND_COUNT>;

Pivots roundPivots(uint64_t index_count, const Eth2Digest& seed) {
  Pivots p;
  for (uint64_t r = 0; r < SHUFFLE_ROUND_COUNT; ++r) p[r] = RoundHasher(seed, uint8_t(r)).pivot(index_count);
  return p;
}

uint64_t shuffledIndex(uint64_t index, uint64_t index_count, const Eth2Digest& seed, const Pivots& pivots) {
  for (uint64_t r = 0; r < SHUFFLE_ROUND_COUNT; ++r) {
    RoundHasher h(seed, uint8_t(r));
    // Adding index_count first keeps the unsigned difference from wrapping. With count 10, pivot 3
    // and index 7, flip is 6, and 6 flips back to 7; both read the bit of position 7, so they swap
    // together and the round stays a permutation.
    const uint64_t flip = (pivots[r] + index_count - index) % index_count;
    const uint64_t position = std::max(index, flip);
    const Eth2Digest source = h.source(position);
    const uint8_t byte = source.data[(position % 256) / 8];
    if ((byte >> (position % 8)) & 1) index = flip;
  }
  return index;
}

}  // namespace

uint64_t compute_shuffled_index(uint64_t index, uint64_t index_count, const Eth2Digest& seed) {
  SVP_ASSERT(index < index_count, "index < index_count");
  return shuffledIndex(index, index_count, seed, roundPivots(index_count, seed));
}

void shuffle_list(std::span<ValidatorIndex> input, const Eth2Digest& seed) {
  const uint64_t n = input.size();
  if (n < 2) return;
  // The rounds run backwards because compute_shuffled_index applies them forwards to an index; a
  // forward loop here would give the inverse order.
  for (int r = int(SHUFFLE_ROUND_COUNT) - 1; r >= 0; --r) {
    RoundHasher h(seed, uint8_t(r));
    const uint64_t pivot = h.pivot(n);
    // The bit of a pair is the one of its higher position, j; the pairs go
    // a source byte (8 positions of j) at a time.
    auto mirror = [&](uint64_t i, uint64_t to, uint64_t j) {
      Eth2Digest source = h.source(j);
      while (i < to) {
        const uint8_t byte = source.data[(j / 8) % 32];
        // One source byte serves j down to a multiple of 8: from j = 13 that is 6 pairs, 13 to 8.
        const uint64_t end = i + std::min<uint64_t>(j % 8 + 1, to - i);
        for (; i < end; ++i, --j) {
          // Branchless: the bits are random, a branch mispredicts half the time.
          const ValidatorIndex x = input[i], y = input[j];
          const bool flip = (byte >> (j % 8)) & 1;
          input[i] = flip ? y : x;
          input[j] = flip ? x : y;
        }
        if (i < to && j % 256 == 255) source = h.source(j);
      }
    };
    // Pairs sum to pivot here and to pivot + n in the next call. With n = 10 and pivot = 3 they
    // are (0,3), (1,2), then (4,9), (5,8), (6,7); a position that mirrors itself is left out.
    mirror(0, (pivot + 1) / 2, pivot);
    mirror(pivot + 1, (n + pivot + 1) / 2, n - 1);
  }
}

// The list is held as a span, so its storage must outlive the draw. With 25600 entries, expecting
// 100 draws shuffles at once; expecting fewer computes draws 0 to 99 singly.
ShuffledDraw::ShuffledDraw(std::span<const ValidatorIndex> list, const Eth2Digest& seed, uint64_t expectedDraws)
    : list_(list), seed_(seed), wholeFrom_(expectedDraws >= list.size() / 256 ? 0 : list.size() / 256) {
  SVP_ASSERT(!list.empty(), "a draw from a non-empty list");
  pivots_ = roundPivots(list.size(), seed);
}

ValidatorIndex ShuffledDraw::operator[](uint64_t i) {
  const uint64_t n = list_.size();
  if (shuffled_.empty() && i >= wholeFrom_) {
    shuffled_.assign(list_.begin(), list_.end());
    shuffle_list(shuffled_, seed_);
  }
  if (!shuffled_.empty()) return shuffled_[i % n];
  return list_[shuffledIndex(i, n, seed_, pivots_)];  // i < wholeFrom_ <= n / 256
}

// Each slice ends just before the next one starts, so together they cover the list without
// overlap: 10 validators in 4 slices give 0-1, 2-4, 5-6 and 7-9. With fewer validators than slices
// some come out empty, with last below start.
CommitteeSlice compute_committee_slice(uint64_t active_validators, uint64_t index, uint64_t count) {
  SVP_ASSERT(active_validators <= 0xffffffffULL, "active_validators <= ValidatorIndex.high.uint64");
  if (index >= count) return {};
  return {int64_t(active_validators * index / count),
          int64_t((active_validators * index + active_validators) / count) - 1};
}

std::array<uint64_t, 2 * SLOTS_PER_EPOCH> initialize_proposer_lookahead(const electra::BeaconState& state,
                                                                        StateCache&) {
  std::array<uint64_t, 2 * SLOTS_PER_EPOCH> out{};
  const Epoch current = get_current_epoch(state);
  for (uint64_t k = 0; k < 2; ++k) {
    // Next epoch's proposers are also drawn from the registry and balances as they stand now.
    const auto proposers = get_beacon_proposer_indices(state, current + k);
    for (uint64_t i = 0; i < SLOTS_PER_EPOCH; ++i)
      if (proposers[i]) out[SLOTS_PER_EPOCH * k + i] = *proposers[i];
  }
  return out;
}

}  // namespace beacon_chain
