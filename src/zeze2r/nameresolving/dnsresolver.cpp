/*
 * Looks names up by sending UDP queries to the servers of a list. getDnsResponse runs one
 * exchange: it encodes the query, opens a socket, waits for the receive callback to accept a
 * datagram, closes the socket and decodes. The callback and the waiting coroutine share an
 * Exchange, in which the result must be stored before `replied` is completed. resolveIp and
 * resolveTxt call getDnsResponse with the server at the front of the list and rotate the list
 * after a failure, so a lookup also changes the order in which later lookups ask.
 */
#include "zeze2r/nameresolving/dnsresolver.hpp"

#include "orvane/combinators.hpp"
#include "orvane/transports/datagram.hpp"
#include "streams/outputs.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

using orvane::TransportAddress;

// What one exchange shares with its socket's receive callback.
struct Exchange final : orvane::RcObject {
  TransportAddress server;
  // Kept after sending, because the callback compares each datagram with it.
  std::vector<uint8_t> query;
  // Completed for a reply and for a receive error alike; receiveError tells the two apart.
  Future<void> replied = orvane::newFuture<void>();
  std::vector<uint8_t> reply;
  std::exception_ptr receiveError;
};

// The receive callback is no coroutine, so it has to hand back a future that is already complete.
Future<void> done() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// Never fails: a datagram that is no reply of the server to our query is
// dropped, so only the server's own answer (or a receive error of the
// socket) ends the wait.
orvane::DatagramCallback datagramDataReceived(Ref<Exchange> ex) {
  return [ex](orvane::DatagramTransportRef t, TransportAddress remote) -> Future<void> {
    // Once the wait is over, a late or repeated datagram must not replace the reply or complete
    // the future again.
    if (ex->replied.finished()) return done();
    std::vector<uint8_t> msg;
    try {
      msg = orvane::getMessage(t);
    } catch (const orvane::TransportError&) {
      // Stored and signalled, so that the waiting coroutine wakes at once and throws it there,
      // instead of sitting out the timeout.
      ex->receiveError = std::current_exception();
      orvane::complete(ex->replied);
      return done();
    }
    if (!(remote == ex->server) || !answersQuery(msg, ex->query)) return done();
    // The reply goes in before the future completes, since completion is what sends getDnsResponse
    // on to read it.
    ex->reply = std::move(msg);
    orvane::complete(ex->replied);
    return done();
  };
}

std::vector<std::string> serverTexts(const std::vector<TransportAddress>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(orvane::toString(s));
  return out;
}

// The failed server goes behind all others.
void rotate(std::vector<TransportAddress>& servers) {
  // From a, b, c the list becomes b, c, a; a single server stays in place. front() on an empty
  // vector is undefined, hence the early return.
  if (servers.empty()) return;
  TransportAddress first = servers.front();
  servers.push_back(first);
  servers.erase(servers.begin());
}

}  // namespace

DnsResolverRef DnsResolver::create(std::vector<TransportAddress> nameServers, RngRef rng) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  // The constructor is private, so the object is created here directly.
  DnsResolverRef r(new DnsResolver());
  r->nameServers = std::move(nameServers);
  r->rng = std::move(rng);
  return r;
}

