// Input: the pen and the keys reach windows through their queues; the operator's aimed taps.
#include <algorithm>

#include "platform/sim/touch.h"
#include "platform/sim/winsys/win_impl.h"

namespace sim {

namespace {

int floorDiv4(int v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

// Where the system sees a reported quarter-pixel point. While the calibration
// screen waits on a cross the driver hands it every reading, wherever the old
// mapping puts it: the point is held on the screen, so the screen gets the tap
// (it takes the raw reading) even from a panel whose error maps it off.
POINT seenAt(Device& dev, POINT q, int width, int height) {
  POINT p{floorDiv4(q.x), floorDiv4(q.y)};
  if (dev.touch().activeCross()) {
    p.x = std::clamp<LONG>(p.x, 0, width - 1);
    p.y = std::clamp<LONG>(p.y, 0, height - 1);
  }
  return p;
}

// The window the pen hits at a screen point, and a caption button (IDOK or WM_CLOSE) if on one.
std::pair<Window*, int> hitTest(const WinState& st, int x, int y) {
  for (Window* w : st.zorder) {
    if (!st.reallyVisible(w) || !contains(w->rect, x, y)) continue;
    RECT c = st.clientScreen(w);
    if (!contains(c, x, y)) {
      for (int b : {IDOK, static_cast<int>(WM_CLOSE)}) {
        RECT r = captionButtonRect(st, w, b);
        if (contains(r, x, y)) return {w, b};
      }
      return {w, -1};
    }
    Window* cur = w;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (Window* k : cur->children) {
        if (!(k->style & WS_VISIBLE) || !contains(k->rect, x, y)) continue;
        if (k->style & WS_DISABLED) break;  // the parent takes it
        // Group boxes are only a frame: the pen goes through them.
        if (k->cls && lower(k->cls->name) == u"button" && (k->style & BS_TYPEMASK) == BS_GROUPBOX) continue;
        cur = k;
        deeper = true;
        break;
      }
    }
    return {cur, 0};
  }
  return {nullptr, 0};
}

LPARAM clientLParam(const WinState& st, const Window* w, int x, int y) {
  RECT c = st.clientScreen(w);
  return MAKELPARAM(x - c.left, y - c.top);
}
}  // namespace

HWND WindowSystem::windowAt(int x, int y) const {
  auto [w, b] = hitTest(*st_, x, y);
  return w ? w->hwnd : nullptr;
}

void WindowSystem::penDown(int x, int y) {
  WinState& st = *st_;
  POINT q = seenAt(dev_, dev_.touch().report({x * 4, y * 4}), width(), height());
  x = q.x, y = q.y;
  st.penAt = {x, y};
  st.penIsDown = true;
  st.capture = nullptr;
  st.captionButton = 0;
  auto [w, b] = hitTest(st, x, y);
  if (!w || !st.reallyEnabled(st.top(w))) return;  // under a modal window: no input
  if (b > 0) {
    st.captionButton = b;
    st.captionWindow = w->hwnd;
    return;
  }
  if (b < 0) return;
  st.capture = w->hwnd;
  st.post(w, WM_LBUTTONDOWN, MK_LBUTTON, clientLParam(st, w, x, y));
}

void WindowSystem::penMove(int x, int y, const std::vector<POINT>& samples) {
  WinState& st = *st_;
  std::vector<POINT> in = samples.empty() ? std::vector<POINT>{{x * 4, y * 4}} : samples;
  std::vector<POINT> seen;
  for (auto& s : in) seen.push_back(dev_.touch().report(s));
  POINT last = seen.back();
  x = floorDiv4(last.x), y = floorDiv4(last.y);
  st.penAt = {x, y};
  Window* w = st.get(st.capture);
  if (!st.penIsDown || !w) return;
  st.post(w, WM_MOUSEMOVE, MK_LBUTTON, clientLParam(st, w, x, y), &seen);
}

void WindowSystem::penUp(int x, int y) {
  WinState& st = *st_;
  POINT q = seenAt(dev_, dev_.touch().report({x * 4, y * 4}), width(), height());
  x = q.x, y = q.y;
  st.penAt = {x, y};
  st.penIsDown = false;
  if (st.captionButton) {
    Window* w = st.get(st.captionWindow);
    int b = st.captionButton;
    st.captionButton = 0;
    if (w && contains(captionButtonRect(st, w, b), x, y) && st.reallyEnabled(w)) {
      if (b == IDOK) st.post(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      else st.post(w, WM_CLOSE, 0, 0);
    }
    return;
  }
  Window* w = st.get(st.capture);
  st.capture = nullptr;
  if (!w) return;
  st.post(w, WM_LBUTTONUP, 0, clientLParam(st, w, x, y));
}

void WindowSystem::tap(int x, int y) {
  penDown(x, y);
  penUp(x, y);
}

void WindowSystem::key(uint32_t vk, bool down) {
  // A dead key never reports; a stuck one reported its press when it stuck.
  for (auto& [name, how] : dev_.config().faults.keys) {
    auto code = dev_.config().keys.find(name);
    if (code != dev_.config().keys.end() && code->second == vk) return;
  }
  WinState& st = *st_;
  Window* w = st.focus && st.get(st.focus->hwnd) ? st.focus : st.active;
  if (!w || !st.reallyEnabled(st.top(w))) return;
  LPARAM lp = down ? 1 : static_cast<LPARAM>(0xC0000001u);
  st.post(w, down ? WM_KEYDOWN : WM_KEYUP, vk, lp);
}

bool WindowSystem::answerMessageBox(int id) {
  auto box = messageBox();
  if (!box) return false;
  if (std::find(box->buttons.begin(), box->buttons.end(), id) == box->buttons.end()) return false;
  Window* w = st_->get(box->hwnd);
  w->ended = true;
  w->result = id;
  st_->post(w, WM_NULL, 0, 0);
  return true;
}

void WindowSystem::tapAimed(const RECT& r) {
  // The middle of the centre pixel, in quarter pixels, as the panel must report it.
  POINT q = dev_.touch().aim({(r.left + r.right) / 2 * 4 + 2, (r.top + r.bottom) / 2 * 4 + 2});
  tap(floorDiv4(q.x), floorDiv4(q.y));
}

bool WindowSystem::tapMessageBoxButton(int id) {
  auto box = messageBox();
  if (!box) return false;
  for (size_t i = 0; i < box->buttons.size(); ++i)
    if (box->buttons[i] == id) {
      tapAimed(box->buttonRects[i]);
      return true;
    }
  return false;
}

bool WindowSystem::clickControl(int id) {
  auto fg = foreground();
  if (!fg) return false;
  for (auto& c : fg->controls)
    if ((c.id & 0xFFFF) == (id & 0xFFFF) && c.visible) {
      tapAimed(c.rect);
      return true;
    }
  return false;
}

bool WindowSystem::closeForeground() {
  auto fg = foreground();
  if (!fg) return false;
  Window* w = st_->get(fg->hwnd);
  for (int b : {IDOK, static_cast<int>(WM_CLOSE)}) {
    RECT r = captionButtonRect(*st_, w, b);
    if (r.right > r.left) {
      int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
      if (x >= 0 && x < width() && y >= 0 && y < height()) {
        // Aimed as a click is: through an uncalibrated panel a plain tap misses.
        tapAimed(r);
      } else {
        // Off screen: the operator still reaches it.
        if (b == IDOK) st_->post(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        else st_->post(w, WM_CLOSE, 0, 0);
      }
      return true;
    }
  }
  return false;
}

}  // namespace sim
