#pragma once
// Error kinds of the QUIC engine layer.

#include <cstdint>
#include <string>

#include "quic_engine/tls/tlsconfig.hpp"
#include "results/errors.hpp"
#include "streams/outputs.hpp"

namespace quic_engine {

// Set-up failures (an unsupported address family, a context that cannot be
// made) and invalid TLS or engine configurations: the kinds the TLS
// configuration already raises (QuicError and QuicConfigError, declared
// with it in tls/tlsconfig.hpp).
SVP_DECLARE_ERROR(ConnectionError, streams::IOError);
SVP_DECLARE_ERROR(ConnectionClosedError, ConnectionError);
// Establishing an outgoing connection failed.
SVP_DECLARE_ERROR(DialError, streams::IOError);
SVP_DECLARE_ERROR(StreamError, streams::IOError);

// Which directions of a stream the peer or we have reset.
enum class StreamResetHow : uint8_t { ResetRead = 0, ResetWrite = 1, ResetReadWrite = 2 };
const char* enumName(StreamResetHow how) noexcept;

class StreamResetError : public StreamError {
 public:
  StreamResetError(std::string message, StreamResetHow h) : StreamError(std::move(message)), how(h) {}
  const char* name() const noexcept override { return "StreamResetError"; }
  StreamResetHow how;
};

}  // namespace quic_engine
