#include "platform/sim/hardware.h"

#include <algorithm>
#include <optional>

#include "platform/sim/device.h"
#include "platform/sim/faults.h"
#include "windows.h"

namespace sim {

namespace {
constexpr char16_t kBacklightEvent[] = u"BackLightChangeEvent";
constexpr uint8_t kBadAcLine = 0xFE;
}  // namespace

Hardware::Hardware(Device& dev) : dev_(dev) {}
Hardware::~Hardware() = default;

void Hardware::boot() {
  const auto& c = dev_.config();
  acLine_ = acLineFromName(c.acLine);
  if (acLine_ == kBadAcLine) acLine_ = AC_LINE_UNKNOWN;
  battery_ = c.batteryPercent == BATTERY_PERCENTAGE_UNKNOWN ? BATTERY_PERCENTAGE_UNKNOWN
                                                             : std::clamp(c.batteryPercent, 0, 100);
  powerFails_ = c.powerQueryFails;
  backlight_ = std::clamp(c.backlightLevel, 0, 100);
  soundEnds_ = 0;
  soundLoops_ = soundStarted_ = false;
  dev_.startThread(dev_.kernelProcess(), "backlight driver", [this] { return backlightDriver(); });
}

// ---------------------------------------------------------------- power

uint8_t Hardware::acLineFromName(const std::string& name) {
  if (name == "offline") return AC_LINE_OFFLINE;
  if (name == "online") return AC_LINE_ONLINE;
  if (name == "backup") return AC_LINE_BACKUP_POWER;
  if (name == "unknown") return AC_LINE_UNKNOWN;
  return kBadAcLine;
}

std::string Hardware::acLineName(uint8_t status) {
  switch (status) {
    case AC_LINE_OFFLINE: return "offline";
    case AC_LINE_ONLINE: return "online";
    case AC_LINE_BACKUP_POWER: return "backup";
    default: return "unknown";
  }
}

void Hardware::setAcLine(uint8_t status) {
  if (status != AC_LINE_OFFLINE && status != AC_LINE_ONLINE && status != AC_LINE_BACKUP_POWER)
    status = AC_LINE_UNKNOWN;
  if (status == acLine_) return;
  acLine_ = status;
  // The power manager tells the backlight driver, which takes the other source's setting.
  if (auto e = dev_.namedEvent(kBacklightEvent)) dev_.setEvent(*e);
}

void Hardware::setBatteryPercent(int percent) {
  battery_ = percent == BATTERY_PERCENTAGE_UNKNOWN ? BATTERY_PERCENTAGE_UNKNOWN : std::clamp(percent, 0, 100);
}

void Hardware::setPowerQueryFails(bool fails) { powerFails_ = fails; }

// ---------------------------------------------------------------- backlight

void Hardware::setBacklightLevel(int level) {
  level = std::clamp(level, 0, 100);
  if (backlight_.exchange(level) != level && onBacklightChange) onBacklightChange(level);
}

namespace {
// The level set for a power source, or nothing when the key or value is missing
// or not a DWORD (the driver then keeps what it shows).
std::optional<int> readPrescale(bool onAc) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Backlight", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, value = 0, size = sizeof(value);
  LONG rc = RegQueryValueExW(key, onAc ? u"ACPrescale" : u"BatteryPrescale", nullptr, &type,
                             reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  // A DWORD above INT_MAX reads as a large level, not a negative one.
  return int(std::min<DWORD>(value, 100));
}
}  // namespace

uint32_t Hardware::backlightDriver() {
  HANDLE change = CreateEventW(nullptr, FALSE, FALSE, kBacklightEvent);
  if (!change) return 1;
  // The boot loader has set the image's level; settings apply from the first change.
  while (WaitForSingleObject(change, INFINITE) == WAIT_OBJECT_0) {
    const auto& f = dev_.config().faults;
    // A charger the power manager does not detect leaves the driver on the battery setting.
    const bool onAc = acLine_ == AC_LINE_ONLINE && !f.chargerUndetected;
    auto level = readPrescale(onAc);
    if (level && !f.backlightStuck) setBacklightLevel(*level);
  }
  CloseHandle(change);
  return 0;
}

// ---------------------------------------------------------------- speaker

bool Hardware::soundPlaying() const { return soundStarted_ && (soundLoops_ || dev_.now() < soundEnds_); }

void Hardware::startSound(const WavSound& s) {
  stopSound();
  soundStarted_ = true;
  soundLoops_ = s.loop;
  soundEnds_ = dev_.now() + s.durationMs();
  if (!onSound) return;
  if (!dev_.config().faults.speakerDead) return onSound(s);
  // The codec still plays the sound to its end; the speaker gives out only silence.
  WavSound quiet = s;
  for (size_t i = 0; i < quiet.pcm.size(); ++i) quiet.pcm[i] = s.bitsPerSample == 8 ? char(128) : char(0);
  onSound(quiet);
}

void Hardware::stopSound() {
  const bool was = soundPlaying();
  soundStarted_ = soundLoops_ = false;
  if (was && onSoundStop) onSoundStop();
}

}  // namespace sim
