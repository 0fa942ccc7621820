#include "verified_proxy/data_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "results/try.hpp"
#include "utils/io2.hpp"

namespace verified_proxy {

namespace {

using Kind = DataDirErrorKind;

std::string reasonOf(int e) { return utils::ioErrorMsg(static_cast<utils::IoErrorCode>(e)); }

// `path` by reference, so that reading errno in the call allocates nothing
// before it.
results::ErrValue<DataDirError> failure(Kind kind, const std::string& path, int e = 0, std::string other = {}) {
  return results::err(DataDirError{kind, path, std::move(other), e});
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without ever replacing `to`. Where the file system cannot refuse a
// taken name itself, a hard link does the same (it fails on a taken name)
// and the old name is dropped once the new one holds the file.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// A database and the files SQLite keeps beside it, by their endings.
constexpr std::initializer_list<const char*> kWholeSet = {"", "-wal", "-shm", "-journal"};

// Something other than a regular file where SQLite opens one: a FIFO would
// hold the open for good, a device or a directory is no database.
DataDirResult<void> checkRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return failure(Kind::NotRegularFile, path);
  return results::ok();
}

// "<file>.<label>-<UTC time of now>", the name a set of files is moved to.
std::string asideName(const std::string& file, const char* label, std::time_t now) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return file + "." + label + "-" + stamp;
}

// Renames `from` + ending to `to` + ending for each ending given, skipping
// the journal endings whose file is absent. Stops at the first failure.
DataDirResult<std::vector<std::string>> renameEach(const std::string& from, const std::string& to,
                                                   std::initializer_list<const char*> endings) {
  std::vector<std::string> moved;
  for (const char* ending : endings) {
    const std::string source = from + ending;
    if (*ending != '\0' && !exists(source)) continue;
    const std::string target = to + ending;
    if (const int e = renameNoReplace(source, target); e != 0) return failure(Kind::RenameFailed, source, e, target);
    moved.push_back(target);
  }
  return results::ok(std::move(moved));
}

}  // namespace

std::string toString(const DataDirError& e) {
  switch (e.kind) {
    case Kind::CreateFailed: return reasonOf(e.sysErrno);
    case Kind::Unreachable: return "data directory " + e.path + ": " + reasonOf(e.sysErrno);
    case Kind::NotADirectory: return "data directory " + e.path + " is not a directory";
    case Kind::DirectoryNotWritable:
      return "data directory " + e.path + " is not writable (" + reasonOf(e.sysErrno) + ")";
    case Kind::NotRegularFile: return e.path + " is not a regular file";
    case Kind::FileNotWritable: return e.path + " is not writable (" + reasonOf(e.sysErrno) + ")";
    case Kind::RenameFailed: return "cannot rename " + e.path + " to " + e.other + ": " + reasonOf(e.sysErrno);
    case Kind::LockOpenFailed: return "cannot open the lock file " + e.path + ": " + reasonOf(e.sysErrno);
    case Kind::LockFailed: return "cannot lock " + e.path + ": " + reasonOf(e.sysErrno);
    case Kind::InUse: return "data directory in use by another process (pid " + e.other + ")";
    case Kind::LockWriteFailed: return "cannot write " + e.path + ": " + reasonOf(e.sysErrno);
  }
  return "data directory error";
}

DataDirResult<void> checkWritable(const std::string& dir, const std::string& file) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failure(Kind::Unreachable, dir, errno);
  if (!S_ISDIR(st.st_mode)) return failure(Kind::NotADirectory, dir);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return failure(Kind::DirectoryNotWritable, dir, errno);
  for (const char* ending : kWholeSet)
    if (auto regular = checkRegular(file + ending); !regular) return regular;
  if (exists(file) && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return failure(Kind::FileNotWritable, file, errno);
  return results::ok();
}

DataDirResult<std::string> moveAside(const std::string& file, std::time_t now) {
  const std::string target = asideName(file, "damaged", now);
  // The database first: when it cannot move, nothing has. A journal left
  // behind would be replayed into the fresh database, so its failure fails
  // the whole move.
  auto moved = renameEach(file, target, kWholeSet);
  SVP_TRY(moved);
  return results::ok(target);
}

DataDirResult<std::vector<std::string>> moveOrphanJournals(const std::string& file, std::time_t now) {
  struct stat st {};
  const bool noDatabase = ::stat(file.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
  if (!noDatabase || (!exists(file + "-wal") && !exists(file + "-journal")))
    return results::ok(std::vector<std::string>{});
  // The index goes with its log, so the set stays together.
  return renameEach(file, asideName(file, "orphan", now), {"-wal", "-shm", "-journal"});
}

std::string resolveDatabasePath(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  std::string at = file;
  // A chain of links, each relative to the directory of the one before;
  // bounded like the kernel's own walk.
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    std::string next(target, static_cast<size_t>(n));
    if (!next.starts_with('/')) {
      const size_t slash = at.rfind('/');
      next = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + next;
    }
    at = std::move(next);
  }
  return at;
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirResult<DataDirLock> lockDataDir(const std::string& dir) {
  const std::string path = (dir.ends_with('/') ? dir : dir + "/") + kDataDirLockName;
  // Never through a link, never a FIFO that would hold the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return failure(Kind::LockOpenFailed, path, errno);
  DataDirLock lock;
  lock.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return failure(Kind::NotRegularFile, path);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno != EWOULDBLOCK) return failure(Kind::LockFailed, path, errno);
    // The holder writes its id once it has the lock: a start racing it may
    // find the file still empty.
    char buf[24] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string_view text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const bool known = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    return failure(Kind::InUse, path, 0, known ? std::string(text) : "unknown");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    return failure(Kind::LockWriteFailed, path, errno);
  return results::ok(std::move(lock));
}

}  // namespace verified_proxy
