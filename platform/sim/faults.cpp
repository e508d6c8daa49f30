/*
 * Parses operator fault specs into a Faults record, lists the active faults back in the same
 * words, and applies the display faults to a rendered frame. applyFault works on a copy and stores
 * it only when the whole spec has parsed, so a rejected spec leaves the faults unchanged.
 * breakDevice also checks keys against the image's key map and presses newly stuck keys once. It
 * then stores the faults in the device's config and records them in the trace. onCard tests
 * whether a path lies under \SDMMC.
 */
#include "platform/sim/faults.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sim/device.h"
#include "platform/sim/gfx.h"
#include "platform/sim/winsys.h"

namespace sim {

namespace {

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Base-10 strtol must consume the whole text and land within [lo, hi], so "12x", "" and "3.5" all
// fail. Values beyond long's range come back clamped by strtol and then fail the range check.
int number(const std::string& what, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || v < lo || v > hi)
    throw FaultError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                     ", not \"" + text + "\"");
  return int(v);
}

const char* const kUsage =
    "backlight stuck | display pixels N | display channel red|green|blue | key NAME dead|stuck | speaker dead | "
    "card write-error|corrupt|slow MS | gps nofix|silent | charger undetected | battery gauge N | touch drift DX DY | "
    "clear [COMPONENT]";

// Resets one component's fields. Clearing display drops both dead pixels and channels; clearing
// card drops all three card faults.
void clear(Faults& f, const std::string& component) {
  if (component == "backlight") f.backlightStuck = false;
  else if (component == "display") f.deadPixels = 0, f.missingChannels = 0;
  else if (component == "key") f.keys.clear();
  else if (component == "speaker") f.speakerDead = false;
  else if (component == "card") f.cardWriteError = f.cardCorrupt = false, f.cardSlowMs = 0;
  else if (component == "gps") f.gpsNoFix = f.gpsSilent = false;
  else if (component == "charger") f.chargerUndetected = false;
  else if (component == "battery") f.batteryGauge.reset();
  else if (component == "touch") f.touchDx = f.touchDy = 0;
  else throw FaultError("no component \"" + component + "\" (" + kUsage + ")");
}

}  // namespace

// Each active fault comes back as a spec that applyFault accepts, in a fixed order. A mask of
// 0xFF00FF gives two entries, "display channel red" and "display channel blue".
std::vector<std::string> Faults::list() const {
  std::vector<std::string> out;
  if (backlightStuck) out.push_back("backlight stuck");
  if (deadPixels) out.push_back("display pixels " + std::to_string(deadPixels));
  static const std::pair<uint32_t, const char*> channels[] = {{0xFF0000u, "red"}, {0x00FF00u, "green"},
                                                              {0x0000FFu, "blue"}};
  for (auto [mask, name] : channels)
    if (missingChannels & mask) out.push_back(std::string("display channel ") + name);
  for (auto& [k, how] : keys) out.push_back("key " + k + " " + how);
  if (speakerDead) out.push_back("speaker dead");
  if (cardWriteError) out.push_back("card write-error");
  if (cardCorrupt) out.push_back("card corrupt");
  if (cardSlowMs) out.push_back("card slow " + std::to_string(cardSlowMs));
  if (gpsNoFix) out.push_back("gps nofix");
  if (gpsSilent) out.push_back("gps silent");
  if (chargerUndetected) out.push_back("charger undetected");
  if (batteryGauge) out.push_back("battery gauge " + std::to_string(*batteryGauge));
  if (touchDx || touchDy) out.push_back("touch drift " + std::to_string(touchDx) + " " + std::to_string(touchDy));
  return out;
}

