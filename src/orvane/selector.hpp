#pragma once
// The epoll selector: one epoll instance plus the table of registered
// descriptors, each with its interest set and the loop's reader and writer
// callbacks. Only readability and writability are ever watched.

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/oserrors.hpp"
#include "results/results.hpp"

namespace orvane {

enum class Event : uint8_t {
  Read,
  Write,
  Timer,
  Signal,
  Process,
  Vnode,
  User,
  Error,
  Oneshot,
  Finished,
  VnodeWrite,
  VnodeDelete,
  VnodeExtend,
  VnodeAttrib,
  VnodeLink,
  VnodeRename,
  VnodeRevoke
};

// A set of Events (bit n = Event n).
class EventSet {
 public:
  constexpr EventSet() noexcept = default;
  constexpr EventSet(std::initializer_list<Event> evs) noexcept {
    for (Event e : evs) bits_ |= bit(e);
  }
  constexpr bool has(Event e) const noexcept { return (bits_ & bit(e)) != 0; }
  constexpr void incl(Event e) noexcept { bits_ |= bit(e); }
  constexpr void excl(Event e) noexcept { bits_ &= ~bit(e); }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr uint32_t bits() const noexcept { return bits_; }
  friend constexpr bool operator==(EventSet, EventSet) = default;

 private:
  static constexpr uint32_t bit(Event e) noexcept { return 1u << static_cast<uint32_t>(e); }
  uint32_t bits_ = 0;
};

struct SelectorData {
  InternalAsyncCallback reader;
  InternalAsyncCallback writer;
};

struct SelectorKey {
  intptr_t ident = -1;
  EventSet events;
  intptr_t param = 0;
  SelectorData data;
};

struct ReadyKey {
  intptr_t fd = -1;
  EventSet events;
};

// "17", "InvalidIdent" for -1, "V5" for the virtual id -5.
std::string descriptorText(intptr_t fd);

class Selector {
 public:
  static results::Result<std::unique_ptr<Selector>, OSErrorCode> create();
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  results::Result<void, OSErrorCode> registerHandle2(int fd, EventSet events, SelectorData data);
  // No system call when the interest does not change.
  results::Result<void, OSErrorCode> updateHandle2(int fd, EventSet events);
  results::Result<void, OSErrorCode> unregister2(int fd);
  // Waits at most `timeoutMs` (-1: no limit) and fills the front of `keys`.
  results::Result<int, OSErrorCode> selectInto2(int timeoutMs, std::vector<ReadyKey>& keys);

  bool contains(int fd) const noexcept {
    return fd >= 0 && static_cast<size_t>(fd) < fds_.size() && fds_[static_cast<size_t>(fd)].ident == fd;
  }
  // The key of a registered descriptor, else nullptr.
  SelectorKey* key(int fd) noexcept { return contains(fd) ? &fds_[static_cast<size_t>(fd)] : nullptr; }
  // Empties every reader and writer and hands them over (interest kept).
  std::vector<InternalAsyncCallback> takeCallbacks();
  int epollFd() const noexcept { return epollFd_; }
  // epoll_ctl calls made so far (lets tests see that no call was made).
  uint64_t ctlCalls() const noexcept { return ctlCalls_; }

 private:
  explicit Selector(int epfd);
  int ctl(int op, int fd, EventSet events);

  int epollFd_;
  // Indexed by descriptor number: descriptors are small and dense, so this
  // is one bounds check instead of a hash lookup.
  std::vector<SelectorKey> fds_;
  std::vector<epoll_event> queueEvents_;
  uint64_t ctlCalls_ = 0;
};

}  // namespace orvane
