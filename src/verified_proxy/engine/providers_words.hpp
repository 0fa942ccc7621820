#pragma once
// What providers' error objects say, of the server's state or of the
// client's call, in one table: the call step judges its outcomes by it,
// and the execution client the refusals in its batches' answers (a rate
// limit's calls wait for its window and go again together).

#include <cstdint>
#include <string_view>

#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

enum class Said : uint8_t {
  Reverted,        // the call's execution reverted: the client's
  BlockLacked,     // the server does not have the block named
  StateLacked,     // nor the state of it (a full node keeps recent state only)
  QuotaSpent,      // a rate limit of the day or the month: no second's wait ends it
  RateLimited,     // in providers' words or codes
  RequestLimited,  // a limit of this one request: another server's may be larger
  Passing,         // the server's passing state
  NotServed,       // a method the server, or the key's plan, does not serve
  Other,           // none of these: the client's
};

// What the object `o` of a call of `method` (lower case; empty where the
// call is not known) says, by the table.
Said saidBy(const RpcErrorObject& o, std::string_view method = {});

}  // namespace verified_proxy
