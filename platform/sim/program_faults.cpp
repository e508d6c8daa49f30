#include "platform/sim/program_faults.h"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/sim/sched.h"

namespace sim {

namespace {

// Read by the signal handler: a fixed array of atomics, no allocation, no lock.
constexpr int kMaxImages = 64;
std::atomic<const void*> gImages[kMaxImages];
std::mutex gImagesMutex;  // writers only

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction gPrevious[sizeof kSignals / sizeof kSignals[0]];

uintptr_t pcOf(void* uctx) {
  auto* uc = static_cast<ucontext_t*>(uctx);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
  static_cast<void>(uc);
  return 0;
#endif
}

void onFault(int sig, siginfo_t* si, void* uctx) {
  SimThread* t = currentThread();
  const uintptr_t pc = pcOf(uctx);
  if (t && t->landing && isProgramCode(reinterpret_cast<const void*>(pc))) {
    FaultLanding* l = t->landing;
    l->fault.signal = sig;
    l->fault.siCode = si->si_code;
    l->fault.address = reinterpret_cast<uintptr_t>(si->si_addr);
    l->fault.pc = pc;
    // The rest (names, code) is worked out after the jump, outside the handler.
    siglongjmp(l->jump, 1);
  }
  // The emulator's own fault: as before, with whatever handled it before us.
  for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
    if (kSignals[i] == sig) sigaction(sig, &gPrevious[i], nullptr);
  // Returning re-runs the faulting instruction under that handler (or the default
  // action); a signal sent by kill() is sent again.
  if (si->si_code <= 0) raise(sig);
}

}  // namespace

void addProgramImage(const void* base) {
  std::lock_guard lock(gImagesMutex);
  for (auto& slot : gImages)
    if (slot.load() == nullptr) {
      slot.store(base);
      return;
    }
}

void removeProgramImage(const void* base) {
  std::lock_guard lock(gImagesMutex);
  for (auto& slot : gImages)
    if (slot.load() == base) {
      slot.store(nullptr);
      return;
    }
}

bool programImagesLoaded() {
  for (auto& slot : gImages)
    if (slot.load() != nullptr) return true;
  return false;
}

bool isProgramCode(const void* pc) {
  Dl_info info{};
  if (!pc || dladdr(pc, &info) == 0 || !info.dli_fbase) return false;
  for (auto& slot : gImages)
    if (slot.load() == info.dli_fbase) return true;
  return false;
}

void armFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &sa, &gPrevious[i]);
  });
  // Each host thread that runs device threads needs its own: an overflowing fiber has no
  // stack left to run the handler on.
  thread_local bool hasAltStack = false;
  if (hasAltStack) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
    hasAltStack = true;
    return;
  }
  const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
  stack_t st{};
  st.ss_sp = std::malloc(size);  // kept for the host thread's life
  st.ss_size = size;
  if (st.ss_sp && sigaltstack(&st, nullptr) == 0) hasAltStack = true;
}

uint32_t faultCode(int signal, int siCode, const char** what) {
  switch (signal) {
    case SIGSEGV:
      *what = "access violation";
      return 0xC0000005u;  // EXCEPTION_ACCESS_VIOLATION
    case SIGBUS:
      *what = "misaligned or unmapped data";
      return 0x80000002u;  // EXCEPTION_DATATYPE_MISALIGNMENT
    case SIGILL:
      *what = "illegal instruction";
      return 0xC000001Du;  // EXCEPTION_ILLEGAL_INSTRUCTION
    case SIGFPE:
      if (siCode == FPE_INTDIV) {
        *what = "integer division by zero";
        return 0xC0000094u;  // EXCEPTION_INT_DIVIDE_BY_ZERO
      }
      *what = "arithmetic fault";
      return 0xC0000095u;  // EXCEPTION_INT_OVERFLOW
    default:
      *what = "fault";
      return 0xC0000005u;
  }
}

}  // namespace sim
