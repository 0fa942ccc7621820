/*
 * Derives key material of a chosen length with HMAC-SHA-256, first condensing the input into a
 * 32-byte key and then expanding it block by block.
 */
#include "hashes/hkdf.hpp"

#include <algorithm>

#include "hashes/hmac.hpp"
#include "results/errors.hpp"

namespace hashes {

MDigest<256> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HMAC zero-pads the key to a block, so an empty salt equals 32 zero bytes.
  return hmac_sha256::mac(salt, ikm);
}

void hkdfExpand(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::span<uint8_t> out) {
  SVP_ASSERT(out.size() <= 255 * 32, "HKDF output longer than 255 blocks");
  hmac_sha256 base;
  base.init(prk);
  MDigest<256> t;
  size_t done = 0;
  // The counter byte starts at 1, and the limit above keeps it from wrapping while in use. For 42
  // bytes, block 1 supplies 32 and block 2 the remaining 10.
  for (uint8_t i = 1; done < out.size(); ++i) {
    // Copying the keyed state avoids processing the key again for each block.
    hmac_sha256 h = base;
    if (i > 1) h.update(t.data);
    h.update(info);
    h.update(std::span<const uint8_t>(&i, 1));
    t = h.finish();
    h.clear();
    const size_t n = std::min<size_t>(32, out.size() - done);
    std::copy_n(t.data.begin(), n, out.begin() + static_cast<ptrdiff_t>(done));
    done += n;
  }
  base.clear();
  secureZero(&t, sizeof t);
}

void hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
          std::span<uint8_t> out) {
  MDigest<256> prk = hkdfExtract(salt, ikm);
  hkdfExpand(prk.data, info, out);
  secureZero(&prk, sizeof prk);
}

}  // namespace hashes
