/*
 * Runs the simulated device. Construction builds the components and boots a kernel process.
 * Power-off, reboot and power cuts all end processes through endProcess. A process starts either
 * from a devemu program file, which its own main thread loads, or from a catalog image named by an
 * image file. It finishes only when it is ending and its last thread has finished; then its
 * globals, modules, loaded image and owned handles are released and the trace records the exit.
 * Any change that may satisfy a waiting thread reaches the scheduler through poke.
 */
#include "platform/sim/device.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/sim/fs.h"
#include "platform/sim/gps.h"
#include "platform/sim/hardware.h"
#include "platform/sim/notify.h"
#include "platform/sim/program_file.h"
#include "platform/sim/registry.h"
#include "platform/sim/timeconv.h"
#include "platform/sim/touch.h"
#include "platform/sim/winsys.h"

namespace sim {

// ---------------------------------------------------------------- access

Device& dev() {
  // Platform calls find their device through the calling simulated thread. A host thread has none,
  // so the call throws.
  SimThread* t = currentThread();
  if (!t) throw std::logic_error("platform call outside a simulated device thread");
  return *t->dev;
}
SimThread& self() {
  SimThread* t = currentThread();
  if (!t) throw std::logic_error("platform call outside a simulated device thread");
  return *t;
}
// Goes through self(), so it throws outside a device thread as well.
Process& proc() { return *self().proc; }

// ---------------------------------------------------------------- objects

std::string Event::describe() const {
  return name.empty() ? std::string("event") : "event \"" + utf8(name) + "\"";
}
std::string ThreadObject::describe() const { return "thread " + std::to_string(thread->tid); }
std::string Process::nameUtf8() const {
  // The file name is what follows the last backslash: \Windows\nk.exe gives nk.exe. A path with no
  // backslash is used whole.
  auto pos = path.find_last_of(u'\\');
  return utf8(pos == std::u16string::npos ? path : path.substr(pos + 1));
}
std::string Process::describe() const { return "process " + nameUtf8(); }

// ---------------------------------------------------------------- life

Device::Device(const std::filesystem::path& imageDir) : Device(loadImageConfig(imageDir)) {}

// If the configured start time does not convert to ticks, construction throws before any component
// exists. All components are built before the GPS data loads and before boot runs, since boot uses
// the registry, window system and hardware.
Device::Device(ImageConfig cfg) : cfg_(std::move(cfg)), sched_(*this), trace_(*this) {
  if (!systemTimeToTicks(cfg_.startTime, localBase_)) throw ImageError("device.toml: clock.start is not a valid time");
  daylight_ = cfg_.daylight;
  fs_ = std::make_unique<FileSystem>(*this);
  registry_ = std::make_unique<Registry>(*this);
  windows_ = std::make_unique<WindowSystem>(*this);
  hw_ = std::make_unique<Hardware>(*this);
  notify_ = std::make_unique<Notifications>(*this);
  touch_ = std::make_unique<TouchPanel>(*this);
  gps_ = std::make_unique<GpsReceiver>(*this);
  gps_->load();
  boot();
}

// The registry loads before anything that may read it. The kernel process takes the first pid,
// 0x1000; processes_ owns it and kernel_ only points into it. The scheduler is settled last, after
// windows and hardware have booted.
void Device::boot() {
  registry_->load();
  auto k = std::make_unique<Process>();
  k->pid = nextPid_++;
  k->path = u"\\Windows\\nk.exe";
  kernel_ = k.get();
  processes_.push_back(std::move(k));
  windows_->boot();
  hw_->boot();
  sched_.settle();
}

// Power-off errors go to stderr instead of propagating, because a throwing destructor would
// terminate the host. The components are then reset in the reverse of their construction order,
// and only after that are the scheduler's threads joined.
Device::~Device() {
  try {
    powerOff();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devemu: power-off: %s\n", e.what());
  }
  // Components may still hold kernel objects; threads are gone.
  gps_.reset();
  touch_.reset();
  notify_.reset();
  hw_.reset();
  windows_.reset();
  registry_.reset();
  fs_.reset();
  sched_.joinAll();
}

// Only the first call does anything. A process that is already ending keeps the reason it already
// has; any other live process is marked as ended by power off.
void Device::powerOff() {
  if (poweredOff_) return;
  for (auto& p : processes_)
    if (!p->exited) {
      if (!p->ending) p->endedBy = "power off";
      endProcess(p.get(), 0);
    }
  // Up to 1000 settle rounds give the killed threads time to finish. Any threads still alive after
  // that are reported as a problem, and power-off goes on regardless.
  for (int i = 0; i < 1000 && sched_.liveThreads() > 0; ++i) sched_.settle();
  if (sched_.liveThreads() > 0) problem("power-off: threads still alive");
  poweredOff_ = true;
  // A cut loses what was only in memory: the registry since its last save, the
  // clean-reboot flag.
  if (powerCut_) {
    // Returning here skips both the hive removal and the registry save below. The hive on disk
    // therefore stays as it was last saved.
    sched_.joinFinished();
    return;
  }
  if (cleanReboot_) {
    // A clean boot starts from the registry built into the device.
    if (!registry_->hivePath().empty() && fs_->exists(registry_->hivePath())) fs_->remove(registry_->hivePath());
  } else {
    registry_->save();
  }
  sched_.joinFinished();
}

// Unlike powerOff, this does not wait for threads or mark the device powered off. It saves the
// registry unless a clean reboot is set, records the request, and ends every live process.
// Processes not already ending get the reason reboot.
void Device::requestReboot() {
  rebootRequested_ = true;
  trace_.record("Reboot", json::object(), true);
  // The reboot request is a save point of the registry.
  if (!cleanReboot_) registry_->save();
  // Every process ends; the driver boots a fresh device on the same state.
  for (auto& p : processes_)
    if (!p->exited) {
      if (!p->ending) p->endedBy = "reboot";
      endProcess(p.get(), 0);
    }
}

// ---------------------------------------------------------------- power cuts

bool Device::isCutPoint(const std::string& call) {
  // A linear scan over fixed names. The match is exact and case-sensitive, so a name must be
  // spelled exactly as it appears here.
  static const char* const kCalls[] = {
      "CopyFileW", "CreateDirectoryW", "CreateFileW", "DeleteFileW", "RemoveDirectoryW", "SetEndOfFile",
      "SetFileAttributesW", "WriteFile", "SHFileOperationW", "ShellExecuteEx", "CreateProcessW", "CreateThread",
      "CreateEventW", "OpenEventW", "WaitForSingleObject", "WaitForMultipleObjects",
      "Sleep", "SetLocalTime", "SetSystemTime", "SetTimeZoneInformation", "SetDaylightTime", "LoadLibraryW",
      "FreeLibrary", "KernelIoControl", "CeRunAppAtEvent", "CeRunAppAtTime", "SetCleanRebootFlag",
      "RegCreateKeyExW", "RegSetValueExW", "RegDeleteValueW", "RegFlushKey", "MessageBoxW",
      "NKDbgPrintfW", "OutputDebugStringW", "PlaySoundW"};
  for (const char* c : kCalls)
    if (call == c) return true;
  return false;
}

// A count below 1 becomes 1, so armPowerCut(call, 0) cuts at the next call of that name. Arming
// again replaces any earlier arm.
void Device::armPowerCut(const std::string& call, int n) { cutArm_ = std::make_pair(call, n < 1 ? 1 : n); }

void Device::powerPoint(const char* call) {
  if (powerCut_) {
    // The power is gone: a thread still running stops at its next call.
    sched_.checkKilled();
    return;
  }
  // The counter is decremented only on calls with the armed name. Armed with n=3, the first two
  // calls leave it at 2 and then 1; the third brings it to 0 and cuts. The arm is cleared before
  // cutting, so it fires only once.
  if (!cutArm_ || cutArm_->first != call || --cutArm_->second > 0) return;
  cutArm_.reset();
  cutPower(call);
  // Runs in the calling thread right after the cut, so a thread that cutPower marked killed goes
  // no further into the call.
  sched_.checkKilled();
}

void Device::cutPower(const std::string& at) {
  if (powerCut_) return;
  // The record is the operator's, whichever thread met the cut.
  SimThread* me = currentThread();
  json args = json::object();
  if (!at.empty()) {
    args["at"] = at;
    if (me && me->proc) args["during"] = me->proc->nameUtf8();
  }
  setCurrentThread(nullptr);
  trace_.record("PowerCut", args, nullptr);
  setCurrentThread(me);
  powerCut_ = true;
  // Every live process is ended with code 0, and none is given an endedBy reason here. endProcess
  // skips the current thread, so the caller is marked killed directly. The exceptions are a caller
  // belonging to another device and a caller that is already finishing.
  for (auto& p : processes_)
    if (!p->exited) endProcess(p.get(), 0);
  if (me && me->dev == this && !me->finishing) me->killed = true;
}

void Device::problem(const std::string& what) {
  problems.push_back(what);
  trace_.record("Problem", json{{"what", what}}, nullptr);
}

// faultCode turns the signal and si_code into a code and a name. dladdr finds the module holding
// the faulting pc, so the report gives module plus offset. When dladdr fails, the module stays
// empty and prints as ?.
uint32_t Device::programFaulted(SimThread* t, ProgramFault& f) {
  const char* what = "fault";
  f.code = faultCode(f.signal, f.siCode, &what);
  f.what = what;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(f.pc), &info) != 0 && info.dli_fbase) {
    f.offset = f.pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_fname) f.module = std::filesystem::path(info.dli_fname).filename().string();
  }
  Process* p = t->proc;
  const std::string exe = p ? p->nameUtf8() : std::string("?");
  char line[400];
  // snprintf truncates the line to the 400-byte buffer if the names are long.
  std::snprintf(line, sizeof line,
                "Exception '%s' (0x%08X): Thread-Id=0x%X, Proc-Id=%u '%s', PC=%s+0x%zX, address 0x%zX: the process ended",
                what, f.code, t->tid, p ? p->pid : 0u, exe.c_str(), f.module.empty() ? "?" : f.module.c_str(),
                static_cast<size_t>(f.offset), static_cast<size_t>(f.address));
  trace_.record("ProcessFault",
                json{{"path", p ? utf8(p->path) : std::string()}, {"pid", p ? p->pid : 0u}, {"tid", t->tid},
                     {"fault", what}, {"code", f.code}, {"module", f.module}, {"offset", f.offset},
                     {"address", f.address}},
                nullptr);
  if (onDebugOutput) onDebugOutput(line);
  faults.push_back(line);
  // With no process, the fault is still reported and its code returned, but nothing is ended.
  if (p) endProcess(p, f.code);
  return f.code;
}

