#pragma once
// RSA keys for TLS certificates (never a peer identity): 3072-bit keys with
// exponent 65537 made by BearSSL from the node's generator, their public
// half, and the private key as PKCS#1 DER.

#include <bearssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "results/results.hpp"

namespace zeze2r {

class Rng;

enum class RsaError : uint8_t {
  RsaGenError = 0,
  RsaKeyIncorrectError = 1,
  RsaSignatureError = 2,
  RsaLowSecurityError = 3,
  RsaKeyTooLargeError = 4,
};
const char* enumName(RsaError e) noexcept;

template <class T>
using RsaResult = results::Result<T, RsaError>;

// Every component lives in `buffer`; the BearSSL structures point into it,
// so a key is never copied.
struct RsaPrivateKey {
  std::vector<uint8_t> buffer;
  br_rsa_private_key seck{};
  br_rsa_public_key pubk{};
  uint8_t* pexp = nullptr;  // the private exponent d
  size_t pexplen = 0;

  RsaPrivateKey() = default;
  RsaPrivateKey(const RsaPrivateKey&) = delete;
  RsaPrivateKey& operator=(const RsaPrivateKey&) = delete;

  static RsaResult<std::shared_ptr<RsaPrivateKey>> random(Rng* rng);
};

struct RsaPublicKey {
  std::vector<uint8_t> buffer;  // n then e
  br_rsa_public_key key{};

  RsaPublicKey() = default;
  RsaPublicKey(const RsaPublicKey&) = delete;
  RsaPublicKey& operator=(const RsaPublicKey&) = delete;
};

std::shared_ptr<RsaPublicKey> getPublicKey(const std::shared_ptr<RsaPrivateKey>& key);
// The PKCS#1 RSAPrivateKey DER encoding.
RsaResult<std::vector<uint8_t>> getBytes(const std::shared_ptr<RsaPrivateKey>& key);

}  // namespace zeze2r
