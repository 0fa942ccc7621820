#include "verified_proxy/start_execution.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"
#include "strelko/url.hpp"
#include "verified_proxy/engine/call_step.hpp"

namespace verified_proxy {

BackendCapabilities executionCapabilitiesFor(bool hasArchive, bool hasPrivateTx) {
  uint16_t bits = kAllExecutionCapabilities.bits;
  if (hasArchive) bits &= static_cast<uint16_t>(~kArchiveCapabilities.bits);
  if (hasPrivateTx) bits &= static_cast<uint16_t>(~kPrivateTxCapabilities.bits);
  return BackendCapabilities{bits};
}

namespace {

struct ExecStartTexts {
  const char* initError;
  const char* connectError;
  const char* connected;  // a WebSocket backend, connected at start
  const char* added;      // an HTTP backend, which connects on its first call
  const char* noneWorked;
  const char* checking;   // the start waits for the servers' chain checks
  const char* unchecked;  // the start goes on while some checks still run
};

const ExecStartTexts kExecutionTexts{"Error initializing backend client",
                                     "Error connecting to backend",
                                     "Connected to execution backend",
                                     "Using execution backend, connecting on first call",
                                     "Couldn't connect to any execution API backend",
                                     "Checking the chain of the execution servers",
                                     "Execution servers not checked in time, going on"};
// The archive servers are execution servers, named as such but where the
// start waits for them.
const ExecStartTexts kArchiveTexts = [] {
  ExecStartTexts t = kExecutionTexts;
  t.checking = "Checking the chain of the archive servers";
  t.unchecked = "Archive servers not checked in time, going on";
  return t;
}();
const ExecStartTexts kPrivateTxTexts{"Error initializing private tx client",
                                     "Error connecting to private tx backend",
                                     "Connected to private tx backend",
                                     "Using private tx backend, connecting on first call",
                                     "Couldn't connect to any private mempool backend",
                                     "Checking the chain of the private tx servers",
                                     "Private tx servers not checked in time, going on"};

// One list of execution URLs: its servers' capabilities and texts.
struct ExecGroup {
  std::vector<std::string> urls;
  BackendCapabilities caps;
  ExecStartTexts texts;
};

// A time limit as an operator gives it: "2s", or "1500ms".
std::string limitText(orvane::Duration d) {
  const int64_t ms = orvane::milliseconds(d);
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// The engine's deadline of a call, as the start bounds each server by it;
// none when calls have no deadline.
orvane::Duration startBound(const RpcVerificationEngine& engine) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(engine.callDeadline).count();
  return ms > 0 ? orvane::milliseconds(ms) : orvane::InfiniteDuration;
}

// Brings server `idx` up as a call would meet it, within one call deadline
// from now: a WebSocket server connected within `bound`, then its chain
// asked through the call step, in what is left of the deadline (the check
// itself bounded by the client's checkTimeout). The step times the check
// as the server's answer, marks an answer as the server in reach, and pays
// a failure to answer (the deadline passed included) by its table, which
// puts the server out of reach until it answers; an upgrade that took the
// whole deadline is paid the same way. Raises: CancelledError.
orvane::Future<void> bringUp(EngineRef engine, JsonRpcClientRef client, int64_t idx, orvane::Duration bound,
                             ExecStartTexts texts) {
  const auto from = engine->now();
  if (client->kind == ClientKind::WebSocket) {
    std::string failure;
    bool timedOut = false;
    try {
      auto connecting = start(client);
      auto bounded = orvane::wait(connecting, bound);
      auto started = co_await bounded;
      if (!started) failure = started.error().errMsg;
    } catch (const orvane::AsyncTimeoutError&) {
      timedOut = true;
      failure = callDeadlinePassed(engine->callDeadline, idx, engine->deadlineOption).errMsg;
    }
    if (failure.empty()) {
      SVP_INFO(texts.connected, topics = "vp_main", ("url", strelko::logUrl(client->url)));
    } else {
      // A WebSocket server out of reach at start (not up yet, restarting)
      // is connected again on a call, as one that went away later is: an
      // HTTP server is treated the same way.
      SVP_WARN(texts.connectError, topics = "vp_main", ("url", strelko::logUrl(client->url)), ("err", failure));
      SVP_INFO(texts.added, topics = "vp_main", ("url", strelko::logUrl(client->url)));
      client->started = true;
      // One that took the whole deadline is not asked again now.
      if (timedOut) {
        chainCheckCut(*engine, idx);
        co_return;
      }
    }
  }
  // What is left of the deadline after the upgrade: the start waits no
  // longer for any server than for one call.
  std::chrono::steady_clock::duration left{};
  if (engine->callDeadline.count() > 0)
    left = std::max<std::chrono::steady_clock::duration>(engine->callDeadline - (engine->now() - from),
                                                         std::chrono::nanoseconds(1));
  const auto began = engine->now();
  auto checking = checkChain(client);
  auto asking = timedChainCheck(engine, idx, std::move(checking), began, left);
  (void)co_await asking;
}

// Whether the chain check `client` began runs on.
bool checkRuns(const JsonRpcClient& client) { return client.checking && !client.checking.finished(); }

// A server whose check the step cut at the deadline (`up`, its bring-up)
// while the check itself ran on: used again as soon as the check finds it
// serving, as it would be after an answer to any call.
orvane::Future<void> usedOnceChecked(EngineRef engine, JsonRpcClientRef client, int64_t idx, orvane::Future<void> up) {
  co_await orvane::join(up);
  if (!up.completed() || !checkRuns(*client)) co_return;
  auto late = client->checking;
  co_await orvane::join(late);
  if (late.completed() && late.value()) engine->reachedAgain(idx);
}

// What a start of the groups has made so far: the clients by group, and
// the servers' bring-ups once begun.
struct GroupsMade {
  std::vector<std::vector<JsonRpcClientRef>> clients;
  std::vector<orvane::Future<void>> ups;
};

// Starts the groups' servers side by side, each group as startExecutionBackends
// says, with one wait for them all: until each group has a server serving
// its chain or has none left to check, and no longer than a call's
// deadline, the bound of each server's call step (bringUp). Servers still
// coming up then are named, out of reach as the step paid them; their
// checks go on. The clients by group, also in
// `made` as they are made. Raises: ProxyError (of the first group, in their
// order, that cannot start), CancelledError.
orvane::Future<std::vector<std::vector<JsonRpcClientRef>>> bringUpGroups(EngineRef engine,
                                                                         std::vector<ExecGroup> groups,
                                                                         std::shared_ptr<GroupsMade> made) {
  const orvane::Duration bound = startBound(*engine);
  std::vector<std::vector<JsonRpcClientRef>>& clients = made->clients;
  clients.resize(groups.size());
  struct Starting {
    JsonRpcClientRef client;
    int64_t idx;
    size_t group;
    orvane::Future<void> up;
  };
  std::vector<Starting> starting;
  // Made and registered in the groups' order, so that backend indexes
  // follow it; nothing is sent yet.
  for (size_t g = 0; g < groups.size(); ++g) {
    const ExecStartTexts& texts = groups[g].texts;
    // Why the URLs not used were not, for the error that ends the start when
    // none is.
    std::string failures;
    const auto failed = [&failures](const std::string& why) { failures += (failures.empty() ? "" : "; ") + why; };
    for (const auto& url : groups[g].urls) {
      auto made = init(url);
      if (!made) {
        SVP_ERROR(texts.initError, topics = "vp_main", ("err", made.error().errMsg));
        failed(made.error().errMsg);
        continue;
      }
      auto client = made.value();
      client->expectedChainId = engine->chainId;
      // A check begun on a server that hangs ends within one deadline.
      if (bound <= client->checkTimeout) {
        client->checkTimeout = bound;
        client->checkBound = engine->deadlineOption;
      }
      if (client->kind != ClientKind::WebSocket) {
        // Makes the address only: no name lookup, no connection.
        auto started = co_await start(client);
        if (!started) {
          SVP_ERROR(texts.connectError, topics = "vp_main", ("url", strelko::logUrl(url)),
                    ("err", started.error().errMsg));
          failed(strelko::redactedUrl(url) + ": " + started.error().errMsg);
          continue;
        }
        SVP_INFO(texts.added, topics = "vp_main", ("url", strelko::logUrl(url)));
      }
      // What the chain check finds of the server is written in its record.
      const int64_t idx = registerBackend(*engine, getExecutionApiBackend(client), groups[g].caps);
      clients[g].push_back(client);
      starting.push_back({client, idx, g, {}});
    }
    if (clients[g].empty())
      throw ProxyError(failures.empty() ? texts.noneWorked : texts.noneWorked + (": " + failures));
  }
  // Each server is asked for its chain now; one out of reach is asked when
  // it answers again. Servers of another chain, or no JSON-RPC servers at
  // all, only: nothing to use.
  // The checks run side by side, and one server that serves a group is
  // enough for it: one that never answers does not hold the start. Nor do
  // they all: the start's wait takes no longer than a call may (the backend
  // timeout); the servers still coming up then are out of reach until they
  // answer, as after any failure to answer.
  for (size_t g = 0; g < groups.size(); ++g)
    SVP_INFO(groups[g].texts.checking, topics = "vp_main", ("servers", clients[g].size()),
             ("timeout", limitText(clients[g].front()->checkTimeout)));
  for (auto& s : starting) {
    s.up = bringUp(engine, s.client, s.idx, bound, groups[s.group].texts);
    made->ups.push_back(s.up);
    made->ups.push_back(usedOnceChecked(engine, s.client, s.idx, s.up));
  }
  // What each server's check found, as its record holds it.
  const auto found = [&](const Starting& s) -> const ChainCheck& { return *engine->server(s.idx).chainCheck; };
  // Still coming up: its step not ended, or cut at the deadline while its
  // check runs on.
  const auto comingUp = [](const Starting& s) { return !s.up.finished() || checkRuns(*s.client); };
  const auto settled = [&](size_t g) {
    bool pending = false;
    for (const auto& s : starting) {
      if (s.group != g) continue;
      if (found(s).state == ServerState::Serving) return true;
      pending = pending || comingUp(s);
    }
    return !pending;
  };
  // Each step ends within the deadline, so the wait does too.
  for (;;) {
    bool all = true;
    for (size_t g = 0; g < groups.size(); ++g) all = all && settled(g);
    std::vector<orvane::AnyFuture> pending;
    for (const auto& s : starting)
      if (!s.up.finished()) pending.push_back(s.up);
    if (all || pending.empty()) break;
    auto first = orvane::one(pending);
    co_await first;
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    if (settled(g)) continue;
    std::string unchecked;
    for (const auto& s : starting)
      if (s.group == g && comingUp(s))
        unchecked += (unchecked.empty() ? "" : ", ") + strelko::redactedUrl(s.client->url);
    SVP_WARN(groups[g].texts.unchecked, topics = "vp_main", ("unchecked", unchecked),
             ("timeout", limitText(clients[g].front()->checkTimeout)));
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    std::string refused;
    size_t otherChain = 0;
    size_t namedOther = 0;
    size_t noChainId = 0;
    size_t notJsonRpc = 0;
    size_t noTls = 0;
    size_t untrusted = 0;
    size_t noWebSocket = 0;
    // Out of reach for an HTTP 401 (an engine API port, a key refused): it
    // serves nothing until the URL is mended.
    size_t authRefused = 0;
    for (const auto& s : starting) {
      if (s.group != g) continue;
      const ChainCheck& check = found(s);
      std::string said = check.reason;
      if (check.state == ServerState::OtherChain) {
        ++otherChain;
        if (check.noChainIdMethod) ++noChainId;
        if (check.namedOtherChain) ++namedOther;
      } else if (check.state == ServerState::NotJsonRpc) {
        ++notJsonRpc;
      } else if (check.state == ServerState::NoTls) {
        ++noTls;
      } else if (check.state == ServerState::Untrusted) {
        ++untrusted;
      } else if (check.state == ServerState::NoWebSocket) {
        ++noWebSocket;
      } else if (check.state == ServerState::Unreachable && !check.authRefused.empty()) {
        ++authRefused;
        said = check.authRefused;
      } else {
        continue;
      }
      refused += (refused.empty() ? "" : "; ") + said;
    }
    const size_t n = clients[g].size();
    if (otherChain + notJsonRpc + noTls + untrusted + noWebSocket + authRefused != n) continue;
    const char* why = noChainId == n     ? "no server serves eth_chainId"
                      : namedOther == n  ? "every server serves another chain"
                      : otherChain == n  ? "no server says its chain id"
                      : notJsonRpc == n  ? "no server is a JSON-RPC server"
                      : noTls == n       ? "no server answers TLS"
                      : untrusted == n   ? "no server's certificate is trusted"
                      : noWebSocket == n ? "no server answers WebSocket"
                      : authRefused == n ? "every server wants authorization (HTTP 401)"
                                         : "no server serves this chain";
    throw ProxyError(std::string(groups[g].texts.noneWorked) + ": " + why + " (" + refused + ")");
  }
  co_return clients;
}

// Ends what a failed start made: the bring-ups still running, then the
// clients, stopped as the proxy's stop stops them (which ends a chain
// check in flight too).
orvane::Future<void> stopMade(std::shared_ptr<GroupsMade> made) {
  std::vector<orvane::AnyFuture> running;
  for (const auto& up : made->ups)
    if (!up.finished()) running.emplace_back(up);
  if (!running.empty()) co_await orvane::cancelAndWait(running);
  StopList stops;
  for (auto& group : made->clients) stops.pushEach(group);
  auto stopping = stopAll(std::move(stops));
  co_await stopping;
}

// bringUpGroups, whose failure (one group that cannot start, or a
// cancellation) first stops the clients made for every group: nothing the
// start began is left connected or checking.
orvane::Future<std::vector<std::vector<JsonRpcClientRef>>> startGroups(EngineRef engine,
                                                                       std::vector<ExecGroup> groups) {
  auto made = std::make_shared<GroupsMade>();
  std::exception_ptr failed;
  try {
    auto starting = bringUpGroups(std::move(engine), std::move(groups), made);
    co_return co_await starting;
  } catch (const results::CatchableError&) {
    failed = std::current_exception();
  }
  auto stopping = stopMade(made);
  co_await orvane::noCancel(stopping);
  std::rethrow_exception(failed);
}

}  // namespace

orvane::Future<std::vector<JsonRpcClientRef>> startExecutionBackends(EngineRef engine, std::vector<std::string> urls,
                                                                     BackendCapabilities caps) {
  std::vector<ExecGroup> groups{{std::move(urls), caps, kExecutionTexts}};
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto clients = co_await starting;
  co_return std::move(clients.front());
}

orvane::Future<std::vector<JsonRpcClientRef>> startPrivateTxBackends(EngineRef engine, std::vector<std::string> urls) {
  std::vector<ExecGroup> groups{{std::move(urls), kPrivateTxCapabilities, kPrivateTxTexts}};
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto clients = co_await starting;
  co_return std::move(clients.front());
}

orvane::Future<ExecutionClients> startExecutionGroups(EngineRef engine, ExecutionGroups lists) {
  // The groups in the order their servers are registered: private-tx,
  // archive, regular.
  std::vector<ExecGroup> groups;
  enum Slot : uint8_t { PrivateTx, Archive, Regular };
  std::vector<Slot> slots;
  if (!lists.privateTxUrls.empty()) {
    groups.push_back({std::move(lists.privateTxUrls), kPrivateTxCapabilities, kPrivateTxTexts});
    slots.push_back(PrivateTx);
  }
  if (!lists.archiveUrls.empty()) {
    groups.push_back({std::move(lists.archiveUrls), kArchiveServedCapabilities, kArchiveTexts});
    slots.push_back(Archive);
  }
  groups.push_back({std::move(lists.executionApiUrls), lists.executionCaps, kExecutionTexts});
  slots.push_back(Regular);
  auto starting = startGroups(std::move(engine), std::move(groups));
  auto started = co_await starting;
  ExecutionClients out;
  for (size_t g = 0; g < slots.size(); ++g) {
    auto& to = slots[g] == PrivateTx ? out.privateTx : slots[g] == Archive ? out.archive : out.execution;
    to = std::move(started[g]);
  }
  co_return out;
}

}  // namespace verified_proxy
