#include "platform/sim/fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SIM_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_FIBER_TSAN 1
#endif
#endif
#ifdef SIM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef SIM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace sim {

namespace {
// The C++ runtime's per-thread exception state: the chain of exceptions being
// handled and the count of those in flight (the same two words in libstdc++ and
// libc++abi). Each fiber keeps its own, as each host thread did.
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};
EhGlobals* ehGlobals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

// Reserved like a host thread's stack; only the pages a thread touches are ever backed.
constexpr size_t kStackSize = size_t{8} << 20;

// Stacks of ended threads, kept for the next ones: a program that starts a thread
// for each job would otherwise map, fault in and unmap a stack each time.
class StackPool {
 public:
  ~StackPool() {
    for (void* m : free_) munmap(m, mapped());
  }
  static size_t mapped() { return kStackSize + static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
  void* take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return nullptr;
    void* m = free_.back();
    free_.pop_back();
    return m;
  }
  void give(void* m) {
    {
      std::lock_guard lock(m_);
      if (free_.size() < kKept) {
        free_.push_back(m);
        return;
      }
    }
    munmap(m, mapped());
  }

 private:
  static constexpr size_t kKept = 16;
  std::mutex m_;
  std::vector<void*> free_;
};
StackPool& pool() {
  static StackPool* p = new StackPool();  // outlives every fiber, whatever the order of exit
  return *p;
}
}  // namespace

struct Fiber::Impl {
  ucontext_t uc{};
  void* mapping = nullptr;  // guard page and stack; null for the host thread's context
  size_t mapped = 0;
  const void* stackBottom = nullptr;  // for AddressSanitizer
  size_t stackSize = 0;
  void* fakeStack = nullptr;
  void* tsan = nullptr;
  EhGlobals eh;
  void (*entry)(void*) = nullptr;
  void* arg = nullptr;
};

namespace {
thread_local Fiber::Impl* tlsFrom = nullptr;  // the context the last switch left

// First thing in a context that has just been switched to.
void arrived(Fiber::Impl& self) {
#ifdef SIM_FIBER_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(self.fakeStack, &bottom, &size);
  // The host thread's stack is learned as it is left (it may be another host thread each time).
  if (tlsFrom && !tlsFrom->mapping) {
    tlsFrom->stackBottom = bottom;
    tlsFrom->stackSize = size;
  }
#else
  static_cast<void>(self);
#endif
}

void trampoline(unsigned hi, unsigned lo) {
  auto* self = reinterpret_cast<Fiber::Impl*>((static_cast<uintptr_t>(hi) << 32) | lo);
  arrived(*self);
  self->entry(self->arg);
  std::abort();  // an entry ends by switching away for good
}
}  // namespace

Fiber::Fiber() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<Fiber> Fiber::create(void (*entry)(void*), void* arg) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t mapped = StackPool::mapped();
  void* m = pool().take();
  if (!m) {
    m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1,
             0);
    if (m == MAP_FAILED) return nullptr;
    // Overflow faults at once instead of writing over whatever lies below.
    if (mprotect(m, page, PROT_NONE) != 0) {
      munmap(m, mapped);
      return nullptr;
    }
  }
  std::unique_ptr<Fiber> f(new Fiber());
  Impl& i = *f->impl_;
  i.mapping = m;
  i.mapped = mapped;
  i.stackBottom = static_cast<char*>(m) + page;
  i.stackSize = kStackSize;
  i.entry = entry;
  i.arg = arg;
#ifdef SIM_FIBER_ASAN
  // The address range may have been another stack, left poisoned by frames that never returned.
  __asan_unpoison_memory_region(const_cast<void*>(i.stackBottom), i.stackSize);
#endif
#ifdef SIM_FIBER_TSAN
  i.tsan = __tsan_create_fiber(0);
#endif
  getcontext(&i.uc);
  i.uc.uc_stack.ss_sp = const_cast<void*>(i.stackBottom);
  i.uc.uc_stack.ss_size = i.stackSize;
  i.uc.uc_link = nullptr;
  auto bits = reinterpret_cast<uintptr_t>(&i);
  makecontext(&i.uc, reinterpret_cast<void (*)()>(&trampoline), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xffffffffu));
  return f;
}

Fiber::~Fiber() {
  if (!impl_ || !impl_->mapping) return;
#ifdef SIM_FIBER_TSAN
  if (impl_->tsan) __tsan_destroy_fiber(impl_->tsan);
#endif
  pool().give(impl_->mapping);
}

void Fiber::switchTo(Fiber& from, Fiber& to, bool fromEnds) {
  Impl& f = *from.impl_;
  Impl& t = *to.impl_;
  EhGlobals* g = ehGlobals();
  f.eh = *g;
  *g = t.eh;
#ifdef SIM_FIBER_TSAN
  if (!f.mapping) f.tsan = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(t.tsan, 0);
#endif
#ifdef SIM_FIBER_ASAN
  __sanitizer_start_switch_fiber(fromEnds ? nullptr : &f.fakeStack, t.stackBottom, t.stackSize);
#else
  static_cast<void>(fromEnds);
#endif
  tlsFrom = &f;
  swapcontext(&f.uc, &t.uc);
  arrived(f);
}

}  // namespace sim
