// Engine settings: the role defaults, every override with its unit and
// range checks, and the messages of a rejected configuration.

#include <gtest/gtest.h>

#include <functional>

#include "quic_engine/engine_config.hpp"
#include "quic_engine/errors.hpp"

using namespace quic_engine;
using orvane::Duration;

namespace {

// Both are nanosecond counts. The tests below compare the ngtcp2 time fields with plain multiples
// of S and also with NGTCP2_SECONDS, so Duration and those fields share the nanosecond as unit.
constexpr int64_t Ms = 1000000;
constexpr int64_t S = 1000000000;

// The order matters: initSettings fills in the role's defaults, then apply writes the overrides on
// top of them. Both calls get the same role, since several defaults differ between client and
// server.
EngineSettings applied(const QuicEngineConfig& c, bool isServer) {
  EngineSettings s;
  initSettings(s, isServer);
  apply(c, s, isServer);
  return s;
}

// Turns the outcome of validate into a string, so one EXPECT_EQ covers both accepted and rejected
// configurations. An exception of another type is not caught and fails the calling test.
std::string failure(const QuicEngineConfig& c, bool isServer = false) {
  try {
    validate(c, isServer);
  } catch (const QuicConfigError& e) {
    return e.message();
  }
  return "accepted";
}

TEST(QuicEngineConfig, RoleDefaults) {
  for (bool server : {false, true}) {
    auto s = applied(DefaultQuicEngineConfig, server);
    EngineSettings fresh;
    initSettings(fresh, server);
    // Compares the whole ngtcp2 settings struct, so a default changed by apply is noticed even in
    // a field that has no assertion below. The transport parameters lie outside this comparison
    // and are checked field by field.
    EXPECT_EQ(std::memcmp(&s.settings, &fresh.settings, sizeof(s.settings)), 0);
    EXPECT_EQ(s.settings.handshake_timeout, 10u * S);
    EXPECT_EQ(s.params.max_idle_timeout, 30u * S);
    EXPECT_EQ(s.pingPeriodSeconds, 15u);
    EXPECT_EQ(s.noProgressSeconds, 0u);
    // The server starts with 1.5 MiB for the connection and the client with 15 MiB, while the
    // per-stream values below are 1 MiB for both roles.
    EXPECT_EQ(s.params.initial_max_data, server ? 1572864u : 15728640u);
    EXPECT_EQ(s.params.initial_max_stream_data_bidi_local, 1048576u);
    EXPECT_EQ(s.params.initial_max_stream_data_bidi_remote, 1048576u);
    EXPECT_EQ(s.params.initial_max_streams_bidi, 100u);
    EXPECT_EQ(s.settings.max_window, server ? 1572864u : 8388608u);
    EXPECT_EQ(s.settings.max_stream_window, server ? 1048576u : 2097152u);
    EXPECT_EQ(s.settings.cc_algo, NGTCP2_CC_ALGO_CUBIC);
    EXPECT_EQ(s.params.disable_active_migration, 0);
    EXPECT_EQ(s.settings.no_pmtud, 0);
    EXPECT_EQ(s.versions, 0x00000001u);
    EXPECT_EQ(s.basePlpmtu, 1280u);
  }
}

// The numeric limits are all different, so two overrides written into each other's fields would
// fail here.
TEST(QuicEngineConfig, OverridesAreWrittenInTheirUnits) {
  QuicEngineConfig c;
  c.handshakeTimeout = results::some(Duration(2 * Ms));
  c.idleTimeout = results::some(Duration(2 * S));
  // An explicit zero is an override, not an absent value: the result must be 0 and not the default
  // of 15 seconds.
  c.pingPeriod = results::some(Duration(0));
  c.noProgressTimeout = results::some(Duration(45 * S));
  c.initialMaxData = results::some(1000u);
  c.initialMaxStreamDataBidiLocal = results::some(2000u);
  c.initialMaxStreamDataBidiRemote = results::some(3000u);
  c.initialMaxStreamsBidi = results::some(7u);
  c.maxConnectionFlowControlWindow = results::some(4000u);
  c.maxStreamFlowControlWindow = results::some(5000u);
  c.congestionControl = results::some(CongestionControl::Bbr);
  c.allowMigration = results::some(false);
  c.enablePathMtuDiscovery = results::some(false);
  auto s = applied(c, true);
  // The handshake timeout may be finer than a second: 2 ms is stored as 2000 microseconds, that is
  // 2000000 ns.
  EXPECT_EQ(s.settings.handshake_timeout, 2000u * NGTCP2_MICROSECONDS);
  EXPECT_EQ(s.params.max_idle_timeout, 2u * NGTCP2_SECONDS);
  EXPECT_EQ(s.pingPeriodSeconds, 0u);
  EXPECT_EQ(s.noProgressSeconds, 45u);
  EXPECT_EQ(s.params.initial_max_data, 1000u);
  EXPECT_EQ(s.params.initial_max_stream_data_bidi_local, 2000u);
  EXPECT_EQ(s.params.initial_max_stream_data_bidi_remote, 3000u);
  EXPECT_EQ(s.params.initial_max_streams_bidi, 7u);
  EXPECT_EQ(s.settings.max_window, 4000u);
  EXPECT_EQ(s.settings.max_stream_window, 5000u);
  EXPECT_EQ(s.settings.cc_algo, NGTCP2_CC_ALGO_BBR);
  // The sense flips on the way: allowMigration and enablePathMtuDiscovery are positive switches,
  // the ngtcp2 fields are negative ones, so false becomes 1.
  EXPECT_EQ(s.params.disable_active_migration, 1);
  EXPECT_EQ(s.settings.no_pmtud, 1);
  // Adaptive has no counterpart in the engine and runs Cubic.
  QuicEngineConfig a;
  a.congestionControl = results::some(CongestionControl::Adaptive);
  auto sa = applied(a, false);
  EXPECT_EQ(sa.settings.cc_algo, NGTCP2_CC_ALGO_CUBIC);
  // The requested algorithm stays readable beside the ngtcp2 field, which is how Adaptive can
  // still be told from a plain Cubic choice.
  EXPECT_EQ(sa.congestionControl, CongestionControl::Adaptive);
}

TEST(QuicEngineConfig, RangeAndUnitMessages) {
  using Set = std::function<void(QuicEngineConfig&, Duration)>;
  // Pairs the name expected in the message with a setter, so the three timers held in seconds run
  // through the same cases.
  struct Field {
    const char* name;
    Set set;
  } fields[] = {
      {"idle timeout", [](QuicEngineConfig& c, Duration d) { c.idleTimeout = results::some(d); }},
      {"ping period", [](QuicEngineConfig& c, Duration d) { c.pingPeriod = results::some(d); }},
      {"no-progress timeout", [](QuicEngineConfig& c, Duration d) { c.noProgressTimeout = results::some(d); }},
  };
  for (const auto& f : fields) {
    const std::string n = f.name;
    // Each value breaks one rule. -1 s is a whole number of seconds, so only its sign is wrong;
    // 1.5 s and 1 ns are positive but not whole; 4294967296 s is one more than 32 bits can hold,
    // yet its nanosecond count still fits in int64_t.
    struct Case {
      int64_t ns;
      std::string want;
    } cases[] = {
        {-S, n + " must be non-negative"},
        {S + S / 2, n + " must use whole units"},
        {1, n + " must use whole units"},
        {4294967296 * S, n + " is too large"},
    };
    for (const auto& c : cases) {
      QuicEngineConfig cfg;
      f.set(cfg, Duration(c.ns));
      EXPECT_EQ(failure(cfg), c.want) << n << " " << c.ns;
    }
    // The largest value the conversion passes reaches the engine's own check
    // for the idle timeout only; the other two are this layer's timers.
    QuicEngineConfig big;
    f.set(big, Duration(4294967295 * S));
    if (n == "idle timeout") {
      EXPECT_EQ(failure(big),
                "invalid LSQUIC engine configuration: idle timeout of 4294967295 seconds is above the maximum of 600");
    } else {
      EXPECT_EQ(failure(big), "accepted") << n;
    }
  }
  QuicEngineConfig h;
  // 1500 ns is 1.5 microseconds, which shows that this timeout is checked in microseconds and not
  // in seconds like the timers above.
  h.handshakeTimeout = results::some(Duration(1500));
  EXPECT_EQ(failure(h), "handshake timeout must use whole units");
  h.handshakeTimeout = results::some(Duration(-1000));
  EXPECT_EQ(failure(h), "handshake timeout must be non-negative");
  // Zero passes the conversion and is refused by the later check, hence the longer message prefix.
  h.handshakeTimeout = results::some(Duration(0));
  EXPECT_EQ(failure(h), "invalid LSQUIC engine configuration: handshake timeout must be above zero");
  QuicEngineConfig z;
  z.idleTimeout = results::some(Duration(0));  // no idle timeout at all
  EXPECT_EQ(failure(z, true), "accepted");
  QuicEngineConfig cc;
  cc.congestionControl = results::some(CongestionControl(9));
  EXPECT_EQ(failure(cc), "invalid LSQUIC engine configuration: unknown congestion control algorithm 9");
}

// apply works field by field and does not roll back. After a throw the settings hold a mix of
// overrides and defaults, so a caller must not take them for either.
TEST(QuicEngineConfig, AFailureKeepsTheFieldsWrittenBeforeIt) {
  QuicEngineConfig c;
  c.handshakeTimeout = results::some(Duration(3 * S));
  c.idleTimeout = results::some(Duration(-S));
  c.initialMaxData = results::some(1u);
  EngineSettings s;
  initSettings(s, false);
  EXPECT_THROW(apply(c, s, false), QuicConfigError);
  EXPECT_EQ(s.settings.handshake_timeout, 3u * NGTCP2_SECONDS);
  // Still the client default and not 1: the negative idle timeout threw before this field was
  // reached.
  EXPECT_EQ(s.params.initial_max_data, 15728640u);
  EXPECT_EQ(wholeUnits(Duration(0), 1000, "x"), 0u);
}

}  // namespace
