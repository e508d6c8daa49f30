// The registry: keys and typed values, loaded from and saved to REGEDIT4 text.
#pragma once

namespace sim {
class Device;

class Registry {
 public:
  explicit Registry(Device& dev);
  ~Registry();
  void load();
  void save();

 private:
  Device& dev_;
};
}  // namespace sim
