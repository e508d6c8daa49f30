// A program's own fault (a bad pointer, an illegal instruction, a division by zero,
// abort() or exit()) ends its process on the device, as the device's kernel ends a
// faulting process, and the emulator goes on. A fault in the emulator's own code is
// still the emulator's: it crashes as it would without this.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <string>

namespace sim {

// Where a thread's program code faulted: filled by the signal handler before it
// jumps back to the thread's start.
struct ProgramFault {
  int signal = 0;
  int siCode = 0;
  uint32_t code = 0;           // the exception code the device reports (0xC0000005, ...)
  uintptr_t address = 0;       // the address the access went to, where the signal says
  uintptr_t pc = 0;            // the faulting instruction
  std::string module;          // the program image it lies in
  uintptr_t offset = 0;        // pc from the image's base
  std::string what;            // "access violation", "abort", ...
};

// The loaded program images: code inside them is the program's. base is the image's
// load address (dladdr's dli_fbase for any address in it).
void addProgramImage(const void* base);
void removeProgramImage(const void* base);
bool isProgramCode(const void* pc);
bool programImagesLoaded();

// Installs the handlers once per host process and an alternate signal stack for the
// calling host thread (a fault may be a stack overflow).
void armFaultHandlers();

// Set by a simulated thread around its program's code: where a fault of the program
// returns to. Null while the thread runs no program code of its own.
struct FaultLanding {
  sigjmp_buf jump;
  ProgramFault fault;
};

// The exit code and description of a synchronous signal, as the device reports them.
uint32_t faultCode(int signal, int siCode, const char** what);

}  // namespace sim
