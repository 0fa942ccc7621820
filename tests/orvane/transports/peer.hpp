#pragma once
// Independent peers for loopback tests (python3, socat, openssl: the
// shared Peer of support/peer.hpp), descriptor counts and loop drivers.

#include <fcntl.h>

#include "orvane/orvane.hpp"
#include "orvane/transports/stream.hpp"
#include "support/peer.hpp"

namespace nettest {

// The shared outside-program peer (support/peer.hpp).
using Peer = httptest::Peer;

// Open descriptors of the process (to check that a test leaks none).
inline int openFdCount() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Runs the loop until `f` ends, failing it after `limit` (a hang is a
// failure, never a stuck test).
template <class T>
auto await(const orvane::Future<T>& f, orvane::Duration limit = orvane::seconds(10)) {
  return orvane::waitFor(orvane::wait(f, limit));
}

inline bool balanced(const char* name) {
  auto c = orvane::getTrackerCounter(name);
  return c.opened == c.closed;
}

}  // namespace nettest
