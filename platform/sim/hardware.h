// The device's hardware: power and battery, backlight, touch panel, keys, speaker, GPS.
#pragma once

namespace sim {
class Device;

class Hardware {
 public:
  explicit Hardware(Device& dev);
  ~Hardware();
  void boot();

 private:
  Device& dev_;
};
}  // namespace sim
