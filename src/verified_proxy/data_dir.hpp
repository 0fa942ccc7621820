#pragma once
// What the start-up needs of the data directory beyond creating it: that the
// light-client database can be written there, and a damaged database moved
// out of the way without losing it.

#include <ctime>
#include <string>

#include "results/results.hpp"

namespace verified_proxy {

// Whether the database `file` can be kept in `dir`: the directory (where
// SQLite also writes its journal files) and the file, when it exists, must
// be writable by this process. The error names what is not, with the
// system's reason: "data directory /d is not writable (Permission denied)".
results::Result<void, std::string> checkWritable(const std::string& dir, const std::string& file);

// Renames a damaged database `file`, and the journal files SQLite keeps
// beside it, to "<file>.damaged-<UTC time of now>" (the journals keep their
// "-wal", "-shm" or "-journal" ending, so the set still opens together).
// Nothing is deleted and nothing is replaced: when a name is taken the move
// stops with an error. Returns the database's new name.
results::Result<std::string, std::string> moveAside(const std::string& file, std::time_t now);

}  // namespace verified_proxy
