#include "json_rpc/servers/serving_threads.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "json_rpc/servers/httpserver.hpp"
#include "json_rpc/servers/httpserver_parts.hpp"
#include "orvane/combinators.hpp"
#include "orvane/fds.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "strelko/log.hpp"

namespace json_rpc {

using orvane::Future;
using orvane::HttpResponseRef;

namespace {

// Jobs handed to one loop by other threads: a locked queue, and the loop's
// wake-up only when none is on its way already, so a busy loop takes many
// jobs per wake-up. An owner that expects jobs soon may watch the queue
// itself for a moment (spinning): posts then wake nothing, which spares
// both sides the wake-up's system calls and the sleeping thread's delay.
class Mailbox {
 public:
  using Jobs = std::vector<std::function<void()>>;
  explicit Mailbox(orvane::Dispatcher* owner) : owner_(owner) {}

  // Any thread; false once the mailbox is closed (the job is dropped).
  bool post(std::function<void()> job) {
    bool wake = false;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
      hasJobs_.store(true, std::memory_order_release);
      if (!handedOver_ && !spinning_) {
        handedOver_ = true;
        wake = true;
      }
    }
    if (wake) owner_->handOver(&Mailbox::drain, this);
    return true;
  }
  // Owner: no job is taken from now on.
  void close() {
    const std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
  }
  // No wake-up is on its way to the owner: the mailbox may go.
  bool idle() {
    const std::lock_guard<std::mutex> guard(lock_);
    return !handedOver_;
  }
  // Owner: watches the queue for jobs instead of being woken for them.
  void startSpinning() {
    const std::lock_guard<std::mutex> guard(lock_);
    spinning_ = true;
  }
  // Owner, while spinning: the jobs posted so far.
  bool take(Jobs& out) {
    if (!hasJobs_.load(std::memory_order_acquire)) return false;
    const std::lock_guard<std::mutex> guard(lock_);
    out.swap(jobs_);
    hasJobs_.store(false, std::memory_order_relaxed);
    return !out.empty();
  }
  // Owner: wake-ups again; the jobs posted while it spun are its to run.
  void stopSpinning(Jobs& out) {
    const std::lock_guard<std::mutex> guard(lock_);
    spinning_ = false;
    out.swap(jobs_);
    hasJobs_.store(false, std::memory_order_relaxed);
  }

 private:
  static void drain(void* self) {
    auto* box = static_cast<Mailbox*>(self);
    Jobs jobs;
    {
      const std::lock_guard<std::mutex> guard(box->lock_);
      jobs.swap(box->jobs_);
      box->handedOver_ = false;
      box->hasJobs_.store(false, std::memory_order_relaxed);
    }
    for (auto& job : jobs) job();
  }

  orvane::Dispatcher* owner_;
  std::mutex lock_;
  Jobs jobs_;
  // A hint for a spinning owner, read without the lock.
  std::atomic<bool> hasJobs_{false};
  bool handedOver_ = false;
  bool spinning_ = false;
  bool closed_ = false;
};

// What the server's loop answers a call with.
using detail::Reply;

struct Worker;

// The request budget of the server's loop, seen from a serving thread.
class WorkerBudget final : public orvane::RemoteBudget {
 public:
  explicit WorkerBudget(Worker* worker) : worker_(worker) {}
  Future<orvane::CoverOutcome> cover(uint64_t lease, int64_t total, orvane::Moment deadline) override;
  void release(uint64_t lease) override;

 private:
  Worker* worker_;
};

// One listener as the threads see it.
struct Listener {
  ServingThreads* pool = nullptr;
  size_t index = 0;
  orvane::HttpServerRef server;  // the server's loop: the listening socket
  orvane::TransportAddress address;
  orvane::EnumSet<orvane::TransportFlags> flags;
  int64_t cap = -1;  // the listener's connection cap (-1: none)
  bool reading = false;
};

struct Worker {
  ServingThreads* pool = nullptr;
  size_t index = 0;
  std::thread thread;
  std::unique_ptr<Mailbox> mailbox;
  std::vector<HttpAuthHook> hooks;  // copied on the server's loop before the thread starts
  // Per listener: its share of the cap (0: takes none of its connections),
  // the connections it serves, and those handed to it and not yet taken.
  std::vector<int64_t> caps;
  std::unique_ptr<std::atomic<int64_t>[]> served;
  std::unique_ptr<std::atomic<int64_t>[]> handed;

