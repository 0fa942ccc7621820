// The inbound request quotas of a stock node of a widely used TypeScript
// consensus client, and its limiter: what the rig's consensus nodes answer
// a peer that asks more often than that client allows.
//
// The quotas are that client's own at its default `rateLimitMultiplier`
// of 1, per peer and protocol, mirrored from @lodestar/beacon-node 1.44.0,
// src/network/reqresp/rateLimit.ts (rateLimitQuotas). The limiter is
// @lodestar/reqresp's RateLimiterGRCA (src/rate_limiter/rateLimiterGRCA.ts):
// a generic cell-rate algorithm whose bucket holds the whole quota and
// refills one token every quotaTimeMs / quota, a refused request costing
// nothing; ReqRespRateLimiter multiplies each quota by the multiplier (0
// turns limiting off). A request over its quota is answered by
// handleRequest (src/response/index.ts) with SERVER_ERROR (2) and the text
// of RequestErrorCode.REQUEST_RATE_LIMITED, "REQUEST_ERROR_RATE_LIMITED".

export const STOCK_QUOTAS = {
  status: { quota: 5, quotaTimeMs: 15_000 },
  goodbye: { quota: 1, quotaTimeMs: 10_000 },
  ping: { quota: 2, quotaTimeMs: 10_000 },
  metadata: { quota: 2, quotaTimeMs: 5_000 },
  bootstrap: { quota: 5, quotaTimeMs: 15_000 },
  // One token per update asked (getRequestCount: the request's count).
  range: { quota: 128, quotaTimeMs: 10_000 },
  finality: { quota: 2, quotaTimeMs: 12_000 },
  optimistic: { quota: 2, quotaTimeMs: 12_000 },
};

export const RATE_LIMITED_CODE = 2;
export const RATE_LIMITED_TEXT = 'REQUEST_ERROR_RATE_LIMITED';

// RateLimiterGRCA.allows, key by key.
class Grca {
  constructor(quota, quotaTimeMs) {
    this.msPerBucket = quotaTimeMs;
    this.msPerToken = quotaTimeMs / quota;
    this.tat = new Map();
    this.start = Date.now();
  }

  allows(key, tokens) {
    const now = Date.now() - this.start;
    const additional = this.msPerToken * tokens;
    if (additional > this.msPerBucket) return false;
    let tat = this.tat.get(key);
    if (tat === undefined) {
      tat = now;
      this.tat.set(key, tat);
    }
    if (now < tat + additional - this.msPerBucket) return false;
    this.tat.set(key, Math.max(now, tat) + additional);
    return true;
  }
}

// A limiter over STOCK_QUOTAS scaled by `multiplier` (0: none), with
// `overrides` ({name: {quota, quotaTimeMs}}) in place of some; a quota of
// 0 refuses every request of that protocol. allows(name, peer, count)
// says whether the request may be served.
export function stockRateLimiter(multiplier = 1, overrides = {}) {
  const limiters = new Map();
  for (const [name, q] of Object.entries({ ...STOCK_QUOTAS, ...overrides })) {
    if (overrides[name]?.quota === 0) limiters.set(name, { allows: () => false });
    else if (multiplier > 0) limiters.set(name, new Grca(q.quota * multiplier, q.quotaTimeMs));
  }
  return {
    allows: (name, peer, count = 1) => limiters.get(name)?.allows(peer, Math.max(1, count)) ?? true,
  };
}
