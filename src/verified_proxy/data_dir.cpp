#include "verified_proxy/data_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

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

// A database and the files SQLite keeps beside it, by their endings.
constexpr std::initializer_list<const char*> kWholeSet = {"", "-wal", "-shm", "-journal"};

// Something other than a regular file where SQLite opens one: a FIFO would
// hold the open for good, a device or a directory is no database.
results::Result<void, std::string> checkRegular(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return results::err(path + " is not a regular file");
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
results::Result<std::vector<std::string>, std::string> renameEach(const std::string& from, const std::string& to,
                                                                  std::initializer_list<const char*> endings) {
  std::vector<std::string> moved;
  for (const char* ending : endings) {
    const std::string source = from + ending;
    if (*ending != '\0' && !exists(source)) continue;
    const std::string target = to + ending;
    if (const int e = renameNoReplace(source, target); e != 0)
      return results::err("cannot rename " + source + " to " + target + ": " + reasonOf(e));
    moved.push_back(target);
  }
  return results::ok(std::move(moved));
}

}  // namespace

results::Result<void, std::string> checkWritable(const std::string& dir, const std::string& file) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return results::err("data directory " + dir + ": " + reasonOf(errno));
  if (!S_ISDIR(st.st_mode)) return results::err("data directory " + dir + " is not a directory");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return results::err("data directory " + dir + " is not writable (" + reasonOf(errno) + ")");
  for (const char* ending : kWholeSet)
    if (auto regular = checkRegular(file + ending); !regular) return regular;
  if (exists(file) && ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return results::err(file + " is not writable (" + reasonOf(errno) + ")");
  return results::ok();
}

results::Result<std::string, std::string> moveAside(const std::string& file, std::time_t now) {
  const std::string target = asideName(file, "damaged", now);
  // The database first: when it cannot move, nothing has. A journal left
  // behind would be replayed into the fresh database, so its failure fails
  // the whole move.
  auto moved = renameEach(file, target, kWholeSet);
  if (!moved) return results::err(moved.error());
  return results::ok(target);
}

results::Result<std::vector<std::string>, std::string> moveOrphanJournals(const std::string& file, std::time_t now) {
  struct stat st {};
  const bool noDatabase = ::stat(file.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
  if (!noDatabase || (!exists(file + "-wal") && !exists(file + "-journal")))
    return results::ok(std::vector<std::string>{});
  // The index goes with its log, so the set stays together.
  return renameEach(file, asideName(file, "orphan", now), {"-wal", "-shm", "-journal"});
}

}  // namespace verified_proxy
