#pragma once
// The RFC 6455 frame codec, UTF-8 validation and the random source.

#include <optional>
#include <span>
#include <vector>

#include "orvane/streams/hmacdrbg.hpp"
#include "vesmar/ws_types.hpp"
#include "vesmar/ws_utf8.hpp"

namespace vesmar {

// Largest payload of a received frame (20 MiB); not a setting.
inline constexpr uint64_t kMaxFramePayload = 20971520;

// XORs `data` in place: byte i meets key[(offset + i) mod 4].
void mask(std::span<uint8_t> data, const MaskKey& key, uint64_t offset = 0) noexcept;

// The wire bytes of `frame` (header, key, payload) as one buffer, after the
// extensions' encode steps (first to last). The frame's own data stays
// unmasked. Raises what an extension raises, CancelledError.
Future<std::vector<uint8_t>> encode(FrameRef frame, std::vector<ExtRef> extensions = {});
// The header of a frame without extensions (the common send path).
std::vector<uint8_t> encodeFrame(const Frame& frame);
// Appends to `out` the unmasked final frame of one whole message of `data`,
// as encodeFrame writes it.
void appendUnmaskedFrame(std::vector<uint8_t>& out, Opcode opcode, std::span<const uint8_t> data);

// Reads one frame header (and masking key) from `reader`, checks it and runs
// the extensions' decode steps (last to first). `masked` is the reading
// side's own flag: true on a client.
// Raises WSOpcodeMismatchError, WSPayloadLengthError (WSFrameTooBigError
// past kMaxFramePayload), WSMaskMismatchError, WSRsvMismatchError,
// AsyncStreamError, an extension's errors, CancelledError.
// `head`, when given, holds the frame's first two bytes, already read.
using FrameHead = std::optional<std::array<uint8_t, 2>>;
Future<FrameRef> decode(orvane::AsyncStreamReaderRef reader, bool masked, std::vector<ExtRef> extensions,
                        FrameHead head = std::nullopt);

// Copies up to `nbytes` payload bytes of `frame` to `pbytes`, unmasked;
// reads the stream at most once; 0 when the stream has ended. Callers ask
// for 1 .. length - consumed bytes.
// Raises AsyncStreamError, CancelledError.
Future<int> read(FrameRef frame, orvane::AsyncStreamReaderRef reader, uint8_t* pbytes, int nbytes);

// A random source over a BearSSL generator; a null context is a defect.
WSRng bearSslRng(orvane::HmacDrbgContext rng);

// False when `rng` is unset, else what it reports.
bool generate(const WSRng& rng, std::span<uint8_t> dst);
// N random bytes. Raises WSRngError.
template <size_t N>
std::array<uint8_t, N> random(const WSRng& rng) {
  std::array<uint8_t, N> out{};
  if (!generate(rng, out)) throw WSRngError(kRngFailedMsg);
  return out;
}

}  // namespace vesmar
