#include "verified_proxy/frontend/subscriptions.hpp"

#include <algorithm>

#include "hashes/sysrand.hpp"
#include "json_rpc/errors.hpp"
#include "json_serialization/writer.hpp"
#include "orvane/timer.hpp"
#include "serialization/errors.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/receipts.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "web3/conversions.hpp"

namespace verified_proxy {

using json_rpc::JsonString;
using json_rpc::ParamsMismatchError;
using json_rpc::RequestParamKind;
using json_rpc::RequestParamsRx;
using orvane::Future;

namespace {

// A notification but for the subscription it is sent for: the result is
// written once, however many subscriptions are told of it, and each text is
// the subscription's id spliced between the fixed head and this tail.
class NoteBody {
 public:
  explicit NoteBody(std::string_view result) {
    tail_.reserve(kMid.size() + result.size() + 2);
    tail_ += kMid;
    tail_ += result;
    tail_ += "}}";
  }
  std::string to(std::string_view id) const {
    std::string text;
    text.reserve(kHead.size() + id.size() + tail_.size());
    text += kHead;
    text += id;
    text += tail_;
    return text;
  }

 private:
  static constexpr std::string_view kHead =
      R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":")";
  static constexpr std::string_view kMid = R"(","result":)";
  std::string tail_;
};

}  // namespace

// A verified block's logs, held once for every subscription told of them.
struct SubscriptionHub::BlockLogs {
  Hash32 hash;
  std::vector<LogObject> logs;  // with the verified header's timestamp
  std::vector<NoteBody> notes;  // each log's notification, written once
};

struct SubscriptionHub::Subscription {
  bool logs = false;
  uint64_t since = 0;  // heads of a later sequence number are announced
  // The filter's address and topics as text: subscriptions of one filter
  // match the same logs of a block, which is matched once for them all.
  std::string filterKey;
  std::unique_ptr<LogMatcher> matcher;
  std::unique_ptr<BloomQuery> bloom;
  // The recent blocks this subscription was told logs of, for a branch
  // change to take back (the matcher picks the same logs again); oldest
  // first.
  std::deque<BlockLogsRef> announced;
};

struct SubscriptionHub::Session {
  std::weak_ptr<json_rpc::RpcCaller> caller;
  std::map<std::string, Subscription> subs;
};

namespace {

// ---- parameters ----

size_t paramCount(const RequestParamsRx& p) {
  return p.kind == RequestParamKind::rpPositional ? p.positional.size() : p.named.size();
}

// The JSON text of parameter `index`, or of the one named `name`; none
// when absent or null.
std::optional<std::string_view> paramAt(const RequestParamsRx& p, size_t index, std::string_view name) {
  if (p.kind == RequestParamKind::rpPositional) {
    if (index >= p.positional.size() || p.positional[index].kind == json_serialization::JsonValueKind::Null)
      return std::nullopt;
    return p.positional[index].param.text();
  }
  for (const auto& e : p.named)
    if (e.name == name && e.value.text != "null") return std::string_view(e.value.text);
  return std::nullopt;
}

void expectCount(const RequestParamsRx& p, size_t required, size_t most) {
  const size_t n = paramCount(p);
  if (n >= required && n <= most) return;
  if (required == most)
    throw ParamsMismatchError("Expected " + std::to_string(most) + " JSON parameter(s) but got " + std::to_string(n));
  throw ParamsMismatchError("Expected at least " + std::to_string(required) + " and maximum " + std::to_string(most) +
                            " Json parameter(s) but got " + std::to_string(n));
}

template <class T>
T decodeParam(std::optional<std::string_view> text, std::string_view name, std::string_view typeName) {
  if (!text)
    throw ParamsMismatchError("Parameter [" + std::string(name) + "] of type '" + std::string(typeName) +
                              "' could not be decoded: a value is required");
  try {
    return web3::decodeEth<T>(*text);
  } catch (const serialization::SerializationError& e) {
    throw ParamsMismatchError("Parameter [" + std::string(name) + "] of type '" + std::string(typeName) +
                              "' could not be decoded: " + e.message());
  }
}

[[noreturn]] void refuse(int64_t code, std::string message) {
  throw json_rpc::ApplicationError(std::move(message), code);
}

// A failed query as the JSON-RPC error it answers.
[[noreturn]] void raiseQueryError(std::string_view method, const ErrorTuple& e) {
  RpcErrorObject o = rpcErrorOf(method, e);
  std::optional<JsonString> data;
  if (!o.data.empty()) data = JsonString{std::move(o.data)};
  throw json_rpc::ApplicationError(std::move(o.message), o.code, std::move(data));
}

JsonString quotedJson(std::string_view text) {
  JsonString s;
  json_serialization::addEscapedJson(s.text, text);
  return s;
}

// ---- notifications ----

struct FanOutSlice {
  orvane::Duration length;
  orvane::Moment began = orvane::Moment::now();
  bool over() const { return orvane::Moment::now() - began >= length; }
};

}  // namespace

