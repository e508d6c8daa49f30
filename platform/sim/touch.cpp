/*
 * Models the panel's reading path. raw() applies the image's scale-and-offset error, report() adds
 * the configured drift after the affine calibration, and aim() inverts both to find where to
 * touch. The calibration comes from least-squares fits of five raw readings against the cross
 * points, and it is loaded from the registry at most once. One mutex guards all state; it is
 * released before the registry read and before calibrate(), which locks it again.
 */
#include "platform/sim/touch.h"

#include <cmath>

#include "platform/sim/device.h"
#include "platform/sim/registry.h"

namespace sim {

TouchPanel::TouchPanel(Device& dev) : dev_(dev) {}

POINT TouchPanel::raw(POINT q) const {
  const auto& c = dev_.config();
  // With scale 1.0 and offset 5, a touch at quarter-pixel x 400 reads 400 + 20 = 420; the offset
  // is in pixels, hence the factor of 4.
  return POINT{static_cast<LONG>(std::lround(q.x * c.touchScaleX + c.touchOffsetX * 4)),
               static_cast<LONG>(std::lround(q.y * c.touchScaleY + c.touchOffsetY * 4))};
}

POINT TouchPanel::report(POINT q) {
  // Runs before the lock is taken, because loading calls calibrate(), which takes the same mutex.
  loadStored();
  POINT r = raw(q);
  std::lock_guard<std::mutex> l(mu_);
  lastRaw_ = r;
  ++samples_;
  // A drifting controller shifts what it reports after the calibration's mapping,
  // which therefore cannot take the drift out.
  const auto& f = dev_.config().faults;
  const POINT drift{LONG(f.touchDx * 4), LONG(f.touchDy * 4)};
  if (!calibrated_) return POINT{r.x + drift.x, r.y + drift.y};
  return POINT{static_cast<LONG>(std::lround(a_[0] * r.x + a_[1] * r.y + a_[2])) + drift.x,
               static_cast<LONG>(std::lround(a_[3] * r.x + a_[4] * r.y + a_[5])) + drift.y};
}

POINT TouchPanel::aim(POINT seen) {
  loadStored();
  const auto& c = dev_.config();
  double m[6] = {1, 0, 0, 0, 1, 0};
  {
    std::lock_guard<std::mutex> l(mu_);
    if (calibrated_) std::copy(a_, a_ + 6, m);
  }
  double det = m[0] * m[4] - m[1] * m[3];
  // A singular calibration or a zero panel scale cannot be inverted, so the point is returned as
  // seen.
  if (det == 0 || c.touchScaleX == 0 || c.touchScaleY == 0) return seen;
  // An operator who has learnt the panel's drift aims against it.
  double dx = seen.x - c.faults.touchDx * 4 - m[2], dy = seen.y - c.faults.touchDy * 4 - m[5];
  // Cramer's rule on the 2x2 linear part gives the raw reading that maps to the target. The panel
  // error is then undone to get the physical point.
  double rx = (m[4] * dx - m[1] * dy) / det, ry = (m[0] * dy - m[3] * dx) / det;
  return POINT{static_cast<LONG>(std::lround((rx - c.touchOffsetX * 4) / c.touchScaleX)),
               static_cast<LONG>(std::lround((ry - c.touchOffsetY * 4) / c.touchScaleY))};
}

void TouchPanel::loadStored() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The flag is set before the read, so a missing or unparsable entry is never retried.
    if (loadTried_) return;
    loadTried_ = true;
  }
  // The driver takes the calibration kept from an earlier boot.
  auto data = dev_.registry().getString("HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH", "CalibrationData");
  if (data) loadCalibrationData(*data, dev_.config().screenWidth, dev_.config().screenHeight);
}

POINT TouchPanel::lastRaw() const {
  std::lock_guard<std::mutex> l(mu_);
  return lastRaw_;
}

uint64_t TouchPanel::sampleCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return samples_;
}

bool TouchPanel::calibrated() const {
  std::lock_guard<std::mutex> l(mu_);
  return calibrated_;
}

std::array<POINT, 5> TouchPanel::crossPoints(int w, int h) {
  // Centre first, then the four corners an eighth of the screen in.
  int l = w / 8, r = w - w / 8, t = h / 8, b = h - h / 8;
  return {POINT{w / 2, h / 2}, POINT{l, t}, POINT{l, b}, POINT{r, b}, POINT{r, t}};
}