// Only how equal to abort adds a debug line and a fault entry; any other value is only traced.
// endProcess leaves the calling thread alive, so the thread records its exit code and leaves the
// program's code by throwing ThreadKilled.
void Device::programExits(uint32_t code, const char* how) {
  SimThread* t = currentThread();
  Process* p = t ? t->proc : nullptr;
  trace_.record("ProgramExit", json{{"path", p ? utf8(p->path) : std::string()}, {"how", how}}, code);
  if (std::string(how) == "abort") {
    std::string line = "Abnormal program termination: '" + (p ? p->nameUtf8() : std::string("?")) + "' called abort()";
    if (onDebugOutput) onDebugOutput(line);
    faults.push_back(line);
  }
  if (p) endProcess(p, code);
  if (t) t->exitCode = code;
  throw ThreadKilled{};
}

// ---------------------------------------------------------------- clock

int64_t Device::localTicks() const { return localBase_ + static_cast<int64_t>(sched_.now()) * kTicksPerMs; }

// The base moves instead of the scheduler's clock. Setting T at device ms 500 gives localBase_ = T
// - 500*kTicksPerMs, so localTicks() reads T now and then advances with device time.
void Device::setLocalTicks(int64_t ticks) {
  localBase_ = ticks - static_cast<int64_t>(sched_.now()) * kTicksPerMs;
  notify_->clockChanged();
}

