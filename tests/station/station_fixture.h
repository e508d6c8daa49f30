// A device with the test station installed, and an operator that plays through
// whatever the station shows.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/device.h"
#include "platform/sim/touch.h"
#include "platform/sim/winsys.h"
#include "support/test_image.h"
#include "windows.h"

namespace station_test {

inline const char* kKeyMapReg =
    "[HKEY_CURRENT_USER\\ControlPanel\\KeyMap]\n"
    "\"VK_MENU\"=dword:000000c1\n\"VK_MARK\"=dword:000000c2\n\"VK_ESC\"=dword:0000001b\n"
    "\"VK_ZOOMOUT\"=dword:000000c3\n\"VK_ZOOMIN\"=dword:000000c4\n\"VK_OK\"=dword:0000000d\n"
    "\"VK_UP\"=dword:00000026\n\"VK_DOWN\"=dword:00000028\n\"VK_LEFT\"=dword:00000025\n"
    "\"VK_RIGHT\"=dword:00000027\n\"VK_FUNC\"=dword:000000c5\n"
    "\"VK_VOLUME_UP\"=dword:000000af\n\"VK_VOLUME_DOWN\"=dword:000000ae\n\n";
constexpr uint32_t kMenu = 0xC1, kVolumeUp = 0xAF, kVolumeDown = 0xAE;

inline const char* kBacklightReg =
    "[HKEY_CURRENT_USER\\ControlPanel\\Backlight]\n\"ACPrescale\"=dword:00000050\n"
    "\"BatteryPrescale\"=dword:00000030\n\n";

inline std::string readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The station's image: Selvix and its viewer in \Windows, the core library, the
// sound, a card, the backlight and key map settings. Tests change what they need
// before boot().
struct StationImage {
  testimg::TestImage img;
  std::string toml = "name = \"station-test\"\n";
  std::string reg = std::string(kBacklightReg) + kKeyMapReg;

  StationImage() {
    img.program("\\Windows\\Selvix.exe", "Selvix")
        .program("\\Windows\\Orbilux.4.0.2.exe", "Orbilux")
        .library("\\Windows\\Coredll.dll", "coredll")
        .file("\\Windows\\exclam.WAV", readHostFile(DEVEMU_SOURCE_DIR "/images/default/fs/Windows/exclam.WAV"))
        .dir("\\SDMMC");
  }
};

class Station {
 public:
  explicit Station(StationImage& image) : image_(image) {
    image.img.toml(image.toml).reg(image.reg);
    dev = image.img.boot();
  }
  ~Station() = default;

  std::unique_ptr<sim::Device> dev;
  sim::WindowSystem& ws() { return dev->windows(); }
  sim::Scheduler& sched() { return dev->sched(); }

  // Starts the station and lets it come up.
  void start(const std::u16string& path = u"\\Windows\\Selvix.exe") {
    uint32_t err = 0;
    proc_ = dev->startProcess(path, u"", err);
    ASSERT_NE(proc_, nullptr) << "error " << err;
    sched().settle();
  }
  sim::Process* process() const { return proc_; }
  bool ended() const { return proc_ && proc_->exited; }