  // The thread's own loop only.
  std::vector<orvane::HttpServerRef> servers;
  std::unordered_map<uint64_t, Future<Reply>> calls;
  std::unordered_map<uint64_t, Future<orvane::CoverOutcome>> covers;
  uint64_t nextCall = 0;
  uint64_t nextCover = 0;
  size_t inFlight = 0;  // calls asked of the server's loop whose answers are not written yet
  bool quit = false;
};

// A large body's share of the budget, held on the server's loop.
struct Share final : orvane::RcObject {
  orvane::BudgetLease lease;
  Future<orvane::CoverOutcome> covering;
};

}  // namespace

class ServingThreads {
 public:
  ServingThreads() = default;
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;
  // A pool never closed (its server dropped without closeWait) still ends
  // its threads; their connections go with them.
  ~ServingThreads() {
    for (auto& w : workers) {
      if (!w->thread.joinable()) continue;
      Worker* raw = w.get();
      w->mailbox->post([raw] { raw->quit = true; });
      w->thread.join();
    }
  }

  RpcHttpServer* server = nullptr;
  std::vector<Listener> listeners;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<Mailbox> mailbox;  // the server's loop
  // The server's own answerer, asked on the threads while `answering`
  // (cleared on the server's loop when accepting stops).
  AnswerHere answerHere;
  // The router's bound on a batch, which the threads decode against.
  size_t maxBatchCalls = 0;
  std::atomic<bool> answering{false};
  size_t nextWorker = 0;
  bool accepting = false;
  bool closed = false;

  // The server's loop only: the calls being routed and the shares held,
  // by thread and that thread's number.
  std::map<std::pair<size_t, uint64_t>, Future<std::string>> routings;
  std::map<std::pair<size_t, uint64_t>, orvane::Ref<Share>> shares;
  std::vector<Future<void>> closedWorkers;

  // Hands a job to a thread's loop, or to the server's; false once gone.
  bool toWorker(size_t index, std::function<void()> job) { return workers[index]->mailbox->post(std::move(job)); }
  bool toServer(std::function<void()> job) { return mailbox->post(std::move(job)); }
};

