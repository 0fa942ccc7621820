#pragma once
// What the start-up needs of the data directory beyond creating it: that the
// light-client database can be written there, and a damaged database moved
// out of the way without losing it.

#include <ctime>
#include <string>
#include <vector>

#include "results/results.hpp"

namespace verified_proxy {

// Whether the database `file` can be kept in `dir`: the directory (where
// SQLite also writes its journal files) and the file, when it exists, must
// be writable by this process, and the file and the journal files beside it
// ("-wal", "-shm", "-journal"), when they exist, regular files (SQLite would
// wait for good to open a FIFO there). The error names what is not, with
// the system's reason: "data directory /d is not writable (Permission
// denied)", "/d/db is not a regular file".
results::Result<void, std::string> checkWritable(const std::string& dir, const std::string& file);

// Renames a damaged database `file`, and the journal files SQLite keeps
// beside it, to "<file>.damaged-<UTC time of now>" (the journals keep their
// "-wal", "-shm" or "-journal" ending, so the set still opens together).
// Nothing is deleted and nothing is replaced: when a name is taken the move
// stops with an error. Returns the database's new name.
results::Result<std::string, std::string> moveAside(const std::string& file, std::time_t now);

// When the database `file` is missing or empty but a write-ahead log or a
// rollback journal of it remains (a move of the database alone, or a stop
// between the renames of moveAside), SQLite would start a fresh database
// and delete that journal with the transactions in it. This renames the
// "-wal", "-shm" and "-journal" files there to "<file>.orphan-<UTC time of
// now>" with their endings, never replacing a file, and returns their new
// names: none when there was nothing to move.
results::Result<std::vector<std::string>, std::string> moveOrphanJournals(const std::string& file, std::time_t now);

}  // namespace verified_proxy