// Adds the daylight or the standard bias to the base bias. With bias 480 and daylight bias -60,
// the result is 420 while daylight is on.
int32_t Device::currentBias() const {
  return cfg_.timeZone.bias + (daylight_ ? cfg_.timeZone.daylightBias : cfg_.timeZone.standardBias);
}

// ---------------------------------------------------------------- processes

SimThread* Device::startThread(Process* p, std::string name, std::function<uint32_t()> body) {
  // spawn may return null; the thread is then neither listed nor given an image, and callers check
  // for null. A new thread takes the process's loaded program, which is still empty until a main
  // thread loading a program file has set it.
  SimThread* t = sched_.spawn(p, std::move(name), std::move(body));
  if (t) p->threads.push_back(t);
  if (t) t->image = p->loaded;
  return t;
}

// The path is a backslash followed by the name, with no file behind it. Failing to start the
// thread throws instead of returning an error code.
Process* Device::spawnProcess(const std::string& name, std::function<uint32_t()> body) {
  auto p = std::make_unique<Process>();
  p->pid = nextPid_++;
  p->path = u"\\" + utf16(name);
  Process* raw = p.get();
  processes_.push_back(std::move(p));
  raw->mainThread = startThread(raw, "main", std::move(body));
  if (!raw->mainThread) throw std::runtime_error("cannot start a thread for " + name);
  return raw;
}

