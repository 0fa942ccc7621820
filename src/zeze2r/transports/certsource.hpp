#pragma once
// What the secure WebSocket transport needs of the automatic TLS service:
// the event fired when the service starts and the wait for an installed
// certificate. Header only, so the transports can hold the service without
// linking the ACME code that implements it, nor the switch that runs it.

#include <cstdint>
#include <memory>

#include "orvane/futures.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/transports/autotls_errors.hpp"

namespace zeze2r {

// One installed certificate: the downloaded chain, its key and the expiry
// the ACME server reported, as Unix time in nanoseconds.
struct AutotlsCert {
  orvane::TLSCertificateRef cert;
  orvane::TLSPrivateKeyRef privkey;  // a secret: never logged
  int64_t expiry = 0;
};
using AutotlsCertRef = std::shared_ptr<AutotlsCert>;

class AutotlsCertSource {
 public:
  virtual ~AutotlsCertSource() = default;
  orvane::Ref<orvane::AsyncEvent> running = orvane::newAsyncEvent();  // fired by start
  // The current certificate once one is installed. Raises: CancelledError.
  virtual orvane::Future<AutotlsCertRef> getCertWhenReady() = 0;
};
using AutotlsCertSourceRef = std::shared_ptr<AutotlsCertSource>;

}  // namespace zeze2r
