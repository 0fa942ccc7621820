/*
 * Negotiates by exchanging framed, newline-terminated lines on a connection, and runs the
 * protocols held in a table. The static select and list-taking handle calls pass straight to two
 * coroutines, one per role, which return the agreed id or an empty string. The table-driven handle
 * adds a serving step on top: it negotiates with the ids and matchers of all entries, looks the
 * agreed id up again to find its protocol, and runs that protocol's handler between a reservation
 * and its release. Where cleanup must await, a cancellation is stored first and rethrown
 * afterwards, since C++ forbids co_await inside a catch block.
 */
#include "zeze2r/stream/multistream.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";

std::string line(std::string_view s) {
  std::string l(s);
  l += '\n';
  return l;
}

// One message of `s` and a line feed, framed in one buffer.
Future<void> writeLine(const ConnectionRef& conn, std::string_view s) {
  // For "na" the frame is the length 3, then 'n', 'a' and the line feed. This is no coroutine:
  // lpFrame copies the characters before write is called, so the view need not outlive the call.
  static constexpr uint8_t kLf[] = {'\n'};
  return conn->write(lpFrame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), kLf));
}

// A message's body must end with a line feed, of which one is removed.
std::string lineOf(const std::vector<uint8_t>& msg) {
  // The empty test must come first, because back() on an empty vector is undefined. A body of just
  // a line feed is well formed and yields "".
  if (msg.empty() || msg.back() != '\n') throw MultiStreamError("MultistreamSelect failed, malformed message");
  return std::string(msg.begin(), msg.end() - 1);
}

// With {"/a", "/b"} and a peer that serves only "/b": the header and "/a" go out, the header and
// "na" come back, then "/b" is sent, echoed and returned. The arguments are taken by value so that
// they live in the coroutine frame across every suspension.
Future<std::string> selectBody(ConnectionRef conn, std::vector<std::string> protos) {
  SVP_TRACE("initiating handshake", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("codec", MSCodec));
  co_await writeLine(conn, MSCodec);
  // The first proposal goes out without waiting for the peer's header, which saves a round trip.
  // Its answer must therefore be read after the header.
  if (!protos.empty()) {
    SVP_TRACE("selecting proto", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("proto", protos[0]));
    co_await writeLine(conn, protos[0]);
  }
  Future<std::vector<uint8_t>> msg = readLp(conn, MsgSize);
  std::string s = lineOf(co_await msg);
  if (s != MSCodec) {
    SVP_NOTICE("handshake failed", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("codec", s));
    throw MultiStreamError("MultistreamSelect handshake failed");
  }
  SVP_TRACE("multistream handshake success", topics = "zeze2r multistream", ("stream", conn->shortLog()));
  if (protos.empty()) co_return std::string(MSCodec);
  msg = readLp(conn, MsgSize);
  s = lineOf(co_await msg);
  SVP_TRACE("reading first requested proto", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("s", s),
            ("proto", protos));
  // Only an exact echo counts as acceptance. Any other line, not just "na", is taken as a refusal
  // and moves on to the next id.
  if (s == protos[0]) {
    SVP_TRACE("successfully selected ", topics = "zeze2r multistream", ("stream", conn->shortLog()),
              ("proto", protos[0]));
    conn->protocol = protos[0];
    co_return protos[0];
  }
  if (protos.size() > 1) {
    const std::vector<std::string> rest(protos.begin() + 1, protos.end());
    SVP_TRACE("selecting one of several protos", topics = "zeze2r multistream", ("stream", conn->shortLog()),
              ("protos", rest));
    for (const std::string& p : rest) {
      SVP_TRACE("selecting proto", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("proto", p));
      co_await writeLine(conn, p);
      msg = readLp(conn, MsgSize);
      s = lineOf(co_await msg);
      if (s == p) {
        SVP_TRACE("selected protocol", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("protocol", s));
        conn->protocol = s;
        co_return s;
      }
    }
  }
  co_return std::string();
}

