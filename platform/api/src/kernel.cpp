// Threads, events and waits, time, processes and libraries over the simulated device.
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/notify.h"
#include "platform/sim/timeconv.h"
#include "windows.h"
#include "pkfuncs.h"
#include "procstate.h"

using sim::dev;
using sim::json;
using sim::self;
using sim::utf16;
using sim::utf8;

namespace {

// Provides the kernel calls of the simulated device: thread and process handles, events and waits,
// the clock and time zone, loadable libraries and local memory. Each call is resolved against
// dev(), the calling process sim::proc() or the calling thread self(). Handles map to shared
// kernel objects kept by the device. Waits give the scheduler a WaitSpec, which blocks the
// simulated thread until a ready predicate passes or a deadline is reached. Calls that act on the
// device mark a power point and call checkKilled first, and most record their arguments and result
// in the device trace before returning.
json handleJson(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

// Null becomes the empty string, so named and unnamed objects share one path.
std::u16string str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// ---------------------------------------------------------------- errors

DWORD GetLastError() { return self().lastError; }
// The error code belongs to the calling simulated thread and is read back by GetLastError.
void SetLastError(DWORD e) { self().lastError = e; }

// ---------------------------------------------------------------- per-process state

void* sim::processStateSlot(std::type_index key, void* (*make)(), void (*destroy)(void*)) {
  // Finds this process's object for key by a linear scan and creates it with make on first use.
  // destroy is kept beside the object for later teardown.
  auto& p = sim::proc();
  for (auto& s : p.state)
    if (s.key == key) return s.obj;
  void* obj = make();
  p.state.push_back({key, obj, destroy});
  return obj;
}

void* sim::threadStateSlot(std::type_index key, void* (*make)(), void (*destroy)(void*)) {
  // Outside the device (a test's own code) the host thread keeps it, until the host thread ends.
  struct HostLocals {
    // Slots of a host thread. They are destroyed newest first when that thread's thread_local
    // storage ends.
    std::vector<SimThread::Slot> slots;
    ~HostLocals() {
      while (!slots.empty()) {
        auto s = slots.back();
        slots.pop_back();
        s.destroy(s.obj);
      }
    }
  };
  thread_local HostLocals host;
  SimThread* t = sim::currentThread();
  // Inside a simulated thread the slots are that thread's locals; on any other thread they are the
  // host thread's.
  auto& slots = t ? t->locals : host.slots;
  for (auto& s : slots)
    if (s.key == key) return s.obj;
  void* obj = make();
  slots.push_back({key, obj, destroy});
  return obj;
}

// ---------------------------------------------------------------- handles, threads

BOOL CloseHandle(HANDLE h) {
  auto& d = dev();
  d.sched().checkKilled();
  // closeHandle reports whether the handle was known; an unknown handle fails with
  // ERROR_INVALID_HANDLE.
  if (!d.closeHandle(h)) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD tidOut) {
  sim::dev().powerPoint("CreateThread");
  auto& d = dev();
  d.sched().checkKilled();
  // The new thread runs start(param), and its return value is the lambda's result. Creation flags
  // are only recorded in the trace.
  sim::SimThread* t = d.startThread(&sim::proc(), "", [start, param] { return start(param); });
  if (!t) {
    // On failure the trace has no thread id, and the call returns null with
    // ERROR_NOT_ENOUGH_MEMORY.
    d.trace().record("CreateThread", json{{"flags", flags}}, nullptr);
    return sim::fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  // The handle refers to a shared ThreadObject that points at the scheduler's thread.
  auto obj = std::make_shared<sim::ThreadObject>();
  obj->thread = t;
  if (tidOut) *tidOut = t->tid;
  HANDLE h = d.addHandle(obj);
  d.trace().record("CreateThread", json{{"flags", flags}, {"threadId", t->tid}}, handleJson(h));
  return h;
}

BOOL SetThreadPriority(HANDLE h, int prio) {
  auto t = dev().handle<sim::ThreadObject>(h);
  // The current-thread pseudo-handle is handled separately because it names whichever thread
  // calls. Priorities are stored without a range check.
  if (h == GetCurrentThread()) {
    self().priority = prio;
    return TRUE;
  }
  if (!t) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  t->thread->priority = prio;
  return TRUE;
}

int GetThreadPriority(HANDLE h) {
  if (h == GetCurrentThread()) return self().priority;
  auto t = dev().handle<sim::ThreadObject>(h);
  // 0x7fffffff is the value returned for an unknown handle.
  return t ? t->thread->priority : 0x7fffffff;
}

// Always returns 0, a previous suspend count of zero.
DWORD ResumeThread(HANDLE) { return 0; }
// These are pseudo-handles: -2 for the current thread and -1 for the current process. waitObject
// refuses the process one.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }
DWORD GetCurrentThreadId() { return self().tid; }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
DWORD GetCurrentProcessId() { return sim::proc().pid; }

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = dev().handle<sim::ThreadObject>(h);
  if (!t || !code) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  *code = t->thread->state == sim::SimThread::State::Finished ? t->thread->exitCode : STILL_ACTIVE;
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD code) {
  auto p = dev().handle<sim::Process>(h);
  if (!p || !code) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  *code = p->exited ? p->exitCode : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD code) {
  // The code is stored first; throwing ThreadKilled then unwinds the calling thread's stack
  // instead of returning.
  self().exitCode = code;
  throw sim::ThreadKilled{};
}

// A program image is linked with exit, _exit, _Exit and abort wrapped to these: on the
// device they end the calling process, never the emulator. Outside a simulated thread
// (a program's static destructor run as its image unloads) they are the C runtime's.
extern "C" {
[[noreturn]] void __wrap_exit(int code) {
  if (!sim::currentThread()) std::exit(code);
  // programExits does not return. Its second argument records which call ended the process.
  dev().programExits(static_cast<uint32_t>(code), "exit");
}
[[noreturn]] void __wrap__exit(int code) {
  if (!sim::currentThread()) std::_Exit(code);
  dev().programExits(static_cast<uint32_t>(code), "_exit");
}
[[noreturn]] void __wrap__Exit(int code) { __wrap__exit(code); }
[[noreturn]] void __wrap_abort() {
  if (!sim::currentThread()) std::abort();
  dev().programExits(3, "abort");  // the exit code of the device C runtime's abort()
}
}

// ---------------------------------------------------------------- events and waits

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) {
  // Only named events mark a power point and are traced.
  if (name) sim::dev().powerPoint("CreateEventW");
  auto& d = dev();
  d.sched().checkKilled();
  bool existed = false;
  // createEvent sets existed when the name was already in use. The last error is then
  // ERROR_ALREADY_EXISTS; otherwise it is cleared to ERROR_SUCCESS, because callers test it even
  // on success.
  auto e = d.createEvent(str(name), manual != FALSE, initial != FALSE, existed);
  HANDLE h = d.addHandle(e);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  if (name) d.trace().record("CreateEventW", json{{"name", utf8(name)}, {"manualReset", manual != 0},
                                                  {"initialState", initial != 0}, {"existed", existed}},
                             handleJson(h));
  return h;
}

HANDLE OpenEventW(DWORD access, BOOL, LPCWSTR name) {
  sim::dev().powerPoint("OpenEventW");
  auto& d = dev();
  d.sched().checkKilled();
  // A null or unknown name gives a null handle with ERROR_FILE_NOT_FOUND. The access mask is only
  // traced.
  auto e = name ? d.namedEvent(name) : nullptr;
  HANDLE h = e ? d.addHandle(e) : nullptr;
  if (!e) SetLastError(ERROR_FILE_NOT_FOUND);
  d.trace().record("OpenEventW", json{{"name", utf8(name)}, {"access", access}}, handleJson(h));
  return h;
}

BOOL EventModify(HANDLE h, DWORD func) {
  auto& d = dev();
  d.sched().checkKilled();
  auto e = d.handle<sim::Event>(h);
  if (!e) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // EVENT_SET signals through the device, and EVENT_RESET only clears the state. EVENT_PULSE
  // signals and clears at once, so only what setEvent does while the event is set sees the pulse.
  if (func == EVENT_SET) {
    d.setEvent(*e);
  } else if (func == EVENT_RESET) {
    e->state = false;
  } else if (func == EVENT_PULSE) {
    d.setEvent(*e);
    e->state = false;
  } else {
    return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  // Only named events are traced, and resets never are.
  if (!e->name.empty() && func != EVENT_RESET && d.trace().wanted())
    d.trace().record(func == EVENT_SET ? "SetEvent" : "PulseEvent", json{{"name", utf8(e->name)}}, true);
  return TRUE;
}

namespace {
std::shared_ptr<sim::KObject> waitObject(HANDLE h) {
  // The current-process pseudo-handle and non-waitable objects give null, which the wait reports
  // as an invalid handle.
  if (h == GetCurrentProcess()) return nullptr;
  auto o = dev().lookup(h);
  return o && o->waitable() ? o : nullptr;
}
}  // namespace

namespace {
DWORD waitForAny(const char* call, DWORD n, CONST HANDLE* handles, BOOL waitAll, DWORD ms) {
  sim::dev().powerPoint(call);
  auto& d = dev();
  d.sched().checkKilled();
  // Waiting for all objects is not supported and fails with ERROR_INVALID_PARAMETER. So does a
  // count of zero or one above MAXIMUM_WAIT_OBJECTS.
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles || waitAll) return sim::fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  std::vector<std::shared_ptr<sim::KObject>> objs;
  // The description names the objects for the scheduler, for example "any of A, B" for two
  // handles.
  std::string what = n == 1 ? "" : "any of ";
  std::vector<std::string> names;
  for (DWORD i = 0; i < n; ++i) {
    auto o = waitObject(handles[i]);
    if (!o) return sim::fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    names.push_back(o->describe());
    what += (i ? ", " : "") + names.back();
    objs.push_back(std::move(o));
  }
  DWORD result = WAIT_TIMEOUT;
  sim::WaitSpec spec;
  spec.what = what;
  // The predicate captures objs and result by reference, which holds because block runs before
  // this function returns. It checks the handles in order and consumes only the first signaled
  // object. If objects 0 and 1 are both signaled, the result is WAIT_OBJECT_0 and object 1 is left
  // as it was.
  spec.ready = [&objs, &result] {
    for (size_t i = 0; i < objs.size(); ++i)
      if (objs[i]->signaled()) {
        objs[i]->consume();
        result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
        return true;
      }
    return false;
  };
  // INFINITE leaves the deadline unset; otherwise the deadline is ms after the device's current
  // time.
  if (ms != INFINITE) spec.deadline = d.now() + ms;
  auto outcome = d.sched().block(std::move(spec));
  // A timeout overrides whatever the predicate may have set.
  if (outcome == sim::WaitOutcome::TimedOut) result = WAIT_TIMEOUT;
  if (d.trace().wanted())
    d.trace().record(call, json{{"objects", names}, {"ms", ms == INFINITE ? json(nullptr) : json(ms)}}, result);
  return result;
}
}  // namespace

DWORD WaitForMultipleObjects(DWORD n, CONST HANDLE* handles, BOOL waitAll, DWORD ms) {
  return waitForAny("WaitForMultipleObjects", n, handles, waitAll, ms);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return waitForAny("WaitForSingleObject", 1, &h, FALSE, ms); }

void Sleep(DWORD ms) {
  sim::dev().powerPoint("Sleep");
  auto& d = dev();
  d.sched().checkKilled();
  // The spec has no ready predicate, only a deadline, and Sleep(INFINITE) has no deadline either.
  sim::WaitSpec spec;
  spec.what = "Sleep(" + std::to_string(ms) + ")";
  if (ms != INFINITE) spec.deadline = d.now() + ms;
  d.sched().block(std::move(spec));
  // Recorded as it returns, as every other call is.
  if (d.trace().wanted()) d.trace().record("Sleep", json{{"ms", ms}}, nullptr);
}

// ---------------------------------------------------------------- time

DWORD GetTickCount() { return dev().tickCount(); }

void GetLocalTime(LPSYSTEMTIME st) {
  // A null pointer is ignored.
  if (st) sim::ticksToSystemTime(dev().localTicks(), *st);
}

BOOL SetLocalTime(CONST SYSTEMTIME* st) {
  sim::dev().powerPoint("SetLocalTime");
  auto& d = dev();
  d.sched().checkKilled();
  int64_t ticks;
  // Times the converter rejects fail with ERROR_INVALID_PARAMETER before the clock is touched.
  if (!st || !sim::systemTimeToTicks(*st, ticks)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  SYSTEMTIME old{};
  sim::ticksToSystemTime(d.localTicks(), old);
  d.setLocalTicks(ticks);
  char buf[64];
  // The new time is traced as text: year-month-day, then T, then
  // hours:minutes:seconds.milliseconds.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", st->wYear, st->wMonth, st->wDay, st->wHour,
                st->wMinute, st->wSecond, st->wMilliseconds);
  d.trace().record("SetLocalTime", json{{"time", buf}}, true);
  return TRUE;
}

void GetSystemTime(LPSYSTEMTIME st) {
  auto& d = dev();
  // UTC is local time plus the bias in minutes. For example, a bias of -60 turns a local 13:00
  // into 12:00 UTC.
  if (st) sim::ticksToSystemTime(d.localTicks() + d.currentBias() * sim::kTicksPerMinute, *st);
}

BOOL SetSystemTime(CONST SYSTEMTIME* st) {
  sim::dev().powerPoint("SetSystemTime");
  auto& d = dev();
  int64_t ticks;
  if (!st || !sim::systemTimeToTicks(*st, ticks)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  // This is the inverse of GetSystemTime. The bias is taken off again because the device keeps
  // local ticks.
  d.setLocalTicks(ticks - d.currentBias() * sim::kTicksPerMinute);
  d.trace().record("SetSystemTime", json::object(), true);
  return TRUE;
}

BOOL SystemTimeToFileTime(CONST SYSTEMTIME* st, LPFILETIME ft) {
  int64_t ticks;
  if (!st || !ft || !sim::systemTimeToTicks(*st, ticks)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  // The ticks are split into two 32-bit halves, which FileTimeToSystemTime joins back together.
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(CONST FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
  if (!sim::ticksToSystemTime(ticks, *st)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  return TRUE;
}

LONG CompareFileTime(CONST FILETIME* a, CONST FILETIME* b) {
  uint64_t x = (static_cast<uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
  uint64_t y = (static_cast<uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
  // The values are compared as unsigned 64-bit numbers, giving -1, 0 or 1.
  return x < y ? -1 : x > y ? 1 : 0;
}

namespace {
void copyName(WCHAR* dst, const std::u16string& s) {
  // At most 31 characters are copied, then a terminator, filling a 32-character name field; longer
  // names are cut short.
  size_t n = std::min<size_t>(s.size(), 31);
  std::memcpy(dst, s.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}
}  // namespace

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION tzi) {
  auto& d = dev();
  if (!tzi) return sim::fail(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
  const auto& z = d.config().timeZone;
  // Zeroing first leaves the unused tail of the structure and of its name fields at zero.
  std::memset(tzi, 0, sizeof *tzi);
  tzi->Bias = z.bias;
  copyName(tzi->StandardName, z.standardName);
  tzi->StandardDate = z.standardDate;
  tzi->StandardBias = z.standardBias;
  copyName(tzi->DaylightName, z.daylightName);
  tzi->DaylightDate = z.daylightDate;
  tzi->DaylightBias = z.daylightBias;
  // As on the desktop: only a zone without a standard date is "unknown"; one with a
  // standard date alone still reports the flag the device keeps.
  if (z.standardDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  return d.daylight() ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL SetTimeZoneInformation(CONST TIME_ZONE_INFORMATION* tzi) {
  sim::dev().powerPoint("SetTimeZoneInformation");
  auto& d = dev();
  if (!tzi) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  auto& z = d.config().timeZone;
  z.bias = tzi->Bias;
  // The names are read from the fixed arrays up to their terminators.
  z.standardName = tzi->StandardName;
  z.standardDate = tzi->StandardDate;
  z.standardBias = tzi->StandardBias;
  z.daylightName = tzi->DaylightName;
  z.daylightDate = tzi->DaylightDate;
  z.daylightBias = tzi->DaylightBias;
  d.trace().record("SetTimeZoneInformation", json{{"bias", tzi->Bias}, {"daylightBias", tzi->DaylightBias}}, true);
  // Listeners are notified only after the whole zone has been stored.
  d.notifications().timeZoneChanged();
  return TRUE;
}

void SetDaylightTime(DWORD dst) {
  sim::dev().powerPoint("SetDaylightTime");
  auto& d = dev();
  // This flag decides whether GetTimeZoneInformation reports daylight or standard time.
  d.setDaylight(dst != 0);
  d.trace().record("SetDaylightTime", json{{"daylight", dst != 0}}, nullptr);
}

// ---------------------------------------------------------------- processes

BOOL CreateProcessW(LPCWSTR image, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD flags,
                    LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION pi) {
  sim::dev().powerPoint("CreateProcessW");
  auto& d = dev();
  d.sched().checkKilled();
  uint32_t err = 0;
  // A null image starts nothing and fails with ERROR_INVALID_PARAMETER. Otherwise startProcess
  // fills err when it fails.
  sim::Process* p = image ? d.startProcess(image, str(cmdLine), err) : nullptr;
  if (!image) err = ERROR_INVALID_PARAMETER;
  json args{{"path", utf8(image)}, {"cmdLine", cmdLine ? json(utf8(cmdLine)) : json(nullptr)}, {"flags", flags}};
  if (!p) {
    d.trace().record("CreateProcessW", args, json{{"ok", false}, {"error", err}});
    return sim::fail(err, FALSE);
  }
  // The process object lives in the device's list; the handles share it without owning it.
  std::shared_ptr<sim::Process> ph(std::shared_ptr<sim::Process>{}, p);
  auto th = std::make_shared<sim::ThreadObject>();
  th->thread = p->mainThread;
  // Without a PROCESS_INFORMATION, no handles are made at all.
  if (pi) {
    pi->hProcess = d.addHandle(ph);
    pi->hThread = d.addHandle(th);
    pi->dwProcessId = p->pid;
    pi->dwThreadId = p->mainThread->tid;
  }
  d.trace().record("CreateProcessW", args, json{{"ok", true}, {"pid", p->pid}});
  return TRUE;
}

BOOL TerminateProcess(HANDLE h, DWORD code) {
  auto p = dev().handle<sim::Process>(h);
  if (!p) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  dev().endProcess(p.get(), code);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE mod, LPWSTR buf, DWORD size) {
  auto& p = sim::proc();
  std::u16string path = p.path;
  // Null, or the process's own handle (the address of its Process), names the executable. Any
  // other value must match a loaded module.
  if (mod && mod != reinterpret_cast<HMODULE>(&p)) {
    bool found = false;
    for (auto& m : p.modules)
      if (m->handle == mod) {
        path = m->path;
        found = true;
      }
    if (!found) return sim::fail(ERROR_INVALID_HANDLE, 0u);
  }
  if (!buf || size == 0) return sim::fail(ERROR_INSUFFICIENT_BUFFER, 0u);
  // The path is cut to size - 1 characters and terminated. For example, a 20-character path with
  // size 10 copies 9 characters, returns 9 and sets ERROR_INSUFFICIENT_BUFFER.
  DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
  std::memcpy(buf, path.data(), n * sizeof(WCHAR));
  buf[n] = 0;
  if (n < path.size()) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return n;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  // Only a null name is resolved, to the calling process's handle; any named module gives null.
  if (!name) return reinterpret_cast<HMODULE>(&sim::proc());
  return nullptr;
}

// ---------------------------------------------------------------- libraries

HMODULE LoadLibraryW(LPCWSTR name) {
  sim::dev().powerPoint("LoadLibraryW");
  auto& d = dev();
  d.sched().checkKilled();
  auto& p = sim::proc();
  std::u16string n = str(name);
  std::vector<std::u16string> tries;
  // A path starting with a backslash is tried as it is. A bare name is tried beside the
  // executable, then under \Windows\. An empty name tries nothing and fails with
  // ERROR_MOD_NOT_FOUND.
  if (!n.empty() && n[0] == u'\\') {
    tries.push_back(n);
  } else if (!n.empty()) {
    auto slash = p.path.find_last_of(u'\\');
    if (slash != std::u16string::npos) tries.push_back(p.path.substr(0, slash + 1) + n);
    tries.push_back(u"\\Windows\\" + n);
  }
  HMODULE result = nullptr;
  DWORD err = ERROR_MOD_NOT_FOUND;
  for (auto& path : tries) {
    auto text = d.fs().readFile(path);
    if (!text) continue;
    std::string kind, image;
    const sim::LibraryImage* lib = nullptr;
    // The file must parse as an image file of kind library whose image name the catalog knows.
    if (sim::parseImageFile(*text, kind, image) && kind == "library") lib = sim::Catalog::instance().library(image);
    if (!lib) {
      err = ERROR_BAD_EXE_FORMAT;
      // A file that exists but is not a known library stops the search with ERROR_BAD_EXE_FORMAT,
      // and the remaining paths are not tried.
      break;
    }
    // A library already loaded in this process gains a reference and keeps its handle.
    for (auto& m : p.modules)
      if (m->image == lib) {
        ++m->refs;
        result = m->handle;
      }
    if (!result) {
      auto m = std::make_unique<sim::Module>();
      m->name = image;
      m->path = path;
      m->image = lib;
      m->refs = 1;
      // Libraries load one above another from a fixed base, so traces compare across runs.
      m->handle = reinterpret_cast<HMODULE>(uintptr_t(0x40000000) + 0x10000 * uintptr_t(++p.modulesLoaded));
      result = m->handle;
      p.modules.push_back(std::move(m));
    }
    break;
  }
  d.trace().record("LoadLibraryW", json{{"name", utf8(n)}}, result ? json(reinterpret_cast<uintptr_t>(result)) : json(nullptr));
  if (!result) SetLastError(err);
  return result;
}

namespace {
// Searches the calling process's modules linearly by handle.
sim::Module* moduleOf(HMODULE h) {
  for (auto& m : sim::proc().modules)
    if (m->handle == h) return m.get();
  return nullptr;
}
}  // namespace

BOOL FreeLibrary(HMODULE h) {
  sim::dev().powerPoint("FreeLibrary");
  auto& p = sim::proc();
  sim::Module* m = moduleOf(h);
  if (!m) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // The module is destroyed when its count reaches zero, so m must not be used after this.
  if (--m->refs == 0)
    std::erase_if(p.modules, [m](const std::unique_ptr<sim::Module>& x) { return x.get() == m; });
  dev().trace().record("FreeLibrary", json{{"module", reinterpret_cast<uintptr_t>(h)}}, true);
  return TRUE;
}

FARPROC GetProcAddressW(HMODULE h, LPCWSTR name) {
  sim::Module* m = moduleOf(h);
  // A null name fails with ERROR_INVALID_HANDLE, as an unknown module does.
  if (!m || !name) return sim::fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
  auto it = m->image->exports.find(utf8(name));
  // The name is matched as UTF-8 against the exports. An image with a hasExport filter must also
  // accept it, and absent names fail with ERROR_PROC_NOT_FOUND.
  bool present = it != m->image->exports.end() && (!m->image->hasExport || m->image->hasExport(it->first));
  if (!present) return sim::fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  return reinterpret_cast<FARPROC>(it->second);
}

// ---------------------------------------------------------------- memory

HLOCAL LocalAlloc(UINT flags, UINT bytes) {
  // A zero-byte request allocates one byte, so a successful call still returns a pointer.
  // LMEM_ZEROINIT selects calloc, and other flags are ignored.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL h) {
  std::free(h);
  // Returns null, the success value, after freeing.
  return nullptr;
}

// ---------------------------------------------------------------- kernel I/O control

BOOL KernelIoControl(DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) {
  sim::dev().powerPoint("KernelIoControl");
  auto& d = dev();
  d.sched().checkKilled();
  // The trace result is true only for the reboot request.
  d.trace().record("KernelIoControl", json{{"code", code}}, code == IOCTL_HAL_REBOOT);
  if (returned) *returned = 0;
  if (code == IOCTL_HAL_REBOOT) {
    // After the reboot is requested, the kill check runs once more before TRUE is returned. Every
    // other code fails with ERROR_NOT_SUPPORTED.
    d.requestReboot();
    d.sched().checkKilled();
    return TRUE;
  }
  return sim::fail(ERROR_NOT_SUPPORTED, FALSE);
}

// ---------------------------------------------------------------- the core library as a loadable image

// Programs that look the calibration screen up by name (LoadLibrary "coredll.dll",
// GetProcAddress "TouchCalibrate") find it here.
namespace {
// A static registration of a library named coredll that exports TouchCalibrate. It is constructed
// when this file's statics are initialised.
const devemu::RegisterLibrary kCoreLibrary{{"coredll", {{"TouchCalibrate", reinterpret_cast<void*>(&TouchCalibrate)}}}};
}  // namespace
