#include "platform/sim/winsys.h"
#include "platform/sim/faults.h"

#include <algorithm>

#include "platform/sim/hardware.h"
#include "platform/sim/touch.h"
#include "platform/sim/winsys/win_impl.h"

namespace sim {

namespace {

gfx::Rect toR(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

// r minus cut, as up to four rectangles.
void subtract(const gfx::Rect& r, const gfx::Rect& cut, std::vector<gfx::Rect>& out) {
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

std::vector<gfx::Rect> subtractAll(const std::vector<gfx::Rect>& rs, const RECT& cut) {
  std::vector<gfx::Rect> out;
  for (auto& r : rs) subtract(r, toR(cut), out);
  return out;
}

bool contains(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

int floorDiv4(int v) { return v >= 0 ? v / 4 : -((-v + 3) / 4); }

}  // namespace

std::u16string lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
  return s;
}

WinState& ws() { return dev().windows().state(); }

// ---------------------------------------------------------------- windows

Window* WinState::get(HWND h) const {
  auto it = windows.find(reinterpret_cast<uintptr_t>(h));
  if (it == windows.end() || it->second->destroyed) return nullptr;
  return it->second.get();
}

Window* WinState::top(Window* w) const {
  while (w && w->parent) w = w->parent;
  return w;
}

const WndClass* WinState::findClass(const std::u16string& name) const {
  auto l = lower(name);
  SimThread* t = currentThread();
  Process* p = t ? t->proc : nullptr;
  // A class of the calling process first, then a system class.
  for (auto& c : classes)
    if (c->owner && c->owner == p && lower(c->name) == l) return c.get();
  for (auto& c : classes)
    if (!c->owner && lower(c->name) == l) return c.get();
  return nullptr;
}

bool WinState::reallyVisible(const Window* w) const {
  for (; w; w = w->parent)
    if (w->destroyed || !(w->style & WS_VISIBLE)) return false;
  return true;
}

bool WinState::reallyEnabled(const Window* w) const {
  for (; w; w = w->parent)
    if (w->style & WS_DISABLED) return false;
  return true;
}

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
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

std::vector<gfx::Rect> WinState::visibleRects(const Window* w, bool client) const {
  if (!reallyVisible(w)) return {};
  gfx::Rect r = toR(client ? clientScreen(w) : w->rect).intersect(fb.bounds());
  for (const Window* a = w->parent; a; a = a->parent) r = r.intersect(toR(clientScreen(a)));
  if (r.empty()) return {};
  std::vector<gfx::Rect> rs{r};
  for (const Window* cur = w; cur && !rs.empty(); cur = cur->parent) {
    const auto& sib = cur->parent ? cur->parent->children : zorder;
    for (Window* s : sib) {
      if (s == cur) break;
      if (!s->destroyed && (s->style & WS_VISIBLE)) rs = subtractAll(rs, s->rect);
    }
  }
  if (client)
    for (Window* c : w->children)
      if (!c->destroyed && (c->style & WS_VISIBLE)) rs = subtractAll(rs, c->rect);
  return rs;
}

void WinState::raise(Window* w) {
  if (w->parent) return;
  // Owned windows stay above their owner, in its band or a higher one.
  if (w->owner && w->owner->topmost) w->topmost = true;
  std::erase(zorder, w);
  auto pos = zorder.begin();
  if (!w->topmost)
    while (pos != zorder.end() && (*pos)->topmost) ++pos;
  zorder.insert(pos, w);
  std::vector<Window*> owned;
  for (Window* z : zorder)
    if (z->owner == w && z != w) owned.push_back(z);
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) raise(*it);
}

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

void WinState::setVisible(Window* w, bool visible, bool act) {
  bool was = (w->style & WS_VISIBLE) != 0;
  if (visible == was) {
    if (visible && act && !w->parent) activate(w);
    return;
  }
  if (visible) {
    w->style |= WS_VISIBLE;
    if (!w->parent) drawNonClient(w);
    invalidateTree(w);
    if (act && !w->parent) activate(w);
  } else {
    w->style &= ~WS_VISIBLE;
    if (w->parent) {
      RECT pc = clientScreen(w->parent);
      RECT r{w->rect.left - pc.left, w->rect.top - pc.top, w->rect.right - pc.left, w->rect.bottom - pc.top};
      invalidate(w->parent, &r, true);
    } else {
      expose(w->rect);
    }
    if (focus) {
      for (Window* f = focus; f; f = f->parent)
        if (f == w) {
          setFocus(w->parent ? top(w) : nullptr);
          break;
        }
    }
    if (active == w) {
      active = nullptr;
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
  int dx = r.left - old.left, dy = r.top - old.top;
  w->rect = r;
  std::function<void(Window*)> shift = [&](Window* p) {
    for (Window* c : p->children) {
      c->rect = {c->rect.left + dx, c->rect.top + dy, c->rect.right + dx, c->rect.bottom + dy};
      shift(c);
    }
  };
  if (dx || dy) shift(w);
  if (!reallyVisible(w)) return;
  if (w->parent) {
    RECT pc = clientScreen(w->parent);
    RECT o{old.left - pc.left, old.top - pc.top, old.right - pc.left, old.bottom - pc.top};
    invalidate(w->parent, &o, true);
  } else {
    expose(old);
    drawNonClient(w);
  }
  invalidateTree(w);
  (void)repaint;
}

void WinState::activate(Window* w) {
  if (w && (w->parent || !reallyVisible(w))) return;
  if (active != w) {
    Window* old = active;
    if (old && focus) {
      for (Window* f = focus; f; f = f->parent)
        if (f == old) {
          old->lastFocus = focus;
          break;
        }
    }
    active = w;
  }
  if (!w) return;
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
  Window* f = w->lastFocus && get(w->lastFocus->hwnd) && top(w->lastFocus) == w ? w->lastFocus : w;
  bool inside = false;
  for (Window* x = focus; x; x = x->parent)
    if (x == w) inside = true;
  if (!inside) setFocus(f);
}

void WinState::setFocus(Window* w) {
  if (focus == w) return;
  Window* old = focus;
  focus = w;
  if (w) {
    Window* t = top(w);
    if (t) t->lastFocus = w;
  }
  if (!currentThread()) return;  // the driver only moves it; nothing to tell
  // Windows of another thread hear of it through their queue: a thread busy elsewhere
  // must not hold up the one that takes the focus.
  SimThread* me = currentThread();
  auto tell = [&](Window* x, UINT msg, HWND other) {
    if (x->thread && x->thread != me) post(x, msg, reinterpret_cast<WPARAM>(other), 0);
    else send(x, msg, reinterpret_cast<WPARAM>(other), 0);
  };
  if (old && get(old->hwnd)) tell(old, WM_KILLFOCUS, w ? w->hwnd : nullptr);
  if (focus != w) return;  // the loser took it back
  if (w && get(w->hwnd)) tell(w, WM_SETFOCUS, old ? old->hwnd : nullptr);
}

void WinState::destroy(Window* w) {
  if (!w || w->destroyed || w->destroying) return;
  w->destroying = true;
  HWND h = w->hwnd;
  // Owned windows go first.
  std::vector<Window*> owned;
  for (Window* z : zorder)
    if (z->owner == w) owned.push_back(z);
  for (Window* o : owned) destroy(o);
  if (w->style & WS_VISIBLE) setVisible(w, false, false);
  if (active == w) active = nullptr;
  send(w, WM_DESTROY, 0, 0);
  std::vector<Window*> kids = w->children;
  for (Window* c : kids) destroy(c);
  if (Window* again = get(h)) send(again, WM_NCDESTROY, 0, 0);
  // Timers die with their window.
  if (w->thread && w->thread->ui) std::erase_if(w->thread->ui->timers, [h](const Timer& t) { return t.hwnd == h; });
  if (w->parent) std::erase(w->parent->children, w);
  std::erase(zorder, w);
  for (Window* f = focus; f; f = f->parent)
    if (f == w) {
      focus = nullptr;
      break;
    }
  for (auto& [k, o] : windows)
    if (o->lastFocus == w) o->lastFocus = nullptr;
  if (capture == h) capture = nullptr;
  w->destroyed = true;
  auto it = windows.find(reinterpret_cast<uintptr_t>(h));
  if (it != windows.end()) {
    graveyard.push_back(std::move(it->second));
    windows.erase(it);
  }
  dev.poke();
}

// ---------------------------------------------------------------- painting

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

void WinState::expose(const RECT& sr) {
  for (Window* w : zorder) {
    if (!reallyVisible(w)) continue;
    gfx::Rect x = toR(w->rect).intersect(toR(sr));
    if (x.empty()) continue;
    drawNonClient(w);
    RECT c = clientScreen(w);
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
  std::vector<gfx::Rect> rs{toR(sr).intersect(fb.bounds())};
  for (Window* w : zorder)
    if (reallyVisible(w)) rs = subtractAll(rs, w->rect);
  for (auto& r : rs) fb.fill(r, gfx::fromColorref(kDesktopColor));
  touchScreen();
}

namespace {
// Caption buttons, right to left: close (WS_SYSMENU), then OK (WS_EX_CAPTIONOKBTN).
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
}  // namespace

void WinState::drawNonClient(Window* w) {
  if (w->parent || !reallyVisible(w)) return;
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

// ---------------------------------------------------------------- messages

ThreadUi& WinState::ui(SimThread* t) {
  if (!t->ui) {
    t->ui = std::make_shared<ThreadUi>();
    t->ui->thread = t;
  }
  return *t->ui;
}

LRESULT WinState::call(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!w) return 0;
  WNDPROC p = w->wndProc;
  return p ? p(w->hwnd, msg, wp, lp) : 0;
}

namespace {
std::string messageName(UINT m) {
  switch (m) {
    case WM_GETTEXT: return "WM_GETTEXT";
    case WM_SETTEXT: return "WM_SETTEXT";
    case WM_GETTEXTLENGTH: return "WM_GETTEXTLENGTH";
    case BM_GETCHECK: return "BM_GETCHECK";
    case BM_SETCHECK: return "BM_SETCHECK";
    case WM_KILLFOCUS: return "WM_KILLFOCUS";
    case WM_SETFOCUS: return "WM_SETFOCUS";
    case WM_COMMAND: return "WM_COMMAND";
    case WM_CLOSE: return "WM_CLOSE";
    case WM_DESTROY: return "WM_DESTROY";
    case PBM_SETPOS: return "PBM_SETPOS";
    default: return "message " + std::to_string(m);
  }
}
}  // namespace

LRESULT WinState::send(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!w) return 0;
  SimThread* me = currentThread();
  if (!me) return 0;  // the driver never calls into programs
  if (!w->thread || w->thread == me) {
    dev.sched().checkKilled();
    return call(w, msg, wp, lp);
  }
  if (w->thread->state == SimThread::State::Finished || w->thread->finishing) return 0;
  auto sm = std::make_shared<SentMessage>(SentMessage{w->hwnd, msg, wp, lp});
  ui(w->thread).sent.push_back(sm);
  dev.poke();
  ThreadUi& mine = ui(me);
  std::string what = "SendMessage " + messageName(msg) + " to " + describe(w) + " (thread " +
                     std::to_string(w->thread->tid) + ")";
  while (!sm->done) {
    if (processSent(mine)) continue;
    if (dev.sched().block(WaitSpec{what, [sm, &mine] { return sm->done || !mine.sent.empty(); }, std::nullopt, {}}) ==
        WaitOutcome::TimedOut)
      return 0;  // unwinding: the thread may not wait any more
  }
  return sm->result;
}

bool WinState::post(Window* w, UINT msg, WPARAM wp, LPARAM lp, std::vector<POINT>* samples) {
  if (!w) return false;
  if (!w->thread) return true;  // system windows act at once or not at all
  if (w->thread->state == SimThread::State::Finished) return false;
  ThreadUi& u = ui(w->thread);
  MSG m{w->hwnd, msg, wp, lp, dev.tickCount(), penAt};
  if (msg == WM_MOUSEMOVE) {
    // A newer move replaces the queued one, so a slow handler never falls
    // behind the pen; the samples in between stay for GetMouseMovePoints.
    auto queued = std::find_if(u.posted.begin(), u.posted.end(), [](const MSG& q) { return q.message == WM_MOUSEMOVE; });
    if (queued != u.posted.end()) u.posted.erase(queued);
    else u.queuedSamples.clear();
    if (samples) u.queuedSamples.insert(u.queuedSamples.end(), samples->begin(), samples->end());
    if (u.queuedSamples.size() > kMoveSamplesKept)
      u.queuedSamples.erase(u.queuedSamples.begin(), u.queuedSamples.end() - kMoveSamplesKept);
  }
  u.posted.push_back(m);
  dev.poke();
  return true;
}

bool WinState::processSent(ThreadUi& u) {
  if (u.sent.empty()) return false;
  auto sm = u.sent.front();
  u.sent.pop_front();
  Window* w = get(sm->hwnd);
  try {
    sm->result = w ? call(w, sm->msg, sm->w, sm->l) : 0;
  } catch (...) {
    sm->done = true;
    dev.poke();
    throw;
  }
  sm->done = true;
  dev.poke();
  return true;
}

bool WinState::timerDue(const ThreadUi& u) const {
  for (auto& t : u.timers)
    if (t.due <= dev.now()) return true;
  return false;
}

std::optional<uint64_t> WinState::nextTimer(const ThreadUi& u) const {
  std::optional<uint64_t> best;
  for (auto& t : u.timers)
    if (!best || t.due < *best) best = t.due;
  return best;
}

bool WinState::hasWork(ThreadUi& u, HWND) const {
  return !u.sent.empty() || !u.posted.empty() || u.quit || timerDue(u) ||
         const_cast<WinState*>(this)->findDirty(u) != nullptr;
}

std::string WinState::waitName(SimThread* t) const {
  ThreadUi& u = *t->ui;
  if (!u.waitWhat.empty()) return u.waitWhat.back();
  std::string s = "GetMessage (" + (t->proc ? t->proc->nameUtf8() : std::string("?"));
  for (Window* w : zorder)
    if (w->thread == t) {
      s += " " + describe(w);
      break;
    }
  return s + ")";
}

bool WinState::getMessage(MSG* m, HWND filter, UINT mn, UINT mx, bool remove, bool wait) {
  SimThread* me = &self();
  ThreadUi& u = ui(me);
  auto matches = [&](const MSG& x) {
    if (filter) {
      Window* fw = get(filter);
      bool in = false;
      for (Window* w = get(x.hwnd); w; w = w->parent)
        if (w == fw) in = true;
      if (!in) return false;
    }
    if (mn == 0 && mx == 0) return true;
    return x.message >= mn && x.message <= mx;
  };
  for (;;) {
    dev.sched().checkKilled();
    while (processSent(u)) {
    }
    for (auto it = u.posted.begin(); it != u.posted.end(); ++it) {
      if (!matches(*it)) continue;
      *m = *it;
      if (remove) {
        if (it->message == WM_MOUSEMOVE) {
          u.currentSamples = std::move(u.queuedSamples);
          u.queuedSamples.clear();
        }
        u.posted.erase(it);
      }
      return true;
    }
    if (u.quit) {
      *m = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(u.quitCode), 0, dev.tickCount(), penAt};
      if (remove) u.quit = false;
      return true;
    }
    if (Window* d = findDirty(u)) {
      MSG p{d->hwnd, WM_PAINT, 0, 0, dev.tickCount(), penAt};
      if (matches(p)) {
        *m = p;
        return true;
      }
    }
    Timer* due = nullptr;
    for (auto& t : u.timers)
      if (t.due <= dev.now() && (!due || t.due < due->due)) due = &t;
    if (due) {
      MSG t{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->fn), dev.tickCount(), penAt};
      if (matches(t)) {
        *m = t;
        if (remove) {
          // Missed periods do not pile up.
          while (due->due <= dev.now()) due->due += std::max<uint32_t>(due->period, 1);
        }
        return true;
      }
    }
    if (!wait) return false;
    auto outcome = dev.sched().block(WaitSpec{waitName(me), [this, &u, filter] { return hasWork(u, filter); },
                                              std::nullopt, [this, &u] { return nextTimer(u); }});
    if (outcome == WaitOutcome::TimedOut && me->killed && !hasWork(u, filter)) {
      // Unwinding: message loops end.
      *m = MSG{nullptr, WM_QUIT, 0, 0, dev.tickCount(), penAt};
      return true;
    }
  }
}

void WinState::threadEnded(SimThread* t) {
  std::vector<Window*> mine;
  for (Window* w : zorder)
    if (w->thread == t) mine.push_back(w);
  for (Window* w : mine) destroy(w);
  // Children of other threads' windows, if any.
  std::vector<Window*> rest;
  for (auto& [k, w] : windows)
    if (w->thread == t && !w->destroyed) rest.push_back(w.get());
  for (Window* w : rest) destroy(w);
  if (t->ui) {
    for (auto& sm : t->ui->sent) sm->done = true;
    t->ui->sent.clear();
    t->ui->timers.clear();
    t->ui->posted.clear();
    t->ui->queuedSamples.clear();
  }
  dev.poke();
}

void WinState::processEnded(Process* p) {
  std::vector<Window*> rest;
  for (auto& [k, w] : windows)
    if (w->proc == p && !w->destroyed && !w->parent) rest.push_back(w.get());
  for (Window* w : rest) destroy(w);
  std::erase_if(classes, [p](const std::unique_ptr<WndClass>& c) { return c->owner == p; });
}

// ---------------------------------------------------------------- modal loops

INT_PTR WinState::modalLoop(Window* dlg, HWND owner, const std::function<BOOL(MSG*)>& pretranslate,
                            const std::string& what) {
  HWND h = dlg->hwnd;
  Window* ow = get(owner);
  bool disabled = false;
  if (ow && !(ow->style & WS_DISABLED)) {
    ow->style |= WS_DISABLED;
    disabled = true;
  }
  if (!(dlg->style & WS_VISIBLE)) setVisible(dlg, true, true);
  else activate(dlg);
  ThreadUi& u = ui(&self());
  u.waitWhat.push_back(what);
  struct Pop {
    ThreadUi& u;
    ~Pop() { u.waitWhat.pop_back(); }
  } pop{u};
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    Window* d = get(h);
    if (!d || d->ended) break;
    MSG m;
    getMessage(&m, nullptr, 0, 0, true, true);
    if (m.message == WM_QUIT) {
      quit = true;
      quitCode = static_cast<int>(m.wParam);
      break;
    }
    if (!pretranslate || !pretranslate(&m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  if (quit) {
    u.quit = true;
    u.quitCode = quitCode;
  }
  Window* d = get(h);
  INT_PTR result = d ? d->result : IDCANCEL;
  // The owner comes back before the dialog goes, so that it takes the activation.
  Window* ow2 = get(owner);
  if (disabled && ow2) {
    ow2->style &= ~WS_DISABLED;
    invalidate(ow2, nullptr, false);
  }
  if (d) setVisible(d, false, false);
  if (ow2 && reallyVisible(ow2)) activate(ow2);
  return result;
}

// ---------------------------------------------------------------- GDI bookkeeping

HGDIOBJ WinState::addGdi(std::unique_ptr<GdiObj> o) {
  uintptr_t h = nextGdi;
  nextGdi += 4;
  gdi[h] = std::move(o);
  return reinterpret_cast<HGDIOBJ>(h);
}

GdiObj* WinState::gdiObj(HGDIOBJ h) const {
  auto it = gdi.find(reinterpret_cast<uintptr_t>(h));
  return it == gdi.end() ? nullptr : it->second.get();
}

DC* WinState::dc(HDC h) const {
  auto it = dcs.find(reinterpret_cast<uintptr_t>(h));
  return it == dcs.end() ? nullptr : it->second.get();
}

HDC WinState::addDc(std::unique_ptr<DC> d) {
  uintptr_t h = nextGdi;
  nextGdi += 4;
  dcs[h] = std::move(d);
  return reinterpret_cast<HDC>(h);
}

DrawTarget WinState::target(DC& d) {
  DrawTarget t;
  if (d.kind == DC::Memory) {
    GdiObj* b = gdiObj(d.bitmap);
    if (!b || b->kind != GdiObj::Bitmap) return t;
    t.surface = &b->bmp;
    t.clips = {b->bmp.bounds()};
    return t;
  }
  if (!d.hwnd) {  // the whole screen
    t.surface = &fb;
    t.clips = {fb.bounds()};
    t.screen = true;
    return t;
  }
  Window* w = get(d.hwnd);
  if (!w) return t;
  RECT o = d.client ? clientScreen(w) : w->rect;
  t.surface = &fb;
  t.ox = o.left;
  t.oy = o.top;
  t.clips = visibleRects(w, d.client);
  if (!d.client) {
    // A window DC of a top-level window draws over its frame too, not over its children.
    for (Window* c : w->children)
      if (c->style & WS_VISIBLE) t.clips = subtractAll(t.clips, c->rect);
  }
  if (d.paintClip) {
    std::vector<gfx::Rect> in;
    for (auto& c : t.clips) {
      auto x = c.intersect(toR(*d.paintClip));
      if (!x.empty()) in.push_back(x);
    }
    t.clips = std::move(in);
  }
  t.screen = true;
  return t;
}

void WinState::fill(DC& d, RECT r, COLORREF c) {
  DrawTarget t = target(d);
  if (!t.surface) return;
  gfx::Rect rr = toR(r).offset(t.ox, t.oy);
  for (auto& cl : t.clips) t.surface->fill(rr, gfx::fromColorref(c), cl);
  if (t.screen) touchScreen();
}

void WinState::text(DC& d, RECT box, const std::u16string& s, COLORREF c, gfx::HAlign h, gfx::VAlign v, bool wrap) {
  DrawTarget t = target(d);
  if (!t.surface) return;
  auto font = gfx::Font::get(d.fontEm);
  gfx::Rect b = toR(box).offset(t.ox, t.oy);
  for (auto& cl : t.clips) font->drawBox(*t.surface, b, s, gfx::fromColorref(c), h, v, wrap, cl);
  if (t.screen) touchScreen();
}

// ---------------------------------------------------------------- the window system

WindowSystem::WindowSystem(Device& dev) : dev_(dev), st_(std::make_unique<WinState>(dev)) {}
WindowSystem::~WindowSystem() = default;

void WindowSystem::boot() {
  WinState& st = *st_;
  st.fb.reset(dev_.config().screenWidth, dev_.config().screenHeight, gfx::fromColorref(kDesktopColor));
  registerSystemClasses(st);
  dev_.onThreadExit.push_back([this](SimThread* t) { st_->threadEnded(t); });
  dev_.onProcessExit.push_back([this](Process* p) { st_->processEnded(p); });
  if (dev_.config().taskbar) {
    auto w = std::make_unique<Window>();
    w->hwnd = reinterpret_cast<HWND>(st.nextHwnd);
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
  for (int id : w->mbButtons)
    for (const Window* c : w->children)
      if (c->id == id) mi.buttonRects.push_back(c->rect);
  (void)st;
  return mi;
}
}  // namespace

std::vector<WindowInfo> WindowSystem::topLevelWindows() const {
  std::vector<WindowInfo> out;
  for (const Window* w : st_->zorder) out.push_back(windowInfo(*st_, w));
  return out;
}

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

namespace {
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
  POINT q = dev_.touch().report({x * 4, y * 4});
  x = floorDiv4(q.x), y = floorDiv4(q.y);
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
  POINT q = dev_.touch().report({x * 4, y * 4});
  x = floorDiv4(q.x), y = floorDiv4(q.y);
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

int WindowSystem::width() const { return st_->fb.width(); }
int WindowSystem::height() const { return st_->fb.height(); }
int WindowSystem::backlightLevel() const { return dev_.hw().backlightLevel(); }
const gfx::Surface& WindowSystem::framebuffer() const { return st_->fb; }
gfx::Surface WindowSystem::screen() const {
  gfx::Surface s = gfx::dimmed(st_->fb, backlightLevel());
  throughPanel(dev_.config().faults, s);
  return s;
}

uint32_t WindowSystem::screenPixel(int x, int y) const {
  const Faults& f = dev_.config().faults;
  if (f.deadPixels)
    for (auto [dx, dy] : deadPixelPositions(f.deadPixels, st_->fb.width(), st_->fb.height()))
      if (dx == x && dy == y) return 0;
  gfx::Surface one(1, 1, st_->fb.get(x, y));
  return gfx::dimmed(one, backlightLevel()).get(0, 0) & ~f.missingChannels & 0xFFFFFFu;
}

bool WindowSystem::screenshot(const std::filesystem::path& png) const { return gfx::writePng(screen(), png); }

uint64_t WindowSystem::frameCounter() const {
  int level = backlightLevel();
  if (level != st_->shownBacklight) {
    st_->shownBacklight = level;
    ++st_->backlightBumps;
  }
  return st_->frame + st_->backlightBumps;
}

bool WindowSystem::needsRepaint(uint64_t& seen) const {
  uint64_t now = frameCounter();
  if (now == seen) return false;
  seen = now;
  return true;
}

}  // namespace sim
