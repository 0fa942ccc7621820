/*
 * Wraps POSIX descriptor calls so that a failure comes back as the errno value inside a Result,
 * and splits and tests paths. Opening and reading repeat while a signal interrupts them. The
 * whole-file reader is built from the other wrappers: it opens, asks the size, reads chunks to the
 * end and closes, keeping the first error until the descriptor is closed.
 */
#include "utils/io2.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace utils {

namespace {
// Call it straight after the failing call, since a later library call may overwrite errno.
IoErrorCode lastError() { return static_cast<IoErrorCode>(errno); }
}  // namespace

std::string ioErrorMsg(IoErrorCode code) {
  if (code == 0) return {};
  if (code > 0 && code < kUnsupportedFileSize) {
    char buf[256];
    // GNU strerror_r: returns the text, in buf or static.
    return std::string(::strerror_r(code, buf, sizeof buf));
  }
  if (code == kUnsupportedFileSize) return "(100000) File size is unsupported";
  // Reached by codes above 100000 and by negative ones: -1 gives "(-1) Unknown error".
  return "(" + std::to_string(code) + ") Unknown error";
}

IoResult<IoHandle> openFile(const std::string& path, OpenFlags flags) {
  int oflags = O_CLOEXEC;
  bool rd = has(flags, OpenFlags::Read);
  // Append implies write access, so Append alone opens write-only and Read with Append opens
  // read-write.
  bool wr = has(flags, OpenFlags::Write) || has(flags, OpenFlags::Append);
  oflags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (has(flags, OpenFlags::Create)) oflags |= O_CREAT;
  if (has(flags, OpenFlags::Exclusive)) oflags |= O_EXCL;
  if (has(flags, OpenFlags::Append)) oflags |= O_APPEND;
  if (has(flags, OpenFlags::Truncate)) oflags |= O_TRUNC;
  while (true) {
    // The mode matters only when O_CREAT makes a new file.
    int fd = ::open(path.c_str(), oflags, 0644);
    if (fd >= 0) return results::ok(static_cast<IoHandle>(fd));
    if (errno != EINTR) return results::err(lastError());
  }
}

IoResult<void> closeFile(IoHandle handle) {
  if (::close(handle) != 0) return results::err(lastError());
  return results::ok();
}

IoResult<size_t> readFile(IoHandle handle, std::span<uint8_t> buffer) {
  while (true) {
    ssize_t n = ::read(handle, buffer.data(), buffer.size());
    if (n >= 0) return results::ok(static_cast<size_t>(n));
    if (errno != EINTR) return results::err(lastError());
  }
}

IoResult<void> setFilePos(IoHandle handle, int64_t offset, SeekPosition whence) {
  // The cast relies on SeekPosition having the values of SEEK_SET, SEEK_CUR and SEEK_END.
  if (::lseek(handle, static_cast<off_t>(offset), static_cast<int>(whence)) == -1) return results::err(lastError());
  return results::ok();
}

IoResult<int64_t> getFilePos(IoHandle handle) {
  // Seeking by 0 from the current position reports it without moving; a pipe or socket fails here.
  off_t pos = ::lseek(handle, 0, SEEK_CUR);
  if (pos == -1) return results::err(lastError());
  return results::ok(static_cast<int64_t>(pos));
}

IoResult<int64_t> getFileSize(IoHandle handle) {
  struct stat st {};
  if (::fstat(handle, &st) != 0) return results::err(lastError());
  return results::ok(static_cast<int64_t>(st.st_size));
}

IoResult<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  auto opened = openFile(path, OpenFlags::Read);
  if (!opened) return results::err(opened.error());
  const IoHandle fd = opened.value();
  std::string out;
  // Errors are held here instead of returned, so that control still reaches closeFile below.
  IoErrorCode failed = 0;
  auto size = getFileSize(fd);
  if (!size) failed = size.error();
  else if (static_cast<uint64_t>(size.value()) > maxBytes) failed = EFBIG;
  else out.reserve(static_cast<size_t>(size.value()));
  // Read to the end, which may differ from the size the file had: one
  // byte past the bound fails it.
  uint8_t chunk[65536];
  // The loop trusts read, not the reported size: a file that reports 0 bytes, as many under /proc
  // do, is still read to its end.
  while (failed == 0) {
    auto n = readFile(fd, chunk);
    if (!n) failed = n.error();
    else if (n.value() == 0) break;
    else if (out.size() + n.value() > maxBytes) failed = EFBIG;
    else out.append(reinterpret_cast<const char*>(chunk), n.value());
  }
  (void)closeFile(fd);
  if (failed != 0) return results::err(failed);
  return results::ok(std::move(out));
}

bool isFile(const std::string& path) {
  struct stat st {};
  // A failed stat also gives false, so a missing path and a directory look the same to the caller.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::pair<std::string, std::string> splitPath(std::string_view path) {
  if (path.empty()) return {};
  size_t last = path.rfind('/');
  if (last == std::string_view::npos) return {std::string(), std::string(path)};
  std::string tail(path.substr(last + 1));
  // Steps back over a run of separators: "a//b" gives ("a", "b"), "a/" gives ("a", ""), and "//x"
  // reaches 0 and gives ("//", "x").
  size_t end = last;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) {
    // Every separator stands at the start: the head is that run itself.
    return {std::string(path.substr(0, last + 1)), tail};
  }
  return {std::string(path.substr(0, end)), tail};
}

}  // namespace utils