void applyFault(Faults& out, const std::string& spec) {
  auto w = words(spec);
  if (w.empty()) throw FaultError(std::string("a fault names a component and a kind: ") + kUsage);
  Faults f = out;
  const std::string& c = w[0];
  // kind(n) requires exactly the component, a kind and n arguments, and returns the kind. For
  // "touch drift 3", kind(2) fails with "touch drift" takes 2 arguments, not 1.
  auto kind = [&](size_t args) {
    if (w.size() < 2) throw FaultError("\"" + c + "\" needs a kind (" + kUsage + ")");
    if (w.size() != 2 + args)
      throw FaultError("\"" + c + " " + w[1] + "\" takes " + std::to_string(args) + " argument" +
                       (args == 1 ? "" : "s") + ", not " + std::to_string(w.size() - 2));
    return w[1];
  };
  auto bad = [&]() -> FaultError {
    return FaultError("no fault \"" + spec + "\" (" + kUsage + ")");
  };
  if (c == "clear") {
    if (w.size() > 2) throw FaultError("clear takes at most one component");
    // clear alone resets every fault to its default.
    if (w.size() == 1) f = Faults{};
    else clear(f, w[1]);
  } else if (c == "backlight") {
    if (kind(0) != "stuck") throw bad();
    f.backlightStuck = true;
  } else if (c == "display") {
    if (w.size() >= 2 && w[1] == "pixels") {
      kind(1);
      f.deadPixels = number("the number of dead pixels", w[2], 1, 100000);
    } else if (w.size() >= 2 && w[1] == "channel") {
      kind(1);
      // Channels accumulate: red and then blue leave 0xFF00FF missing.
      if (w[2] == "red") f.missingChannels |= 0xFF0000;
      else if (w[2] == "green") f.missingChannels |= 0x00FF00;
      else if (w[2] == "blue") f.missingChannels |= 0x0000FF;
      else throw FaultError("a colour channel is red, green or blue, not \"" + w[2] + "\"");
    } else {
      throw bad();
    }
  } else if (c == "key") {
    if (w.size() != 3) throw FaultError("a key fault is: key NAME dead|stuck");
    if (w[2] != "dead" && w[2] != "stuck") throw FaultError("a key is dead or stuck, not \"" + w[2] + "\"");
    // Naming a key again replaces its earlier state. The name is checked against the key map only
    // in breakDevice.
    f.keys[w[1]] = w[2];
  } else if (c == "speaker") {
    if (kind(0) != "dead") throw bad();
    f.speakerDead = true;
  } else if (c == "card") {
    // slow is tested before kind(0) because it alone takes an argument.
    if (w.size() >= 2 && w[1] == "slow") {
      kind(1);
      f.cardSlowMs = uint32_t(number("the card's delay (ms)", w[2], 1, 600000));
    } else {
      auto k = kind(0);
      if (k == "write-error") f.cardWriteError = true;
      else if (k == "corrupt") f.cardCorrupt = true;
      else throw bad();
    }
  } else if (c == "gps") {
    auto k = kind(0);
    if (k == "nofix") f.gpsNoFix = true;
    else if (k == "silent") f.gpsSilent = true;
    else throw bad();
  } else if (c == "charger") {
    if (kind(0) != "undetected") throw bad();
    f.chargerUndetected = true;
  } else if (c == "battery") {
    if (w.size() < 2 || w[1] != "gauge") throw bad();
    kind(1);
    // A gauge level of 0 is accepted, unlike dead pixels, which start at 1.
    f.batteryGauge = number("the gauge's level", w[2], 0, 100);
  } else if (c == "touch") {
    if (w.size() < 2 || w[1] != "drift") throw bad();
    kind(2);
    f.touchDx = number("the drift in x", w[2], -1000, 1000);
    f.touchDy = number("the drift in y", w[3], -1000, 1000);
  } else {
    throw FaultError("no component \"" + c + "\" (" + kUsage + ")");
  }
  out = std::move(f);
}

std::vector<std::pair<int, int>> deadPixelPositions(int count, int width, int height) {
  if (width <= 0 || height <= 0) return {};
  // Capping count at the pixel total lets the loop below always find enough distinct pixels.
  count = std::min(count, width * height);
  // Asked for every frame the operator looks at: worked out once per panel.
  static std::mutex mu;
  static std::map<std::tuple<int, int, int>, std::vector<std::pair<int, int>>> made;
  std::lock_guard<std::mutex> lock(mu);
  auto& out = made[{count, width, height}];
  // made[] creates an empty entry on the first request. A filled entry holds exactly count
  // positions and is returned as is.
  if (int(out.size()) == count) return out;
  // A fixed generator: the same unit has its dead pixels in the same places.
  uint32_t state = 0x2545F491u;
  std::vector<bool> seen(size_t(width) * size_t(height));
  while (int(out.size()) < count) {
    // Each xorshift step gives one candidate. x is the state modulo width, and y is the state
    // divided by width, modulo height. A pixel already taken is skipped, so the list holds count
    // distinct pixels.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::pair<int, int> p{int(state % uint32_t(width)), int((state / uint32_t(width)) % uint32_t(height))};
    const size_t at = size_t(p.second) * size_t(width) + size_t(p.first);
    if (!seen[at]) seen[at] = true, out.push_back(p);
  }
  return out;
}

void throughPanel(const Faults& f, gfx::Surface& s) {
  if (f.missingChannels) {
    // Every pixel is masked with the complement of the missing channels. With red missing, keep is
    // 0x00FFFF, so 0xFF8040 becomes 0x008040.
    const uint32_t keep = ~f.missingChannels & 0xFFFFFFu;
    gfx::Pixel* p = s.data();
    for (size_t i = 0, n = size_t(s.width()) * s.height(); i < n; ++i) p[i] &= keep;
  }
  if (f.deadPixels)
    for (auto [x, y] : deadPixelPositions(f.deadPixels, s.width(), s.height())) s.set(x, y, 0);
}

// Matches \SDMMC itself or anything below it, with the prefix compared by sameName. \SDMMC2 does
// not match, because the next character must be a backslash.
bool onCard(const std::u16string& path) {
  static const std::u16string card = u"\\SDMMC";
  if (path.size() < card.size()) return false;
  if (!sameName(path.substr(0, card.size()), card)) return false;
  return path.size() == card.size() || path[card.size()] == u'\\';
}

// The spec is applied to a copy, and every faulted key must exist in the image's key map before
// anything changes. A bad spec or an unknown key therefore throws with the device untouched.
void breakDevice(Device& d, const std::string& spec) {
  Faults f = d.config().faults;
  applyFault(f, spec);
  for (auto& [name, how] : f.keys)
    if (!d.config().keys.count(name)) throw FaultError("no key " + name + " in the image's key map");
  // A key that sticks closes its switch once: that press is the last it reports.
  for (auto& [name, how] : f.keys) {
    auto was = d.config().faults.keys.find(name);
    // Only a key newly going to stuck is pressed; a key that was already stuck gets no second
    // press.
    if (how == "stuck" && (was == d.config().faults.keys.end() || was->second != "stuck"))
      d.windows().key(d.config().keys.at(name), true);
  }
  d.config().faults = std::move(f);
  d.trace().record("OperatorFault", json{{"fault", spec}}, true);
  d.poke();
}

}  // namespace sim