namespace {
// Least-squares fit of v = p0*x + p1*y + p2 over the five points.
bool fit(const std::array<POINT, 5>& raw, const double (&v)[5], double (&p)[3]) {
  // Builds the normal equations as an augmented 3x4 matrix of sums over the five readings, then
  // solves them by Gauss-Jordan elimination with partial pivoting.
  double m[3][4] = {};
  for (int i = 0; i < 5; ++i) {
    double row[3] = {double(raw[i].x), double(raw[i].y), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += row[r] * row[c];
      m[r][3] += row[r] * v[i];
    }
  }
  for (int c = 0; c < 3; ++c) {
    int piv = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[piv][c])) piv = r;
    // A near-zero pivot, as with five collinear readings, means the mapping is undetermined.
    if (std::fabs(m[piv][c]) < 1e-9) return false;
    std::swap(m[piv], m[c]);
    for (int r = 0; r < 3; ++r) {
      if (r == c) continue;
      double f = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 0; r < 3; ++r) p[r] = m[r][3] / m[r][r];
  return true;
}
}  // namespace

bool TouchPanel::calibrate(const std::array<POINT, 5>& rawAtCross, int w, int h) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Marks the stored calibration as tried, so a later first sample cannot replace this
    // calibration with the registry's.
    loadTried_ = true;
  }
  auto cross = crossPoints(w, h);
  double xs[5], ys[5];
  for (int i = 0; i < 5; ++i) {
    // Targets are in quarter pixels, matching the coordinates that report() returns.
    xs[i] = cross[i].x * 4.0;
    ys[i] = cross[i].y * 4.0;
  }
  double px[3], py[3];
  if (!fit(rawAtCross, xs, px) || !fit(rawAtCross, ys, py)) return false;
  std::lock_guard<std::mutex> l(mu_);
  a_[0] = px[0]; a_[1] = px[1]; a_[2] = px[2];
  a_[3] = py[0]; a_[4] = py[1]; a_[5] = py[2];
  rawAtCross_ = rawAtCross;
  calibrated_ = true;
  return true;
}

void TouchPanel::resetCalibration() {
  std::lock_guard<std::mutex> l(mu_);
  calibrated_ = false;
  double id[6] = {1, 0, 0, 0, 1, 0};
  std::copy(id, id + 6, a_);
}

std::u16string TouchPanel::calibrationData() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string s;
  // Writes the raw readings, not the fitted coefficients; loading refits them for the given screen
  // size.
  for (int i = 0; i < 5; ++i) {
    if (i) s += ' ';
    s += std::to_string(rawAtCross_[i].x) + "," + std::to_string(rawAtCross_[i].y);
  }
  return std::u16string(s.begin(), s.end());
}

bool TouchPanel::loadCalibrationData(const std::u16string& text, int w, int h) {
  std::string s(text.begin(), text.end());
  std::array<POINT, 5> pts{};
  const char* p = s.c_str();
  for (int i = 0; i < 5; ++i) {
    char* end = nullptr;
    long x = std::strtol(p, &end, 10);
    // Each pair must be digits, a comma, then digits. Spaces after a pair are skipped, and text
    // after the fifth pair is ignored.
    if (end == p || *end != ',') return false;
    p = end + 1;
    long y = std::strtol(p, &end, 10);
    if (end == p) return false;
    p = end;
    while (*p == ' ') ++p;
    pts[i] = POINT{static_cast<LONG>(x), static_cast<LONG>(y)};
  }
  return calibrate(pts, w, h);
}

std::optional<POINT> TouchPanel::activeCross() const {
  std::lock_guard<std::mutex> l(mu_);
  if (active_ < 0) return std::nullopt;
  return activePoint_;
}

void TouchPanel::setActiveCross(int index, int w, int h) {
  std::lock_guard<std::mutex> l(mu_);
  active_ = index;
  // Only 0..4 updates the point, yet activeCross() reports a cross for any non-negative index.
  if (index >= 0 && index < 5) activePoint_ = crossPoints(w, h)[index];
}

}  // namespace sim
