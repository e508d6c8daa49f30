// Notifications: named events set on time-zone and clock changes, and at a given time.
#pragma once

namespace sim {
class Device;

class Notifications {
 public:
  explicit Notifications(Device& dev);
  ~Notifications();
  void clockChanged();
  void timeZoneChanged();

 private:
  Device& dev_;
};
}  // namespace sim
