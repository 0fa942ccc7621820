#pragma once
// The outputs of eth_calls that ran to success over proved state, by the
// header they ran on and the call. A call's output is fixed by the block it
// runs on (its state root and the block fields the EVM reads) and by the
// call itself, so a repeated call on the same block is answered from here
// without running the EVM again. The few blocks most recently asked about
// are held, within a bound on bytes; a new block pushes out the oldest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

using eth::Header;

struct CallMemoLimits {
  size_t blocks = 4;               // headers whose calls are held
  size_t bytes = 8u << 20;         // keys and outputs of all of them
  size_t callBytes = 4096;         // a longer call text is not held
  size_t outputBytes = 64u << 10;  // nor a longer output
};

// Every field of the two headers equal.
bool sameHeader(const Header& a, const Header& b);

class CallMemo {
 public:
  explicit CallMemo(CallMemoLimits limits = {}) : limits_(limits) {}

  // The text a call is held under: the call's fields and the fetch mode it
  // ran in, or none for a call too long to hold.
  results::Opt<std::string> keyOf(const TransactionArgs& tx, bool optimistic) const;
  // The output of `call` run on exactly `header`, or nullptr.
  const Bytes* find(const Header& header, std::string_view call);
  // Whether the output of `call` is held for the header whose hash is
  // `blockHash` (known before the header is: a hint, not an answer).
  bool holdsAt(const eth::Hash32& blockHash, std::string_view call) const;
  void put(const Header& header, std::string call, const Bytes& output);

  size_t bytes() const noexcept { return bytes_; }
  const CallMemoLimits& limits() const noexcept { return limits_; }

  // Told whenever outputs held are let go (a block pushed out, or a block's
  // own outputs started again).
  std::function<void()> onDrop;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Block {
    Header header;
    results::Opt<eth::Hash32> hash;  // none when the header does not encode
    std::unordered_map<std::string, Bytes, TextHash, std::equal_to<>> outputs;
    size_t bytes = 0;
    uint64_t lastUse = 0;
  };
  Block* blockOf(const Header& header);
  void drop(size_t index);

  CallMemoLimits limits_;
  std::vector<Block> blocks_;
  size_t bytes_ = 0;
  uint64_t uses_ = 0;
};

}  // namespace verified_proxy
