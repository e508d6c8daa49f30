// Execution contexts for simulated threads. Only one simulated thread runs at a
// time, so they need not be host threads: each is a fiber with a stack of its own,
// and a handoff is a user-space register switch on the driver's host thread, not
// a trip through the host kernel to wake another thread. The sanitizers are told
// of every stack switch, and the C++ runtime's per-thread exception state moves
// with the fiber (a fiber may block inside a catch handler).
#pragma once
#include <cstddef>
#include <memory>

namespace sim {

class Fiber {
 public:
  // The context of the host thread that drives the device; it has no stack of its own.
  Fiber();
  // A fiber that runs entry(arg) on a stack of its own when first switched to.
  // entry must never return: it ends by switching away for the last time.
  static std::unique_ptr<Fiber> create(void (*entry)(void*), void* arg);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Suspends the calling context (from) and resumes to. Returns when something
  // switches back to from. With fromEnds, from is never resumed: its stack may be freed.
  static void switchTo(Fiber& from, Fiber& to, bool fromEnds = false);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