SubscriptionHub::SubscriptionHub(EngineRef engine, ExecutionApiFrontendRef api)
    : engine_(std::move(engine)), api_(std::move(api)) {
  randomBytes = [](std::span<uint8_t> out) {
    const ptrdiff_t got = hashes::randomBytes(out);
    return got < 0 ? size_t{0} : static_cast<size_t>(got);
  };
}

SubscriptionHubRef newSubscriptionHub(EngineRef engine, ExecutionApiFrontendRef api) {
  auto hub = std::make_shared<SubscriptionHub>(engine, std::move(api));
  engine->headerStore->addHeadListener(hub);
  return hub;
}

results::Opt<std::string> SubscriptionHub::freshId(const std::function<bool(const std::string&)>& taken) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<uint8_t, kFilterIdBytes> bytes{};
    if (randomBytes(bytes) < bytes.size()) return results::none();
    std::string id = filterIdOf(bytes);
    if (!taken(id)) return results::some(std::move(id));
  }
  return results::none();
}

SubscriptionHub::Session* SubscriptionHub::sessionOf(const json_rpc::RpcCallerRef& caller) {
  // A session that has ended holds nothing more.
  if (!caller->notify) return nullptr;
  auto it = sessions_.find(caller->key);
  if (it != sessions_.end()) return it->second.get();
  auto& s = sessions_[caller->key];
  s = std::make_unique<Session>();
  s->caller = caller;
  // The hub outlives no session it serves, and a session outlives the hub
  // only at the proxy's stop: a weak reference either way.
  std::weak_ptr<SubscriptionHub> weak = weak_from_this();
  caller->onEnd([weak, key = caller->key] {
    if (auto hub = weak.lock()) hub->endSession(key);
  });
  return s.get();
}

void SubscriptionHub::endSession(const std::string& key) {
  sessions_.erase(key);
  blockFilters_.eraseSession(key);
  if (api_) api_->dropClientFilters(key);
}

// ---- methods ----

Future<JsonString> SubscriptionHub::subscribe(RequestParamsRx params) {
  const json_rpc::RpcCallerRef caller = params.caller;
  if (!caller || !caller->isSession()) refuse(-32601, "notifications not supported");
  expectCount(params, 1, 2);
  const std::string kind = decodeParam<std::string>(paramAt(params, 0, "kind"), "kind", "string");
  Subscription sub;
  sub.since = headSeq_;
  if (kind == "logs") {
    auto options = paramAt(params, 1, "filter");
    FilterOptions filter = options ? decodeParam<FilterOptions>(options, "filter", "FilterOptions") : FilterOptions{};
    if (filter.blockHash || filter.fromBlock || filter.toBlock)
      refuse(-32602, "a logs subscription takes only address and topics");
    sub.logs = true;
    sub.filterKey = web3::encodeEth(filter);
    sub.matcher = std::make_unique<LogMatcher>(filter.address, filter.topics);
    sub.bloom = std::make_unique<BloomQuery>(filter);
  } else if (kind == "newHeads") {
    if (paramCount(params) > 1) refuse(-32602, "a newHeads subscription takes no options");
  } else if (kind == "newPendingTransactions") {
    refuse(-32602, "newPendingTransactions is not served: the proxy sees no transaction pool it could verify");
  } else {
    refuse(-32602, "unknown subscription kind: " + kind.substr(0, 64));
  }
  Session* found = sessionOf(caller);
  if (!found) refuse(-32000, "the connection has closed");
  Session& session = *found;
  if (session.subs.size() >= kMaxSubscriptionsPerConnection)
    refuse(-32005,
           "too many subscriptions on this connection (limit " + std::to_string(kMaxSubscriptionsPerConnection) + ")");
  // Subscription ids are a session's own: another's may be the same.
  auto id = freshId([&](const std::string& i) { return session.subs.contains(i); });
  if (!id) refuse(-32000, "Couldn't generate a random identifier for the subscription");
  session.subs.emplace(*id, std::move(sub));
  SVP_DEBUG("New subscription", topics = "vp_frontend", ("kind", kind), ("id", *id));
  co_return quotedJson(*id);
}

