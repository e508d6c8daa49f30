// Kernel objects behind handles: events, threads, processes, files, searches.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>
#include "platform/sim/catalog.h"
#include "platform/sim/sched.h"

namespace sim {

struct KObject {
  virtual ~KObject() = default;
  virtual bool waitable() const { return false; }
  virtual bool signaled() const { return false; }
  virtual void consume() {}  // taking an auto-reset object on a satisfied wait
  virtual std::string describe() const = 0;
};

struct Event : KObject {
  std::u16string name;
  bool manualReset = false;
  bool state = false;
  bool waitable() const override { return true; }
  bool signaled() const override { return state; }
  void consume() override {
    if (!manualReset) state = false;
  }
  std::string describe() const override;
};

struct ThreadObject : KObject {
  SimThread* thread = nullptr;
  bool waitable() const override { return true; }
  bool signaled() const override { return thread->state == SimThread::State::Finished; }
  std::string describe() const override;
};

struct Module {
  std::string name;  // built-in library name
  std::u16string path;
  const LibraryImage* image = nullptr;
  int refs = 0;
  HMODULE handle = nullptr;  // a load address, the same in every run
};

class LoadedProgram;

struct Process : KObject {
  uint32_t pid = 0;
  std::u16string path;     // device path of the executable
  std::u16string cmdLine;
  const ProgramImage* image = nullptr;
  // The program's image file as this process loaded it; unloaded when the process ends.
  std::shared_ptr<LoadedProgram> loaded;
  SimThread* mainThread = nullptr;
  std::vector<SimThread*> threads;
  bool ending = false;
  bool exited = false;
  uint32_t exitCode = 0x103;
  // Why the device ended it while it still ran ("power off", "reboot"); null when the program ended itself.
  const char* endedBy = nullptr;
  // Per-process globals, destroyed in reverse order of creation when the process ends.
  struct Slot { std::type_index key; void* obj; void (*destroy)(void*); };
  std::vector<Slot> state;
  std::vector<std::unique_ptr<Module>> modules;
  uint32_t modulesLoaded = 0;
  void* afx = nullptr;  // the framework's per-process state

  std::string nameUtf8() const;  // file name of the executable
  bool waitable() const override { return true; }
  bool signaled() const override { return exited; }
  std::string describe() const override;
};

}  // namespace sim
