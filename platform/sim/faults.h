// Defects a unit may have. Each acts where the real defect would: in a driver,
// the panel, the speaker or the card, so that the programs meet it only through
// the platform calls and the pixels, sounds and timings it causes.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {
class Device;
namespace gfx {
class Surface;
}

// A fault that cannot be set: says what is wrong with it.
struct FaultError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Faults {
  bool backlightStuck = false;       // the driver ignores new levels
  int deadPixels = 0;                // stuck black
  uint32_t missingChannels = 0;      // 0xFF0000 red, 0x00FF00 green, 0x0000FF blue
  std::map<std::string, std::string> keys;  // key-map name -> "dead" | "stuck"
  bool speakerDead = false;          // sounds play to their end in silence
  bool cardWriteError = false;       // writes to the card fail
  bool cardCorrupt = false;          // reads from the card return other bytes
  uint32_t cardSlowMs = 0;           // every card read and write takes this much longer
  bool gpsNoFix = false;             // sentences come, without a fix
  bool gpsSilent = false;            // nothing comes
  bool chargerUndetected = false;    // plugged in, the power status says battery
  std::optional<int> batteryGauge;   // the level reads this whatever the charge
  int touchDx = 0, touchDy = 0;      // pixels, after calibration

  bool any() const { return !list().empty(); }
  // Every fault set, as a fault step would set it ("display pixels 12").
  std::vector<std::string> list() const;
};

// Applies "COMPONENT KIND [ARGS]", or "clear [COMPONENT]" (every fault when no
// component is named). Throws FaultError and leaves `f` unchanged when the text is bad.
void applyFault(Faults& f, const std::string& spec);

// The dead pixels of a panel: the same places on every run of the same unit.
std::vector<std::pair<int, int>> deadPixelPositions(int count, int width, int height);

// What the panel makes of the picture sent to it: dead pixels and lost colour channels.
void throughPanel(const Faults& f, gfx::Surface& s);

// Sets a fault on a running device, as an operator would break the unit: a key
// that sticks reports its press once, then nothing. Traced as OperatorFault.
void breakDevice(Device& d, const std::string& spec);

// The hardware's own error for a card write that failed (ERROR_WRITE_FAULT).
constexpr uint32_t kCardWriteFault = 29;

// True for a device path on the card (\SDMMC and below).
bool onCard(const std::u16string& path);

}  // namespace sim
