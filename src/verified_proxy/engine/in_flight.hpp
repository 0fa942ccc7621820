#pragma once
// Answers on their way from a server, shared by the reads that want the
// same one meanwhile: the reads that meet a new head together ask its
// header once, concurrent reads of one account or code ask its proof
// once. One request and one check serve them all; the answer is paid for
// once, when it is wrong, by the server that gave it.
//
// A read waits for the shared answer without cancelling it: a read whose
// wait is cancelled (its deadline, its client gone) only stops waiting, and
// the ask runs on for the others, to its end even when none is left (it is
// one small request). A read that joined an ask another started and finds
// it answered wrong asks the plain way, as it would have alone, and so does
// any read of an ask cancelled from elsewhere; the read that started it has
// the wrong answer as its own failure.
//
// Cost: a linear scan of the asks in flight per join (a handful at a time:
// one per header or account being asked); ended ones are dropped there.

#include <utility>
#include <vector>

#include "orvane/combinators.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// An answer `V` being asked, and whether the caller of `join` started it.
template <class V>
struct SharedAsk {
  EngineFuture<V> answer;
  bool first = false;
};

// The asks in flight by key `K`, each answering `V`.
template <class K, class V>
class InFlight {
 public:
  // The ask of `key` on its way, or the one `start()` makes now, kept for
  // the next caller while it runs.
  template <class Start>
  SharedAsk<V> join(const K& key, Start start) {
    std::erase_if(asks_, [](const Entry& e) { return e.answer.finished(); });
    for (const Entry& e : asks_)
      if (e.key == key) return SharedAsk<V>{e.answer, false};
    EngineFuture<V> answer = start();
    if (!answer.finished()) asks_.push_back(Entry{key, answer});
    return SharedAsk<V>{std::move(answer), true};
  }

 private:
  struct Entry {
    K key;
    EngineFuture<V> answer;
  };
  std::vector<Entry> asks_;
};

namespace detail {

// A failure that is a wrong answer, which its server pays for.
inline bool wrongAnswer(const ErrorTuple& e) {
  return e.errType == EngineError::VerificationError && e.backendIdx >= 0;
}

}  // namespace detail

// What the shared `ask` answers its reader (see above); `plain()` asks
// the plain way, unshared. The first reader to see a failure has it paid
// for (`penalized`) where it is kept, so that every reader's copy is marked
// paid. Raises: CancelledError.
template <class V, class Plain>
EngineFuture<V> sharedAnswer(EngineRef engine, SharedAsk<V> ask, Plain plain) {
  co_await orvane::raises<orvane::CancelledError>();
  auto waiting = orvane::join(ask.answer);
  co_await waiting;
  if (ask.answer.completed()) {
    EngineResult<V>& got = ask.answer.value();
    if (!got) got = penalized(*engine, std::move(got));
    if (got || ask.first || !detail::wrongAnswer(got.error())) co_return got;
  }
  auto asking = plain();
  co_return co_await orvane::take(asking);
}

}  // namespace verified_proxy
