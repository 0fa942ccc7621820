#pragma once
// The signature of a signed transaction in the form the sender recovery
// takes, with the hash it signs; test keys and the authorizations they sign.

#include <algorithm>
#include <array>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/transaction.hpp"
#include "secp256k1/secp256k1.hpp"
#include "uint256/endians2.hpp"

namespace svptest {

struct SignedTx {
  eth::Hash32 hash;
  secp256k1::SkRecoverableSignature sig;
};

// None when the transaction has no signing hash (a legacy V that is neither
// 27, 28 nor EIP-155) or R, S and the parity do not form a signature.
inline results::Opt<SignedTx> signatureOf(const eth::Transaction& tx) {
  auto h = eth::txSigningHash(tx);
  if (h.isErr()) return results::none();
  const uint8_t recid = tx.txType == eth::TxType::TxLegacy
                            ? static_cast<uint8_t>(tx.V >= 35 ? (tx.V - 35) % 2 : tx.V - 27)
                            : static_cast<uint8_t>(tx.V);
  std::array<uint8_t, 65> raw{};
  const auto r = uint256::toBytesBE(tx.R), s = uint256::toBytesBE(tx.S);
  std::copy(r.begin(), r.end(), raw.begin());
  std::copy(s.begin(), s.end(), raw.begin() + 32);
  raw[64] = recid;
  auto sig = secp256k1::SkRecoverableSignature::fromRaw(raw);
  if (sig.isErr()) return results::none();
  return results::ok(SignedTx{h.value(), sig.value()});
}

// A key made from `seed`, and its address.
struct Key {
  secp256k1::SkSecretKey sk;
  eth::Address address;
};

inline Key makeKey(uint8_t seed) {
  std::array<uint8_t, 32> secret{};
  secret[0] = 0x21;
  secret[31] = seed;
  Key k{secp256k1::SkSecretKey::fromRaw(secret).value(), {}};
  const eth::Hash32 h = eth::keccak256(std::string_view("probe"));
  k.address = execution_chain::transaction::recoverSender(h, secp256k1::signRecoverable(k.sk, h.data)).value();
  return k;
}

// `a` signed by `k`.
inline eth::Authorization sign(const Key& k, eth::Authorization a) {
  const auto raw = secp256k1::signRecoverable(k.sk, eth::rlpHashForSigning(a).data).toRaw();
  a.r = uint256::fromBytesBE<256>(std::span<const uint8_t>(raw.data(), 32));
  a.s = uint256::fromBytesBE<256>(std::span<const uint8_t>(raw.data() + 32, 32));
  a.yParity = raw[64];
  return a;
}

}  // namespace svptest
