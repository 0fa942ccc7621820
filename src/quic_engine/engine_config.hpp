#pragma once
// The caller's overrides of the engine settings, and the settings each
// client or server context starts its connections with.
//
// The engine's tunables split between ngtcp2's per-connection settings, the
// transport parameters we announce, and a few values this layer acts on
// itself (the keep-alive period, the no-progress timer, the connection id
// length used for routing).

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/time.hpp"
#include "results/results.hpp"

namespace quic_engine {

enum class CongestionControl : uint8_t { Cubic = 1, Bbr = 2, Adaptive = 3 };

struct QuicEngineConfig {
  results::Opt<orvane::Duration> handshakeTimeout;
  results::Opt<orvane::Duration> idleTimeout;
  results::Opt<orvane::Duration> pingPeriod;
  results::Opt<orvane::Duration> noProgressTimeout;
  results::Opt<uint32_t> initialMaxData;
  results::Opt<uint32_t> initialMaxStreamDataBidiLocal;
  results::Opt<uint32_t> initialMaxStreamDataBidiRemote;
  results::Opt<uint32_t> initialMaxStreamsBidi;
  results::Opt<uint32_t> maxConnectionFlowControlWindow;
  results::Opt<uint32_t> maxStreamFlowControlWindow;
  results::Opt<CongestionControl> congestionControl;
  results::Opt<bool> allowMigration;
  results::Opt<bool> enablePathMtuDiscovery;
};

inline const QuicEngineConfig DefaultQuicEngineConfig{};

// What a context hands to every connection it makes.
struct EngineSettings {
  ngtcp2_settings settings{};        // handshake timeout, windows, congestion control, path MTU discovery
  ngtcp2_transport_params params{};  // idle timeout, initial credit, stream limit, migration
  uint32_t versions = 0;             // the QUIC versions offered and accepted
  uint64_t pingPeriodSeconds = 0;    // keep-alive PINGs, also on connections without streams; 0 is off
  uint64_t noProgressSeconds = 0;    // close a connection that made no progress for this long; 0 is off
  uint32_t basePlpmtu = 0;           // the datagram size a path starts from
  uint8_t scidLen = 0;               // length of the connection ids this engine issues
  CongestionControl congestionControl = CongestionControl::Cubic;  // as asked; Adaptive runs Cubic
};

inline constexpr uint32_t QuicVersion1 = NGTCP2_PROTO_VER_V1;

// The role's defaults.
void initSettings(EngineSettings& s, bool isServer);
// Writes every override present, with unit conversion and range checks,
// then checks the whole record. Raises QuicConfigError.
void apply(const QuicEngineConfig& config, EngineSettings& s, bool isServer);
// initSettings and apply on a scratch record. Raises QuicConfigError.
void validate(const QuicEngineConfig& config, bool isServer);
// `value` in whole units of `nanosecondsPerUnit`. Raises QuicConfigError
// "<name> must be non-negative" / "<name> must use whole units".
uint64_t wholeUnits(orvane::Duration value, int64_t nanosecondsPerUnit, std::string_view name);

// The engine's own check of a settings record: the explanation of the first
// fault, or none.
results::Opt<std::string> checkSettings(const EngineSettings& s, bool isServer);

}  // namespace quic_engine
