// Painting: update regions, the frames and captions the system draws, the desktop.
#include <algorithm>

#include "platform/sim/winsys/win_impl.h"

namespace sim {

// Clips the rectangle to the client area in client pixels; an empty overlap changes nothing. The
// update region grows to a bounding box: {0,0,10,10} plus {20,20,30,30} gives {0,0,30,30}. The
// erase request sticks until painted. Windows without a thread are painted right away.
void WinState::invalidate(Window* w, const RECT* r, bool erase) {
  if (!w || !reallyVisible(w)) return;
  RECT c = clientScreen(w);
  RECT all{0, 0, c.right - c.left, c.bottom - c.top};
  RECT want = all;
  if (r) {
    want = {std::max(r->left, all.left), std::max(r->top, all.top), std::min(r->right, all.right),
            std::min(r->bottom, all.bottom)};
    if (want.right <= want.left || want.bottom <= want.top) return;
  }
  if (!w->dirty) {
    w->update = want;
    w->dirty = true;
  } else {
    w->update = {std::min(w->update.left, want.left), std::min(w->update.top, want.top),
                 std::max(w->update.right, want.right), std::max(w->update.bottom, want.bottom)};
  }
  w->erase = w->erase || erase;
  if (!w->thread) systemPaint(w);
}

// Each visible top-level window overlapping the screen rectangle gets its frame redrawn and the
// overlap invalidated with erase. Then each child, recursively, gets its share of that same
// overlap. Finally the desktop fills whatever no window covers.
void WinState::expose(const RECT& sr) {
  for (Window* w : zorder) {
    if (!reallyVisible(w)) continue;
    gfx::Rect x = toR(w->rect).intersect(toR(sr));
    if (x.empty()) continue;
    drawNonClient(w);
    RECT c = clientScreen(w);
    // Screen to client: with the client origin at x 10, a screen left edge of 50 becomes 40.
    RECT rc{x.left - c.left, x.top - c.top, x.right - c.left, x.bottom - c.top};
    invalidate(w, &rc, true);
    std::function<void(Window*)> kids = [&](Window* p) {
      for (Window* k : p->children) {
        gfx::Rect kx = toR(k->rect).intersect(x);
        if (kx.empty()) continue;
        RECT kc = clientScreen(k);
        RECT kr{kx.left - kc.left, kx.top - kc.top, kx.right - kc.left, kx.bottom - kc.top};
        invalidate(k, &kr, true);
        kids(k);
      }
    };
    kids(w);
  }
  drawDesktop(sr);
}

void WinState::drawDesktop(const RECT& sr) {
  // Starts with the rectangle clipped to the framebuffer and cuts away every visible top-level
  // window.
  std::vector<gfx::Rect> rs{toR(sr).intersect(fb.bounds())};
  for (Window* w : zorder)
    if (reallyVisible(w)) rs = subtractAll(rs, w->rect);
  for (auto& r : rs) fb.fill(r, gfx::fromColorref(kDesktopColor));
  touchScreen();
}

// Returns empty unless the window has a full caption; any `which` other than the two buttons also
// gives empty. Buttons line up from the right edge of the caption: the close button is 18 wide,
// then a 2-pixel gap, then the 26-wide OK button. For a right edge of 240 and a 1-pixel frame,
// close spans 219–237 and OK spans 191–217.
RECT captionButtonRect(const WinState& st, const Window* w, int which) {
  RECT in = st.nonClientInsets(w);
  if ((w->style & WS_CAPTION) != WS_CAPTION) return {};
  int right = w->rect.right - in.right - 2;
  int top = w->rect.top + in.right + 2, bottom = w->rect.top + in.top - 2;
  bool close = w->style & WS_SYSMENU, ok = w->exStyle & WS_EX_CAPTIONOKBTN;
  if (close) {
    if (which == WM_CLOSE) return {right - 18, top, right, bottom};
    right -= 20;
  }
  if (ok && which == IDOK) return {right - 26, top, right, bottom};
  return {};
}

void WinState::drawNonClient(Window* w) {
  if (w->parent || !reallyVisible(w)) return;
  // Clipped to the visible parts of the window minus its client area, so the client contents are
  // never overdrawn.
  auto clips = subtractAll(visibleRects(w, false), clientScreen(w));
  if (clips.empty()) return;
  RECT in = nonClientInsets(w);
  auto fillR = [&](const RECT& r, COLORREF c) {
    for (auto& cl : clips) fb.fill(toR(r), gfx::fromColorref(c), cl);
  };
  if (in.left) {
    for (auto& cl : clips) fb.frame(toR(w->rect), gfx::rgb(0, 0, 0), 1, cl);
  }
  if (in.top > in.left) {
    RECT cap{w->rect.left + in.left, w->rect.top + in.left, w->rect.right - in.right, w->rect.top + in.top};
    fillR(cap, kCaptionColor);
    auto font = gfx::Font::get(kMessageBoxEm, true);
    RECT ok = captionButtonRect(*this, w, IDOK), cl = captionButtonRect(*this, w, WM_CLOSE);
    int textRight = cap.right - 2;
    // The caption text stops 2 pixels before the leftmost button.
    if (ok.right > ok.left) textRight = std::min<int>(textRight, ok.left - 2);
    if (cl.right > cl.left) textRight = std::min<int>(textRight, cl.left - 2);
    for (auto& c : clips) {
      gfx::Rect box{cap.left + 4, cap.top, textRight, cap.bottom};
      font->drawBox(fb, box, w->text, gfx::rgb(255, 255, 255), gfx::HAlign::Left, gfx::VAlign::Center, false, c);
      if (ok.right > ok.left) {
        fb.fill(toR(ok), gfx::fromColorref(kFaceColor), c);
        fb.frame(toR(ok), gfx::rgb(0, 0, 0), 1, c);
        font->drawBox(fb, toR(ok), u"OK", gfx::rgb(0, 0, 0), gfx::HAlign::Center, gfx::VAlign::Center, false, c);
      }
      if (cl.right > cl.left) {
        fb.fill(toR(cl), gfx::fromColorref(kFaceColor), c);
        fb.frame(toR(cl), gfx::rgb(0, 0, 0), 1, c);
        int cx = (cl.left + cl.right) / 2, cy = (cl.top + cl.bottom) / 2;
        // Two crossing diagonals, each 2 pixels wide, running from −4 to +4 around the centre,
        // drawn with pixel value 0.
        for (int d = -4; d <= 4; ++d) {
          for (int t = 0; t < 2; ++t) {
            if (c.contains(cx + d + t, cy + d)) fb.set(cx + d + t, cy + d, 0);
            if (c.contains(cx + d + t, cy - d)) fb.set(cx + d + t, cy - d, 0);
          }
        }
      }
    }
  }
  touchScreen();
}

// Searches depth-first through top-level windows, top first, then their children. A window without
// WS_VISIBLE hides its whole subtree. Only windows of the queue's own thread are returned.
Window* WinState::findDirty(ThreadUi& u) {
  std::function<Window*(Window*)> scan = [&](Window* w) -> Window* {
    if (!(w->style & WS_VISIBLE)) return nullptr;
    if (w->dirty && w->thread == u.thread) return w;
    for (Window* c : w->children)
      if (Window* d = scan(c)) return d;
    return nullptr;
  };
  for (Window* w : zorder)
    if (Window* d = scan(w)) return d;
  return nullptr;
}

// Repaints the whole window, not just the update region, and clears its dirty state first.
void WinState::systemPaint(Window* w) {
  // The taskbar: a plain bar with its start button.
  if (!w->dirty) return;
  w->dirty = false;
  w->erase = false;
  auto clips = visibleRects(w, true);
  RECT r = w->rect;
  auto font = gfx::Font::get(kMessageBoxEm, true);
  for (auto& c : clips) {
    fb.fill(toR(r), gfx::fromColorref(kFaceColor), c);
    fb.hline(r.left, r.right, r.top, gfx::rgb(255, 255, 255), c);
    gfx::Rect start{r.left + 2, r.top + 3, r.left + 50, r.bottom - 3};
    fb.frame(start, gfx::rgb(0, 0, 0), 1, c);
    font->drawBox(fb, start, u"Start", 0, gfx::HAlign::Center, gfx::VAlign::Center, false, c);
  }
  touchScreen();
}

}  // namespace sim
