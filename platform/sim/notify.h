// Notifications: named events (or programs) woken when the time zone changes,
// when the clock is set, and when the local clock reaches a registered time.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {
class Device;

class Notifications {
 public:
  explicit Notifications(Device& dev);
  ~Notifications();

  // Event 0 clears every event registration of the application.
  bool runAtEvent(const std::u16string& app, int32_t event);
  // No time clears the application's time registration; a time replaces it.
  bool runAtTime(const std::u16string& app, std::optional<int64_t> localTicks);

  // A notification database that takes no more registrations (a fault to test against).
  void refuseRegistrations(bool refuse) { refuse_ = refuse; }

  // Platform hooks: the clock was set, the time zone changed.
  void clockChanged();
  void timeZoneChanged();

  // What is registered now, for tests and reports.
  std::vector<std::pair<std::u16string, int32_t>> eventRegistrations() const;
  std::optional<int64_t> timeRegistration(const std::u16string& app) const;

  static constexpr const char16_t* kNamedEventPrefix = u"\\\\.\\Notifications\\NamedEvents\\";

 private:
  struct Timed {
    std::u16string app;
    int64_t localTicks = 0;
    uint64_t alarm = 0;
  };
  void fire(const std::u16string& app, const char* why);
  void arm(Timed& t);
  void fireEvent(int32_t event, const char* why);

  Device& dev_;
  std::set<std::pair<std::u16string, int32_t>> events_;
  std::vector<Timed> timed_;
  bool refuse_ = false;
};
}  // namespace sim