Future<JsonString> SubscriptionHub::unsubscribe(RequestParamsRx params) {
  const json_rpc::RpcCallerRef caller = params.caller;
  if (!caller || !caller->isSession()) refuse(-32601, "notifications not supported");
  expectCount(params, 1, 1);
  const std::string id = decodeParam<std::string>(paramAt(params, 0, "id"), "id", "string");
  auto it = sessions_.find(caller->key);
  // Only the session that made a subscription can end it.
  const bool removed = it != sessions_.end() && it->second->subs.erase(id) > 0;
  co_return JsonString{removed ? "true" : "false"};
}

namespace {

// What a caller's filters are counted under: its source host, else (a
// router that knows no source) its own key; empty for no caller.
std::string quotaParty(const json_rpc::RpcCallerRef& caller) {
  if (!caller) return {};
  return caller->party.empty() ? caller->key : caller->party;
}

// The session a caller's filters end with; empty over HTTP.
std::string sessionKey(const json_rpc::RpcCallerRef& caller) {
  return caller && caller->isSession() ? caller->key : std::string();
}

}  // namespace

Future<JsonString> SubscriptionHub::newBlockFilter(RequestParamsRx params) {
  expectCount(params, 0, 0);
  const std::string party = quotaParty(params.caller);
  const std::string session = sessionKey(params.caller);
  if (!session.empty() && !sessionOf(params.caller)) refuse(-32000, "the connection has closed");
  const auto t = now();
  BlockFilter filter{blockHashesAnnounced_};
  // A block filter holds one number: the table's count bounds it before
  // its bytes do.
  auto room = blockFilters_.makeRoom(party, kMaxBlockFiltersPerClient,
                                     FilterTable<BlockFilter>::bytesOf(filter, party, session), t);
  if (!room.made)
    refuse(-32005, "too many block filters for this client (limit " + std::to_string(kMaxBlockFiltersPerClient) + ")");
  for (const auto& evicted : room.evicted)
    SVP_DEBUG("Dropping a block filter to make room", topics = "vp_frontend", ("filterId", evicted));
  auto id = freshId([&](const std::string& i) { return blockFilters_.contains(i); });
  if (!id) refuse(-32000, "Couldn't generate a random identifier for the filter");
  blockFilters_.insert(*id, filter, party, session, t);
  co_return quotedJson(*id);
}

Future<JsonString> SubscriptionHub::newFilter(RequestParamsRx params) {
  if (!api_) refuse(-32601, "log filters are not served here");
  expectCount(params, 1, 1);
  FilterOptions filter =
      decodeParam<FilterOptions>(paramAt(params, 0, "filterOptions"), "filterOptions", "FilterOptions");
  const json_rpc::RpcCallerRef caller = params.caller;
  if (caller && caller->isSession() && !sessionOf(caller)) refuse(-32000, "the connection has closed");
  auto installing = caller ? api_->newFilterFor(quotaParty(caller), sessionKey(caller), std::move(filter))
                           : api_->eth_newFilter(std::move(filter));
  EngineResult<std::string> r = co_await installing;
  if (!r) raiseQueryError("eth_newFilter", r.error());
  // A session that ended while the filter was installed takes it along.
  if (caller && caller->isSession() && !caller->notify) api_->dropClientFilters(caller->key);
  co_return JsonString{web3::encodeEth(r.value())};
}

