// What the operator can see and do on a device: devemu's one seam to the
// simulator's operator functions. Called from the driver while the device is settled.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emulator/script.h"

namespace sim {
class Device;
}

namespace emu {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct ControlInfo {
  int id = 0;
  std::string cls, text;
  uint32_t style = 0;
  int check = -1;  // check boxes: 0 or 1 (2 indeterminate); -1 for other controls
  bool visible = true, enabled = true;
  Rect rect;       // screen pixels
  bool multiline() const;
};

struct WindowInfo {
  uintptr_t handle = 0;
  std::string cls, text;
  bool visible = true;
  bool messageBox = false;
  Rect rect;
  std::vector<ControlInfo> controls;
};

struct MessageBoxInfo {
  uintptr_t handle = 0;
  std::string text, caption;
  uint32_t flags = 0;
};

// A step the device cannot take (no message box, no such button, no such key...).
struct OperatorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Operator {
 public:
  explicit Operator(sim::Device& dev) : dev_(dev) {}

  // ---- seeing
  std::vector<WindowInfo> windows();          // top-level windows, top of the z-order first
  std::vector<WindowInfo> windowsWithControl(int id);  // those of them with a control `id`
  std::optional<WindowInfo> foreground();
  std::optional<MessageBoxInfo> messageBox();  // the message box on screen, if any
  // The calibration screen's cross now shown, in screen pixels.
  std::optional<std::pair<int, int>> calibrationCross();
  int screenWidth();
  int screenHeight();
  // The screen as 0xRRGGBB pixels, row by row.
  std::vector<uint32_t> screen();
  int backlightPercent();
  void writeScreenshot(const std::filesystem::path& png);

  // ---- doing; throws OperatorError when the step cannot be taken
  void answer(Button b);
  void penDown(int x, int y);
  void penMove(int x, int y);
  void penUp(int x, int y);
  void tap(int x, int y);
  void drag(int x1, int y1, int x2, int y2);
  void key(const std::string& name);  // a key-map name of the image
  void keyCode(uint32_t vk, bool down);
  void click(int id);
  void close();
  void card(const std::string& action);  // insert|eject|protect|unprotect|fill
  bool cardInserted();
  bool cardProtected();
  void power(const std::string& source);  // ac|battery|unknown, or fail: status queries fail
  std::string powerSource();
  void battery(int percent);
  int batteryPercent();

  // ---- device state for expectations
  // A registry value as text ("sz:...", "dword:N"); nothing when missing.
  struct RegValue {
    bool isDword = false;
    uint32_t dword = 0;
    std::string text;
  };
  std::optional<RegValue> registryValue(const std::string& key, const std::string& name);

 private:
  sim::Device& dev_;
};

}  // namespace emu