namespace {

// ---------------------------------------------------------------------------
// On the server's loop

void reply(ServingThreads* pool, size_t worker, uint64_t call, Reply r);

Future<void> routeCall(ServingThreads* pool, RpcHttpServerRef server, size_t worker, uint64_t call,
                       DecodedRequest decoded, std::optional<orvane::TransportAddress> peer) {
  Reply answer;
  bool abandoned = false;
  const auto key = std::pair{worker, call};
  try {
    detail::ListedRouting listed(*server);
    auto routing = listed.start(std::move(decoded), peer);
    pool->routings.emplace(key, routing);
    try {
      answer.text = co_await orvane::take(routing);
    } catch (const orvane::CancelledError&) {
      answer.shutDown = listed.endedByStop();
      abandoned = !answer.shutDown;
    }
  } catch (const std::exception&) {
    // Answered, and told, where the request is served, as the server's
    // loop answers a failure of its own.
    answer.failure = std::current_exception();
  }
  pool->routings.erase(key);
  if (!abandoned) reply(pool, worker, call, std::move(answer));
}

void reply(ServingThreads* pool, size_t worker, uint64_t call, Reply r);

void takeCall(ServingThreads* pool, size_t worker, uint64_t call, DecodedRequest decoded,
              std::optional<orvane::TransportAddress> peer) {
  RpcHttpServer* server = pool->server;
  if (server->shuttingDown) {
    reply(pool, worker, call, Reply{{}, true, nullptr});
    return;
  }
  orvane::asyncSpawn(routeCall(pool, RpcHttpServerRef(server), worker, call, std::move(decoded), std::move(peer)));
}

// The thread gave up on the call (its connection went): so does the router.
void abandonCall(ServingThreads* pool, size_t worker, uint64_t call) {
  auto it = pool->routings.find({worker, call});
  if (it != pool->routings.end()) orvane::cancelSoon(it->second);
}

void deliverCover(Worker* w, uint64_t ticket, orvane::CoverOutcome outcome);

Future<void> coverShare(ServingThreads* pool, orvane::Ref<Share> share, size_t worker, uint64_t ticket, int64_t total,
                        orvane::Moment deadline) {
  orvane::CoverOutcome outcome = orvane::CoverOutcome::busy;
  try {
    auto covering = orvane::cover(&share->lease, total, deadline);
    share->covering = covering;
    outcome = co_await covering;
  } catch (const orvane::CancelledError&) {
    // The request ended meanwhile (release): nobody waits for the outcome.
  }
  share->covering = Future<orvane::CoverOutcome>();
  Worker* w = pool->workers[worker].get();
  pool->toWorker(worker, [w, ticket, outcome] { deliverCover(w, ticket, outcome); });
}

void takeCover(ServingThreads* pool, size_t worker, uint64_t lease, uint64_t ticket, int64_t total,
               orvane::Moment deadline) {
  auto& share = pool->shares[{worker, lease}];
  if (!share) {
    share = orvane::makeRef<Share>();
    share->lease = orvane::BudgetLease(pool->server->limits.requestBudget);
  }
  orvane::asyncSpawn(coverShare(pool, share, worker, ticket, total, deadline));
}

void releaseShare(ServingThreads* pool, size_t worker, uint64_t lease) {
  auto it = pool->shares.find({worker, lease});
  if (it == pool->shares.end()) return;
  orvane::Ref<Share> share = it->second;
  pool->shares.erase(it);
  if (share->covering && !share->covering.finished()) orvane::cancelSoon(share->covering);
  // A cover still under way holds the share until it ends; otherwise the
  // lease goes back here.
}

// The thread with the most room for one more connection of listener `l`:
// its share of the cap less what it serves and what is on its way to it;
// without a cap the one serving the fewest. Ties go round in turn.
size_t pickWorker(ServingThreads& pool, size_t l) {
  const size_t n = pool.workers.size();
  size_t best = n;
  int64_t bestRoom = 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (pool.nextWorker + k) % n;
    const Worker& w = *pool.workers[i];
    if (w.caps[l] == 0) continue;
    const int64_t load = w.served[l].load(std::memory_order_relaxed) + w.handed[l].load(std::memory_order_relaxed);
    const int64_t room = (w.caps[l] > 0 ? w.caps[l] : INT64_MAX / 2) - load;
    if (best == n || room > bestRoom) {
      best = i;
      bestRoom = room;
    }
  }
  pool.nextWorker = (best + 1) % n;
  return best;
}

void adoptOn(Worker* w, size_t l, int fd);

void handOut(ServingThreads& pool, size_t l, int fd) {
  const size_t i = pickWorker(pool, l);
  Worker* w = pool.workers[i].get();
  w->handed[l].fetch_add(1, std::memory_order_relaxed);
  if (!pool.toWorker(i, [w, l, fd] { adoptOn(w, l, fd); })) {
    w->handed[l].fetch_sub(1, std::memory_order_relaxed);
    (void)orvane::closeFd(fd);
  }
}

void startReading(ServingThreads* pool, size_t l);