Future<JsonString> SubscriptionHub::filterChanges(RequestParamsRx params) {
  expectCount(params, 1, 1);
  std::string id = decodeParam<std::string>(paramAt(params, 0, "filterId"), "filterId", "string");
  if (BlockFilter* found = blockFilters_.poll(id, now())) {
    BlockFilter& f = *found;
    const uint64_t oldest = blockHashesAnnounced_ - blockHashes_.size();
    const uint64_t from = f.next;
    f.next = blockHashesAnnounced_;
    if (from < oldest)
      refuse(-32005, "the block filter missed " + std::to_string(oldest - from) + " new blocks: more than the " +
                         std::to_string(kBlockFilterBacklog) +
                         " kept between polls came since the last one; it goes on from the newest block");
    std::string text = "[";
    for (size_t i = static_cast<size_t>(from - oldest); i < blockHashes_.size(); ++i) {
      if (text.size() > 1) text += ',';
      text += web3::encodeEth(blockHashes_[i]);
    }
    text += ']';
    co_return JsonString{std::move(text)};
  }
  if (!api_) refuse(-32000, "Filter doesn't exist");
  auto polling = api_->eth_getFilterChanges(std::move(id));
  auto r = co_await polling;
  if (!r) raiseQueryError("eth_getFilterChanges", r.error());
  co_return JsonString{web3::encodeEth(r.value())};
}

Future<JsonString> SubscriptionHub::uninstallFilter(RequestParamsRx params) {
  expectCount(params, 1, 1);
  std::string id = decodeParam<std::string>(paramAt(params, 0, "filterId"), "filterId", "string");
  if (blockFilters_.erase(id)) co_return JsonString{"true"};
  if (!api_) co_return JsonString{"false"};
  auto removing = api_->eth_uninstallFilter(std::move(id));
  auto r = co_await removing;
  if (!r) raiseQueryError("eth_uninstallFilter", r.error());
  co_return JsonString{r.value() ? "true" : "false"};
}

// ---- announcing ----

void SubscriptionHub::onNewHead(const Hash32& hash) {
  pending_.push_back(PendingHead{hash, ++headSeq_, now()});
  if (pumping_) return;
  pumping_ = true;
  orvane::asyncSpawn(pump(shared_from_this()));
}

Future<void> SubscriptionHub::pump(std::shared_ptr<SubscriptionHub> self) {
  while (!self->pending_.empty()) {
    // Heads that came in meanwhile are reached through the newest one's
    // parents: only the newest is fetched.
    PendingHead head = self->pending_.back();
    self->pending_.clear();
    try {
      co_await self->announceHead(head);
    } catch (const orvane::CancelledError&) {
      break;
    } catch (const std::exception& e) {
      SVP_WARN("Could not announce a new head", topics = "vp_frontend", ("err", std::string_view(e.what())));
    }
  }
  self->pumping_ = false;
}

Future<void> SubscriptionHub::announceHead(PendingHead head) {
  if (sessions_.empty() && blockFilters_.empty()) {
    // Nobody to tell: the chain announced so far starts again here.
    announced_.clear();
    co_return;
  }
  auto index = [this](const Hash32& h) -> std::optional<size_t> {
    for (size_t i = announced_.size(); i-- > 0;)
      if (announced_[i].hash == h) return i;
    return std::nullopt;
  };
  std::vector<Hash32> dropped;
  std::vector<Fresh> fresh;
  if (auto at = index(head.hash)) {
    // Back to a block announced before: only what lay above it leaves.
    for (size_t i = announced_.size(); i-- > *at + 1;) dropped.push_back(announced_[i].hash);
    announced_.resize(*at + 1);
  } else {
    auto fetching = getTrustedHeader(engine_, head.hash, HeaderTrust::Optimistic);
    auto header = penalized(*engine_, co_await fetching);
    if (!header) {
      SVP_WARN("New head not announced: its header was not verified", topics = "vp_frontend",
               ("hash", web3::encodeEth(head.hash)), ("err", header.error().errMsg));
      co_return;
    }
    fresh.push_back(Fresh{header.value(), head.hash});
    // Walk down the parents, each fetched by its verified hash, to a block
    // announced before.
    std::optional<size_t> ancestor;
    while (!announced_.empty() && fresh.size() <= kAnnouncedDepth) {
      const Header& oldest = fresh.back().header;
      if ((ancestor = index(oldest.parentHash))) break;
      if (oldest.number == 0 || oldest.number <= announced_.front().number) break;
      auto parentFetch = getTrustedHeader(engine_, oldest.parentHash, HeaderTrust::Optimistic);
      auto parent = penalized(*engine_, co_await parentFetch);
      if (!parent) break;
      fresh.push_back(Fresh{parent.value(), oldest.parentHash});
    }
    if (ancestor) {
      for (size_t i = announced_.size(); i-- > *ancestor + 1;) dropped.push_back(announced_[i].hash);
      announced_.resize(*ancestor + 1);
    } else {
      // No link to what was announced: the new head alone.
      fresh.resize(1);
    }
    std::reverse(fresh.begin(), fresh.end());
  }
  const size_t removed = dropped.size();
  if (!dropped.empty()) {
    auto removing = announceRemoved(std::move(dropped));
    co_await removing;
  }
  for (auto& block : fresh) co_await announceBlock(std::move(block), head);
  if (!fresh.empty())
    SVP_DEBUG("Announced new head", topics = "vp_frontend", ("blocks", fresh.size()), ("removed", removed),
              ("latency_us", static_cast<int64_t>(lastAnnounceLatency.count() / 1000)));
}

