// One simulated handheld: clock and threads, kernel objects, files, registry,
// windows and the hardware. A host process may hold several.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "platform/sim/image_config.h"
#include "platform/sim/kobject.h"
#include "platform/sim/sched.h"
#include "platform/sim/trace.h"

namespace sim {

class FileSystem;      // fs.h
class Registry;        // registry.h
class WindowSystem;    // windows.h
class Hardware;        // hardware.h: power, backlight, touch, keys, audio, GPS
class Notifications;   // notify.h
class TouchPanel;      // touch.h
class GpsReceiver;     // gps.h

class Device {
 public:
  // Boots from a working copy of an image (the folder is read and written).
  explicit Device(const std::filesystem::path& imageDir);
  explicit Device(ImageConfig cfg);
  ~Device();  // powers off
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const ImageConfig& config() const { return cfg_; }
  ImageConfig& config() { return cfg_; }
  Scheduler& sched() { return sched_; }
  Trace& trace() { return trace_; }
  FileSystem& fs() { return *fs_; }
  Registry& registry() { return *registry_; }
  WindowSystem& windows() { return *windows_; }
  Hardware& hw() { return *hw_; }
  Notifications& notifications() { return *notify_; }
  TouchPanel& touch() { return *touch_; }
  GpsReceiver& gps() { return *gps_; }

  // ---- clock (device ms since boot, local wall clock)
  uint64_t now() const { return sched_.now(); }
  uint32_t tickCount() const { return static_cast<uint32_t>(cfg_.bootTick + sched_.now()); }
  int64_t localTicks() const;  // FILETIME ticks of the local clock
  void setLocalTicks(int64_t ticks);
  bool daylight() const { return daylight_; }
  void setDaylight(bool on) { daylight_ = on; }
  int32_t currentBias() const;  // minutes: UTC = local + bias

  // ---- processes
  // Starts a program from its image file on the device; nullptr with a Win32 error.
  Process* startProcess(const std::u16string& path, const std::u16string& cmdLine, uint32_t& error);
  // Starts a host function as a program of the device (tests, stand-ins without a file).
  Process* spawnProcess(const std::string& name, std::function<uint32_t()> body);
  SimThread* startThread(Process* p, std::string name, std::function<uint32_t()> body);
  void endProcess(Process* p, uint32_t code);  // kills its threads; exits when they are gone
  const std::vector<std::unique_ptr<Process>>& processes() const { return processes_; }
  Process* findProcess(const std::string& exeName);  // live process by file name (case-insensitive)
  Process* kernelProcess() { return kernel_; }       // "nk.exe": drivers' threads

  // ---- handles
  HANDLE addHandle(std::shared_ptr<KObject> obj);
  template <class T>
  std::shared_ptr<T> handle(HANDLE h) {
    return std::dynamic_pointer_cast<T>(lookup(h));
  }
  std::shared_ptr<KObject> lookup(HANDLE h);
  bool closeHandle(HANDLE h);
  size_t openHandles() const { return handles_.size(); }  // for leak checks
  template <class T>
  size_t openHandlesOf() const {
    size_t n = 0;
    for (auto& [h, o] : handles_) n += dynamic_cast<const T*>(o.get()) != nullptr;
    return n;
  }
  std::shared_ptr<Event> namedEvent(const std::u16string& name);  // existing or null
  std::shared_ptr<Event> createEvent(const std::u16string& name, bool manual, bool initial, bool& existed);
  void setEvent(Event& e);  // wakes waiters

  // Wakes threads whose wait may now be satisfied; every waker calls it.
  void poke();

  // ---- power
  bool rebootRequested() const { return rebootRequested_; }
  // SetCleanRebootFlag: at power-off the registry hive is dropped, so the next boot
  // starts from the registry built into the device.
  void setCleanReboot() { cleanReboot_ = true; }
  bool cleanReboot() const { return cleanReboot_; }
  void requestReboot();
  void powerOff();  // ends every process; the registry is saved
  bool poweredOff() const { return poweredOff_; }

  // ---- power cuts
  // The power goes at the nth call of `call` (a platform call with an effect,
  // named as the trace names it), before that call acts.
  void armPowerCut(const std::string& call, int n);
  void disarmPowerCut() { cutArm_.reset(); }
  // The armed call and how many more of its calls until the cut (1: the next one).
  std::optional<std::pair<std::string, int>> armedPowerCut() const { return cutArm_; }
  // Every platform call with an effect calls this first: the power may go here.
  void powerPoint(const char* call);
  // The power goes now: every thread stops where it is, nothing more reaches the
  // files, and the registry keeps what it last saved. `at` names the call the cut
  // came at (empty for a cut between calls).
  void cutPower(const std::string& at = {});
  bool powerCut() const { return powerCut_; }
  // The platform calls a cut can be armed at.
  static bool isCutPoint(const std::string& call);

  // Hooks the window system and drivers use to clean up.
  std::vector<std::function<void(SimThread*)>> onThreadExit;
  std::vector<std::function<void(Process*)>> onProcessExit;

  // Called by the scheduler in the ending thread, holding the baton.
  void threadEnded(SimThread* t);

  // Host-visible diagnostics (crashes, watchdog), also on stderr in devemu.
  std::vector<std::string> problems;
  // Programs that faulted or aborted: the device went on; reports list them.
  std::vector<std::string> faults;
  // Debug output (NKDbgPrintfW); devemu echoes it on standard error.
  std::function<void(const std::string&)> onDebugOutput;
  void problem(const std::string& what);
  // A thread's program faulted (faults.h): the device reports it on its debug output and
  // in the trace, and ends the process with the fault's code, which it returns.
  uint32_t programFaulted(SimThread* t, ProgramFault& f);
  // The program called exit() or abort(): its process ends with code, as ExitProcess.
  [[noreturn]] void programExits(uint32_t code, const char* how);

 private:
  void boot();
  void finishProcess(Process* p);

  ImageConfig cfg_;
  Scheduler sched_;
  Trace trace_;
  std::unique_ptr<FileSystem> fs_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<WindowSystem> windows_;
  std::unique_ptr<Hardware> hw_;
  std::unique_ptr<Notifications> notify_;
  std::unique_ptr<TouchPanel> touch_;
  std::unique_ptr<GpsReceiver> gps_;

  int64_t localBase_ = 0;  // local ticks at device ms 0
  bool daylight_ = false;
  bool rebootRequested_ = false;
  bool cleanReboot_ = false;
  bool poweredOff_ = false;
  bool powerCut_ = false;
  std::optional<std::pair<std::string, int>> cutArm_;

  std::vector<std::unique_ptr<Process>> processes_;
  Process* kernel_ = nullptr;
  uint32_t nextPid_ = 0x1000;
  std::map<uintptr_t, std::shared_ptr<KObject>> handles_;
  std::map<uintptr_t, uint32_t> handleOwner_;
  uintptr_t nextHandle_ = 0x1000;
  std::map<std::u16string, std::weak_ptr<Event>> namedEvents_;
};

// The device and thread of the calling simulated thread; throws when called
// from outside a device.
Device& dev();
SimThread& self();
Process& proc();
// Sets the calling thread's last error and returns `ret`.
template <class R>
R fail(uint32_t err, R ret) {
  self().lastError = err;
  return ret;
}

}  // namespace sim
