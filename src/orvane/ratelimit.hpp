#pragma once
// TokenBucket: a budget of tokens that refills with time. tryConsume takes
// tokens at once or fails; consume returns a future that completes when its
// tokens have been collected. Waiting requests are served strictly in order
// of arrival by one background worker per bucket, which sleeps until the
// oldest request can be served.

#include <cstdint>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"

namespace orvane {

enum class ReplenishMode : uint8_t { Continuous = 0, Discrete = 1 };

struct BucketWaiter {
  Future<void> future;
  intptr_t needed = 0;
  intptr_t consumed = 0;
};

class TokenBucket final : public RcObject {
 public:
  intptr_t budget = 0;
  intptr_t capacity = 0;
  Moment lastUpdate;
  Duration fillDuration;
  Future<void> workFuture;
  std::vector<BucketWaiter> pendingRequests;
  Ref<AsyncEvent> manuallyReplenished;
  ReplenishMode replenishMode = ReplenishMode::Continuous;
};

// Starts full. A zero fillDuration means "no automatic refill".
Ref<TokenBucket> newTokenBucket(intptr_t capacity, Duration fillDuration, Moment start = Moment::now(),
                                ReplenishMode mode = ReplenishMode::Continuous);

// Updates to `now`, then takes `tokens` when the budget has them.
bool tryConsume(TokenBucket& bucket, intptr_t tokens, Moment now = Moment::now());
// Completes when `tokens` have been collected (at once when available).
// Raises: CancelledError.
Future<void> consume(const Ref<TokenBucket>& bucket, intptr_t tokens, Moment now = Moment::now());
// Tokens produced since lastUpdate; advances lastUpdate by the time they used.
intptr_t mint(TokenBucket& bucket, Moment now);
// Hands tokens to waiting requests in order, the rest to the budget.
void refill(TokenBucket& bucket, intptr_t tokens);
void update(TokenBucket& bucket, Moment now);

}  // namespace orvane
