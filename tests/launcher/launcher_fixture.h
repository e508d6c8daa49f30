// A small handheld for launcher tests: one flash store with a registry and an
// application partition mounted at \RegFlash and \AppFlash (profiles REGFATFS
// and APPFATFS), the card in, no taskbar, and built-in stand-in programs that
// tell which of them the launcher started.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "launcher/launcher.h"
#include "platform/sim/device.h"
#include "platform/sim/winsys.h"
#include "support/test_image.h"

namespace lt {

using sim::json;
using testimg::TestImage;

inline const char* kStoreToml = R"(
[[volumes]]
mount = "\\RegFlash"
capacity = 4194304

[[volumes]]
mount = "\\AppFlash"
capacity = 33554432

[[stores]]
device = "DSK1:"
name = "Flash"

[[stores.partitions]]
name = "Part00"
type = 11
volume = "\\Boot"

[[stores.partitions]]
name = "Part01"
type = 0x40
volume = "\\RegFlash"

[[stores.partitions]]
name = "Part02"
type = 0x41
volume = "\\AppFlash"
)";

inline const char* kProfilesReg = R"([HKEY_LOCAL_MACHINE\System\StorageManager\Profiles\FlashDrv\REGFATFS]
"Folder"="RegFlash"

[HKEY_LOCAL_MACHINE\System\StorageManager\Profiles\FlashDrv\APPFATFS]
"Folder"="AppFlash"

)";

// Program images the launcher may start in tests: "ends" returns at once,
// "stays" runs until its process is ended.
void RegisterStubs();

struct LauncherImage {
  TestImage img;
  explicit LauncherImage(const std::string& extraToml = "", const std::string& extraReg = "") {
    RegisterStubs();
    img.toml(std::string(kStoreToml) + extraToml).reg(std::string(kProfilesReg) + extraReg);
    img.program("\\Windows\\launcher.exe", "launcher");
    img.library("\\Windows\\Korvane.dll", "Korvane");
    img.program("\\windows\\explorer.exe", "lt-ends");
    img.program("\\Windows\\ZORaveze.exe", "ZORaveze");
    img.dir("\\RegFlash").dir("\\AppFlash");
  }
  LauncherImage& selvix(const char* stub = "lt-ends") {
    img.program("\\Windows\\Selvix.exe", stub);
    return *this;
  }
  LauncherImage& app(const std::string& dir, const char* stub = "lt-ends", const std::string& exe = "Shell.exe") {
    img.program("\\AppFlash\\" + dir + "\\" + exe, stub);
    return *this;
  }
};

// A launcher run on a device: start, let device time pass, look at what it did.
struct LauncherRun {
  std::unique_ptr<sim::Device> dev;
  sim::Process* launcher = nullptr;

  explicit LauncherRun(TestImage& img) : dev(img.boot()) {}
  void start() {
    uint32_t err = 0;
    launcher = dev->startProcess(u"\\Windows\\launcher.exe", u"", err);
    ASSERT_NE(launcher, nullptr) << "launcher image missing, error " << err;
  }
  bool until(const std::function<bool()>& pred, uint64_t limitMs = 60000) {
    return dev->sched().runUntil(pred, limitMs);
  }
  bool finished(uint64_t limitMs = 60000) {
    return until([this] { return launcher->exited; }, limitMs);
  }
  std::optional<sim::MessageBoxInfo> box() { return dev->windows().messageBox(); }
  bool waitBox(uint64_t limitMs = 60000) {
    return until([this] { return box().has_value(); }, limitMs);
  }
  std::vector<json> calls(const std::string& name) const { return dev->trace().find(name); }
  // Paths of the programs started, in order.
  std::vector<std::string> started() const {
    std::vector<std::string> v;
    for (auto& r : calls("CreateProcessW"))
      if (r["ret"].is_object() && r["ret"].value("ok", false)) v.push_back(r["path"].get<std::string>());
    return v;
  }
  std::vector<std::string> debugLines() const {
    std::vector<std::string> v;
    for (auto& r : dev->trace().records())
      if (r["call"] == "NKDbgPrintfW") v.push_back(r["text"].get<std::string>());
    return v;
  }
};

}  // namespace lt