  std::optional<sim::WindowInfo> mainDialog() {
    for (auto& w : ws().topLevelWindows())
      if (w.text == u"Hardware Test(Version :2.3)" && w.process == "Selvix.exe") return w;
    return std::nullopt;
  }
  std::optional<sim::ControlInfo> control(int id) {
    auto d = mainDialog();
    if (!d) return std::nullopt;
    for (auto& c : d->controls)
      if (c.id == id) return c;
    return std::nullopt;
  }
  std::u16string log() {
    auto c = control(1012);
    return c ? c->text : u"<no log>";
  }
  std::string logUtf8() { return sim::utf8(log()); }
  // Sets check box `id` of the main dialog by tapping it when it differs.
  void setCheck(int id, bool on) {
    auto c = control(id);
    ASSERT_TRUE(c);
    if ((c->check == BST_CHECKED) != on) {
      ASSERT_TRUE(ws().clickControl(id));
      sched().settle();
    }
  }
  void checkOnly(std::initializer_list<int> ids) {
    for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1020, 1030})
      setCheck(id, std::find(ids.begin(), ids.end(), id) != ids.end());
  }
  void pressStart() {
    ASSERT_TRUE(ws().clickControl(1007));
    sched().settle();
  }
  // Threads of the station besides its user-interface thread: the runner.
  int workerThreads() const {
    int n = 0;
    if (!proc_) return 0;
    for (auto* t : proc_->threads)
      if (t != proc_->mainThread && t->state != sim::SimThread::State::Finished) ++n;
    return n;
  }

  bool runUntil(const std::function<bool()>& pred, uint64_t limitMs = 120000) {
    return sched().runUntil(pred, limitMs);
  }
  std::optional<sim::MessageBoxInfo> waitForBox(uint64_t limitMs = 120000) {
    runUntil([&] { return ws().messageBox().has_value(); }, limitMs);
    return ws().messageBox();
  }
  // Answers the message box on screen, expecting its text.
  void answer(const std::u16string& text, int id) {
    auto box = waitForBox();
    ASSERT_TRUE(box) << "no message box for " << sim::utf8(text);
    EXPECT_EQ(sim::utf8(box->text), sim::utf8(text));
    ASSERT_TRUE(ws().answerMessageBox(id));
    sched().settle();
  }

  // The foreground window when it belongs to `cls` or has text `text`.
  std::optional<sim::WindowInfo> foregroundIf(const std::function<bool(const sim::WindowInfo&)>& pred) {
    auto f = ws().foreground();
    if (f && pred(*f)) return f;
    return std::nullopt;
  }
  std::optional<sim::WindowInfo> waitForWindow(const std::function<bool(const sim::WindowInfo&)>& pred,
                                               uint64_t limitMs = 60000) {
    runUntil([&] { return foregroundIf(pred).has_value(); }, limitMs);
    return foregroundIf(pred);
  }

  // Taps the five crosses of the calibration screen at the marks themselves.
  void tapCrosses() {
    for (int i = 0; i < 5; ++i) {
      runUntil([&] { return dev->touch().activeCross().has_value(); }, 10000);
      auto p = dev->touch().activeCross();
      ASSERT_TRUE(p) << "cross " << i;
      ws().tap(p->x, p->y);
      sched().settle();
    }
  }

  // Plays the operator through one run: every question answered from
  // `answers` (by caption; Yes when absent), every screen left the usual way.
  // Returns the message boxes seen, as "caption|text".
  std::vector<std::string> operate(std::map<std::u16string, int> answers = {}, uint64_t limitMs = 600000) {
    std::vector<std::string> seen;
    uint64_t until = dev->now() + limitMs;
    for (int guard = 0; guard < 2000 && dev->now() < until; ++guard) {
      sched().settle();
      if (auto box = ws().messageBox()) {
        seen.push_back(sim::utf8(box->caption) + "|" + sim::utf8(box->text));
        int id = box->flags & MB_YESNO ? IDYES : IDOK;
        if (auto it = answers.find(box->caption); it != answers.end()) id = it->second;
        ws().answerMessageBox(id);
        continue;
      }
      if (workerThreads() == 0 && !viewerRunning()) break;
      auto f = ws().foreground();
      if (f && actOn(*f)) continue;
      sched().runFor(100);
    }
    sched().settle();
    return seen;
  }

  // A framebuffer pixel (0x00RRGGBB), before the backlight dims it.
  uint32_t pixel(int x, int y) { return ws().framebuffer().get(x, y) & 0xFFFFFFu; }

  bool viewerRunning() const { return dev->findProcess("Orbilux.4.0.2.exe") != nullptr; }

 private:
  bool actOn(const sim::WindowInfo& f) {
    if (f.cls == u"CalibrationScreen") {
      tapCrosses();
      return true;
    }
    if (f.cls == u"OrbiluxView") {
      sched().runFor(1500);
      return ws().clickControl(1);
    }
    if (f.process != "Selvix.exe" || f.text == u"Hardware Test(Version :2.3)") return false;
    auto has = [&](int id) {
      for (auto& c : f.controls)
        if (c.id == id) return true;
      return false;
    };
    if (f.text == u"KeyDlg") {
      ws().tap(160, 120);
      return true;
    }
    if (f.text == u"Test voice" || f.text == u"Battery test") {
      sched().runFor(1500);
      return ws().closeForeground();
    }
    if (has(1027) && has(1014)) return ws().clickControl(1014);  // drawing check: Exit
    if (f.controls.empty()) {                                    // display test
      ws().tap(160, 120);
      return true;
    }
    return false;
  }

  StationImage& image_;
  sim::Process* proc_ = nullptr;
};

}  // namespace station_test
