// The device's hardware: power and battery, backlight, speaker. (Touch panel
// and GPS receiver live in touch.h and gps.h.)
//
// Operator calls (set...) come from the driver side while the device is settled;
// they wake whatever depends on them.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/sim/hw_sound.h"

namespace sim {
class Device;

class Hardware {
 public:
  explicit Hardware(Device& dev);
  ~Hardware();
  // Takes the power state and backlight level from the image and starts the
  // backlight driver, which re-reads its registry setting on each change.
  void boot();

  // ---- power and battery
  uint8_t acLineStatus() const { return acLine_; }  // AC_LINE_*
  int batteryPercent() const { return battery_; }   // 0..100, 255 unknown
  bool powerQueryFails() const { return powerFails_; }
  // AC_LINE_OFFLINE, ONLINE, BACKUP_POWER or UNKNOWN. The backlight follows the
  // power source, as its driver is told of the change.
  void setAcLine(uint8_t status);
  void setBatteryPercent(int percent);  // clamped to 0..100; 255 stays unknown
  void setPowerQueryFails(bool fails);  // the power status calls fail while set
  // "online", "offline", "backup", "unknown" -> AC_LINE_*; 0xFE for any other name.
  static uint8_t acLineFromName(const std::string& name);
  static std::string acLineName(uint8_t status);

  // ---- backlight: the level the screen shows, 0..100
  int backlightLevel() const { return backlight_.load(); }
  // The driver's side; also for tests and devemu.
  void setBacklightLevel(int level);
  std::function<void(int level)> onBacklightChange;  // the screen redraws

  // ---- speaker
  // Every sound that starts (devemu plays it through the host's audio).
  std::function<void(const WavSound&)> onSound;
  // The sound that plays is cut short (PlaySoundW(NULL) or a newer sound).
  std::function<void()> onSoundStop;
  // A sound plays now (a loop plays until stopped).
  bool soundPlaying() const;
  // PlaySoundW's side: starts a sound, stopping the one that plays.
  void startSound(const WavSound& s);
  void stopSound();

 private:
  uint32_t backlightDriver();

  Device& dev_;
  uint8_t acLine_ = 1;
  int battery_ = 100;
  bool powerFails_ = false;
  std::atomic<int> backlight_{100};
  uint64_t soundEnds_ = 0;
  bool soundLoops_ = false;
  bool soundStarted_ = false;
};
}  // namespace sim
