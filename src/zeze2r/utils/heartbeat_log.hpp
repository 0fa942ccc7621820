#pragma once
// The logger of a heartbeat loop's late rounds (orvane::heartbeat's `log`),
// written once for every loop: the loop's message at INFO ("Missed multiple
// heartbeats") or DEBUG ("Missed heartbeat"), with the properties
// `heartbeat`, `delay` and `hinterval`, under the topics of the module that
// runs the loop:
//
//   orvane::heartbeat("Reservation timeout", every, body, logMissedHeartbeat<"zeze2r relay">);
//
// The topics are a template argument because a log statement's topics are
// resolved when the program is built; "" logs without topics.

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

// A topics text as a template argument.
template <size_t N>
struct LogTopics {
  char text[N];
  constexpr LogTopics(const char (&s)[N]) noexcept { std::copy_n(s, N, text); }
  constexpr std::string_view view() const noexcept { return {text, N - 1}; }
};

template <LogTopics Topics>
void logMissedHeartbeat(orvane::HeartbeatLogLevel level, std::string_view message, std::string_view heartbeat,
                        orvane::Duration delay, orvane::Duration hinterval) {
  const strelko::LogLevel at =
      level == orvane::HeartbeatLogLevel::Info ? strelko::LogLevel::INFO : strelko::LogLevel::DEBUG;
  SVP_LOG(at, message, topics = Topics.view(), ("heartbeat", heartbeat), ("delay", delay), ("hinterval", hinterval));
}

}  // namespace zeze2r
