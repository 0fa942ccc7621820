// A wall clock that is off, for the program under test (LD_PRELOAD): the
// real-time clock reads SVP_CLOCK_SHIFT_MS milliseconds later (negative:
// earlier), as on a machine without NTP. clock_gettime of CLOCK_REALTIME
// and CLOCK_REALTIME_COARSE, gettimeofday and time are moved; the
// monotonic clocks are left alone.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*ClockGettime)(clockid_t, struct timespec*);
typedef int (*Gettimeofday)(struct timeval* restrict, void* restrict);

static ClockGettime realClockGettime;
static Gettimeofday realGettimeofday;
static long long shiftNs;

__attribute__((constructor)) static void readShift(void) {
  if (realClockGettime) return;
  realClockGettime = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
  realGettimeofday = (Gettimeofday)dlsym(RTLD_NEXT, "gettimeofday");
  const char* ms = getenv("SVP_CLOCK_SHIFT_MS");
  shiftNs = ms ? strtoll(ms, NULL, 10) * 1000000LL : 0;
}

static void shift(struct timespec* ts) {
  long long ns = (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec + shiftNs;
  ts->tv_sec = (time_t)(ns / 1000000000LL);
  ts->tv_nsec = (long)(ns % 1000000000LL);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000L;
    ts->tv_sec -= 1;
  }
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  readShift();
  const int r = realClockGettime(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts);
  return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  readShift();
  const int r = realGettimeofday(tv, tz);
  if (r == 0) {
    struct timespec ts = {tv->tv_sec, tv->tv_usec * 1000L};
    shift(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000L;
  }
  return r;
}

time_t time(time_t* out) {
  struct timespec ts;
  readShift();
  realClockGettime(CLOCK_REALTIME, &ts);
  shift(&ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