// The listener is readable: takes every connection waiting.
void acceptReady(orvane::RcObject*, void* udata) {
  auto* listener = static_cast<Listener*>(udata);
  ServingThreads* pool = listener->pool;
  const size_t l = listener->index;
  if (!listener->reading) return;
  const int sock = orvane::toInt(listener->server->instance->sock);
  for (int taken = 0; taken < 64; ++taken) {
    int fd;
    do fd = ::accept4(sock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      handOut(*pool, l, fd);
      continue;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPERM || e == ETIMEDOUT) return;
    // Out of descriptors or memory: the waiting client is told at once
    // (the listener's spare descriptor), and the listener rests a moment
    // rather than spin on a socket that stays readable.
    (void)orvane::refusePending(listener->server->instance);
    (void)orvane::removeReader2(listener->server->instance->sock);
    listener->reading = false;
    orvane::setTimer(orvane::Moment::now() + orvane::milliseconds(10), orvane::closure([pool, l](void*) {
                       if (pool->accepting) startReading(pool, l);
                     }));
    return;
  }
}

void startReading(ServingThreads* pool, size_t l) {
  Listener& listener = pool->listeners[l];
  if (listener.reading) return;
  auto r =
      orvane::addReader2(listener.server->instance->sock, orvane::InternalAsyncCallback{&acceptReady, {}, &listener});
  if (!r) {
    SVP_ERROR("Cannot accept on the listener", topics = "jsonrpc server http",
              ("address", orvane::toString(listener.address)), ("message", orvane::osErrorMsg(r.error())));
    return;
  }
  listener.reading = true;
}

// ---------------------------------------------------------------------------
// On a serving thread

void adoptOn(Worker* w, size_t l, int fd) {
  // Counted as served before it stops counting as on its way.
  orvane::adopt(w->servers[l], fd);
  w->handed[l].fetch_sub(1, std::memory_order_relaxed);
}

void deliver(Worker* w, uint64_t call, Reply r) {
  auto it = w->calls.find(call);
  if (it == w->calls.end()) return;
  Future<Reply> f = std::move(it->second);
  w->calls.erase(it);
  if (!f.finished()) orvane::complete(f, std::move(r));
}

void deliverCover(Worker* w, uint64_t ticket, orvane::CoverOutcome outcome) {
  auto it = w->covers.find(ticket);
  if (it == w->covers.end()) return;
  Future<orvane::CoverOutcome> f = std::move(it->second);
  w->covers.erase(it);
  if (!f.finished()) orvane::complete(f, outcome);
}

constexpr orvane::SrcLoc kAskLoc{"servingThreads.ask", "serving_threads", 1};
constexpr orvane::SrcLoc kCoverLoc{"servingThreads.cover", "serving_threads", 2};

// The server's loop answers the decoded request; cancelling gives up on it.
Future<Reply> ask(Worker* w, DecodedRequest decoded, std::optional<orvane::TransportAddress> peer) {
  const uint64_t call = ++w->nextCall;
  auto f = orvane::newFuture<Reply>(&kAskLoc);
  w->calls.emplace(call, f);
  ServingThreads* pool = w->pool;
  const size_t index = w->index;
  pool->toServer([pool, index, call, decoded = std::move(decoded), peer = std::move(peer)]() mutable {
    takeCall(pool, index, call, std::move(decoded), std::move(peer));
  });
  orvane::setCancelCallback(f, orvane::closure([w, call](void*) {
                              w->calls.erase(call);
                              ServingThreads* p = w->pool;
                              const size_t i = w->index;
                              p->toServer([p, i, call] { abandonCall(p, i, call); });
                            }));
  return f;
}

}  // namespace

Future<orvane::CoverOutcome> WorkerBudget::cover(uint64_t lease, int64_t total, orvane::Moment deadline) {
  Worker* w = worker_;
  const uint64_t ticket = ++w->nextCover;
  auto f = orvane::newFuture<orvane::CoverOutcome>(&kCoverLoc);
  w->covers.emplace(ticket, f);
  ServingThreads* pool = w->pool;
  const size_t index = w->index;
  pool->toServer(
      [pool, index, lease, ticket, total, deadline] { takeCover(pool, index, lease, ticket, total, deadline); });
  // What the share got meanwhile goes back with the request (release).
  orvane::setCancelCallback(f, orvane::closure([w, ticket](void*) { w->covers.erase(ticket); }));
  return f;
}

