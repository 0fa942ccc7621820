#pragma once
// Hand-assembled programs and addresses shared by the call driver's tests
// and benchmark.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "eth/common/base_types.hpp"

namespace execution_chain::evm_call_fixture {

inline eth::Address addr(uint8_t last) {
  eth::Address a;
  a.data[19] = last;
  return a;
}

// transfer(to = calldata[0:32], amount = calldata[32:64]) over balances kept
// at slot = holder address; reverts when the caller's balance is short.
inline const std::vector<uint8_t> tokenTransfer = {
    0x33, 0x54, 0x60, 0x20, 0x35, 0x81, 0x81, 0x11, 0x60, 0x23, 0x57, 0x80, 0x82, 0x03,
    0x33, 0x55, 0x60, 0x00, 0x35, 0x80, 0x54, 0x82, 0x01, 0x90, 0x55, 0x60, 0x01, 0x60,
    0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3, 0x5b, 0x60, 0x00, 0x60, 0x00, 0xfd};

inline std::vector<uint8_t> transferInput(const eth::Address& to, uint8_t amount) {
  std::vector<uint8_t> in(64);
  std::copy(to.data.begin(), to.data.end(), in.begin() + 12);
  in[63] = amount;
  return in;
}

}  // namespace execution_chain::evm_call_fixture
