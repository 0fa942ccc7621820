#pragma once
// One UDP socket with the engines that use it: a server context for the
// connections peers open to it (when it may listen) and, from the first
// dial, a client context for the connections this process opens from it.
// The endpoint owns the receive side: every datagram goes to the engine
// its destination connection id (or packet type) names, and after each
// burst every engine that received something runs one processing pass.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/transports/datagram.hpp"
#include "quic_engine/connectionmanager.hpp"
#include "quic_engine/context.hpp"
#include "quic_engine/engine_config.hpp"

namespace quic_engine {

enum class QuicEndpointCapability : uint8_t { CanListen = 0, CanDial = 1 };

struct QuicEndpointCapabilities {
  bool canListen = false;
  bool canDial = false;
};

struct QuicSocketConfig {
  int64_t receiveBufferBytes = 8388608;
};
inline const QuicSocketConfig DefaultQuicSocketConfig{};

// Pause between closing the connections and stopping the engines, so the
// closes can leave.
inline constexpr int64_t CloseWaitMs = 300;
inline constexpr size_t DrainReads = 64;

class QuicEndpoint;
using QuicEndpointRef = orvane::Ref<QuicEndpoint>;

class QuicEndpoint : public orvane::RcObject {
 public:
  // Raises QuicConfigError, QuicError, TransportOsError.
  static QuicEndpointRef create(std::shared_ptr<const TLSConfig> tlsConfig, const orvane::TransportAddress& address,
                                QuicEndpointCapabilities capabilities,
                                const QuicSocketConfig& socketConfig = DefaultQuicSocketConfig,
                                const QuicEngineConfig& engineConfig = DefaultQuicEngineConfig);
  // A dial-only endpoint on the family's wildcard address.
  static QuicEndpointRef create(std::shared_ptr<const TLSConfig> tlsConfig, orvane::AddressFamily family,
                                const QuicSocketConfig& socketConfig = DefaultQuicSocketConfig,
                                const QuicEngineConfig& engineConfig = DefaultQuicEngineConfig);

  // Raises TransportOsError.
  orvane::TransportAddress localAddress() const;
  // The next incoming connection. Raises CancelledError, TransportError.
  orvane::Future<QuicConnectionRef> accept();
  // An outgoing connection whose handshake has completed. Raises
  // CancelledError, QuicError, DialError, TransportError.
  orvane::Future<QuicConnectionRef> dial(orvane::TransportAddress address,
                                         std::shared_ptr<CertificateVerifier> certVerifier);
  // The same with the configuration's verifier.
  orvane::Future<QuicConnectionRef> dial(orvane::TransportAddress address);
  // Never fails; cancelling it does not interrupt it.
  orvane::Future<void> stop();
  // One datagram of `payload` from this endpoint's socket to `to`, outside
  // any connection (hole punching). Raises TransportError kinds,
  // CancelledError.
  orvane::Future<void> sendDatagram(orvane::TransportAddress to, std::vector<uint8_t> payload);

  bool stopped() const noexcept { return stopped_; }
  const QuicContextRef& serverContext() const noexcept { return server_; }
  const QuicContextRef& clientContext() const noexcept { return client_; }
  size_t liveConnections() const noexcept { return manager_->connections.size(); }
  const ConnectionManagerRef& connectionManager() const noexcept { return manager_; }

  // The receive path, one datagram: which contexts got it.
  struct Routed {
    bool client = false, server = false;
  };
  Routed routeDatagram(std::span<const uint8_t> data, const orvane::TransportAddress& local,
                       const orvane::TransportAddress& remote) noexcept;

 private:
  std::shared_ptr<const TLSConfig> tlsConfig_;
  QuicEndpointCapabilities caps_;
  QuicEngineConfig engineConfig_;
  QuicContextRef server_, client_;
  orvane::DatagramTransportRef udp_;
  bool stopped_ = false;
  std::vector<uint8_t> drainBuf_;
  ConnectionManagerRef manager_{new ConnectionManager()};
  orvane::Future<void> stopping_;

  void receive(const orvane::DatagramTransportRef& udp, const orvane::TransportAddress& remote) noexcept;
  static orvane::Future<QuicConnectionRef> dialImpl(QuicEndpointRef self, orvane::TransportAddress address,
                                                    std::shared_ptr<CertificateVerifier> verifier);
  static orvane::Future<void> stopImpl(QuicEndpointRef self);
};

// Sets SO_RCVBUF and logs what the system granted. Raises TransportOsError.
void configureReceiveBuffer(int fd, const QuicSocketConfig& socketConfig);

}  // namespace quic_engine