void WorkerBudget::release(uint64_t lease) {
  ServingThreads* pool = worker_->pool;
  const size_t index = worker_->index;
  pool->toServer([pool, index, lease] { releaseShare(pool, index, lease); });
}

namespace {

void reply(ServingThreads* pool, size_t worker, uint64_t call, Reply r) {
  Worker* w = pool->workers[worker].get();
  pool->toWorker(worker, [w, call, r = std::move(r)]() mutable { deliver(w, call, std::move(r)); });
}

struct InFlight {
  Worker* w;
  explicit InFlight(Worker* worker) : w(worker) { ++w->inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { --w->inFlight; }
};

// The answer given here, without the loop, while the server answers: a
// refusal of a text that did not decode, or the server's answerer's; a
// failure of the answerer leaves the request to the router.
std::optional<std::string> answeredHere(const ServingThreads& pool, DecodedRequest& decoded) {
  if (!pool.answering.load(std::memory_order_acquire)) return std::nullopt;
  if (decoded.refusal) return std::move(decoded.refusal);
  if (!pool.answerHere) return std::nullopt;
  try {
    return pool.answerHere(decoded.request);
  } catch (const std::exception& e) {
    SVP_DEBUG("Request left to the router", topics = "jsonrpc server http", ("msg", std::string_view(e.what())));
    return std::nullopt;
  }
}

// A serving thread reads and decodes the request (once: the server's loop
// is handed the decoded form), answers it itself where it may, and has the
// server's loop route it otherwise.
struct OnWorker {
  Worker* w;

  const std::vector<HttpAuthHook>* hooks() const noexcept { return &w->hooks; }
  // Looked for from the stop on (`answering` cleared), which this thread
  // reads for each request anyway: the server's own flag shares its cache
  // line with fields the server's loop writes for each call.
  bool shuttingDown() const noexcept {
    return !w->pool->answering.load(std::memory_order_acquire) &&
           w->pool->server->shuttingDown.load(std::memory_order_acquire);
  }
  size_t maxBatchCalls() const noexcept { return w->pool->maxBatchCalls; }

  struct Call {
    InFlight counted;
    explicit Call(const OnWorker& path) : counted(path.w) {}
    std::optional<std::string> answerHere(DecodedRequest& decoded) const {
      return answeredHere(*counted.w->pool, decoded);
    }
    Future<Reply> ask(DecodedRequest&& decoded, const std::optional<orvane::TransportAddress>& peer) const {
      return json_rpc::ask(counted.w, std::move(decoded), peer);
    }
    static Reply replyOf(Reply r) noexcept { return r; }
    // The server's loop says so in its Reply.
    static bool endedByStop() noexcept { return false; }
  };
};

// The thread's part of closing: the answers on their way get a second to
// be written, then every connection is closed.
Future<void> closeWorker(Worker* w) {
  const orvane::Moment end = orvane::Moment::fromNow(orvane::seconds(1));
  while (w->inFlight > 0 && orvane::Moment::now() < end) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(10));
    co_await orvane::noCancel(pause);
  }
  for (const auto& s : w->servers) {
    auto closing = orvane::closeWait(s);
    co_await orvane::noCancel(closing);
  }
}

// How long a serving thread watches for answers before it sleeps.
const orvane::Duration kSpin = orvane::microseconds(50);

// A pause between two looks at the queue, kind to the core's other thread.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// While it watches for answers, how often a serving thread takes a turn
// of its loop that does not wait, for what its connections brought.
const orvane::Duration kLookAround = orvane::microseconds(2);

void nothing(orvane::RcObject*, void*) {}

// A turn that does not wait: the requests its connections brought
// meanwhile are read (a queued callback keeps poll from waiting).
void turnWithoutWaiting() {
  orvane::callSoon(nothing, nullptr);
  orvane::poll();
}

void runJobs(Mailbox::Jobs& jobs) {
  for (auto& job : jobs) job();
  jobs.clear();
}

