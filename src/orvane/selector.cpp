/*
 * Keeps a table of descriptors in step with one epoll instance and turns epoll's reports into
 * Event sets. The rule is that a descriptor is in epoll only while its stored interest is not
 * empty; registering, updating and unregistering choose their epoll operation by it. selectInto2
 * finds the table entry again from the descriptor number that ctl packed into the event. Failed
 * system calls come back as error codes, while misuse raises a defect.
 */
#include "orvane/selector.hpp"

#include <unistd.h>

#include <cstring>

namespace orvane {

using results::err;
using results::ok;

std::string osErrorMsg(OSErrorCode c) { return std::strerror(toInt(c)); }

std::string descriptorText(intptr_t fd) {
  if (fd >= 0) return std::to_string(fd);
  if (fd == -1) return "InvalidIdent";
  return "V" + std::to_string(-fd);
}

namespace {
uint32_t epollFlags(EventSet events) {
  // EPOLLRDHUP is asked for whatever the interest, so a peer closing its sending side is reported
  // even on a write-only registration.
  uint32_t flags = EPOLLRDHUP;
  if (events.has(Event::Read)) flags |= EPOLLIN;
  if (events.has(Event::Write)) flags |= EPOLLOUT;
  return flags;
}

[[noreturn]] void raiseNotRegistered(intptr_t fd) {
  results::raiseAssertionDefect("Descriptor [" + descriptorText(fd) + "] is not registered in the selector!");
}
}  // namespace

results::Result<std::unique_ptr<Selector>, OSErrorCode> Selector::create() {
  int fd = ::epoll_create(32);
  if (fd < 0) return err(osLastError());
  return ok(std::unique_ptr<Selector>(new Selector(fd)));
}

Selector::Selector(int epfd) : epollFd_(epfd), queueEvents_(32) {}

Selector::~Selector() { ::close(epollFd_); }

int Selector::ctl(int op, int fd, EventSet events) {
  ++ctlCalls_;
  epoll_event ev{};
  ev.events = epollFlags(events);
  ev.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(fd));
  return ::epoll_ctl(epollFd_, op, fd, &ev);
}

results::Result<void, OSErrorCode> Selector::registerHandle2(int fd, EventSet events, SelectorData data) {
  SVP_ASSERT(fd >= 0, "Descriptor [" + descriptorText(fd) + "] is not registered in the selector!");
  if (contains(fd)) {
    results::raiseAssertionDefect("Descriptor [" + descriptorText(fd) + "] is already registered in the selector!");
  }
  // Growing the table moves its entries, so a pointer from key() must not be kept across a
  // registration.
  if (static_cast<size_t>(fd) >= fds_.size()) fds_.resize(static_cast<size_t>(fd) + 1);
  SelectorKey& k = fds_[static_cast<size_t>(fd)];
  k.ident = fd;
  k.events = events;
  k.param = 0;
  k.data = std::move(data);
  if (!events.empty()) {
    if (ctl(EPOLL_CTL_ADD, fd, events) != 0) {
      OSErrorCode e = osLastError();
      // Clearing the entry resets ident to -1, so contains() is false again and the registration
      // can be retried.
      k = SelectorKey{};
      return err(e);
    }
  }
  return ok();
}

results::Result<void, OSErrorCode> Selector::updateHandle2(int fd, EventSet events) {
  SelectorKey* k = key(fd);
  if (k == nullptr) raiseNotRegistered(fd);
  if (k->events == events) return ok();
  int op;
  // From no interest to some is ADD, from some to none is DEL, and a change between two non-empty
  // sets is MOD: {Read} to {Read, Write} modifies, {Read} to {} deletes.
  if (events.has(Event::Write)) op = k->events.empty() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  else if (k->events.empty()) op = EPOLL_CTL_ADD;
  else if (events.empty()) op = EPOLL_CTL_DEL;
  else op = EPOLL_CTL_MOD;
  if (ctl(op, fd, events) != 0) return err(osLastError());
  // Stored only after epoll agreed, so on failure the old interest still stands.
  k->events = events;
  return ok();
}

std::vector<InternalAsyncCallback> Selector::takeCallbacks() {
  std::vector<InternalAsyncCallback> out;
  for (auto& k : fds_) {
    if (k.data.reader) out.push_back(std::move(k.data.reader));
    if (k.data.writer) out.push_back(std::move(k.data.writer));
    k.data.reader.reset();
    k.data.writer.reset();
  }
  return out;
}

results::Result<void, OSErrorCode> Selector::unregister2(int fd) {
  SelectorKey* k = key(fd);
  if (k == nullptr) raiseNotRegistered(fd);
  if (!k->events.empty()) {
    if (ctl(EPOLL_CTL_DEL, fd, k->events) != 0) return err(osLastError());
  }
  *k = SelectorKey{};
  return ok();
}

results::Result<int, OSErrorCode> Selector::selectInto2(int timeoutMs, std::vector<ReadyKey>& keys) {
  if (timeoutMs < -1) {
    results::raiseDefect("Defect", "Cannot select with incorrect timeout value, got " + std::to_string(timeoutMs));
  }
  // The size of `keys` is the most events one call can take; epoll_wait rejects a maximum of zero,
  // so the vector must not be empty.
  size_t n = keys.size();
  if (queueEvents_.size() < n) queueEvents_.resize(n);
  int count;
  for (;;) {
    count = ::epoll_wait(epollFd_, queueEvents_.data(), static_cast<int>(n), timeoutMs);
    if (count >= 0) break;
    if (errno != EINTR) return err(osLastError());
  }
  for (int i = 0; i < count; ++i) {
    const epoll_event& ev = queueEvents_[static_cast<size_t>(i)];
    uint64_t data = ev.data.u64;
    SVP_ASSERT(data <= UINT32_MAX, "Invalid user data value in epoll event object");
    int fd = static_cast<int>(static_cast<uint32_t>(data));
    SelectorKey* k = key(fd);
    if (k == nullptr) raiseNotRegistered(fd);
    EventSet events;
    // Errors and hang-ups both become Event::Error, next to any data still readable: EPOLLIN with
    // EPOLLRDHUP gives {Error, Read} when Read is in the interest.
    if (ev.events & EPOLLERR) events = {Event::Error};
    if (ev.events & (EPOLLHUP | EPOLLRDHUP)) events.incl(Event::Error);
    if (ev.events & EPOLLOUT) events.incl(Event::Write);
    if ((ev.events & EPOLLIN) && k->events.has(Event::Read)) events.incl(Event::Read);
    keys[static_cast<size_t>(i)] = ReadyKey{fd, events};
  }
  return ok(count);
}

}  // namespace orvane
