/*
 * Joins two buffer streams in memory, so that a write on one end is a push into the other end's
 * queue and closing one end closes both. The handlers of each end hold a reference to the other,
 * which keeps the pair alive until closeImpl takes them out. A write holds its end's writeLock
 * until the push settles, because pushData treats a second push under way as a defect.
 */
#include "zeze2r/stream/bridgestream.hpp"

#include "orvane/combinators.hpp"

namespace zeze2r {

namespace {

constexpr orvane::SrcLoc kWriteLoc{"BridgeStream.write", "bridgestream", 1};

void releaseLock(orvane::AsyncLock& lock) {
  try {
    lock.release();
  } catch (const orvane::AsyncLockError& e) {
    results::raiseAssertionDefect(std::string("AsyncLock release failed: ") + e.message());
  }
}

Future<void> lockedWrite(BridgeStreamRef s, std::vector<uint8_t> msg, bool held) {
  Ref<orvane::AsyncLock> lock = s->writeLock;
  if (!held) co_await lock->acquire();
  std::exception_ptr error;
  try {
    // Tested again because the pair may have closed while this write waited for the lock. The
    // local copy of the handler keeps the other end referenced during the push, even if closeImpl
    // clears writeHandler meanwhile.
    if (!s->writeHandler) throw newLPStreamClosedError();
    auto handler = s->writeHandler;
    co_await handler(std::move(msg));
  } catch (...) {
    error = std::current_exception();
  }
  releaseLock(*lock);
  if (error) std::rethrow_exception(error);
}

}  // namespace

Future<void> BridgeStream::write(std::vector<uint8_t> msg) {
  // The handlers go when the pair closes (they hold the other end); a write
  // after that fails as the other end's push would.
  if (!writeHandler) {
    auto f = orvane::newFuture<void>(&kWriteLoc);
    orvane::fail(f, newLPStreamClosedError());
    return f;
  }
  if (!writeLock) return writeHandler(std::move(msg));
  if (!writeLock->tryAcquire()) return lockedWrite(BridgeStreamRef(this), std::move(msg), false);
  Future<void> pushed = writeHandler(std::move(msg));
  // A push that did not have to wait is finished here, and the lock goes back without a coroutine.
  if (pushed.finished()) {
    releaseLock(*writeLock);
    return pushed;
  }
  return [](BridgeStreamRef s, Future<void> f) -> Future<void> {
    std::exception_ptr error;
    try {
      co_await f;
    } catch (...) {
      error = std::current_exception();
    }
    releaseLock(*s->writeLock);
    if (error) std::rethrow_exception(error);
  }(BridgeStreamRef(this), std::move(pushed));
}

Future<void> BridgeStream::closeImpl() {
  // Taking the handlers out ends the pair's mutual references.
  auto onClose = std::move(closeHandler);
  // A moved-from std::function has unspecified content, hence the explicit null. The other end's
  // close calls back into this one, where isClosed is already set, and the recursion ends.
  closeHandler = nullptr;
  writeHandler = nullptr;
  if (onClose) (void)onClose();
  return bufferStreamCloseImpl();
}

std::pair<BridgeStreamRef, BridgeStreamRef> bridgedConnections(Direction dirA, Direction dirB) {
  BridgeStreamRef a(new BridgeStream());
  BridgeStreamRef b(new BridgeStream());
  a->dir = dirA;
  b->dir = dirB;
  a->writeLock = orvane::newAsyncLock();
  b->writeLock = orvane::newAsyncLock();
  a->initStream();
  b->initStream();
  a->writeHandler = [b](std::vector<uint8_t> data) { return b->pushData(std::move(data)); };
  b->writeHandler = [a](std::vector<uint8_t> data) { return a->pushData(std::move(data)); };
  a->closeHandler = [b]() { return orvane::noCancel(b->close()); };
  b->closeHandler = [a]() { return orvane::noCancel(a->close()); };
  return {a, b};
}

}  // namespace zeze2r
