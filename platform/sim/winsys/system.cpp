// The window system as the operator meets it: boot, what is on the screen, and the screen itself.
#include "platform/sim/faults.h"
#include "platform/sim/hardware.h"
#include "platform/sim/winsys/win_impl.h"

#include <algorithm>

namespace sim {

WindowSystem::WindowSystem(Device& dev) : dev_(dev), st_(std::make_unique<WinState>(dev)) {}
WindowSystem::~WindowSystem() = default;

// Loads the regular and bold message-box fonts and the icon-sign font ahead of first use.
void WindowSystem::prepareFonts() {
  gfx::Font::get(kMessageBoxEm);
  gfx::Font::get(kMessageBoxEm, true);
  gfx::Font::get(kIconSignEm);
}

// Order matters here. The system classes must exist before the taskbar looks up its class. The
// layout is bumped after the taskbar joins zorder so cached clip lists are rebuilt. The taskbar
// has no thread, so invalidate paints it immediately.
void WindowSystem::boot() {
  WinState& st = *st_;
  st.fb.reset(dev_.config().screenWidth, dev_.config().screenHeight, gfx::fromColorref(kDesktopColor));
  st.layoutChanged();
  registerSystemClasses(st);
  dev_.onThreadExit.push_back([this](SimThread* t) { st_->threadEnded(t); });
  dev_.onProcessExit.push_back([this](Process* p) { st_->processEnded(p); });
  if (dev_.config().taskbar) {
    auto w = std::make_unique<Window>();
    w->hwnd = reinterpret_cast<HWND>(st.nextHwnd);
    // Handles advance in steps of 4.
    st.nextHwnd += 4;
    w->cls = st.findClass(u"HHTaskBar");
    w->wndProc = taskbarProc;
    w->style = WS_POPUP | WS_VISIBLE;
    w->exStyle = WS_EX_TOPMOST;
    w->topmost = true;
    int W = st.fb.width(), H = st.fb.height();
    w->rect = {0, H - kTaskbarHeight, W, H};
    Window* raw = w.get();
    st.windows[reinterpret_cast<uintptr_t>(raw->hwnd)] = std::move(w);
    st.zorder.insert(st.zorder.begin(), raw);
    st.layoutChanged();
    st.taskbar = raw;
    st.invalidate(raw, nullptr, true);
  }
}

namespace {
ControlInfo controlInfo(const WinState& st, const Window* c) {
  ControlInfo ci;
  ci.hwnd = c->hwnd;
  ci.id = c->id;
  ci.cls = c->cls ? c->cls->name : u"";
  ci.text = c->text;
  ci.style = c->style;
  ci.check = c->check;
  ci.pos = c->pos;
  ci.visible = st.reallyVisible(c);
  ci.enabled = st.reallyEnabled(c);
  ci.rect = c->rect;
  return ci;
}

WindowInfo windowInfo(const WinState& st, const Window* w) {
  WindowInfo wi;
  wi.hwnd = w->hwnd;
  wi.cls = w->cls ? w->cls->name : u"";
  wi.text = w->text;  // a message box's caption; its message is in MessageBoxInfo
  wi.style = w->style;
  wi.exStyle = w->exStyle;
  wi.rect = w->rect;
  wi.client = st.clientScreen(w);
  wi.visible = st.reallyVisible(w);
  wi.enabled = st.reallyEnabled(w);
  wi.topmost = w->topmost;
  wi.messageBox = w->isMessageBox;
  if (w->thread) wi.tid = w->thread->tid;
  if (w->proc) {
    wi.pid = w->proc->pid;
    wi.process = w->proc->nameUtf8();
  }
  for (const Window* c : w->children) wi.controls.push_back(controlInfo(st, c));
  return wi;
}

MessageBoxInfo boxInfo(const WinState& st, const Window* w) {
  MessageBoxInfo mi;
  mi.hwnd = w->hwnd;
  mi.text = w->mbText;
  mi.caption = w->text;
  mi.flags = w->mbFlags;
  mi.owner = w->mbOwner;
  mi.buttons = w->mbButtons;
  // Rectangles follow the order of mbButtons; a button id with no matching child adds none, so the
  // two lists may differ in length.
  for (int id : w->mbButtons)
    for (const Window* c : w->children)
      if (c->id == id) mi.buttonRects.push_back(c->rect);
  (void)st;
  return mi;
}
}  // namespace

// Every top-level window in z-order, top first, including the taskbar and hidden windows.
std::vector<WindowInfo> WindowSystem::topLevelWindows() const {
  std::vector<WindowInfo> out;
  for (const Window* w : st_->zorder) out.push_back(windowInfo(*st_, w));
  return out;
}

// Looks only at direct children for the control id.
std::vector<WindowInfo> WindowSystem::topLevelWindowsWithControl(int id) const {
  std::vector<WindowInfo> out;
  for (const Window* w : st_->zorder)
    if (std::any_of(w->children.begin(), w->children.end(), [id](const Window* c) { return c->id == id; }))
      out.push_back(windowInfo(*st_, w));
  return out;
}

// While the active window is visible, the topmost visible, enabled window other than the taskbar
// is reported, even if it is not the active one. A modal loop disables its owner, so the dialog on
// top is the one found.
std::optional<WindowInfo> WindowSystem::foreground() const {
  Window* a = st_->active;
  if (a && st_->reallyVisible(a)) {
    // A message box or dialog on top of the active window is what the operator faces.
    for (Window* z : st_->zorder)
      if (z != st_->taskbar && st_->reallyVisible(z) && st_->reallyEnabled(z)) return windowInfo(*st_, z);
    return windowInfo(*st_, a);
  }
  for (Window* z : st_->zorder)
    if (z != st_->taskbar && st_->reallyVisible(z) && st_->reallyEnabled(z)) return windowInfo(*st_, z);
  return std::nullopt;
}

// Visible message boxes that have not ended, in z-order, so messageBox returns the topmost.
std::vector<MessageBoxInfo> WindowSystem::messageBoxes() const {
  std::vector<MessageBoxInfo> out;
  for (const Window* w : st_->zorder)
    if (w->isMessageBox && st_->reallyVisible(w) && !w->ended) out.push_back(boxInfo(*st_, w));
  return out;
}

std::optional<MessageBoxInfo> WindowSystem::messageBox() const {
  auto all = messageBoxes();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<WindowInfo> WindowSystem::info(HWND h) const {
  Window* w = st_->get(h);
  if (!w) return std::nullopt;
  return windowInfo(*st_, w);
}

int WindowSystem::width() const { return st_->fb.width(); }
int WindowSystem::height() const { return st_->fb.height(); }
int WindowSystem::backlightLevel() const { return dev_.hw().backlightLevel(); }
const gfx::Surface& WindowSystem::framebuffer() const { return st_->fb; }
// Unlike framebuffer(), applies backlight dimming and the configured panel faults.
gfx::Surface WindowSystem::screen() const {
  gfx::Surface s = gfx::dimmed(st_->fb, backlightLevel());
  throughPanel(dev_.config().faults, s);
  return s;
}

// Works out one pixel without building the whole screen: a dead pixel reads 0. Otherwise the pixel
// is dimmed, the missing channels are masked out, and the top byte is cleared.
uint32_t WindowSystem::screenPixel(int x, int y) const {
  const Faults& f = dev_.config().faults;
  if (f.deadPixels)
    for (auto [dx, dy] : deadPixelPositions(f.deadPixels, st_->fb.width(), st_->fb.height()))
      if (dx == x && dy == y) return 0;
  gfx::Surface one(1, 1, st_->fb.get(x, y));
  return gfx::dimmed(one, backlightLevel()).get(0, 0) & ~f.missingChannels & 0xFFFFFFu;
}

bool WindowSystem::screenshot(const std::filesystem::path& png) const { return gfx::writePng(screen(), png); }

// A backlight change counts as a new frame even though the framebuffer did not change. It is
// noticed only when this is called.
uint64_t WindowSystem::frameCounter() const {
  int level = backlightLevel();
  if (level != st_->shownBacklight) {
    st_->shownBacklight = level;
    ++st_->backlightBumps;
  }
  return st_->frame + st_->backlightBumps;
}

// The caller keeps `seen`; the result is true once for each change of the frame counter.
bool WindowSystem::needsRepaint(uint64_t& seen) const {
  uint64_t now = frameCounter();
  if (now == seen) return false;
  seen = now;
  return true;
}

}  // namespace sim