Future<std::string> handleBody(ConnectionRef conn, std::vector<std::string> protos, std::vector<Matcher> matchers,
                               bool active) {
  SVP_TRACE("Starting multistream negotiation", topics = "zeze2r multistream", ("stream", conn->shortLog()),
            ("handshaked", active));
  // If the header exchange already took place, the first line may be a request at once, and a
  // header arriving now is answered as a duplicate.
  bool handshaked = active;
  while (!conn->atEof()) {
    Future<std::vector<uint8_t>> msg = readLp(conn, MsgSize);
    std::string ms = lineOf(co_await msg);
    if (!handshaked && ms != MSCodec) {
      SVP_DEBUG("expected handshake message", topics = "zeze2r multistream", ("stream", conn->shortLog()),
                ("instead", ms));
      throw MultiStreamError("MultistreamSelect handling failed, invalid first message");
    }
    SVP_TRACE("handle: got request", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("ms", ms));
    // An empty line is refused before the matchers can see it, so an empty result from this
    // function cannot be an accepted id.
    if (ms.empty()) {
      SVP_TRACE("handle: invalid proto", topics = "zeze2r multistream", ("stream", conn->shortLog()));
      co_await writeLine(conn, kNa);
      continue;
    }
    if (ms == kLs) {
      SVP_TRACE("handle: listing protos", topics = "zeze2r multistream", ("stream", conn->shortLog()));
      std::string body;
      for (const std::string& p : protos) body += line(p);
      // With {"/a", "/b"} the body is "/a\n/b\n", which already ends in a line feed and so goes
      // out through writeLp. With no ids, a lone line feed keeps the answer a well-formed line.
      // Ids that only a matcher accepts are not listed.
      if (body.empty()) body.push_back('\n');
      co_await writeLp(conn, body);
      continue;
    }
    if (ms == MSCodec) {
      if (handshaked) {
        SVP_TRACE("handle: sending `na` for duplicate handshake while handshaked", topics = "zeze2r multistream",
                  ("stream", conn->shortLog()));
        co_await writeLine(conn, kNa);
      } else {
        co_await writeLine(conn, MSCodec);
        handshaked = true;
      }
      continue;
    }
    bool accepted = false;
    for (const std::string& p : protos) {
      if (p == ms) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      // Matchers are asked only when no listed id is equal. Unset ones are skipped, as calling an
      // empty std::function throws.
      for (const Matcher& m : matchers) {
        if (m && m(ms)) {
          accepted = true;
          break;
        }
      }
    }
    if (accepted) {
      SVP_TRACE("found handler", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("protocol", ms));
      // The acceptance is written before the protocol is recorded, so a failed write leaves the
      // connection's protocol field as it was.
      co_await writeLine(conn, ms);
      conn->protocol = ms;
      co_return ms;
    }
    SVP_TRACE("no handlers", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("protocol", ms));
    co_await writeLine(conn, kNa);
  }
  co_return std::string();
}

}  // namespace

MultistreamSelectRef MultistreamSelect::create() { return MultistreamSelectRef(new MultistreamSelect()); }

Future<std::string> MultistreamSelect::select(ConnectionRef conn, std::vector<std::string> protos) {
  return selectBody(std::move(conn), std::move(protos));
}

Future<bool> MultistreamSelect::select(ConnectionRef conn, std::string proto) {
  return [](ConnectionRef c, std::string p) -> Future<bool> {
    std::vector<std::string> list;
    // An empty id becomes an empty list, for which selectBody returns the header text; the
    // comparison below expects the same. A refused "/a" gives "", which differs from "/a", hence
    // false.
    if (!p.empty()) list.push_back(p);
    Future<std::string> selected = selectBody(std::move(c), std::move(list));
    const std::string got = co_await selected;
    co_return got == (p.empty() ? std::string(MSCodec) : p);
  }(std::move(conn), std::move(proto));
}

Future<std::string> MultistreamSelect::handle(ConnectionRef conn, std::vector<std::string> protos,
                                              std::vector<Matcher> matchers, bool active) {
  return handleBody(std::move(conn), std::move(protos), std::move(matchers), active);
}

void MultistreamSelect::addHandler(LPProtocolRef protocol, Matcher matcher) {
  SVP_TRACE("registering protocols", topics = "zeze2r multistream", ("protos", protocol->codecs));
  // Braced initialisers are evaluated left to right, so the codecs are copied before the pointer
  // is moved away.
  handlers.push_back(HandlerHolder{protocol->codecs, std::move(protocol), std::move(matcher)});
}

results::Opt<LPProtocolRef> MultistreamSelect::lookupProtocol(const std::string& proto) const {
  // Entry order decides: if the first entry's matcher accepts "/x/1" and the second lists it, the
  // first is returned.
  for (const HandlerHolder& h : handlers) {
    if (h.match && h.match(proto)) return results::ok(h.protocol);
    for (const std::string& p : h.protos)
      if (p == proto) return results::ok(h.protocol);
  }
  return results::none();
}

