#pragma once
// The asynchronous runtime: futures and coroutines, the event loop, time and
// timers, descriptors, combinators, synchronisation primitives, the token
// bucket and the cross-thread signal.

#include "orvane/combinators.hpp"
#include "orvane/deque.hpp"
#include "orvane/fds.hpp"
#include "orvane/futures.hpp"
#include "orvane/heartbeat.hpp"
#include "orvane/loop.hpp"
#include "orvane/ratelimit.hpp"
#include "orvane/selector.hpp"
#include "orvane/sync.hpp"
#include "orvane/threadsignal.hpp"
#include "orvane/time.hpp"
#include "orvane/timer.hpp"
