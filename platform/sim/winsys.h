// Windows, messages, dialogs, GDI and the screen.
#pragma once

namespace sim {
class Device;

class WindowSystem {
 public:
  explicit WindowSystem(Device& dev);
  ~WindowSystem();
  void boot();

 private:
  Device& dev_;
};
}  // namespace sim
