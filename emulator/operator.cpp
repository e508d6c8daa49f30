#include "emulator/operator.h"

#include <algorithm>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/hardware.h"
#include "platform/sim/registry.h"
#include "platform/sim/winsys.h"

namespace emu {

namespace {
[[noreturn]] void unsupported(const std::string& what) {
  throw OperatorError(what + " is not available on this device yet");
}
}  // namespace

std::vector<WindowInfo> Operator::windows() { return {}; }
std::optional<WindowInfo> Operator::foreground() {
  auto w = windows();
  for (auto& x : w)
    if (x.visible) return x;
  return std::nullopt;
}
std::optional<MessageBoxInfo> Operator::messageBox() { return std::nullopt; }
std::optional<std::pair<int, int>> Operator::calibrationCross() { return std::nullopt; }
int Operator::screenWidth() { return dev_.config().screenWidth; }
int Operator::screenHeight() { return dev_.config().screenHeight; }
std::vector<uint32_t> Operator::screen() {
  return std::vector<uint32_t>(size_t(screenWidth()) * size_t(screenHeight()), 0);
}
int Operator::backlightPercent() { return dev_.config().backlightLevel; }
void Operator::writeScreenshot(const std::filesystem::path& png) { unsupported("a screenshot"); }

void Operator::answer(Button b) { unsupported("a message box"); }
void Operator::penDown(int x, int y) { unsupported("the pen"); }
void Operator::penMove(int x, int y) { unsupported("the pen"); }
void Operator::penUp(int x, int y) { unsupported("the pen"); }
void Operator::tap(int x, int y) {
  penDown(x, y);
  penUp(x, y);
}
void Operator::drag(int x1, int y1, int x2, int y2) {
  penDown(x1, y1);
  penMove(x2, y2);
  penUp(x2, y2);
}
void Operator::key(const std::string& name) {
  auto it = dev_.config().keys.find(name);
  if (it == dev_.config().keys.end()) throw OperatorError("no key " + name + " in the image's key map");
  keyCode(it->second, true);
  keyCode(it->second, false);
}
void Operator::keyCode(uint32_t vk, bool down) { unsupported("the keys"); }
void Operator::click(int id) { unsupported("a click"); }
void Operator::close() { unsupported("close"); }
void Operator::card(const std::string& action) { unsupported("the card slot"); }
bool Operator::cardInserted() { return dev_.config().cardInserted; }
bool Operator::cardProtected() { return dev_.config().cardWriteProtected; }
void Operator::power(const std::string& source) { unsupported("the power supply"); }
std::string Operator::powerSource() { return dev_.config().acLine; }
void Operator::battery(int percent) { unsupported("the battery"); }
int Operator::batteryPercent() { return dev_.config().batteryPercent; }
std::optional<Operator::RegValue> Operator::registryValue(const std::string& key, const std::string& name) {
  unsupported("the registry");
}

}  // namespace emu
