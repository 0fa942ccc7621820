#pragma once
// Log-property and socket-address helpers of the QUIC engine layer; no state.

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/transports/common.hpp"

namespace quic_engine {

// Texts over 64 bytes become their first 32 bytes, "..." and their last 32.
std::string shortLog(std::string_view text);
std::string shortLog(const orvane::TransportAddress& address);
// "" for 0, else the C library's text for the error number, shortened.
std::string osErrorLabel(int32_t code);
// IPv4 or IPv6 socket address as the engine hands it out; IPv4-mapped
// addresses stay IPv6. Another family is a defect.
orvane::TransportAddress toTransportAddress(const sockaddr* address);

}  // namespace quic_engine