// Which of a block's logs each distinct filter matches, found once per
// block for all the subscriptions of that filter.
class SubscriptionHub::MatchCache {
 public:
  const std::vector<uint32_t>& of(const Subscription& sub, const BlockLogs& block) {
    auto& byFilter = byBlock_[&block];
    if (auto it = byFilter.find(sub.filterKey); it != byFilter.end()) return it->second;
    std::vector<uint32_t> picked;
    for (size_t i = 0; i < block.logs.size(); ++i)
      if (sub.matcher->matches(block.logs[i].address, block.logs[i].topics)) picked.push_back(static_cast<uint32_t>(i));
    return byFilter.emplace(sub.filterKey, std::move(picked)).first->second;
  }

 private:
  // The indexes of the matching logs, by block and filter.
  std::map<const BlockLogs*, std::map<std::string, std::vector<uint32_t>, std::less<>>> byBlock_;
};

Future<void> SubscriptionHub::fanOut(
    uint64_t seq, std::function<bool(const std::string& id, Subscription& sub, json_rpc::RpcCaller* caller)> tell) {
  // Sessions are looked up again after each pause: they may end meanwhile.
  FanOutSlice slice{fanOutSlice};
  for (const auto& key : sessionKeys()) {
    if (slice.over()) {
      co_await orvane::sleepAsync(orvane::ZeroDuration);
      slice = FanOutSlice{fanOutSlice};
    }
    auto found = sessions_.find(key);
    if (found == sessions_.end()) continue;
    auto caller = found->second->caller.lock();
    json_rpc::RpcCaller* sink = caller && caller->notify ? caller.get() : nullptr;
    for (auto& [id, sub] : found->second->subs) {
      if (sub.since >= seq) continue;
      // A session that takes no more is closing: the rest of its
      // subscriptions are passed over.
      if (!tell(id, sub, sink)) sink = nullptr;
    }
  }
}

Future<void> SubscriptionHub::announceRemoved(std::vector<Hash32> dropped) {
  // Each dropped block's logs written once as removed, for every
  // subscription told of them.
  std::vector<std::pair<BlockLogsRef, std::vector<NoteBody>>> removedNotes;
  auto removedOf = [&](const BlockLogsRef& block) -> const std::vector<NoteBody>& {
    for (const auto& [b, notes] : removedNotes)
      if (b == block) return notes;
    std::vector<NoteBody> notes;
    notes.reserve(block->logs.size());
    for (LogObject log : block->logs) {
      log.removed = true;
      notes.emplace_back(web3::encodeEth(log));
    }
    return removedNotes.emplace_back(block, std::move(notes)).second;
  };
  MatchCache matched;
  // Every subscription told of a dropped block is told of its removal.
  auto fanning = fanOut(UINT64_MAX, [&](const std::string& id, Subscription& sub, json_rpc::RpcCaller* sink) {
    if (!sub.logs) return true;
    bool taking = sink != nullptr;
    // Newest block first, as the branch is unwound.
    for (const Hash32& h : dropped) {
      auto it = std::find_if(sub.announced.begin(), sub.announced.end(), [&](const auto& b) { return b->hash == h; });
      if (it == sub.announced.end()) continue;
      const BlockLogsRef block = *it;
      sub.announced.erase(it);
      if (!taking) continue;
      const auto& notes = removedOf(block);
      for (uint32_t i : matched.of(sub, *block))
        if (!(taking = sink->notify(notes[i].to(id)))) break;
    }
    return taking;
  });
  co_await fanning;
}

std::vector<std::string> SubscriptionHub::sessionKeys() const {
  std::vector<std::string> keys;
  keys.reserve(sessions_.size());
  for (const auto& [key, session] : sessions_) keys.push_back(key);
  return keys;
}

