#include "verified_proxy/data_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/io2.hpp"

namespace verified_proxy {

namespace {

std::string reasonOf(int e) { return utils::ioErrorMsg(static_cast<utils::IoErrorCode>(e)); }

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

}  // namespace

results::Result<void, std::string> checkWritable(const std::string& dir, const std::string& file) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return results::err("data directory " + dir + ": " + reasonOf(errno));
  if (!S_ISDIR(st.st_mode)) return results::err("data directory " + dir + " is not a directory");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return results::err("data directory " + dir + " is not writable (" + reasonOf(errno) + ")");
  if (exists(file) && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return results::err(file + " is not writable (" + reasonOf(errno) + ")");
  return results::ok();
}

results::Result<std::string, std::string> moveAside(const std::string& file, std::time_t now) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string target = file + ".damaged-" + stamp;
  // The database first: when it cannot move, nothing has. A journal left
  // behind would be replayed into the fresh database, so its failure fails
  // the whole move.
  for (const char* ending : {"", "-wal", "-shm", "-journal"}) {
    const std::string from = file + ending;
    if (*ending != '\0' && !exists(from)) continue;
    const std::string to = target + ending;
    if (const int e = renameNoReplace(from, to); e != 0)
      return results::err("cannot rename " + from + " to " + to + ": " + reasonOf(e));
  }
  return results::ok(target);
}

}  // namespace verified_proxy