Future<std::vector<DnsAnswer>> getDnsResponse(RngRef rng, TransportAddress dnsServer, std::string address,
                                              DnsRecordKind kind) {
  co_await orvane::raises<results::ValueError, streams::IOError, orvane::TransportError, orvane::CancelledError>();
  const uint16_t id = generate<uint16_t>(rng.get());
  // Encoded before a socket is opened, so an illegal name throws with nothing to close.
  auto query = encodeQuery(id, address, kind);
  if (!query) throw results::ValueError(illegalNameText(address, query.error()));
  auto ex = orvane::makeRef<Exchange>();
  ex->server = dnsServer;
  ex->query = std::move(query).value();
  // The local end takes the server's address family, and port 0 lets the system choose a free
  // port.
  const TransportAddress local =
      dnsServer.family == orvane::AddressFamily::IPv6 ? TransportAddress::ipv6({}, 0) : TransportAddress::ipv4({}, 0);
  orvane::DatagramTransportRef sock = orvane::newDatagramTransport(datagramDataReceived(ex), local);
  // C++ does not allow co_await inside a catch handler, so the error is parked here until the
  // socket has been closed below.
  std::exception_ptr failure;
  std::string timeout;  // the timeout error's message, when the wait ran out
  try {
    co_await orvane::sendTo(sock, dnsServer, ex->query);
    co_await orvane::wait(ex->replied, kDnsReplyTimeout);
  } catch (const orvane::AsyncTimeoutError& e) {
    timeout = e.message();
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success, timeout, cancellation and send errors alike; the throws come after it so
  // that none of them skips the close.
  co_await orvane::noCancel(orvane::closeWait(sock));
  if (!timeout.empty()) throw streams::IOError("DNS server timeout: " + timeout, failure);
  if (failure) std::rethrow_exception(failure);
  // Past this line the wait ended with an accepted datagram, so ex->reply is filled.
  if (ex->receiveError) std::rethrow_exception(ex->receiveError);
  auto answers = parseAnswers(ex->reply, id);
  if (!answers) throw results::ValueError(errorText(answers.error()));
  co_return std::move(answers).value();
}

Future<std::vector<TransportAddress>> DnsResolver::resolveIp(std::string address, orvane::Port port,
                                                             orvane::Domain domain) {
  // The coroutine is a lambda without captures: its parameters are copied into the coroutine
  // frame, while captures would die with the lambda object. self keeps the resolver alive across
  // each suspension.
  return [](DnsResolverRef self, std::string address, orvane::Port port,
            orvane::Domain domain) -> Future<std::vector<TransportAddress>> {
    co_await orvane::raises<orvane::CancelledError, orvane::TransportAddressError>();
    SVP_TRACE("Resolving IP using DNS", topics = "zeze2r dnsresolver", ("address", address),
              ("servers", serverTexts(self->nameServers)), ("domain", domainName(domain)));
    // Fixed before the loop, while rotate brings the next server to the front after each failure.
    // With no servers the loop is skipped and the result is empty.
    const size_t attempts = self->nameServers.size();
    for (size_t attempt = 0; attempt < attempts; ++attempt) {
      // A copy, because another lookup on the same resolver may rotate the list while this one
      // waits.
      const TransportAddress server = self->nameServers.front();
      std::vector<Future<std::vector<DnsAnswer>>> queries;
      if (domain == orvane::Domain::Unspec || domain == orvane::Domain::IPv4)
        queries.push_back(getDnsResponse(self->rng, server, address, DnsRecordKind::A));
      if (domain == orvane::Domain::IPv6 || domain == orvane::Domain::Unspec) {
        auto aaaa = getDnsResponse(self->rng, server, address, DnsRecordKind::AAAA);
        // The order of the queries is the order of the addresses returned, so an IPv6 server puts
        // IPv6 addresses first.
        if (server.family == orvane::AddressFamily::IPv6) {
          SVP_TRACE("IPv6 DNS server, puting AAAA records first", topics = "zeze2r dnsresolver",
                    ("server", orvane::toString(server)));
          queries.insert(queries.begin(), aaaa);
        } else {
          queries.push_back(aaaa);
        }
      }
      std::vector<std::string> resolved;
      bool invalid = false, failed = false;
      std::string error;
      for (auto& q : queries) {
        try {
          std::vector<DnsAnswer> answers = co_await q;
          // Drops repeated texts and keeps the order of first appearance.
          for (const auto& a : answers)
            if (std::find(resolved.begin(), resolved.end(), a.value) == resolved.end()) resolved.push_back(a.value);
        } catch (const results::ValueError& e) {
          invalid = true;
          error = e.message();
        } catch (const orvane::CancelledError&) {
          // Cancellation must leave the lookup before the broader handler below can count it as a
          // failed server.
          throw;
        } catch (const results::CatchableError& e) {  // IOError, the socket layer's errors
          failed = true;
          error = e.message();
        }
        // One failure discards the other query's answers too: if A succeeds and AAAA times out,
        // the next server is asked for both.
        if (invalid || failed) break;
      }
      // A ValueError ends the lookup with an empty result: no other server is asked and the list
      // keeps its order.
      if (invalid) {
        SVP_INFO("Invalid DNS query", topics = "zeze2r dnsresolver", ("address", address), ("error", error));
        co_return std::vector<TransportAddress>{};
      }
      if (failed) {
        SVP_INFO("Failed to query DNS", topics = "zeze2r dnsresolver", ("address", address), ("error", error));
        rotate(self->nameServers);
        continue;
      }
      SVP_TRACE("Got IPs from DNS server", topics = "zeze2r dnsresolver", ("resolvedAddresses", resolved),
                ("server", orvane::toString(server)));
      // A reply without addresses also counts as success and gives an empty list, without trying
      // another server.
      std::vector<TransportAddress> out;
      for (const auto& text : resolved) out.push_back(orvane::initTAddress(text, port));
      co_return out;
    }
    SVP_DEBUG("Failed to resolve address, returning empty set", topics = "zeze2r dnsresolver");
    co_return std::vector<TransportAddress>{};
  }(DnsResolverRef(this), std::move(address), port, domain);
}

Future<std::vector<std::string>> DnsResolver::resolveTxt(std::string address) {
  return [](DnsResolverRef self, std::string address) -> Future<std::vector<std::string>> {
    co_await orvane::raises<orvane::CancelledError>();
    SVP_TRACE("Resolving TXT using DNS", topics = "zeze2r dnsresolver", ("address", address),
              ("servers", serverTexts(self->nameServers)));
    const size_t attempts = self->nameServers.size();
    // Here a ValueError is treated like any other failure, so a reply the decoder refuses leads to
    // the next server, unlike in resolveIp.
    for (size_t attempt = 0; attempt < attempts; ++attempt) {
      const TransportAddress server = self->nameServers.front();
      std::string error;
      try {
        std::vector<DnsAnswer> answers = co_await getDnsResponse(self->rng, server, address, DnsRecordKind::TXT);
        std::vector<std::string> values;
        // One string per TXT answer, in record order and with repeats kept.
        for (auto& a : answers) values.push_back(std::move(a.value));
        SVP_TRACE("Got TXT response", topics = "zeze2r dnsresolver", ("server", orvane::toString(server)),
                  ("answer", values));
        co_return values;
      } catch (const orvane::CancelledError&) {
        throw;
      } catch (const results::CatchableError& e) {  // ValueError, IOError, the socket layer's errors
        error = e.message();
      }
      SVP_INFO("Failed to query DNS", topics = "zeze2r dnsresolver", ("address", address), ("error", error));
      rotate(self->nameServers);
    }
    SVP_DEBUG("Failed to resolve TXT, returning empty set", topics = "zeze2r dnsresolver");
    co_return std::vector<std::string>{};
  }(DnsResolverRef(this), std::move(address));
}

}  // namespace zeze2r
