// The touch panel: what the pen's physical position reads as, before and after
// calibration, and the platform's five-point calibration screen state.
//
// A touch at screen point S (quarter pixels) reads on the panel as
//   raw = S * scale + offset * 4            (the image's panel error)
// and the driver turns raw readings into screen points with its calibration
//   reported = A * raw + B                  (identity until calibrated).
// The pen path of the window system passes every sample through report(); an
// uncalibrated panel on an image with an error thus lands off the mark.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "win/types.h"

namespace sim {
class Device;

class TouchPanel {
 public:
  explicit TouchPanel(Device& dev);

  // The pen path: a physical touch at quarter-pixel screen point q becomes the
  // quarter-pixel point the system sees. Remembers the raw reading for the
  // calibration screen.
  POINT report(POINT q);
  // The raw panel reading of a physical quarter-pixel point (no side effect).
  POINT raw(POINT q) const;
  // The physical quarter-pixel point the system sees as `seen`, under the panel
  // error and the calibration in force: where an operator aiming at a control
  // through this panel has to touch.
  POINT aim(POINT seen);
  // Raw reading of the last sample that went through report(), and how many
  // samples have gone through it so far.
  POINT lastRaw() const;
  uint64_t sampleCount() const;

  bool calibrated() const;
  // Sets the calibration from raw readings taken at the five crosses of a
  // screen of the given size; false when they do not determine a mapping.
  bool calibrate(const std::array<POINT, 5>& rawAtCross, int screenW, int screenH);
  void resetCalibration();
  // The registry form of the calibration: "x,y x,y x,y x,y x,y" of the raw
  // readings at the five crosses, as the touch driver keeps it.
  std::u16string calibrationData() const;
  bool loadCalibrationData(const std::u16string& text, int screenW, int screenH);

  // The five crosses, in the order the calibration screen shows them (pixels).
  static std::array<POINT, 5> crossPoints(int screenW, int screenH);
  // The cross the calibration screen waits on now: 0..4, or none when no
  // calibration screen is up. The emulator's `calibrate` step taps these.
  std::optional<POINT> activeCross() const;
  void setActiveCross(int index, int screenW, int screenH);  // -1: none
  // Takes the calibration the registry keeps, once, before the first sample.
  void loadStored();

 private:
  Device& dev_;
  mutable std::mutex mu_;
  POINT lastRaw_{0, 0};
  uint64_t samples_ = 0;
  bool loadTried_ = false;
  bool calibrated_ = false;
  double a_[6] = {1, 0, 0, 0, 1, 0};  // x' = a0*x + a1*y + a2; y' = a3*x + a4*y + a5 (quarter pixels)
  std::array<POINT, 5> rawAtCross_{};
  int active_ = -1;
  POINT activePoint_{0, 0};
};

}  // namespace sim
