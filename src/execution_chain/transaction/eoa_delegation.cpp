/*
 * Builds and recognizes delegation code, and decides whether a signed authorization may take
 * effect. Validation runs the checks on the authorization's own fields first, then recovers the
 * signer, and only then reads the ledger. It warms the authority but changes neither its nonce nor
 * its code, which is left to the caller.
 */
#include "execution_chain/transaction/eoa_delegation.hpp"

#include <cstring>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/transaction.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain::eoa_delegation {

namespace {

// Half the secp256k1 group order.
const UInt256 secp256k1HalfN = uint256::fromBytesBE<256>(std::array<uint8_t, 32>{
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0});

}  // namespace

std::vector<uint8_t> addressToDelegation(const Address& a) {
  std::vector<uint8_t> code(23, 0);
  // The third prefix byte stays 0 from the fill, and the address takes bytes 3 to 22.
  code[0] = 0xEF;
  code[1] = 0x01;
  std::memcpy(code.data() + 3, a.data.data(), 20);
  return code;
}

bool isDelegation(std::span<const uint8_t> code) noexcept { return message::parseDelegation(code).has_value(); }

results::Opt<Address> validateAuthorization(const eth::Authorization& auth, BaseVMState& vmState) {
  // Chain id zero is accepted on every chain.
  if (!isZero(auth.chainId) && auth.chainId != vmState.comRef->config.chainId) return results::none();
  if (auth.nonce == UINT64_MAX) return results::none();
  if (auth.yParity > 1) return results::none();
  // Each signature has a twin with s negated modulo the group order; taking only the lower half
  // leaves one valid form.
  if (auth.s > secp256k1HalfN) return results::none();
  const Hash32 sigHash = eth::rlpHashForSigning(auth);
  std::array<uint8_t, 65> raw{};
  const auto r = uint256::toBytesBE(auth.r);
  const auto s = uint256::toBytesBE(auth.s);
  std::memcpy(raw.data(), r.data(), 32);
  std::memcpy(raw.data() + 32, s.data(), 32);
  raw[64] = auth.yParity;
  auto sig = secp256k1::SkRecoverableSignature::fromRaw(raw);
  if (sig.isErr()) return results::none();
  auto authority = transaction::recoverSender(sigHash, sig.value());
  if (!authority) return results::none();
  const Address a = authority.value();
  Ledger& ledger = *vmState.ledger;
  ledger.accessList(a);
  const CodeBytesRef code = ledger.getCode(a);
  // An existing delegation passes, so an account can be delegated again; other non-empty code is
  // refused.
  if (code && !code->bytes.empty() && !isDelegation(code->bytes)) return results::none();
  if (ledger.getNonce(a) != auth.nonce) return results::none();
  return results::ok(a);
}

}  // namespace execution_chain::eoa_delegation
