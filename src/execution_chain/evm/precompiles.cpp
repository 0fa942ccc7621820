#include "execution_chain/evm/precompiles.hpp"

namespace execution_chain {

results::Opt<Precompiles> getPrecompile(EVMFork fork, const Address& address) noexcept {
  for (size_t i = 0; i < 18; ++i) {
    if (address[i] != 0) return results::none();
  }
  const unsigned key = static_cast<unsigned>(address[18]) << 8 | address[19];
  if (key > 256) return results::none();
  const uint8_t number = precompileForKey[key];
  if (number == 0 || number - 1 > getMaxPrecompile(fork)) return results::none();
  return results::ok(static_cast<Precompiles>(number - 1));
}

Address precompileAddress(Precompiles p) noexcept {
  Address a;
  const unsigned key = p == Precompiles::P256Verify ? 0x100u : static_cast<unsigned>(p) + 1;
  a[18] = static_cast<uint8_t>(key >> 8);
  a[19] = static_cast<uint8_t>(key);
  return a;
}

}  // namespace execution_chain
