#include "verified_proxy/engine/providers_words.hpp"

#include <initializer_list>
#include <string>

#include "utils/asciitext.hpp"

namespace verified_proxy {

namespace {

bool hasAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

struct ProvidersWords {
  Said meaning;
  std::initializer_list<int64_t> codes;
  std::initializer_list<std::string_view> words;  // lower case, found in the message
  // The words count only in a message that names the call's method.
  bool namingTheMethod = false;
};

// The one table of providers' words, judged in this order, the first row
// whose codes or words the object has: an execution's revert is the
// client's whatever its reason says ("capacity exceeded", "quota", "unknown
// block"); a rate limit's words may name a plan ("upgrade your account");
// a limit of one request may name the method and the tier ("Under the Free
// tier plan, you can make eth_getLogs requests with up to a 10 block
// range").
const ProvidersWords kProvidersWords[] = {
    {Said::Reverted, {3}, {"execution reverted", "revert"}},
    // Besu's code, "Unknown block"; geth says "header for hash not found"
    // of a block named by hash.
    {Said::BlockLacked,
     {-39001},
     {"header not found", "header for hash not found", "unknown block", "block not found"}},
    {Said::StateLacked, {}, {"missing trie node"}},
    // A rate limit of a day or a month ("daily request count exceeded").
    {Said::QuotaSpent, {}, {"daily", "per day", "monthly", "per month"}},
    // A rate limit, in providers' words.
    {Said::RateLimited,
     {},
     {"rate limit", "rate-limit", "ratelimit", "too many requests", "per second", "/second", "/sec",
      "request limit reached", "requests limit reached", "exceeded its compute units", "capacity", "quota"}},
    // Its block range, the size of its answer, the count of its results.
    {Said::RequestLimited,
     {},
     {"block range", "blocks range", "range limit", "range is too large", "range too large", "exceed maximum",
      "is limited to", "response size", "size exceeded", "too large", "returned more than", "too many results"}},
    // JSON-RPC's "limit exceeded", an HTTP status put in the object, a
    // provider's own codes of a rate limit.
    {Said::RateLimited, {-32005, 429, -32007, -32029}, {}},
    // An internal error, a request that timed out inside the server, one it
    // cannot take now.
    {Said::Passing,
     {-32603, -32011},
     {"timed out", "timeout", "internal error", "try again", "temporarily", "overloaded", "busy"}},
    // No such method (-32601), not supported (-32004), not on the key's plan
    // ("eth_getProof is not available on the Free tier").
    {Said::NotServed, {-32601, -32004}, {" tier", " plan", "upgrade your"}},
    // Words naming the call's method as not served.
    {Said::NotServed,
     {},
     {"not available", "not supported", "unsupported", "not allowed", "disabled", "not enabled"},
     true},
};

}  // namespace

Said saidBy(const RpcErrorObject& o, std::string_view method) {
  const std::string m = utils::toLowerAscii(o.message);
  for (const ProvidersWords& row : kProvidersWords) {
    if (row.namingTheMethod && (method.empty() || m.find(method) == std::string::npos)) continue;
    for (const int64_t code : row.codes)
      if (o.code == code) return row.meaning;
    if (hasAny(m, row.words)) return row.meaning;
  }
  return Said::Other;
}

bool serverLacksBlock(const ErrorTuple& e) {
  return e.rpcError() && saidBy(e.rpcError().get(), {}) == Said::BlockLacked;
}

bool serverLacksState(const ErrorTuple& e) {
  return e.rpcError() && saidBy(e.rpcError().get(), {}) == Said::StateLacked;
}

}  // namespace verified_proxy