struct ThreadStart {
  std::mutex lock;
  std::condition_variable ready;
  bool done = false;
};

void runWorker(Worker* w, const std::vector<orvane::HttpServerSettings>* settings, ThreadStart* started) {
  orvane::Dispatcher& loop = orvane::getThreadDispatcher();
  w->mailbox = std::make_unique<Mailbox>(&loop);
  auto budget = w->pool->server->limits.requestBudget ? orvane::makeRef<WorkerBudget>(w) : orvane::Ref<WorkerBudget>();
  for (size_t l = 0; l < settings->size(); ++l) {
    orvane::HttpServerSettings s = (*settings)[l];
    s.maxConnections = w->caps[l] > 0 ? w->caps[l] : -1;
    s.remoteBudget = budget;
    auto server = orvane::newDetachedHttpServer(
        w->pool->listeners[l].address,
        [w](orvane::RequestFence fence) { return detail::answerRequest(OnWorker{w}, std::move(fence)); }, s);
    server->adoptedFlags = w->pool->listeners[l].flags;
    std::atomic<int64_t>* served = &w->served[l];
    server->onServedChange = [served](size_t n) { served->store(static_cast<int64_t>(n), std::memory_order_relaxed); };
    orvane::start(server);
    w->servers.push_back(std::move(server));
  }
  {
    // Told under the lock: the starter frees `started` once it sees done.
    const std::lock_guard<std::mutex> guard(started->lock);
    started->done = true;
    started->ready.notify_one();
  }
  Mailbox::Jobs jobs;
  while (!w->quit) {
    // Awaiting answers: they come within microseconds when the routing
    // loop is quick, sooner than this thread would wake from its sleep.
    // Its other connections are looked at meanwhile: one may have its next
    // request in, which a spin alone would leave unread until it ends (at
    // four connections a thread, a fifth of the cached eth_getBalance calls
    // a second were lost so).
    if (!w->calls.empty()) {
      w->mailbox->startSpinning();
      const orvane::Moment until = orvane::Moment::now() + kSpin;
      orvane::Moment look = orvane::Moment::now() + kLookAround;
      while (orvane::Moment::now() < until) {
        if (w->mailbox->take(jobs)) break;
        relax();
        if (orvane::Moment::now() >= look) {
          turnWithoutWaiting();
          look = orvane::Moment::now() + kLookAround;
        }
      }
      runJobs(jobs);
      w->mailbox->stopSpinning(jobs);
      runJobs(jobs);
    }
    orvane::poll();
  }
  // Nothing more is taken; a wake-up already on its way is let through, so
  // that the mailbox can go with the thread.
  w->mailbox->close();
  while (!w->mailbox->idle()) orvane::poll();
  w->calls.clear();
  w->covers.clear();
  w->servers.clear();
  loop.releaseAll();
}

}  // namespace

