// Windows, messages, dialogs, GDI and the screen of one device, and what the
// operator (a test or devemu's front end) sees of them and does to them.
//
// Operator calls come from the driver while the device is settled; they take
// effect in the device's queues and wake the threads concerned themselves.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/gfx.h"
#include "win/types.h"

namespace sim {
class Device;
struct Window;
struct WinState;

struct ControlInfo {
  HWND hwnd = nullptr;
  int id = 0;
  std::u16string cls;  // "BUTTON", "EDIT", "STATIC", "msctls_progress32", ...
  std::u16string text;
  uint32_t style = 0;
  int check = 0;       // BST_* for check boxes, 0 otherwise
  int pos = 0;         // progress bars: the position
  bool visible = false;
  bool enabled = false;
  RECT rect{};         // screen pixels
};

struct WindowInfo {
  HWND hwnd = nullptr;
  std::u16string cls, text;
  uint32_t style = 0, exStyle = 0;
  RECT rect{};  // screen pixels, frame included
  RECT client{};  // screen pixels
  bool visible = false, enabled = false, topmost = false;
  bool messageBox = false;
  uint32_t tid = 0, pid = 0;
  std::string process;  // executable file name
  std::vector<ControlInfo> controls;  // direct children in z-order (template order for dialogs)
};

struct MessageBoxInfo {
  HWND hwnd = nullptr;
  std::u16string text, caption;
  uint32_t flags = 0;
  HWND owner = nullptr;
  std::vector<int> buttons;      // IDOK, IDYES, IDNO ... left to right
  std::vector<RECT> buttonRects; // screen pixels
};

class WindowSystem {
 public:
  explicit WindowSystem(Device& dev);
  ~WindowSystem();
  void boot();
  // Finds and loads the fonts every device draws with (the system font, the message
  // box's caption and sign). Needs no device: a host may call it on another thread
  // before booting, so that the first text drawn finds them ready.
  static void prepareFonts();

  // ---- what the operator sees
  // Top-level windows in z-order, topmost first (hidden ones included).
  std::vector<WindowInfo> topLevelWindows() const;
  // Only those with a control `id` (cheaper, for a question asked after every drawing).
  std::vector<WindowInfo> topLevelWindowsWithControl(int id) const;
  // The active window: the one that takes keys (a message box when one is up).
  std::optional<WindowInfo> foreground() const;
  // The message box on top of the screen, if any.
  std::optional<MessageBoxInfo> messageBox() const;
  std::vector<MessageBoxInfo> messageBoxes() const;  // all, topmost first
  // The window under a screen point, as the pen would hit it (a control or a top-level window).
  HWND windowAt(int x, int y) const;
  std::optional<WindowInfo> info(HWND h) const;

  // ---- what the operator does
  // Answers the topmost message box; false when none is up or it has no such button.
  bool answerMessageBox(int id);
  // Taps the centre of a message box button (through the pen, as a finger would).
  bool tapMessageBoxButton(int id);
  // Taps the centre of control `id` of the foreground window; false when it has
  // no such visible control.
  bool clickControl(int id);
  // Both aim: the finger goes where this panel, calibrated or not, reports the
  // centre, so they hit what they name. tap() is the pen as it lands.
  // The caption button of the foreground window: OK (WS_EX_CAPTIONOKBTN) or close
  // (WS_SYSMENU); false when it has neither.
  bool closeForeground();

  // Pen at screen pixels. `samples` are the touch samples of the move in quarter
  // pixels (screen coordinates); empty means the one sample at (x, y).
  void penDown(int x, int y);
  void penMove(int x, int y, const std::vector<POINT>& samples = {});
  void penUp(int x, int y);
  void tap(int x, int y);
  // A hardware key by virtual-key code.
  void key(uint32_t vk, bool down);
  void keyPress(uint32_t vk) { key(vk, true), key(vk, false); }

  // ---- the screen
  int width() const;
  int height() const;
  // What the panel shows: the framebuffer dimmed by the backlight.
  gfx::Surface screen() const;
  const gfx::Surface& framebuffer() const;
  uint32_t screenPixel(int x, int y) const;  // 0x00RRGGBB, as shown
  bool screenshot(const std::filesystem::path& png) const;
  // Bumps whenever the framebuffer or the backlight changes; a front end redraws when it moved.
  uint64_t frameCounter() const;
  bool needsRepaint(uint64_t& seen) const;
  // The backlight level the screen is dimmed by (0..100), from the hardware.
  int backlightLevel() const;

  // ---- inside the platform
  WinState& state() { return *st_; }
  Device& device() { return dev_; }

 private:
  void tapAimed(const RECT& r);
  Device& dev_;
  std::unique_ptr<WinState> st_;
};

}  // namespace sim
