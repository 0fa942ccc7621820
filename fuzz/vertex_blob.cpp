// Stored vertex blobs and stored block hashes never crash their decoders. A
// blob that decodes re-encodes to a blob that decodes to the same vertex.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "execution_chain/db/core_db/core_apps.hpp"
#include "execution_chain/db/zivovi/zivovi_blobify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ec = execution_chain;
  const std::span<const uint8_t> in(data, size);
  (void)ec::deblobifyKey(in);
  auto v = ec::deblobify(in);
  if (v.isOk()) {
    const auto again = ec::blobify(*v.value(), {});
    auto back = ec::deblobify(again);
    if (back.isErr() || !ec::sameVertex(v.value(), back.value())) std::abort();
  }
  // The same bytes as a stored block hash.
  static const ec::CoreDbRef db = ec::newCoreDbRef();
  auto tx = ec::baseTxFrame(db);
  (void)tx->kvt->putKvpFn(ec::blockNumberToHashKey(1).bytes(), in);
  (void)ec::getBlockHash(tx, 1);
  return 0;
}
