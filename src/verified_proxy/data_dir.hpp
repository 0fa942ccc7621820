#pragma once
// What the start-up needs of the data directory beyond creating it: that the
// light-client database can be written there, and a damaged database moved
// out of the way without losing it.

#include <ctime>
#include <string>
#include <vector>

#include "results/results.hpp"

namespace verified_proxy {

// Why the data directory, its lock or the database files in it could not be
// used. Each kind is the operator's to fix (rights, a file in the way, a
// second process), and its text is what the start-up prints.
enum class DataDirErrorKind : uint8_t {
  CreateFailed,          // mkdir of a step of `path` failed: "<reason>"
  Unreachable,           // stat of the directory failed: "data directory <path>: <reason>"
  NotADirectory,         // "data directory <path> is not a directory"
  DirectoryNotWritable,  // "data directory <path> is not writable (<reason>)"
  NotRegularFile,        // a FIFO, device or directory where a file goes: "<path> is not a regular file"
  FileNotWritable,       // "<path> is not writable (<reason>)"
  RenameFailed,          // "cannot rename <path> to <other>: <reason>"
  LockOpenFailed,        // "cannot open the lock file <path>: <reason>"
  LockFailed,            // flock refused for another reason than a holder: "cannot lock <path>: <reason>"
  InUse,                 // another process holds the lock: "data directory in use by another process (pid <other>)"
  LockWriteFailed,       // "cannot write <path>: <reason>"
};

struct DataDirError {
  DataDirErrorKind kind = DataDirErrorKind::CreateFailed;
  std::string path;   // the directory or file concerned
  std::string other;  // RenameFailed: the new name; InUse: the holder's pid, "unknown" when unread
  int sysErrno = 0;   // the system's errno where it gave one, else 0
  bool operator==(const DataDirError&) const = default;
};
// The texts shown beside each kind above; <reason> is the system's text
// for `sysErrno`.
std::string toString(const DataDirError& e);
inline void appendText(std::string& out, const DataDirError& e) { out += toString(e); }

template <class T>
using DataDirResult = results::Result<T, DataDirError>;

// Whether the database `file` can be kept in `dir`: the directory (where
// SQLite also writes its journal files) and the file, when it exists, must
// be writable by this process, and the file and the journal files beside it
// ("-wal", "-shm", "-journal"), when they exist, regular files (SQLite would
// wait for good to open a FIFO there). The error names what is not, with
// the system's reason: "data directory /d is not writable (Permission
// denied)", "/d/db is not a regular file".
DataDirResult<void> checkWritable(const std::string& dir, const std::string& file);

// Renames a damaged database `file`, and the journal files SQLite keeps
// beside it, to "<file>.damaged-<UTC time of now>" (the journals keep their
// "-wal", "-shm" or "-journal" ending, so the set still opens together).
// Nothing is deleted and nothing is replaced: when a name is taken the move
// stops with an error. Returns the database's new name.
DataDirResult<std::string> moveAside(const std::string& file, std::time_t now);

// When the database `file` is missing or empty but a write-ahead log or a
// rollback journal of it remains (a move of the database alone, or a stop
// between the renames of moveAside), SQLite would start a fresh database
// and delete that journal with the transactions in it. This renames the
// "-wal", "-shm" and "-journal" files there to "<file>.orphan-<UTC time of
// now>" with their endings, never replacing a file, and returns their new
// names: none when there was nothing to move.
DataDirResult<std::vector<std::string>> moveOrphanJournals(const std::string& file, std::time_t now);

// The path SQLite writes at for the database `file`: the target of a
// symbolic link (SQLite keeps the journal files beside the target, so every
// check and move of them must look there), else `file` itself. A link that
// leads nowhere is followed as far as it goes.
std::string resolveDatabasePath(const std::string& file);

// An advisory lock (flock) on the data directory, held while this object
// lives: a second process on the same directory would write the same
// database and move its journal files aside. The lock file holds the
// holder's process id.
class DataDirLock {
 public:
  DataDirLock() = default;
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();
  bool held() const noexcept { return fd_ >= 0; }

 private:
  friend DataDirResult<DataDirLock> lockDataDir(const std::string& dir);
  int fd_ = -1;
};

// The name of the lock file in a data directory.
inline constexpr const char* kDataDirLockName = "svp.lock";

// Takes the lock of `dir` (which must exist) without waiting. Errors: InUse,
// or the lock file's own trouble with the system's reason.
DataDirResult<DataDirLock> lockDataDir(const std::string& dir);

}  // namespace verified_proxy
