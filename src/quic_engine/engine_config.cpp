/*
 * Builds the ngtcp2 settings for one role in two layers: built-in defaults first, then whichever
 * options the caller set. The merged result is checked as a whole, and violations surface as
 * QuicConfigError. Durations arrive in nanoseconds and must be exact multiples of the unit an
 * option is expressed in, so nothing is rounded silently. Validation runs the same two steps on a
 * throwaway object, so it accepts exactly what a real application of the options over the defaults
 * would.
 */
#include "quic_engine/engine_config.hpp"

#include "quic_engine/errors.hpp"

namespace quic_engine {

namespace {

constexpr uint64_t NsPerSecond = 1000000000;
constexpr uint64_t MaxIdleSeconds = 600;

constexpr ngtcp2_cc_algo ccAlgo(CongestionControl cc) {
  // ngtcp2 has no adaptive controller; Cubic is what adaptive starts from.
  return cc == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
}

uint64_t seconds(const orvane::Duration& d, std::string_view name) {
  uint64_t n = wholeUnits(d, int64_t(NsPerSecond), name);
  // The limit is the largest 32-bit unsigned value. It also keeps the later conversion back to
  // nanoseconds within 64 bits, at about 4.3e18.
  if (n > 4294967295ull) throw QuicConfigError(std::string(name) + " is too large");
  return n;
}

}  // namespace

// Discards whatever the object held, so it must run before apply, never after it.
void initSettings(EngineSettings& s, bool isServer) {
  s = EngineSettings{};
  ngtcp2_settings_default(&s.settings);
  ngtcp2_transport_params_default(&s.params);
  s.settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  s.params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  s.pingPeriodSeconds = 15;
  // Flow-control limits are in bytes and depend on the role: 1.5 MiB for a server, 15 MiB for a
  // client.
  s.params.initial_max_data = isServer ? 1572864 : 15728640;
  s.params.initial_max_streams_bidi = 100;
  // Peers may open unidirectional streams (HTTP/3 peers need three); we read
  // and discard them.
  s.params.initial_max_streams_uni = 100;
  s.params.initial_max_stream_data_uni = isServer ? 12288 : 32768;
  s.settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.params.disable_active_migration = 0;
  s.settings.no_pmtud = 0;
  s.scidLen = 8;
  // This system's own choices over the engine's defaults.
  s.versions = QuicVersion1;
  s.basePlpmtu = 1280;
  s.noProgressSeconds = 0;
  s.settings.max_window = isServer ? 1572864 : 8388608;
  s.settings.max_stream_window = isServer ? 1048576 : 2097152;
  // Remote means streams the peer opens and local means streams this side opens. Both start with 1
  // MiB of credit in either role.
  s.params.initial_max_stream_data_bidi_remote = 1048576;
  s.params.initial_max_stream_data_bidi_local = 1048576;
}

uint64_t wholeUnits(orvane::Duration value, int64_t nanosecondsPerUnit, std::string_view name) {
  // Tested before the cast below, which would turn a negative duration into a huge unsigned count.
  if (value.value < 0) throw QuicConfigError(std::string(name) + " must be non-negative");
  // With a unit of 1000, 2000 ns gives 2, while 1500 ns leaves a remainder of 500 and is refused.
  // Zero passes.
  if (value.value % nanosecondsPerUnit != 0) throw QuicConfigError(std::string(name) + " must use whole units");
  return uint64_t(value.value / nanosecondsPerUnit);
}

// Options left unset keep the value already in the settings. An exception can leave the object
// partly updated, so a caller must not go on using it after a failure.
void apply(const QuicEngineConfig& c, EngineSettings& s, bool isServer) {
  if (c.handshakeTimeout) {
    // Checked in whole microseconds and scaled back to nanoseconds: 2.5 ms becomes 2500 units and
    // then 2500000 ns.
    s.settings.handshake_timeout =
        wholeUnits(c.handshakeTimeout.get(), 1000, "handshake timeout") * NGTCP2_MICROSECONDS;
  }
  if (c.idleTimeout) s.params.max_idle_timeout = seconds(c.idleTimeout.get(), "idle timeout") * NGTCP2_SECONDS;
  if (c.pingPeriod) s.pingPeriodSeconds = seconds(c.pingPeriod.get(), "ping period");
  if (c.noProgressTimeout) s.noProgressSeconds = seconds(c.noProgressTimeout.get(), "no-progress timeout");
  if (c.initialMaxData) s.params.initial_max_data = c.initialMaxData.get();
  if (c.initialMaxStreamDataBidiLocal)
    s.params.initial_max_stream_data_bidi_local = c.initialMaxStreamDataBidiLocal.get();
  if (c.initialMaxStreamDataBidiRemote) {
    s.params.initial_max_stream_data_bidi_remote = c.initialMaxStreamDataBidiRemote.get();
  }
  if (c.initialMaxStreamsBidi) s.params.initial_max_streams_bidi = c.initialMaxStreamsBidi.get();
  if (c.maxConnectionFlowControlWindow) s.settings.max_window = c.maxConnectionFlowControlWindow.get();
  if (c.maxStreamFlowControlWindow) s.settings.max_stream_window = c.maxStreamFlowControlWindow.get();
  if (c.congestionControl) {
    // The requested choice is stored next to the ngtcp2 one because ccAlgo maps everything except
    // Bbr to Cubic, which loses the difference.
    s.congestionControl = c.congestionControl.get();
    s.settings.cc_algo = ccAlgo(s.congestionControl);
  }
  // The ngtcp2 fields here and below are negative switches, so the option's sense is inverted:
  // allowing migration writes 0.
  if (c.allowMigration) s.params.disable_active_migration = c.allowMigration.get() ? 0 : 1;
  if (c.enablePathMtuDiscovery) s.settings.no_pmtud = c.enablePathMtuDiscovery.get() ? 0 : 1;
  if (auto why = checkSettings(s, isServer)) throw QuicConfigError("invalid LSQUIC engine configuration: " + why.get());
}

void validate(const QuicEngineConfig& config, bool isServer) {
  EngineSettings scratch;
  initSettings(scratch, isServer);
  apply(config, scratch, isServer);
}

results::Opt<std::string> checkSettings(const EngineSettings& s, bool /*isServer*/) {
  // Compared as a number so that a value cast into the enum from outside its range is caught as
  // well.
  auto cc = uint8_t(s.congestionControl);
  if (cc < 1 || cc > 3) return results::some("unknown congestion control algorithm " + std::to_string(cc));
  if (s.settings.handshake_timeout == 0) return results::some(std::string("handshake timeout must be above zero"));
  // The maximum itself is allowed: 600 seconds passes and 601 is refused.
  if (s.params.max_idle_timeout > MaxIdleSeconds * NGTCP2_SECONDS) {
    return results::some("idle timeout of " + std::to_string(s.params.max_idle_timeout / NGTCP2_SECONDS) +
                         " seconds is above the maximum of " + std::to_string(MaxIdleSeconds));
  }
  if (s.scidLen > NGTCP2_MAX_CIDLEN) return results::some(std::string("connection id length above 20 bytes"));
  return results::none();
}

}  // namespace quic_engine
