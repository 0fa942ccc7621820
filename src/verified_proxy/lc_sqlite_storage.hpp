#pragma once
// The light-client checkpoint store over the light-client database: the
// latest finalized header and the sync committee of its period. Both
// operations finish before they return (the database calls are
// synchronous) and raise only CancelledError.
//   load: ok(none) when nothing is stored; (UnavailableDataError,
//         "LC store lacks sync committee") when the header's committee is
//         missing.
//   save: (UnavailableDataError, "cannot store an empty LC header") for an
//         empty header, nothing written; otherwise the committee first, then
//         the header. A database error is (BackendError, SQLite's text).

#include "verified_proxy/engine/lc_storage_types.hpp"

namespace verified_proxy {

LightClientStorage getLightClientStorage(beacon_chain::LightClientDBRef db);

}  // namespace verified_proxy