void SubscriptionHub::pushBlockHash(const Hash32& hash) {
  blockHashes_.push_back(hash);
  ++blockHashesAnnounced_;
  if (blockHashes_.size() > kBlockFilterBacklog) blockHashes_.pop_front();
}

Future<void> SubscriptionHub::announceBlock(Fresh block, PendingHead newest) {
  const uint64_t seq = newest.seq;
  const NoteBody head(web3::encodeHeadObject(block.header, block.hash));
  bool wantLogs = false;
  auto heads = fanOut(seq, [&](const std::string& id, Subscription& sub, json_rpc::RpcCaller* sink) {
    if (sub.logs) {
      wantLogs = wantLogs || sub.bloom->mayMatch(block.header.logsBloom);
      return true;
    }
    return sink && sink->notify(head.to(id));
  });
  co_await heads;
  // The head's own header is with the writers now; its logs may follow
  // once the block's receipts are verified.
  if (block.hash == newest.hash)
    lastAnnounceLatency = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - newest.arrived);
  pushBlockHash(block.hash);
  announced_.push_back(Announced{block.hash, block.header.number});
  while (announced_.size() > kAnnouncedDepth) announced_.pop_front();
  if (!wantLogs) co_return;
  auto fetching = getBlockReceipts(engine_, block.header, block.hash);
  auto bundle = penalized(*engine_, co_await fetching);
  if (!bundle) {
    SVP_WARN("Logs of a new block not announced: its receipts were not verified", topics = "vp_frontend",
             ("hash", web3::encodeEth(block.hash)), ("err", bundle.error().errMsg));
    co_return;
  }
  auto logs = std::make_shared<BlockLogs>();
  logs->hash = block.hash;
  for (const auto& rx : *bundle.value().receipts)
    for (const auto& log : rx->logs) {
      logs->logs.push_back(log);
      // The verified header's, as execution servers add it.
      logs->logs.back().blockTimestamp = results::some(web3::Quantity(block.header.timestamp));
      logs->notes.emplace_back(web3::encodeEth(logs->logs.back()));
    }
  const BlockLogsRef shared = std::move(logs);
  MatchCache matched;
  // Sessions may have come and gone while the receipts were fetched.
  auto told = fanOut(seq, [&](const std::string& id, Subscription& sub, json_rpc::RpcCaller* sink) {
    if (!sub.logs || !sub.bloom->mayMatch(block.header.logsBloom)) return true;
    const auto& picked = matched.of(sub, *shared);
    if (picked.empty()) return true;
    // Kept for a branch change to take back, told or not.
    sub.announced.push_back(shared);
    while (sub.announced.size() > kAnnouncedDepth) sub.announced.pop_front();
    for (uint32_t i : picked)
      if (!sink || !sink->notify(shared->notes[i].to(id))) return false;
    return true;
  });
  co_await told;
}

// ---- registration ----

namespace {

// The call of one method, keeping the hub alive until it ends.
Future<JsonString> withHub(SubscriptionHubRef hub, Future<JsonString> (SubscriptionHub::*op)(RequestParamsRx),
                           RequestParamsRx params) {
  auto running = ((*hub).*op)(std::move(params));
  co_return co_await running;
}

}  // namespace

void injectSubscriptions(json_rpc::RpcRouter& router, SubscriptionHubRef hub) {
  using Op = Future<JsonString> (SubscriptionHub::*)(RequestParamsRx);
  const std::pair<const char*, Op> rows[] = {
      {"eth_subscribe", &SubscriptionHub::subscribe},
      {"eth_unsubscribe", &SubscriptionHub::unsubscribe},
      {"eth_newBlockFilter", &SubscriptionHub::newBlockFilter},
      {"eth_newFilter", &SubscriptionHub::newFilter},
      {"eth_getFilterChanges", &SubscriptionHub::filterChanges},
      {"eth_uninstallFilter", &SubscriptionHub::uninstallFilter},
  };
  for (const auto& row : rows) {
    const Op op = row.second;
    json_rpc::register_(router, row.first,
                        [hub, op](RequestParamsRx params) { return withHub(hub, op, std::move(params)); });
  }
  json_rpc::register_(router, "eth_newPendingTransactionFilter", [](RequestParamsRx) -> Future<JsonString> {
    refuse(-32601, "eth_newPendingTransactionFilter is not served: the proxy sees no transaction pool it could verify");
    co_return JsonString{};
  });
}

}  // namespace verified_proxy
