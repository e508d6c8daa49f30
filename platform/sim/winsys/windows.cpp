// The window tree: classes, z-order, visibility, activation and focus.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/sim/winsys/win_impl.h"

namespace sim {

namespace {

// r minus cut, as up to four rectangles.
void subtract(const gfx::Rect& r, const gfx::Rect& cut, std::vector<gfx::Rect>& out) {
  // The cut is clipped to r first; no overlap keeps r whole. Top and bottom bands span r's full
  // width, and the side pieces span only the overlap's height, so the pieces never overlap.
  // Example: r {0,0,10,10} minus {4,4,6,6} gives {0,0,10,4}, {0,6,10,10}, {0,4,4,6} and
  // {6,4,10,6}.
  gfx::Rect c = r.intersect(cut);
  if (c.empty()) {
    out.push_back(r);
    return;
  }
  if (c.top > r.top) out.push_back({r.left, r.top, r.right, c.top});
  if (c.bottom < r.bottom) out.push_back({r.left, c.bottom, r.right, r.bottom});
  if (c.left > r.left) out.push_back({r.left, c.top, c.left, c.bottom});
  if (c.right < r.right) out.push_back({c.right, c.top, r.right, c.bottom});
}

}  // namespace

// Each rectangle is cut on its own, so the list can grow up to fourfold per call; an empty input
// gives an empty output.
std::vector<gfx::Rect> subtractAll(const std::vector<gfx::Rect>& rs, const RECT& cut) {
  std::vector<gfx::Rect> out;
  for (auto& r : rs) subtract(r, toR(cut), out);
  return out;
}

// Folds only ASCII A to Z; every other unit passes unchanged, so class names compare
// case-insensitively for ASCII letters only.
std::u16string lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
  return s;
}

WinState& ws() { return dev().windows().state(); }

