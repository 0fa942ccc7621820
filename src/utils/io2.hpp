#pragma once
// File descriptors and OS error numbers as Result values. Nothing here
// raises; callers add the text of ioErrorMsg to their own messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "results/results.hpp"

namespace utils {

using IoHandle = int32_t;
// 0: no error; below 100000: an errno value; 100000: a file size that does
// not fit the platform's offset type; above: no meaning of its own.
using IoErrorCode = int32_t;

inline constexpr IoErrorCode kUnsupportedFileSize = 100000;

template <class T>
using IoResult = results::Result<T, IoErrorCode>;

enum class SeekPosition : int { FromStart = 0, FromCurrent = 1, FromEnd = 2 };

// Flags of openFile (a bit set).
enum class OpenFlags : uint32_t {
  Read = 1u << 0,
  Write = 1u << 1,
  Create = 1u << 2,     // create when missing (mode 0644 less the umask)
  Exclusive = 1u << 3,  // with Create: fail when it exists
  Append = 1u << 4,
  Truncate = 1u << 5,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) noexcept {
  return static_cast<OpenFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool has(OpenFlags set, OpenFlags f) noexcept {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(f)) != 0;
}

// The text of a code: "" for 0, the C library's text below 100000,
// "(100000) File size is unsupported", else "(<code>) Unknown error".
std::string ioErrorMsg(IoErrorCode code);

// Opens `path` (close-on-exec); retried while a signal interrupts it.
IoResult<IoHandle> openFile(const std::string& path, OpenFlags flags);

// Closes the descriptor once (no retry: the descriptor is gone either way).
IoResult<void> closeFile(IoHandle handle);

// One read of up to buffer.size() bytes (retried on EINTR); fewer bytes at
// the end of the file, 0 at its end.
IoResult<size_t> readFile(IoHandle handle, std::span<uint8_t> buffer);

// Moves the file position; the new position is not returned.
IoResult<void> setFilePos(IoHandle handle, int64_t offset, SeekPosition whence);

IoResult<int64_t> getFilePos(IoHandle handle);

// The size from the descriptor's status.
IoResult<int64_t> getFileSize(IoHandle handle);

// The whole content of the file at `path`; EFBIG for a file of more than
// `maxBytes`, which is not read.
IoResult<std::string> readWholeFile(const std::string& path, size_t maxBytes);

// True when `path` (symbolic links followed) names a regular file.
bool isFile(const std::string& path);

// (head, tail) of a "/"-separated path: tail after the last "/", head before
// it with trailing separators removed (a run at the start is kept).
std::pair<std::string, std::string> splitPath(std::string_view path);

}  // namespace utils