// There are three outcomes. A devemu program file is loaded from its host path. An image file
// naming a catalog program uses that image. An image file naming a program missing from the
// catalog falls back to programImageFile(name). Anything else fails with 193.
Process* Device::startProcess(const std::u16string& path, const std::u16string& cmdLine, uint32_t& error) {
  auto text = fs_->readFile(path);
  if (!text) {
    // A file that exists but cannot be read is reported as access denied; a missing file is
    // reported as not found.
    error = fs_->exists(path) ? 5 /*ERROR_ACCESS_DENIED*/ : 2 /*ERROR_FILE_NOT_FOUND*/;
    return nullptr;
  }
  std::string kind, name, file;
  const ProgramImage* img = nullptr;
  if (isProgramFile(*text)) {
    // A program file built for devemu, in the image as it is: loaded from there.
    std::string why = programFileProblem(*text);
    auto host = fs_->hostPath(path);
    // The content check runs before the host-path check, so the reason reported first is about the
    // file itself.
    if (why.empty() && !host) why = "the file cannot be read";
    if (!why.empty()) {
      if (onDebugOutput) onDebugOutput(utf8(path) + ": not a program this device can run: " + why);
      trace_.record("BadProgramFile", json{{"path", utf8(path)}, {"why", why}}, nullptr);
      error = 193;  // ERROR_BAD_EXE_FORMAT
      return nullptr;
    }
    file = host->string();
  } else if (parseImageFile(*text, kind, name) && kind == "program") {
    img = Catalog::instance().program(name);
    if (!img) file = programImageFile(name);
  }
  if (!img && file.empty()) {
    error = 193;  // ERROR_BAD_EXE_FORMAT
    return nullptr;
  }
  auto p = std::make_unique<Process>();
  p->pid = nextPid_++;
  p->path = path;
  p->cmdLine = cmdLine;
  p->image = img;
  Process* raw = p.get();
  processes_.push_back(std::move(p));
  raw->mainThread = startThread(raw, "main", [this, raw, file] {
    if (!file.empty()) {
      // Loaded in the process itself, so that the program's static objects are built in it.
      std::string why;
      std::unique_ptr<LoadedProgram> loaded = LoadedProgram::load(file, why);
      if (!loaded) {
        // The device's loader refuses it: the process ends at once, as one whose
        // image needs what the device lacks.
        if (onDebugOutput) onDebugOutput(utf8(raw->path) + ": cannot load the program: " + why);
        trace_.record("BadProgramFile", json{{"path", utf8(raw->path)}, {"why", why}}, nullptr);
        return uint32_t{193};
      }
      raw->loaded = std::move(loaded);
      raw->image = &raw->loaded->image();
      // The main thread started before the program was loaded, so its image is set here as well as
      // the process's.
      currentThread()->image = raw->loaded;
    }
    std::u16string cmd = raw->cmdLine;
    // The Process pointer itself is passed as the HINSTANCE. The command line is copied because
    // the entry receives a mutable buffer.
    return static_cast<uint32_t>(
        raw->image->entry(reinterpret_cast<HINSTANCE>(raw), nullptr, cmd.data(), 1 /*SW_SHOWNORMAL*/));
  });
  // If the main thread cannot start, the process just added is removed again and the call fails
  // with 8.
  if (!raw->mainThread) {
    processes_.pop_back();
    error = 8;  // ERROR_NOT_ENOUGH_MEMORY
    return nullptr;
  }
  return raw;
}

