// A bare device with a program image whose resources the test supplies, and the
// operator's view of its screen.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/sim/device.h"
#include "platform/sim/resources.h"
#include "platform/sim/winsys/win_impl.h"
#include "platform/sim/winsys.h"
#include "windows.h"

namespace uitest {

// Every device made by this helper uses the same folder under the system temp directory; the size
// sets the screen that ui.pixel reads and the message-box tests vary.
inline sim::ImageConfig image(int w = 320, int h = 240, bool taskbar = false) {
  sim::ImageConfig c;
  c.dir = std::filesystem::temp_directory_path() / "devemu-ui-bare";
  c.screenWidth = w;
  c.screenHeight = h;
  c.taskbar = taskbar;
  return c;
}

// Owns one device and the program image that each started process points to.
struct Ui {
  explicit Ui(sim::ImageConfig cfg = image()) : dev(std::move(cfg)) {}
  sim::Device dev;
  sim::ProgramImage program{"UiTest", nullptr, nullptr};

  sim::WindowSystem& ws() { return dev.windows(); }

  // Starts `body` as the main thread of a program whose image holds `res`.
  sim::Process* start(std::function<uint32_t()> body, const sim::ResourceTable* res = nullptr,
                      const std::string& name = "UiTest.exe") {
    // Only the pointer to `res` is stored, so the table must outlive the process; a later start on
    // the same Ui replaces it in the shared image.
    sim::Process* p = dev.spawnProcess(name, std::move(body));
    program.resources = res;
    p->image = &program;
    return p;
  }
  void settle() { dev.sched().settle(); }
  bool runUntil(const std::function<bool()>& pred, uint64_t ms = 60000) { return dev.sched().runUntil(pred, ms); }

  std::optional<sim::WindowInfo> window(const std::u16string& text) {
    for (auto& w : ws().topLevelWindows())
      if (w.text == text) return w;
    return std::nullopt;
  }
  // Compares only the low 16 bits of both ids, so an item with id -1 and a request for 0xFFFF
  // match.
  std::optional<sim::ControlInfo> control(const std::u16string& window, int id) {
    auto w = this->window(window);
    if (!w) return std::nullopt;
    for (auto& c : w->controls)
      if ((c.id & 0xFFFF) == (id & 0xFFFF)) return c;
    return std::nullopt;
  }
  // Reads the framebuffer, which holds the picture before any backlight dimming.
  uint32_t pixel(int x, int y) { return ws().framebuffer().get(x, y); }
};

// A dialog like the station's main one: check boxes, a log, buttons, a group box.
inline sim::DialogTemplate sampleDialog() {
  sim::DialogTemplate t;
  t.caption = u"Hardware Test(Version :2.3)";
  t.style = 0x90C00840;  // WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_SETFONT | DS_CENTER
  t.exStyle = 0x80040000;
  t.pointSize = 8;
  t.cx = 179;
  t.cy = 118;
  // Every box is an auto check box with a tab stop; `extra` defaults to WS_VISIBLE, and Bluetooth
  // passes 0 so it stays hidden.
  auto box = [](int id, const char16_t* text, int x, int y, int cx, int cy, uint32_t extra = WS_VISIBLE) {
    return sim::DialogItemTemplate{id, u"BUTTON", text, uint32_t(BS_AUTOCHECKBOX | WS_TABSTOP | extra), 0, x, y, cx, cy};
  };
  t.items = {
      box(1000, u"Brightness", 17, 21, 45, 10),
      box(1001, u"Display", 17, 31, 45, 10),
      box(1002, u"Calibration", 17, 10, 45, 10),
      box(1003, u"Key", 17, 42, 45, 10),
      box(1004, u"Voice", 17, 54, 45, 10),
      {1007, u"BUTTON", u"Start test", WS_VISIBLE | WS_TABSTOP, WS_EX_STATICEDGE, 80, 87, 41, 27},
      {1012, u"EDIT", u"",
       ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | ES_WANTRETURN | WS_VSCROLL | WS_DISABLED | WS_VISIBLE | WS_TABSTOP,
       WS_EX_STATICEDGE, 79, 4, 90, 75},
      box(1005, u"GPS", 17, 65, 45, 10),
      box(1020, u"SD/MMC", 17, 76, 45, 10),
      box(1021, u"Bluetooth", 18, 98, 45, 10, 0),
      {1014, u"BUTTON", u"GPS Test", WS_VISIBLE | WS_TABSTOP, 0, 133, 88, 40, 24},
      box(1030, u"Battery", 17, 87, 40, 10),
      {-1, u"BUTTON", u"test items", BS_GROUPBOX | WS_VISIBLE, 0, 6, 0, 65, 116},
  };
  return t;
}

}  // namespace uitest