namespace {

// The handler step: reserve, run, release. Raises only CancelledError.
Future<void> serve(MultistreamSelectRef m, ConnectionRef conn, bool active) {
  // These lists are a snapshot of the table, while the lookup after negotiation reads the table as
  // it is by then.
  std::vector<std::string> protos;
  std::vector<Matcher> matchers;
  for (const HandlerHolder& h : m->handlers) {
    protos.insert(protos.end(), h.protos.begin(), h.protos.end());
    if (h.match) matchers.push_back(h.match);
  }
  std::string ms;
  try {
    ms = co_await handleBody(conn, std::move(protos), std::move(matchers), active);
  } catch (const LPStreamError& e) {
    SVP_TRACE("Exception in MultistreamSelect.handle", topics = "zeze2r multistream", ("stream", conn->shortLog()),
              ("description", e.message()));
    co_return;
  } catch (const MultiStreamError& e) {
    SVP_TRACE("Exception in MultistreamSelect.handle", topics = "zeze2r multistream", ("stream", conn->shortLog()),
              ("description", e.message()));
    co_return;
  }
  auto found = m->lookupProtocol(ms);
  if (!found) {
    SVP_DEBUG("no handlers", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("protocol", ms));
    co_return;
  }
  LPProtocolRef protocol = found.value();
  SVP_TRACE("found handler", topics = "zeze2r multistream", ("stream", conn->shortLog()), ("protocol", ms));
  // The peer has already been sent the acceptance here, so a refused reservation shows up to it as
  // a stream that closes. Nothing was reserved in that case, so nothing is released.
  if (!reserveIncoming(*protocol, conn->peerId)) {
    SVP_DEBUG("Inbound stream budget exceeded, rejecting incoming stream", topics = "zeze2r multistream",
              ("stream", conn->shortLog()), ("protocol", ms), ("peerId", shortLog(conn->peerId)));
    co_return;
  }
  // Holding the cancellation back lets the reserved slot be released before it travels on.
  std::exception_ptr cancelled;
  try {
    auto handler = protocol->handler();
    co_await handler(conn, ms);
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  releaseIncoming(*protocol, conn->peerId);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace

Future<void> MultistreamSelect::handle(MultistreamSelectRef table, ConnectionRef conn, bool active) {
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine frame; captures would die with the temporary lambda at the first suspension.
  return [](MultistreamSelectRef m, ConnectionRef c, bool a) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    SVP_TRACE("Starting multistream handler", topics = "zeze2r multistream", ("stream", c->shortLog()),
              ("handshaked", a));
    std::exception_ptr cancelled;
    try {
      co_await serve(m, c, a);
    } catch (const orvane::CancelledError&) {
      cancelled = std::current_exception();
    }
    SVP_TRACE("Stopped multistream handler", topics = "zeze2r multistream", ("stream", c->shortLog()));
    // Reached after every early return of serve and after a cancellation; noCancel lets the close
    // finish even if a cancellation arrives meanwhile.
    co_await orvane::noCancel(c->close());
    if (cancelled) std::rethrow_exception(cancelled);
  }(std::move(table), std::move(conn), active);
}

Future<void> MultistreamSelect::start() {
  return [](MultistreamSelectRef m) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    // Copied so that entries[i] still belongs to futs[i] if the table changes while the starts are
    // pending.
    const std::vector<HandlerHolder> entries = m->handlers;
    std::vector<Future<void>> futs;
    futs.reserve(entries.size());
    for (const HandlerHolder& h : entries) futs.push_back(h.protocol->start());
    std::exception_ptr cancelled;
    try {
      co_await orvane::allFutures(futs);
      // All futures have finished by now; awaiting each one brings out an error it holds.
      for (const Future<void>& f : futs) co_await f;
      co_return;
    } catch (const orvane::CancelledError&) {
      cancelled = std::current_exception();
    }
    std::vector<orvane::AnyFuture> cleanup;
    // Unfinished starts are cancelled and completed ones stopped. A start that finished without
    // completing needs neither.
    for (size_t i = 0; i < futs.size(); ++i) {
      if (!futs[i].finished()) cleanup.push_back(orvane::cancelAndWait(futs[i]));
      else if (futs[i].completed()) cleanup.push_back(entries[i].protocol->stop());
    }
    co_await orvane::noCancel(orvane::allFutures(cleanup));
    std::rethrow_exception(cancelled);
  }(MultistreamSelectRef(this));
}

Future<void> MultistreamSelect::stop() {
  return [](MultistreamSelectRef m) -> Future<void> {
    co_await orvane::raises<>();
    std::vector<Future<void>> futs;
    // Every stop is begun before any is awaited, so they overlap rather than run one after
    // another.
    for (const HandlerHolder& h : m->handlers) futs.push_back(h.protocol->stop());
    co_await orvane::noCancel(orvane::allFutures(futs));
    for (const Future<void>& f : futs) co_await f;
  }(MultistreamSelectRef(this));
}

}  // namespace zeze2r