// Skips processes that have exited or are ending and compares whole names byte by byte through
// tolower. The first match in start order wins.
Process* Device::findProcess(const std::string& exeName) {
  for (auto& p : processes_) {
    if (p->exited || p->ending) continue;
    std::string n = p->nameUtf8();
    if (n.size() == exeName.size() &&
        std::equal(n.begin(), n.end(), exeName.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
      return p.get();
  }
  return nullptr;
}

// The first call fixes the exit code, and later calls keep it. The calling thread is never killed
// here, so a process ending itself finishes through threadEnded once its own thread ends. A
// process with no threads, or only finished ones, finishes at once.
void Device::endProcess(Process* p, uint32_t code) {
  if (p->exited) return;
  if (!p->ending) {
    p->ending = true;
    p->exitCode = code;
  }
  SimThread* me = currentThread();
  for (SimThread* t : p->threads)
    if (t != me) sched_.kill(t);
  if (p->threads.empty() || std::all_of(p->threads.begin(), p->threads.end(), [](SimThread* t) {
        return t->state == SimThread::State::Finished;
      }))
    finishProcess(p);
}

void Device::threadEnded(SimThread* t) {
  for (auto& f : onThreadExit) f(t);
  Process* p = t->proc;
  if (!p) return;
  // A main thread that ends on its own takes the process down: its exit code becomes the process's
  // and the other threads are killed. A worker thread that ends alone leaves the process running.
  if (t == p->mainThread && !p->ending) {
    p->ending = true;
    p->exitCode = t->exitCode;
    for (SimThread* o : p->threads)
      if (o != t) sched_.kill(o);
  }
  bool last = std::all_of(p->threads.begin(), p->threads.end(), [t](SimThread* o) {
    return o == t || o->state == SimThread::State::Finished;
  });
  // The ending thread counts as finished even though its state may not say so yet.
  if (last && p->ending) finishProcess(p);
}

void Device::finishProcess(Process* p) {
  if (p->exited) return;
  // The exit hooks run before anything is torn down, so they see the process intact.
  for (auto& f : onProcessExit) f(p);
  // Globals go in reverse order of construction, as at program exit.
  while (!p->state.empty()) {
    auto s = p->state.back();
    p->state.pop_back();
    s.destroy(s.obj);
  }
  p->modules.clear();
  // The image goes after the state its code made (and would destroy), once no thread
  // of the process holds it either.
  if (p->loaded) {
    p->image = nullptr;
    p->loaded.reset();
  }
  // Handles the process still holds are closed for it.
  for (auto it = handleOwner_.begin(); it != handleOwner_.end();) {
    if (it->second == p->pid) {
      handles_.erase(it->first);
      it = handleOwner_.erase(it);
    } else {
      ++it;
    }
  }
  p->exited = true;
  // A process the device ended did not exit with a code of its own.
  if (p->endedBy)
    trace_.record("ProcessKilled", json{{"path", utf8(p->path)}, {"pid", p->pid}, {"reason", p->endedBy}}, nullptr);
  else
    trace_.record("ProcessExit", json{{"path", utf8(p->path)}, {"pid", p->pid}}, p->exitCode);
  // A finished process may satisfy waits, so the scheduler is poked.
  poke();
}

// ---------------------------------------------------------------- handles

HANDLE Device::addHandle(std::shared_ptr<KObject> obj) {
  // The counter starts at 0x1000, steps by 4 and only grows, so a closed handle's value is not
  // handed out again.
  uintptr_t h = nextHandle_;
  nextHandle_ += 4;
  handles_[h] = std::move(obj);
  SimThread* t = currentThread();
  // Only handles made on a process's thread get an owner. Only owned handles are closed when their
  // process finishes.
  if (t && t->proc) handleOwner_[h] = t->proc->pid;
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KObject> Device::lookup(HANDLE h) {
  auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
  return it == handles_.end() ? nullptr : it->second;
}

// Returns false for an unknown or already closed handle; any owner entry is removed either way.
bool Device::closeHandle(HANDLE h) {
  auto key = reinterpret_cast<uintptr_t>(h);
  handleOwner_.erase(key);
  return handles_.erase(key) > 0;
}

// Names are held weakly. Once the last shared reference to an event is gone, its name lapses, and
// the stale entry is erased on the next lookup.
std::shared_ptr<Event> Device::namedEvent(const std::u16string& name) {
  auto it = namedEvents_.find(name);
  if (it == namedEvents_.end()) return nullptr;
  auto e = it->second.lock();
  if (!e) namedEvents_.erase(it);
  return e;
}

// A live event with the same name is returned unchanged, and manual and initial are ignored for
// it. Unnamed events are never shared.
std::shared_ptr<Event> Device::createEvent(const std::u16string& name, bool manual, bool initial, bool& existed) {
  existed = false;
  if (!name.empty()) {
    if (auto e = namedEvent(name)) {
      existed = true;
      return e;
    }
  }
  auto e = std::make_shared<Event>();
  e->name = name;
  e->manualReset = manual;
  e->state = initial;
  if (!name.empty()) namedEvents_[name] = e;
  return e;
}

void Device::setEvent(Event& e) {
  e.state = true;
  poke();
}

void Device::poke() {
  // A blocked thread whose wait is now satisfied becomes ready (and takes what it waited for).
  sched_.poke();
}

}  // namespace sim