// Handles are looked up by their integer value; a window flagged destroyed reads as absent even
// while it is still in the map.
Window* WinState::get(HWND h) const {
  auto it = windows.find(reinterpret_cast<uintptr_t>(h));
  if (it == windows.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

// Climbs parent links only, not owner links, to the root; null stays null.
Window* WinState::top(Window* w) const {
  while (w && w->parent) w = w->parent;
  return w;
}

const WndClass* WinState::findClass(const std::u16string& name) const {
  auto l = lower(name);
  // With no current thread p is null, and the first loop needs a non-null owner, so only system
  // classes can match.
  SimThread* t = currentThread();
  Process* p = t ? t->proc : nullptr;
  // A class of the calling process first, then a system class.
  for (auto& c : classes)
    if (c->owner && c->owner == p && lower(c->name) == l) return c.get();
  for (auto& c : classes)
    if (!c->owner && lower(c->name) == l) return c.get();
  return nullptr;
}

// Every ancestor must be shown and not destroyed.
bool WinState::reallyVisible(const Window* w) const {
  for (; w; w = w->parent)
    if (w->destroyed || !(w->style & WS_VISIBLE)) return false;
  return true;
}

// One disabled ancestor disables everything inside it.
bool WinState::reallyEnabled(const Window* w) const {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

// Child windows have no non-client area here. A top-level window gets a one-pixel border for any
// frame style, plus the caption only when every bit of WS_CAPTION is set; a captioned, framed
// window gives {1, 1 + kCaptionHeight, 1, 1}.
RECT WinState::nonClientInsets(const Window* w) const {
  if (w->parent) return {0, 0, 0, 0};
  bool frame = (w->style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)) || (w->exStyle & WS_EX_DLGMODALFRAME) ||
               (w->isDialog && (w->style & DS_MODALFRAME));
  int b = frame ? 1 : 0;
  int cap = (w->style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0;
  return {b, b + cap, b, b};
}

RECT WinState::clientScreen(const Window* w) const {
  RECT in = nonClientInsets(w);
  RECT r{w->rect.left + in.left, w->rect.top + in.top, w->rect.right - in.right, w->rect.bottom - in.bottom};
  // A window smaller than its insets gets an empty client rectangle at its inner edge rather than
  // an inverted one.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

namespace {

// Starts from the window's rectangle clipped to the framebuffer and to each ancestor's client
// area. At every level it then subtracts the siblings that come before it in the list, which are
// above it. For the client area it also subtracts the window's visible children.
std::vector<gfx::Rect> workOutVisibleRects(const WinState& st, const Window* w, bool client) {
  if (!st.reallyVisible(w)) return {};
  gfx::Rect r = toR(client ? st.clientScreen(w) : w->rect).intersect(st.fb.bounds());
  for (const Window* a = w->parent; a; a = a->parent) r = r.intersect(toR(st.clientScreen(a)));
  if (r.empty()) return {};
  std::vector<gfx::Rect> rs{r};
  // Every piece lies within r: a window clear of r cuts nothing (most of a dialog's
  // controls, for one of them).
  auto cuts = [&](const Window* o) {
    return !o->destroyed && (o->style & WS_VISIBLE) && !r.intersect(toR(o->rect)).empty();
  };
  for (const Window* cur = w; cur && !rs.empty(); cur = cur->parent) {
    // Top-level windows take their siblings from zorder, in which raise() keeps the highest window
    // first.
    const auto& sib = cur->parent ? cur->parent->children : st.zorder;
    for (Window* s : sib) {
      // Only windows listed before cur are above it.
      if (s == cur) break;
      if (cuts(s)) rs = subtractAll(rs, s->rect);
    }
  }
  // Children cut only the client region; the whole-window region keeps them.
  if (client)
    for (Window* c : w->children)
      if (cuts(c)) rs = subtractAll(rs, c->rect);
  return rs;
}

}  // namespace

// The clip list is cached per window and per client flag, tagged with the layout counter, and
// recomputed once the counter moves. It is therefore only right if every change to rects, styles,
// z-order or destruction calls layoutChanged(). The returned reference stays valid until the next
// recompute for that window and flag.
const std::vector<gfx::Rect>& WinState::visibleRects(const Window* w, bool client) const {
  if (w->clipsLayout[client] != layout) {
    w->clips[client] = workOutVisibleRects(*this, w, client);
    w->clipsLayout[client] = layout;
  }
#ifndef NDEBUG
  // A change of layout that forgot layoutChanged() shows here, in the debug builds' tests.
  if (w->clips[client] != workOutVisibleRects(*this, w, client)) {
    std::fprintf(stderr, "devemu: the layout of %s changed without layoutChanged()\n", describe(w).c_str());
    std::abort();
  }
#endif
  return w->clips[client];
}

// Applies the same rules as workOutVisibleRects to a single point, uncached: the point must lie in
// the clipped area, and no sibling above at any level, nor a child for the client case, may
// contain it.
bool WinState::visibleAt(const Window* w, bool client, int x, int y) const {
  if (!reallyVisible(w)) return false;
  gfx::Rect r = toR(client ? clientScreen(w) : w->rect).intersect(fb.bounds());
  for (const Window* a = w->parent; a; a = a->parent) r = r.intersect(toR(clientScreen(a)));
  if (!r.contains(x, y)) return false;
  auto covers = [&](const Window* o) { return !o->destroyed && (o->style & WS_VISIBLE) && toR(o->rect).contains(x, y); };
  for (const Window* cur = w; cur; cur = cur->parent) {
    const auto& sib = cur->parent ? cur->parent->children : zorder;
    for (Window* s : sib) {
      if (s == cur) break;
      if (covers(s)) return false;
    }
  }
  if (client)
    for (Window* c : w->children)
      if (covers(c)) return false;
  return true;
}

void WinState::raise(Window* w) {
  // Only top-level windows are reordered.
  if (w->parent) return;
  // Owned windows stay above their owner, in its band or a higher one.
  if (w->owner && w->owner->topmost) w->topmost = true;
  std::erase(zorder, w);
  auto pos = zorder.begin();
  // A topmost window goes to the front; any other goes just after the last topmost one, at the
  // head of the normal band.
  if (!w->topmost)
    while (pos != zorder.end() && (*pos)->topmost) ++pos;
  zorder.insert(pos, w);
  layoutChanged();
  std::vector<Window*> owned;
  for (Window* z : zorder)
    if (z->owner == w && z != w) owned.push_back(z);
  // Owned windows are raised after w, so they end above it. Raising them in reverse keeps their
  // order: for owned [A, B], B is raised first, then A, giving A, B.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) raise(*it);
}

// Builds the text used in diagnostics such as the layout check in visibleRects.
std::string WinState::describe(const Window* w) const {
  if (!w) return "no window";
  std::string s = "\"" + utf8(w->text) + "\"";
  if (w->isMessageBox) s = "message box " + s;
  else if (w->isDialog) s = "dialog " + s;
  else s = utf8(w->cls ? w->cls->name : u"?") + " " + s;
  return s;
}

// A window and everything inside it repaint, erased.
void WinState::invalidateTree(Window* w) {
  invalidate(w, nullptr, true);
  for (Window* c : w->children) invalidateTree(c);
}

// If visibility does not change, the only effect is re-activating a shown top-level window when
// asked. The style bit is changed before layoutChanged() so that the clip caches see the new
// state.
void WinState::setVisible(Window* w, bool visible, bool act) {
  bool was = (w->style & WS_VISIBLE) != 0;
  if (visible == was) {
    if (visible && act && !w->parent) activate(w);
    return;
  }
  if (visible) {
    w->style |= WS_VISIBLE;
    layoutChanged();
    if (!w->parent) drawNonClient(w);
    invalidateTree(w);
    if (act && !w->parent) activate(w);
  } else {
    w->style &= ~WS_VISIBLE;
    layoutChanged();
    if (w->parent) {
      RECT pc = clientScreen(w->parent);
      // Converts to the parent's client coordinates. Example: with the parent's client area at
      // (100,50), a child left edge of 120 becomes 20.
      RECT r{w->rect.left - pc.left, w->rect.top - pc.top, w->rect.right - pc.left, w->rect.bottom - pc.top};
      invalidate(w->parent, &r, true);
    } else {
      expose(w->rect);
    }
    if (focus) {
      // If the focus lay inside the hidden window, it moves to the top-level window for a hidden
      // child, and to nobody for a hidden top-level window.
      for (Window* f = focus; f; f = f->parent)
        if (f == w) {
          setFocus(w->parent ? top(w) : nullptr);
          break;
        }
    }
    if (active == w) {
      active = nullptr;
      // Activation passes to the owner when it can take it. Otherwise it goes to the first
      // visible, enabled window in z-order (topmost first), skipping the taskbar.
      Window* next = (w->owner && reallyVisible(w->owner) && reallyEnabled(w->owner)) ? w->owner : nullptr;
      if (!next)
        for (Window* z : zorder)
          if (z != w && z != taskbar && reallyVisible(z) && reallyEnabled(z)) {
            next = z;
            break;
          }
      if (next) activate(next);
    }
  }
  touchScreen();
}

void WinState::move(Window* w, RECT r, bool repaint) {
  RECT old = w->rect;
  // Rects are in screen coordinates, so every descendant moves by the same offset. Moving from
  // (10,10) to (30,15) shifts each one by (20,5).
  int dx = r.left - old.left, dy = r.top - old.top;
  w->rect = r;
  layoutChanged();
  // A std::function is used because the lambda calls itself.
  std::function<void(Window*)> shift = [&](Window* p) {
    for (Window* c : p->children) {
      c->rect = {c->rect.left + dx, c->rect.top + dy, c->rect.right + dx, c->rect.bottom + dy};
      shift(c);
    }
  };
  if (dx || dy) shift(w);
  // A hidden window only changes geometry; nothing is repainted.
  if (!reallyVisible(w)) return;
  if (w->parent) {
    RECT pc = clientScreen(w->parent);
    RECT o{old.left - pc.left, old.top - pc.top, old.right - pc.left, old.bottom - pc.top};
    invalidate(w->parent, &o, true);
  } else {
    // The old place is exposed and then the new one is repainted through invalidateTree.
    expose(old);
    drawNonClient(w);
  }
  invalidateTree(w);
  (void)repaint;
}

void WinState::activate(Window* w) {
  // Children and hidden windows cannot be activated; null clears the active window after its focus
  // has been saved.
  if (w && (w->parent || !reallyVisible(w))) return;
  if (active != w) {
    Window* old = active;
    if (old && focus) {
      for (Window* f = focus; f; f = f->parent)
        if (f == old) {
          // The old window's focus is remembered so that re-activating it restores the focus
          // there.
          old->lastFocus = focus;
          break;
        }
    }
    active = w;
  }
  if (!w) return;
  // w counts as on top when no visible window of its own band comes before it. With [T topmost, W,
  // X], T is skipped because its band differs, and W sets wasTop.
  bool wasTop = false;
  for (Window* z : zorder) {
    if (z->style & WS_VISIBLE) {
      wasTop = z == w;
      if (z->topmost == w->topmost || z == w) break;
    }
  }
  if (!wasTop) {
    raise(w);
    drawNonClient(w);
    invalidateTree(w);
  }
  // The remembered focus is used only if it still exists and still lies in w's tree; otherwise w
  // takes the focus.
  Window* f = w->lastFocus && get(w->lastFocus->hwnd) && top(w->lastFocus) == w ? w->lastFocus : w;
  bool inside = false;
  for (Window* x = focus; x; x = x->parent)
    if (x == w) inside = true;
  // If the focus is already inside w, it is left where it is.
  if (!inside) setFocus(f);
}

void WinState::setFocus(Window* w) {
  if (focus == w) return;
  Window* old = focus;
  // State changes before any message, so handlers already see the new focus.
  focus = w;
  if (w) {
    Window* t = top(w);
    if (t) t->lastFocus = w;
  }
  // Without a current thread the focus moves silently.
  if (!currentThread()) return;  // the driver only moves it; nothing to tell
  // Windows of another thread hear of it through their queue: a thread busy elsewhere
  // must not hold up the one that takes the focus.
  SimThread* me = currentThread();
  auto tell = [&](Window* x, UINT msg, HWND other) {
    if (x->thread && x->thread != me) post(x, msg, reinterpret_cast<WPARAM>(other), 0);
    else send(x, msg, reinterpret_cast<WPARAM>(other), 0);
  };
  // The old window may have been destroyed since it had the focus.
  if (old && get(old->hwnd)) tell(old, WM_KILLFOCUS, w ? w->hwnd : nullptr);
  if (focus != w) return;  // the loser took it back
  if (w && get(w->hwnd)) tell(w, WM_SETFOCUS, old ? old->hwnd : nullptr);
}

void WinState::destroy(Window* w) {
  // The destroying flag stops re-entry when a handler destroys the window again during WM_DESTROY.
  if (!w || w->destroyed || w->destroying) return;
  w->destroying = true;
  HWND h = w->hwnd;
  // Owned windows go first.
  std::vector<Window*> owned;
  // Only windows in zorder are collected, so these are owned top-level windows.
  for (Window* z : zorder)
    if (z->owner == w) owned.push_back(z);
  for (Window* o : owned) destroy(o);
  // Hiding first hands activation and focus on before WM_DESTROY is sent.
  if (w->style & WS_VISIBLE) setVisible(w, false, false);
  if (active == w) active = nullptr;
  send(w, WM_DESTROY, 0, 0);
  // This is a copy because each child's destroy erases it from w->children.
  std::vector<Window*> kids = w->children;
  for (Window* c : kids) destroy(c);
  // WM_NCDESTROY is sent only if the handle still resolves after the children are gone.
  if (Window* again = get(h)) send(again, WM_NCDESTROY, 0, 0);
  // Timers die with their window.
  if (w->thread && w->thread->ui) std::erase_if(w->thread->ui->timers, [h](const Timer& t) { return t.hwnd == h; });
  if (w->parent) std::erase(w->parent->children, w);
  std::erase(zorder, w);
  layoutChanged();
  for (Window* f = focus; f; f = f->parent)
    if (f == w) {
      focus = nullptr;
      break;
    }
  // Clears every lastFocus reference so that activate() never restores focus to this window.
  for (auto& [k, o] : windows)
    if (o->lastFocus == w) o->lastFocus = nullptr;
  if (capture == h) capture = nullptr;
  w->destroyed = true;
  // The destroyed flag is read by the visibility checks, so the cache counter moves again after it
  // is set.
  layoutChanged();
  auto it = windows.find(reinterpret_cast<uintptr_t>(h));
  if (it != windows.end()) {
    // The window object is kept in the graveyard, so pointers still held elsewhere refer to live
    // memory.
    graveyard.push_back(std::move(it->second));
    windows.erase(it);
  }
  dev.poke();
}

}  // namespace sim
