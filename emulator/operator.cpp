/*
 * Translates the simulator's windows, touch panel, file system, hardware and registry into
 * devemu's plain structures, and turns each operator step into a simulator call. Queries convert
 * UTF-16 text to UTF-8 and window handles to integers, so callers never hold simulator types.
 * Actions first check that the step can be taken and throw OperatorError when it cannot. Card,
 * power and battery changes end with a call to the device's poke, and drag runs the scheduler
 * between pen moves.
 */
#include "emulator/operator.h"

#include <algorithm>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/hardware.h"
#include "platform/sim/registry.h"
#include "platform/sim/sched.h"
#include "platform/sim/touch.h"
#include "platform/sim/winsys.h"

namespace emu {

namespace {

Rect rectOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

WindowInfo windowOf(const sim::WindowInfo& w) {
  WindowInfo o;
  o.handle = reinterpret_cast<uintptr_t>(w.hwnd);
  o.cls = sim::utf8(w.cls);
  o.text = sim::utf8(w.text);
  o.visible = w.visible;
  o.messageBox = w.messageBox;
  o.rect = rectOf(w.rect);
  for (auto& c : w.controls) {
    ControlInfo ci;
    ci.id = c.id;
    ci.cls = sim::utf8(c.cls);
    ci.text = sim::utf8(c.text);
    ci.style = c.style;
    ci.visible = c.visible;
    ci.enabled = c.enabled;
    ci.rect = rectOf(c.rect);
    // Check boxes and radio buttons carry a state; push buttons and the rest do not.
    std::string cls = ci.cls;
    // The class is upper-cased first, so the compare is case-insensitive. Only the low four bits
    // of the style pick the button type: a style of 0x50010003 gives type 3, which is in the list,
    // so its check state is kept, while type 0 gives -1.
    std::transform(cls.begin(), cls.end(), cls.begin(), ::toupper);
    uint32_t type = c.style & 0x0F;
    bool checkable = cls == "BUTTON" && (type == 2 || type == 3 || type == 4 || type == 5 || type == 6 || type == 9);
    ci.check = checkable ? c.check : -1;
    o.controls.push_back(std::move(ci));
  }
  return o;
}

// Any button other than Yes or No maps to the OK id.
int buttonId(Button b) { return b == Button::Yes ? 6 /*IDYES*/ : b == Button::No ? 7 /*IDNO*/ : 1 /*IDOK*/; }

}  // namespace

std::vector<WindowInfo> Operator::windows() {
  std::vector<WindowInfo> out;
  for (auto& w : dev_.windows().topLevelWindows()) out.push_back(windowOf(w));
  return out;
}

std::vector<WindowInfo> Operator::windowsWithControl(int id) {
  std::vector<WindowInfo> out;
  for (auto& w : dev_.windows().topLevelWindowsWithControl(id)) out.push_back(windowOf(w));
  return out;
}

std::optional<WindowInfo> Operator::foreground() {
  auto f = dev_.windows().foreground();
  if (!f) return std::nullopt;
  return windowOf(*f);
}

std::optional<MessageBoxInfo> Operator::messageBox() {
  auto m = dev_.windows().messageBox();
  if (!m) return std::nullopt;
  return MessageBoxInfo{reinterpret_cast<uintptr_t>(m->hwnd), sim::utf8(m->text), sim::utf8(m->caption), m->flags};
}

std::optional<std::pair<int, int>> Operator::calibrationCross() {
  auto p = dev_.touch().activeCross();
  if (!p) return std::nullopt;
  return std::make_pair(int(p->x), int(p->y));
}

int Operator::screenWidth() { return dev_.windows().width(); }
int Operator::screenHeight() { return dev_.windows().height(); }

std::vector<uint32_t> Operator::screen() {
  auto s = dev_.windows().screen();
  // The pixel count is multiplied in size_t, and exactly width times height pixels are copied, row
  // by row.
  return std::vector<uint32_t>(s.data(), s.data() + size_t(s.width()) * s.height());
}

int Operator::backlightPercent() { return dev_.hw().backlightLevel(); }

void Operator::writeScreenshot(const std::filesystem::path& png) {
  if (!dev_.windows().screenshot(png)) throw OperatorError("cannot write the screenshot " + png.string());
}

void Operator::answer(Button b) {
  auto m = dev_.windows().messageBox();
  if (!m) throw OperatorError("no message box on screen");
  // The button is looked for among the box's own buttons first, so a wrong answer reports the
  // box's text instead of failing with no detail.
  if (std::find(m->buttons.begin(), m->buttons.end(), buttonId(b)) == m->buttons.end())
    throw OperatorError(std::string("the message box \"") + sim::utf8(m->text) + "\" has no " + buttonName(b) +
                        " button");
  if (!dev_.windows().answerMessageBox(buttonId(b))) throw OperatorError("the message box took no answer");
}

void Operator::penDown(int x, int y) { dev_.windows().penDown(x, y); }
void Operator::penMove(int x, int y) { dev_.windows().penMove(x, y); }
void Operator::penUp(int x, int y) { dev_.windows().penUp(x, y); }
void Operator::tap(int x, int y) { dev_.windows().tap(x, y); }

void Operator::drag(int x1, int y1, int x2, int y2) {
  // A finger moves through every pixel on the way at a steady hand's pace, and
  // the panel samples it in quarter pixels: the program sees the stroke come in
  // over time, as it would under a real pen.
  constexpr uint64_t kMsPerPixel = 10;
  dev_.windows().penDown(x1, y1);
  // Steps equal the longer axis distance, and at least 1, so a zero-length drag still makes one
  // move. Example: (10,10) to (13,11) gives 3 steps landing on (11,10), (12,10) and (13,11), with
  // 30 ms of device time.
  int steps = std::max({std::abs(x2 - x1), std::abs(y2 - y1), 1});
  for (int i = 1; i <= steps; ++i) {
    int x = x1 + (x2 - x1) * i / steps, y = y1 + (y2 - y1) * i / steps;
    int px = x1 + (x2 - x1) * (i - 1) / steps, py = y1 + (y2 - y1) * (i - 1) / steps;
    std::vector<POINT> samples;
    for (int q = 1; q <= 4; ++q)
      samples.push_back(POINT{LONG((px * 4) + ((x - px) * 4) * q / 4), LONG((py * 4) + ((y - py) * 4) * q / 4)});
    dev_.windows().penMove(x, y, samples);
    // Device time runs after each move, so the program handles one pixel's samples before the next
    // arrive.
    dev_.sched().runFor(kMsPerPixel);
  }
  dev_.windows().penUp(x2, y2);
}

void Operator::key(const std::string& name) {
  auto it = dev_.config().keys.find(name);
  if (it == dev_.config().keys.end()) {
    std::string known;
    // The error lists every known key name, separated by commas, or says "empty" when the map has
    // none.
    for (auto& [k, v] : dev_.config().keys) known += (known.empty() ? "" : ", ") + k;
    throw OperatorError("no key " + name + " in the image's key map (" + (known.empty() ? "empty" : known) + ")");
  }
  dev_.windows().keyPress(it->second);
}

void Operator::keyCode(uint32_t vk, bool down) { dev_.windows().key(vk, down); }

void Operator::click(int id) {
  if (!dev_.windows().clickControl(id))
    throw OperatorError("the foreground window has no visible control " + std::to_string(id));
}

void Operator::close() {
  if (!dev_.windows().closeForeground()) throw OperatorError("the foreground window has no caption button");
}

void Operator::card(const std::string& action) {
  auto& f = dev_.fs();
  // An unknown action throws before the poke, so the device is left untouched.
  if (action == "insert") f.insertCard();
  else if (action == "eject") f.ejectCard();
  else if (action == "protect") f.protectCard(true);
  else if (action == "unprotect") f.protectCard(false);
  else if (action == "fill") f.fillCard();
  else throw OperatorError("no card action " + action);
  dev_.poke();
}

bool Operator::cardInserted() { return dev_.fs().cardInserted(); }

bool Operator::cardProtected() {
  for (auto& v : dev_.fs().volumes())
    if (sim::sameName(v.mount, u"\\SDMMC")) return v.writeProtected;
  return false;
}

void Operator::power(const std::string& source) {
  if (source == "fail") {
    dev_.hw().setPowerQueryFails(true);
  } else {
    // Naming a source makes the power driver answer again.
    uint8_t s = source == "ac" ? 1 : source == "battery" ? 0 : 0xFF;  // AC_LINE_ONLINE / OFFLINE / UNKNOWN
    // The failure flag is cleared before the line status is set, so a source named after "fail" is
    // answered again.
    dev_.hw().setPowerQueryFails(false);
    dev_.hw().setAcLine(s);
  }
  dev_.poke();
}

std::string Operator::powerSource() { return sim::Hardware::acLineName(dev_.hw().acLineStatus()); }

void Operator::battery(int percent) {
  dev_.hw().setBatteryPercent(percent);
  dev_.poke();
}

int Operator::batteryPercent() { return dev_.hw().batteryPercent(); }

std::optional<Operator::RegValue> Operator::registryValue(const std::string& key, const std::string& name) {
  auto v = dev_.registry().get(key, name);
  if (!v) return std::nullopt;
  RegValue r;
  const auto& d = v->data;
  // A DWORD is read only when it has exactly four bytes, least significant first: bytes 01 02 00
  // 00 give 513. A DWORD of any other size falls through to the hex form.
  if (v->type == 4 /*REG_DWORD*/ && d.size() == 4) {
    r.isDword = true;
    r.dword = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
  } else if (v->type == 1 /*REG_SZ*/ || v->type == 2 /*REG_EXPAND_SZ*/) {
    std::u16string w;
    // Bytes pair up as little-endian UTF-16 units, and an odd trailing byte is dropped. Trailing
    // NULs are then stripped, so "ab\0" reads as "ab".
    for (size_t i = 0; i + 1 < d.size(); i += 2) w += char16_t(d[i] | d[i + 1] << 8);
    while (!w.empty() && w.back() == 0) w.pop_back();
    r.text = sim::utf8(w);
  } else {
    // Other types compare as their bytes in hex, as REGEDIT writes them.
    static const char* hex = "0123456789abcdef";
    // The bytes {0x0a, 0xff} become "0a,ff", and empty data gives empty text.
    for (size_t i = 0; i < d.size(); ++i) {
      if (i) r.text += ',';
      r.text += hex[d[i] >> 4];
      r.text += hex[d[i] & 15];
    }
  }
  return r;
}

}  // namespace emu