ServingThreadsRef startServingThreads(RpcHttpServer& server, size_t count) {
  auto pool = std::make_shared<ServingThreads>();
  pool->server = &server;
  // Before the threads that read them start.
  pool->answerHere = server.answerHere;
  pool->maxBatchCalls = server.router.limits.maxBatchCalls;
  pool->mailbox = std::make_unique<Mailbox>(&orvane::getThreadDispatcher());
  // The settings are copied on the threads: none of them holds a counted
  // reference (the budget stays here, the middlewares are none).
  std::vector<orvane::HttpServerSettings> settings;
  for (const auto& s : server.httpServers) {
    Listener listener;
    listener.pool = pool.get();
    listener.index = pool->listeners.size();
    listener.server = s;
    listener.address = s->address;
    listener.cap = s->maxConnections;
    if (s->instance->flags.has(orvane::ServerFlags::V4Mapped)) listener.flags.incl(orvane::TransportFlags::V4Mapped);
    pool->listeners.push_back(std::move(listener));
    orvane::HttpServerSettings one = detail::listenerSettings(server);
    one.requestBudget = nullptr;
    one.serverUri = s->baseUri;
    settings.push_back(std::move(one));
  }
  for (size_t i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->pool = pool.get();
    w->index = i;
    w->hooks = server.authHooks;
    w->served = std::make_unique<std::atomic<int64_t>[]>(pool->listeners.size());
    w->handed = std::make_unique<std::atomic<int64_t>[]>(pool->listeners.size());
    for (const auto& listener : pool->listeners) {
      // The cap shared out: each thread takes its part, the first ones one
      // more while the rest lasts; a thread whose part is nothing takes none.
      int64_t cap = -1;
      if (listener.cap > 0) {
        const auto n = static_cast<int64_t>(count);
        cap = listener.cap / n + (static_cast<int64_t>(i) < listener.cap % n ? 1 : 0);
      }
      w->caps.push_back(cap);
    }
    pool->workers.push_back(std::move(w));
  }
  for (auto& w : pool->workers) {
    ThreadStart started;
    try {
      w->thread = std::thread(runWorker, w.get(), &settings, &started);
    } catch (const std::system_error& e) {
      // Those started end again; the pool is dropped.
      pool->workers.resize(static_cast<size_t>(&w - pool->workers.data()));
      for (auto& up : pool->workers) {
        Worker* raw = up.get();
        up->mailbox->post([raw] { raw->quit = true; });
        up->thread.join();
      }
      while (!pool->mailbox->idle()) orvane::poll();
      throw RpcBindError(std::string("Unable to start a serving thread: ") + e.what());
    }
    std::unique_lock<std::mutex> guard(started.lock);
    started.ready.wait(guard, [&started] { return started.done; });
  }
  pool->accepting = true;
  pool->answering.store(true, std::memory_order_release);
  for (size_t l = 0; l < pool->listeners.size(); ++l) startReading(pool.get(), l);
  return pool;
}

void stopAccepting(ServingThreads& threads) {
  if (!threads.accepting) return;
  threads.accepting = false;
  // From the stop on every request is the router's: it knows of the grace
  // and of the "shutting down" answer after it.
  threads.answering.store(false, std::memory_order_release);
  for (auto& listener : threads.listeners) {
    if (!listener.reading) continue;
    (void)orvane::removeReader2(listener.server->instance->sock);
    listener.reading = false;
  }
  for (auto& w : threads.workers) {
    Worker* raw = w.get();
    w->mailbox->post([raw] {
      for (const auto& s : raw->servers) (void)orvane::stop(s);
    });
  }
}

namespace {

Future<void> closeImpl(ServingThreadsRef pool) {
  stopAccepting(*pool);
  std::vector<orvane::AnyFuture> ends;
  for (auto& w : pool->workers) {
    auto ended = orvane::newFuture<void>();
    pool->closedWorkers.push_back(ended);
    ends.emplace_back(ended);
    Worker* raw = w.get();
    ServingThreads* p = pool.get();
    const size_t i = w->index;
    w->mailbox->post([raw, p, i] {
      // The thread tells the server's loop when its connections are gone.
      auto closing = closeWorker(raw);
      orvane::addCallback(closing, orvane::closure([raw, p, i](void*) {
                            p->toServer([p, i] { orvane::complete(p->closedWorkers[i]); });
                            raw->quit = true;
                          }));
    });
  }
  co_await orvane::noCancel(orvane::allFutures(ends));
  // Each thread is past its loop now, or nearly.
  for (auto& w : pool->workers)
    if (w->thread.joinable()) w->thread.join();
  // The shares the closed requests gave back are in; a wake-up of this loop
  // still on its way is let through before the mailbox may go.
  while (!pool->mailbox->idle()) {
    auto pause = orvane::sleepAsync(orvane::milliseconds(1));
    co_await orvane::noCancel(pause);
  }
}

}  // namespace

Future<void> closeServingThreads(ServingThreadsRef threads) {
  if (threads->closed) {
    auto done = orvane::newFuture<void>();
    orvane::complete(done);
    return done;
  }
  threads->closed = true;
  return closeImpl(std::move(threads));
}

}  // namespace json_rpc
