// Windows, messages, timers, focus and painting over the simulated window system.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/touch.h"
#include "platform/sim/winsys/win_impl.h"
#include "windows.h"

using sim::dev;
using sim::json;
using sim::utf8;
using sim::Window;
using sim::ws;

namespace {

// Resolves a handle through the window system's registry. Callers treat a null result as an
// unknown or already destroyed handle, which is why most calls below look a window up again after
// sending a message.
Window* win(HWND h) { return ws().get(h); }

// Trace records store a handle as its integer value.
json hwndJson(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// A null string becomes empty, so null class or window names compare and store like "".
std::u16string str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// A window with no owning process counts as belonging to the caller.
bool sameProcess(const Window* w) { return !w->proc || w->proc == &sim::proc(); }

}  // namespace

// ---------------------------------------------------------------- classes and windows

ATOM RegisterClassW(CONST WNDCLASSW* wc) {
  auto& st = ws();
  // A null record or a missing class name sets ERROR_INVALID_PARAMETER and returns atom 0.
  if (!wc || !wc->lpszClassName) return sim::fail(ERROR_INVALID_PARAMETER, ATOM(0));
  auto l = sim::lower(wc->lpszClassName);
  // The duplicate check ignores case and looks only at classes owned by the calling process, so
  // two processes can each register the same name.
  for (auto& c : st.classes)
    if (c->owner == &sim::proc() && sim::lower(c->name) == l) return sim::fail(1410 /*ERROR_CLASS_ALREADY_EXISTS*/, ATOM(0));
  auto c = std::make_unique<sim::WndClass>();
  c->name = wc->lpszClassName;
  c->proc = wc->lpfnWndProc;
  c->background = wc->hbrBackground;
  c->style = wc->style;
  c->owner = &sim::proc();
  st.classes.push_back(std::move(c));
  // The atom is 0xC000 plus the list size after the push: the first class in an empty list gets
  // 0xC001, the third gets 0xC003.
  return static_cast<ATOM>(0xC000 + st.classes.size());
}

// The instance handle is ignored. Only the caller's own classes are removed, matched without
// regard to case. FALSE means nothing matched, and no error code is set.
BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  auto& st = ws();
  auto l = sim::lower(str(name));
  auto n = std::erase_if(st.classes, [&](const std::unique_ptr<sim::WndClass>& c) {
    return c->owner == &sim::proc() && sim::lower(c->name) == l;
  });
  return n ? TRUE : FALSE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int cx, int cy,
                     HWND parent, HMENU menu, HINSTANCE, LPVOID param) {
  auto& st = ws();
  // Checked before any lookup or allocation, so nothing is created when the scheduler's check
  // stops the caller here.
  st.dev.sched().checkKilled();
  const sim::WndClass* cls = st.findClass(str(className));
  if (!cls) return sim::fail(1407 /*ERROR_CANNOT_FIND_WND_CLASS*/, HWND(nullptr));
  Window* pw = parent ? win(parent) : nullptr;
  if (parent && !pw) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
  // A child style needs a parent, so a top-level WS_CHILD request fails with error 1406.
  if ((style & WS_CHILD) && !pw) return sim::fail(1406 /*ERROR_TLW_WITH_WSCHILD*/, HWND(nullptr));
  auto w = std::make_unique<Window>();
  w->hwnd = reinterpret_cast<HWND>(st.nextHwnd);
  // Handles are handed out 4 apart from a running counter.
  st.nextHwnd += 4;
  w->cls = cls;
  w->text = str(windowName);
  // The visible bit is held back until WM_CREATE has succeeded, and it is applied at the end
  // through setVisible.
  w->style = style & ~WS_VISIBLE;
  w->exStyle = exStyle;
  w->thread = &sim::self();
  w->proc = &sim::proc();
  w->wndProc = cls->proc;
  w->topmost = (exStyle & WS_EX_TOPMOST) != 0;
  // CW_USEDEFAULT in x places the window at (0,0) whatever y says. CW_USEDEFAULT in cx makes it as
  // large as the framebuffer, ignoring cy.
  if (x == CW_USEDEFAULT) x = 0, y = 0;
  if (cx == CW_USEDEFAULT) cx = st.fb.width(), cy = st.fb.height();
  Window* raw = w.get();
  if (style & WS_CHILD) {
    RECT pc = st.clientScreen(pw);
    // Child coordinates are relative to the parent's client area and are stored in screen
    // coordinates. With the parent client at (10,30) and x=5, y=5, cx=20, cy=10, the rect is
    // {15,35,35,45}.
    raw->rect = {pc.left + x, pc.top + y, pc.left + x + cx, pc.top + y + cy};
    raw->parent = pw;
    // For a child, the menu argument carries the control id.
    raw->id = static_cast<int>(reinterpret_cast<uintptr_t>(menu));
    pw->children.push_back(raw);
    st.layoutChanged();
  } else {
    raw->rect = {x, y, x + cx, y + cy};
    // An owner is always a top-level window, so a parent given to a top-level window is replaced
    // by its top-level ancestor.
    raw->owner = pw ? st.top(pw) : nullptr;
    st.zorder.push_back(raw);
    st.raise(raw);
  }
  // The window is registered before WM_CREATE is sent, so win(h) and other calls made from inside
  // the create handler can see it.
  st.windows[reinterpret_cast<uintptr_t>(raw->hwnd)] = std::move(w);
  HWND h = raw->hwnd;
  // A create handler returning -1 rejects the window. It is destroyed and the caller gets null.
  if (st.call(raw, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    st.destroy(raw);
    return nullptr;
  }
  // The create handler may itself have destroyed the window. In that case raw is stale and null is
  // returned.
  if (!win(h)) return nullptr;
  // Only top-level windows are activated when shown.
  if (style & WS_VISIBLE) st.setVisible(raw, true, !raw->parent);
  return h;
}

BOOL DestroyWindow(HWND h) {
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  ws().destroy(w);
  return TRUE;
}

BOOL IsWindow(HWND h) { return win(h) ? TRUE : FALSE; }
BOOL IsWindowVisible(HWND h) {
  Window* w = win(h);
  // Uses the window system's visibility test, not the WS_VISIBLE bit alone.
  return w && ws().reallyVisible(w);
}
BOOL IsWindowEnabled(HWND h) {
  Window* w = win(h);
  return w && !(w->style & WS_DISABLED);
}

// Returns the previous state as TRUE for disabled and FALSE for enabled, not as success.
BOOL EnableWindow(HWND h, BOOL enable) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  // When the window is already in the requested state, no message is sent and no repaint happens.
  if (enable == !wasDisabled) return wasDisabled;
  if (enable) w->style &= ~WS_DISABLED;
  else w->style |= WS_DISABLED;
  st.send(w, WM_ENABLE, enable ? TRUE : FALSE, 0);
  // WM_ENABLE may destroy the window, so the follow-up steps run only when the handle still
  // resolves.
  if (Window* again = win(h)) {
    st.invalidate(again, nullptr, true);
    if (!enable) {
      // Walks up from the focused window, so focus leaves when it sits on this window or on any
      // descendant. A disabled child hands focus to its top-level window, and a disabled top-level
      // window clears focus.
      for (Window* f = st.focus; f; f = f->parent)
        if (f == again) {
          st.setFocus(again->parent ? st.top(again) : nullptr);
          break;
        }
    }
  }
  return wasDisabled;
}

BOOL ShowWindow(HWND h, int cmd) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) {
    // An unknown handle is traced with a failed result and returns FALSE without setting an error
    // code.
    st.dev.trace().record("ShowWindow", json{{"hWnd", hwndJson(h)}, {"nCmdShow", cmd}}, false);
    return FALSE;
  }
  BOOL was = (w->style & WS_VISIBLE) ? TRUE : FALSE;
  // SW_HIDE and SW_MINIMIZE hide the window, and every other command shows it. SW_SHOWNA,
  // SW_SHOWNOACTIVATE and SW_MINIMIZE leave activation alone.
  bool show = cmd != SW_HIDE && cmd != SW_MINIMIZE;
  bool activate = cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && cmd != SW_MINIMIZE;
  // WM_SHOWWINDOW is sent only when the visible bit actually changes.
  if (show && !was) st.send(w, WM_SHOWWINDOW, TRUE, 0);
  if (!show && was) st.send(w, WM_SHOWWINDOW, FALSE, 0);
  // Looked up again because the WM_SHOWWINDOW handler may have destroyed the window.
  if ((w = win(h))) st.setVisible(w, show, activate && !w->parent);
  // Only windows of class "hhtaskbar", compared without case, are traced on success.
  if (w && w->cls && sim::lower(w->cls->name) == u"hhtaskbar")
    st.dev.trace().record("ShowWindow",
                          json{{"hWnd", hwndJson(h)}, {"class", utf8(w->cls->name)}, {"nCmdShow", cmd}}, was);
  // The result is the previous visible bit, not success.
  return was;
}

BOOL UpdateWindow(HWND h) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return FALSE;
  // Paints synchronously only when an update is pending and the window belongs to the calling
  // thread. Otherwise it returns TRUE without painting.
  if (w->dirty && w->thread == &sim::self()) st.call(w, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL repaint) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Negative sizes collapse to an empty rect rather than an inverted one.
  RECT r{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
  // For a child, x and y are relative to the parent's client area. With the parent client at
  // (10,30), MoveWindow(child,5,5,20,10) stores {15,35,35,45}.
  if (w->parent) {
    RECT pc = st.clientScreen(w->parent);
    r = {r.left + pc.left, r.top + pc.top, r.right + pc.left, r.bottom + pc.top};
  }
  st.move(w, r, repaint);
  st.send(w, WM_SIZE, 0, MAKELPARAM(cx, cy));
  return TRUE;
}

BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Z-order applies only to top-level windows and only without SWP_NOZORDER.
  if (!(flags & SWP_NOZORDER) && !w->parent) {
    // HWND_TOPMOST and HWND_NOTOPMOST only change the flag here. They then fall to the raise
    // branch below, so the window is also moved up within its band.
    if (after == HWND_TOPMOST) {
      w->topmost = true;
      w->exStyle |= WS_EX_TOPMOST;
    } else if (after == HWND_NOTOPMOST) {
      w->topmost = false;
      w->exStyle &= ~WS_EX_TOPMOST;
    }
    // The end of zorder is the bottom. The window's old area is exposed so that whatever it
    // covered repaints.
    if (after == HWND_BOTTOM) {
      std::erase(st.zorder, w);
      st.zorder.push_back(w);
      st.layoutChanged();
      st.expose(w->rect);
    } else {
      // Any other insert-after value, including a real window handle, simply raises the window.
      st.raise(w);
      if (st.reallyVisible(w)) {
        st.drawNonClient(w);
        st.invalidate(w, nullptr, true);
        for (Window* c : w->children) st.invalidate(c, nullptr, true);
      }
    }
  }
  // Both SWP_NOMOVE and SWP_NOSIZE must be set to skip MoveWindow.
  if (!(flags & SWP_NOMOVE) || !(flags & SWP_NOSIZE)) {
    RECT r = w->rect;
    if (w->parent) {
      RECT pc = st.clientScreen(w->parent);
      // The current screen rect is turned back into parent-client coordinates, because MoveWindow
      // expects them. A child at screen {15,35,35,45} under a client origin of (10,30) becomes
      // {5,5,25,15}, so SWP_NOMOVE keeps (5,5) and SWP_NOSIZE keeps 20x10.
      r = {r.left - pc.left, r.top - pc.top, r.right - pc.left, r.bottom - pc.top};
    }
    int nx = (flags & SWP_NOMOVE) ? r.left : x, ny = (flags & SWP_NOMOVE) ? r.top : y;
    int ncx = (flags & SWP_NOSIZE) ? r.right - r.left : cx, ncy = (flags & SWP_NOSIZE) ? r.bottom - r.top : cy;
    MoveWindow(h, nx, ny, ncx, ncy, !(flags & SWP_NOREDRAW));
  }
  // Looked up again, because MoveWindow sends WM_SIZE.
  if ((w = win(h))) {
    if (flags & SWP_SHOWWINDOW) st.setVisible(w, true, !(flags & SWP_NOACTIVATE) && !w->parent);
    if (flags & SWP_HIDEWINDOW) st.setVisible(w, false, false);
  }
  return TRUE;
}

BOOL GetWindowRect(HWND h, LPRECT r) {
  Window* w = win(h);
  // A null output pointer is also reported as an invalid window handle.
  if (!w || !r) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  *r = w->rect;
  return TRUE;
}

BOOL GetClientRect(HWND h, LPRECT r) {
  Window* w = win(h);
  if (!w || !r) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Sizes the client area from its screen rect. The result always starts at (0,0).
  RECT c = ws().clientScreen(w);
  *r = {0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT n) {
  auto& st = ws();
  int fx = 0, fy = 0, tx = 0, ty = 0;
  // A null handle stands for the screen, whose origin is (0,0).
  if (from) {
    Window* w = win(from);
    if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    RECT c = st.clientScreen(w);
    fx = c.left, fy = c.top;
  }
  if (to) {
    Window* w = win(to);
    if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, 0);
    RECT c = st.clientScreen(w);
    tx = c.left, ty = c.top;
  }
  // The offset is the source client origin minus the target client origin. Mapping from a client
  // at (10,30) to the screen gives dx=10 and dy=30, and the point (5,5) becomes (15,35).
  int dx = fx - tx, dy = fy - ty;
  for (UINT i = 0; i < n; ++i) pts[i].x += dx, pts[i].y += dy;
  // The offset is packed with dx in the low word and dy in the high word.
  return MAKELONG(dx, dy);
}

// MapWindowPoints returns 0 both on failure and for a zero offset, such as a client area at (0,0).
// The handle check keeps the zero-offset case a success.
BOOL ClientToScreen(HWND h, LPPOINT p) { return MapWindowPoints(h, nullptr, p, 1) || win(h); }
BOOL ScreenToClient(HWND h, LPPOINT p) { return MapWindowPoints(nullptr, h, p, 1) || win(h); }

// Searches top-level windows only, in zorder order, and returns the first match. Class names are
// compared without case and titles exactly. A null argument matches any window.
HWND FindWindowW(LPCWSTR cls, LPCWSTR name) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  auto lc = sim::lower(str(cls));
  for (Window* w : st.zorder) {
    if (cls && (!w->cls || sim::lower(w->cls->name) != lc)) continue;
    if (name && w->text != name) continue;
    return w->hwnd;
  }
  return nullptr;
}

HWND GetParent(HWND h) {
  Window* w = win(h);
  if (!w) return nullptr;
  // A child reports its parent, and a top-level window reports its owner.
  return w->parent ? w->parent->hwnd : (w->owner ? w->owner->hwnd : nullptr);
}

HWND GetWindow(HWND h, UINT cmd) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return nullptr;
  // Siblings are the parent's children, or the whole top-level z-order for a top-level window.
  const auto& sib = w->parent ? w->parent->children : st.zorder;
  switch (cmd) {
    case GW_CHILD: return w->children.empty() ? nullptr : w->children.front()->hwnd;
    case GW_OWNER: return w->owner ? w->owner->hwnd : nullptr;
    case GW_HWNDFIRST: return sib.empty() ? nullptr : sib.front()->hwnd;
    case GW_HWNDLAST: return sib.empty() ? nullptr : sib.back()->hwnd;
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
      auto it = std::find(sib.begin(), sib.end(), w);
      if (cmd == GW_HWNDNEXT) return (it == sib.end() || it + 1 == sib.end()) ? nullptr : (*(it + 1))->hwnd;
      // A window missing from its sibling list gives null for GW_HWNDNEXT. For GW_HWNDPREV, the
      // first entry gives null.
      return it == sib.begin() ? nullptr : (*(it - 1))->hwnd;
    }
  }
  return nullptr;
}

HWND GetDlgItem(HWND dlg, int id) {
  Window* w = win(dlg);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
  for (Window* c : w->children)
    if ((c->id & 0xFFFF) == (id & 0xFFFF)) return c->hwnd;
  return sim::fail(1421 /*ERROR_CONTROL_ID_NOT_FOUND*/, HWND(nullptr));
}

int GetDlgCtrlID(HWND h) {
  Window* w = win(h);
  return w ? w->id : 0;
}

// Hit testing is done by the device's window layer.
HWND WindowFromPoint(POINT p) { return dev().windows().windowAt(p.x, p.y); }

int GetClassNameW(HWND h, LPWSTR buf, int n) {
  Window* w = win(h);
  if (!w || !buf || n <= 0) return 0;
  std::u16string c = w->cls ? w->cls->name : u"";
  // Truncates to fit the terminator. The name "Edit" with n=3 copies "Ed" and returns 2.
  int k = std::min<int>(static_cast<int>(c.size()), n - 1);
  std::copy_n(c.begin(), k, buf);
  buf[k] = 0;
  return k;
}

LONG_PTR GetWindowLongPtrW(HWND h, int i) {
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
  switch (i) {
    case GWL_WNDPROC: return reinterpret_cast<LONG_PTR>(w->wndProc);
    case GWL_ID: return w->id;
    // Styles are cast through LONG, so on a 64-bit LONG_PTR a style with the top bit set comes
    // back sign-extended.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWL_USERDATA: return w->userData;
  }
  // The DWL_ slots exist only on dialog windows. Elsewhere the index is rejected.
  if (w->isDialog) {
    if (i == DWL_MSGRESULT) return w->msgResult;
    if (i == DWL_DLGPROC) return reinterpret_cast<LONG_PTR>(w->dlgProc);
    if (i == DWL_USER) return w->dlgUser;
  }
  return sim::fail(ERROR_INVALID_PARAMETER, LONG_PTR(0));
}

LONG_PTR SetWindowLongPtrW(HWND h, int i, LONG_PTR v) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
  // The old value is read through the getter. For an unknown index the getter fails and so does
  // the setter below.
  LONG_PTR old = GetWindowLongPtrW(h, i);
  switch (i) {
    case GWL_WNDPROC: w->wndProc = reinterpret_cast<WNDPROC>(v); return old;
    case GWL_ID: w->id = static_cast<int>(v); return old;
    case GWL_STYLE: {
      bool wasVisible = w->style & WS_VISIBLE;
      w->style = static_cast<DWORD>(v);
      st.layoutChanged();  // the frame (caption, border) may have come or gone
      // A change to WS_VISIBLE made through the style is routed through setVisible, without
      // activation, instead of being taken as a raw bit.
      if (bool(w->style & WS_VISIBLE) != wasVisible) {
        // Restores the old visible bit first. For example, setting a style with WS_VISIBLE on a
        // hidden window clears the bit again, then calls setVisible(w, true, false).
        w->style ^= WS_VISIBLE;
        st.setVisible(w, !wasVisible, false);
      }
      return old;
    }
    case GWL_EXSTYLE:
      w->exStyle = static_cast<DWORD>(v);
      st.layoutChanged();
      // Topmost state is kept in line with WS_EX_TOPMOST only for top-level windows. A change
      // re-raises the window into its band.
      if (!w->parent) {
        bool top = (w->exStyle & WS_EX_TOPMOST) != 0;
        if (top != w->topmost) {
          w->topmost = top;
          st.raise(w);
        }
      }
      return old;
    case GWL_USERDATA: w->userData = v; return old;
  }
  if (w->isDialog) {
    // The comma form stores the new value, then returns the old one.
    if (i == DWL_MSGRESULT) return w->msgResult = v, old;
    if (i == DWL_DLGPROC) return w->dlgProc = reinterpret_cast<DLGPROC>(v), old;
    if (i == DWL_USER) return w->dlgUser = v, old;
  }
  return sim::fail(ERROR_INVALID_PARAMETER, LONG_PTR(0));
}

// The 32-bit forms truncate both the value passed and the value returned.
LONG GetWindowLongW(HWND h, int i) { return static_cast<LONG>(GetWindowLongPtrW(h, i)); }
LONG SetWindowLongW(HWND h, int i, LONG v) { return static_cast<LONG>(SetWindowLongPtrW(h, i, v)); }

int GetWindowTextW(HWND h, LPWSTR buf, int n) {
  Window* w = win(h);
  // A null buffer or a non-positive size is also reported as an invalid window handle.
  if (!w || !buf || n <= 0) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  // Windows of the caller's process answer through WM_GETTEXT, so a replaced window procedure
  // decides the text. Other processes' windows are read from the stored text without a message.
  if (sameProcess(w)) return static_cast<int>(ws().send(w, WM_GETTEXT, n, reinterpret_cast<LPARAM>(buf)));
  int k = std::min<int>(static_cast<int>(w->text.size()), n - 1);
  std::copy_n(w->text.begin(), k, buf);
  buf[k] = 0;
  return k;
}

int GetWindowTextLengthW(HWND h) {
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, 0);
  if (sameProcess(w)) return static_cast<int>(ws().send(w, WM_GETTEXTLENGTH, 0, 0));
  return static_cast<int>(w->text.size());
}

BOOL SetWindowTextW(HWND h, LPCWSTR s) {
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // Null text is sent as an empty string. Success is whatever the WM_SETTEXT handler returns.
  return ws().send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s ? s : u"")) ? TRUE : FALSE;
}

// An id that is not found passes a null handle on, so the text call fails too.
BOOL SetDlgItemTextW(HWND dlg, int id, LPCWSTR s) { return SetWindowTextW(GetDlgItem(dlg, id), s); }
UINT GetDlgItemTextW(HWND dlg, int id, LPWSTR s, int n) { return GetWindowTextW(GetDlgItem(dlg, id), s, n); }

HWND SetFocus(HWND h) {
  auto& st = ws();
  Window* old = st.focus;
  HWND oldH = old ? old->hwnd : nullptr;
  Window* w = h ? win(h) : nullptr;
  if (h && !w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
  // A window that the window system's enabled test rejects refuses focus. The call returns null
  // without setting an error code.
  if (w && !st.reallyEnabled(w)) return nullptr;
  if (w) {
    Window* t = st.top(w);
    // Focusing into an inactive, visible top-level window first records the target as that
    // window's last focus, then activates it, and only then moves focus.
    if (t != st.active && st.reallyVisible(t)) {
      t->lastFocus = w;
      st.activate(t);
    }
  }
  st.setFocus(w);
  // Returns the previously focused window, which is null when nothing had focus.
  return oldH;
}

HWND GetFocus() {
  auto& st = ws();
  return st.focus ? st.focus->hwnd : nullptr;
}

HWND GetActiveWindow() {
  auto& st = ws();
  return st.active ? st.active->hwnd : nullptr;
}

HWND SetActiveWindow(HWND h) {
  auto& st = ws();
  HWND old = GetActiveWindow();
  // Activates the top-level ancestor of the given window. An unknown handle leaves activation
  // unchanged but still returns the previous active window.
  if (Window* w = win(h)) st.activate(st.top(w));
  return old;
}

HWND GetForegroundWindow() { return GetActiveWindow(); }
// Succeeds when some window was active or when the handle is valid.
BOOL SetForegroundWindow(HWND h) { return SetActiveWindow(h) || win(h); }

HWND GetCapture() { return ws().capture; }
HWND SetCapture(HWND h) {
  HWND old = ws().capture;
  // The handle is stored without being validated.
  ws().capture = h;
  return old;
}
BOOL ReleaseCapture() {
  ws().capture = nullptr;
  return TRUE;
}

int GetSystemMetrics(int i) {
  auto& st = ws();
  switch (i) {
    case SM_CXSCREEN: return st.fb.width();
    case SM_CYSCREEN: return st.fb.height();
    case SM_CXVSCROLL: return 11;
    case SM_CYCAPTION: return sim::kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
  }
  // Any metric not listed reads as 0.
  return 0;
}

DWORD GetSysColor(int i) {
  switch (i) {
    // Values are COLORREFs, laid out as 0x00BBGGRR. Unlisted indexes give 0, which is black.
    case COLOR_WINDOW: return 0x00FFFFFF;
    case COLOR_WINDOWTEXT: return 0;
    case COLOR_BTNFACE:
    case COLOR_STATIC: return sim::kFaceColor;
  }
  return 0;
}

DWORD GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  Window* w = win(h);
  if (!w) return 0;
  // A window with no process or thread reports 0 for that id.
  if (pid) *pid = w->proc ? w->proc->pid : 0;
  return w->thread ? w->thread->tid : 0;
}

// ---------------------------------------------------------------- messages

LRESULT CallWindowProcW(WNDPROC proc, HWND h, UINT m, WPARAM w, LPARAM l) { return proc ? proc(h, m, w, l) : 0; }

LRESULT DefWindowProcW(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = win(h);
  if (!w) return 0;
  switch (m) {
    case WM_SETTEXT: {
      w->text = str(reinterpret_cast<LPCWSTR>(lp));
      // A top-level window redraws its non-client area, where the text is shown. A child
      // invalidates itself instead.
      if (!w->parent) st.drawNonClient(w);
      else st.invalidate(w, nullptr, true);
      return TRUE;
    }
    case WM_GETTEXT: {
      auto* buf = reinterpret_cast<LPWSTR>(lp);
      int n = static_cast<int>(wp);
      // Copies like GetClassNameW: it truncates to n-1 characters, always terminates, and returns
      // the number copied.
      if (!buf || n <= 0) return 0;
      int k = std::min<int>(static_cast<int>(w->text.size()), n - 1);
      std::copy_n(w->text.begin(), k, buf);
      buf[k] = 0;
      return k;
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(h, &r);
      COLORREF c = 0x00FFFFFF;
      // Defaults to white, and dialogs and message boxes use the face color. A class brush
      // overrides both.
      if (w->isDialog || w->isMessageBox) c = sim::kFaceColor;
      if (w->cls && w->cls->background) {
        auto bg = reinterpret_cast<uintptr_t>(w->cls->background);
        // A brush value up to 31 follows the Win32 convention of a system color index plus 1. For
        // example, (HBRUSH)(COLOR_BTNFACE+1) paints with GetSysColor(COLOR_BTNFACE).
        if (bg <= 31) c = GetSysColor(static_cast<int>(bg) - 1);
        else if (auto* o = st.gdiObj(w->cls->background)) c = o->color;
      }
      if (auto* d = st.dc(reinterpret_cast<HDC>(wp))) st.fill(*d, r, c);
      // Returning 1 reports that the background was erased, so BeginPaint sets fErase to FALSE.
      return 1;
    }
    // The default close action destroys the window immediately.
    case WM_CLOSE: DestroyWindow(h); return 0;
  }
  // Every other message gets 0.
  return 0;
}

LRESULT SendMessageW(HWND h, UINT m, WPARAM w, LPARAM l) {
  auto& st = ws();
  Window* win_ = win(h);
  if (!win_) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, LRESULT(0));
  return st.send(win_, m, w, l);
}

BOOL PostMessageW(HWND h, UINT m, WPARAM w, LPARAM l) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  // A null handle queues a thread message on the caller's own queue, stamped with the current tick
  // count and pen position.
  if (!h) {
    sim::ThreadUi& u = st.ui(&sim::self());
    u.posted.push_back(MSG{nullptr, m, w, l, st.dev.tickCount(), st.penAt});
    return TRUE;
  }
  Window* win_ = win(h);
  if (!win_) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  return st.post(win_, m, w, l) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD tid, UINT m, WPARAM w, LPARAM l) {
  auto& st = ws();
  for (sim::SimThread* t : st.dev.sched().threads())
    if (t->tid == tid && t->state != sim::SimThread::State::Finished) {
      st.ui(t).posted.push_back(MSG{nullptr, m, w, l, st.dev.tickCount(), st.penAt});
      st.dev.poke();
      return TRUE;
    }
  return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
}

void PostQuitMessage(int code) {
  auto& u = ws().ui(&sim::self());
  // Only marks the caller's UI state; no message is queued here.
  u.quit = true;
  u.quitCode = code;
}

BOOL GetMessageW(LPMSG m, HWND h, UINT mn, UINT mx) {
  ws().getMessage(m, h, mn, mx, true, true);
  // FALSE means the retrieved message is WM_QUIT. GetMessageW passes true where PeekMessageW
  // passes false.
  return m->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG m, HWND h, UINT mn, UINT mx, UINT remove) {
  // Only the PM_REMOVE bit of the flags is used.
  return ws().getMessage(m, h, mn, mx, (remove & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL TranslateMessage(CONST MSG* m) {
  // The device's hardware keys carry no characters.
  return m && m->message == WM_KEYDOWN && m->wParam >= 0x20 && m->wParam < 0x80;
}

LRESULT DispatchMessageW(CONST MSG* m) {
  auto& st = ws();
  if (!m) return 0;
  // A WM_TIMER carrying a callback calls it directly with the current tick count, even when the
  // window handle no longer resolves.
  if (m->message == WM_TIMER && m->lParam) {
    auto fn = reinterpret_cast<TIMERPROC>(m->lParam);
    fn(m->hwnd, WM_TIMER, m->wParam, st.dev.tickCount());
    return 0;
  }
  Window* w = win(m->hwnd);
  if (!w) return 0;
  if (m->message == WM_LBUTTONDOWN) {
    // A tap brings its window forward.
    Window* t = st.top(w);
    // Activation happens before the message reaches the window procedure, and only when the
    // top-level window passes the enabled test.
    if (t != st.active && st.reallyEnabled(t)) st.activate(t);
  }
  if (m->message == WM_PAINT) {
    LRESULT r = st.call(w, WM_PAINT, 0, 0);
    return r;
  }
  return st.call(w, m->message, m->wParam, m->lParam);
}

LRESULT SendDlgItemMessageW(HWND dlg, int id, UINT m, WPARAM w, LPARAM l) {
  HWND c = GetDlgItem(dlg, id);
  // An id that is not found yields 0.
  return c ? SendMessageW(c, m, w, l) : 0;
}

UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT ms, TIMERPROC fn) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  Window* w = h ? win(h) : nullptr;
  if (h && !w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, UINT_PTR(0));
  // The timer lives in the UI state of the window's thread, or of the calling thread for a null
  // handle or a window without a thread.
  sim::SimThread* t = w ? (w->thread ? w->thread : &sim::self()) : &sim::self();
  auto& u = st.ui(t);
  // Timers without a window ignore the given id and get a fresh one from the thread's counter.
  if (!h) id = u.nextTimerId++;
  // A period of 0 becomes 1 ms, so with ms=0 the first expiry is due at now+1.
  uint32_t period = std::max<UINT>(ms, 1);
  for (auto& tm : u.timers)
    if (tm.hwnd == h && tm.id == id) {
      tm.period = period;
      tm.due = st.dev.now() + period;
      tm.fn = fn;
      st.dev.poke();
      return h ? id : tm.id;
    }
  u.timers.push_back(sim::Timer{id, period, st.dev.now() + period, fn, h});
  st.dev.poke();
  return id;
}

BOOL KillTimer(HWND h, UINT_PTR id) {
  auto& st = ws();
  Window* w = h ? win(h) : nullptr;
  // Searches the same per-thread list SetTimer chose, so a window timer is found through the
  // window's thread.
  sim::SimThread* t = w && w->thread ? w->thread : &sim::self();
  auto& u = st.ui(t);
  auto n = std::erase_if(u.timers, [&](const sim::Timer& tm) { return tm.hwnd == h && tm.id == id; });
  // FALSE means no timer matched. No error code is set.
  return n ? TRUE : FALSE;
}

// ---------------------------------------------------------------- painting

HDC BeginPaint(HWND h, LPPAINTSTRUCT ps) {
  // Creates a client-area screen DC clipped to the pending update rect, which is converted from
  // client to screen coordinates. With the client at (10,30) and an update of {0,0,50,20}, the
  // clip is {10,30,60,50}. A window with nothing pending gets an empty clip.
  auto& st = ws();
  Window* w = win(h);
  if (!w || !ps) return nullptr;
  auto d = std::make_unique<sim::DC>();
  d->kind = sim::DC::Screen;
  d->hwnd = h;
  d->client = true;
  d->fontEm = w->fontEm;
  RECT c = st.clientScreen(w);
  RECT upd = w->dirty ? w->update : RECT{0, 0, 0, 0};
  d->paintClip = RECT{c.left + upd.left, c.top + upd.top, c.left + upd.right, c.top + upd.bottom};
  HDC hdc = st.addDc(std::move(d));
  bool erase = w->erase;
  // The pending state is cleared before WM_ERASEBKGND is sent. An invalidation made while erasing
  // or painting therefore marks the window dirty again for the next pass instead of being lost.
  w->dirty = false;
  w->erase = false;
  w->update = {0, 0, 0, 0};
  w->painting = true;
  ps->hdc = hdc;
  ps->rcPaint = upd;
  ps->fErase = FALSE;
  ps->fRestore = FALSE;
  ps->fIncUpdate = FALSE;
  // The background is erased only when an erase was requested. fErase is TRUE when the handler
  // returned 0.
  if (erase) ps->fErase = st.call(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) ? FALSE : TRUE;
  return hdc;
}

BOOL EndPaint(HWND h, CONST PAINTSTRUCT* ps) {
  auto& st = ws();
  // The painting flag is cleared even when no PAINTSTRUCT is given. The DC is freed only through
  // ps->hdc.
  if (Window* w = win(h)) w->painting = false;
  if (ps) st.dcs.erase(reinterpret_cast<uintptr_t>(ps->hdc));
  return TRUE;
}

BOOL InvalidateRect(HWND h, CONST RECT* r, BOOL erase) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  // A null handle invalidates every top-level window in full. Any rect given is ignored.
  if (!h) {
    for (Window* w : st.zorder) st.invalidate(w, nullptr, erase);
    st.dev.poke();
    return TRUE;
  }
  Window* w = win(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  st.invalidate(w, r, erase);
  st.dev.poke();
  return TRUE;
}

// The rect is ignored: the whole pending update is discarded.
BOOL ValidateRect(HWND h, CONST RECT*) {
  Window* w = win(h);
  if (!w) return FALSE;
  w->dirty = false;
  w->erase = false;
  w->update = {0, 0, 0, 0};
  return TRUE;
}

BOOL GetUpdateRect(HWND h, LPRECT r, BOOL) {
  Window* w = win(h);
  if (!w) return FALSE;
  if (r) *r = w->dirty ? w->update : RECT{0, 0, 0, 0};
  // The erase argument is ignored. An empty rect comes back when nothing is pending.
  return w->dirty;
}

HDC GetDC(HWND h) {
  auto& st = ws();
  auto d = std::make_unique<sim::DC>();
  d->kind = sim::DC::Screen;
  Window* w = h ? win(h) : nullptr;
  // An unknown handle gives null. A null handle gives a DC with no window.
  if (h && !w) return nullptr;
  d->hwnd = h;
  d->client = true;
  if (w) d->fontEm = w->fontEm;
  // The DC stays in the window system's table until ReleaseDC or EndPaint removes it by its handle
  // value.
  return st.addDc(std::move(d));
}

HDC GetWindowDC(HWND h) {
  HDC d = GetDC(h);
  // The same DC as GetDC, but it is not limited to the client area.
  if (auto* dc = ws().dc(d)) dc->client = false;
  return d;
}

// Returns 1 only when the DC was still in the table.
int ReleaseDC(HWND, HDC hdc) { return ws().dcs.erase(reinterpret_cast<uintptr_t>(hdc)) ? 1 : 0; }

BOOL GetMouseMovePoints(LPPOINT buf, UINT n, UINT* got) {
  auto& u = ws().ui(&sim::self());
  if (!buf || !got) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  const auto& s = u.currentSamples;
  // At most 64 points are copied. With 100 samples and n=80, the last 64 samples are copied.
  size_t keep = std::min<size_t>({s.size(), n, 64});
  // The newest samples when more came than fit.
  std::copy(s.end() - keep, s.end(), buf);
  *got = static_cast<UINT>(keep);
  return TRUE;
}

// ---------------------------------------------------------------- rectangles

BOOL SetRect(LPRECT r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = {l, t, rr, b};
  return TRUE;
}
BOOL SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
BOOL CopyRect(LPRECT d, CONST RECT* s) {
  if (!d || !s) return FALSE;
  *d = *s;
  return TRUE;
}
BOOL InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  // Grows each side outward, and negative values shrink. {10,10,20,20} with dx=2 and dy=-1 becomes
  // {8,11,22,19}.
  r->left -= dx, r->right += dx, r->top -= dy, r->bottom += dy;
  return TRUE;
}
BOOL OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx, r->right += dx, r->top += dy, r->bottom += dy;
  return TRUE;
}
// A null pointer counts as empty, as does a zero or negative width or height.
BOOL IsRectEmpty(CONST RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
BOOL IntersectRect(LPRECT d, CONST RECT* a, CONST RECT* b) {
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  // When the rects do not overlap, the output is zeroed and FALSE is returned. {0,0,10,10} and
  // {10,0,20,10} only touch, so the result is empty.
  if (IsRectEmpty(&r)) {
    *d = {0, 0, 0, 0};
    return FALSE;
  }
  *d = r;
  return TRUE;
}
BOOL UnionRect(LPRECT d, CONST RECT* a, CONST RECT* b) {
  // An empty input is skipped instead of stretching the union toward it. When both are empty, d
  // gets a copy of b and the result is FALSE.
  if (IsRectEmpty(a)) return CopyRect(d, b) && !IsRectEmpty(b);
  if (IsRectEmpty(b)) return CopyRect(d, a);
  *d = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
        std::max(a->bottom, b->bottom)};
  return TRUE;
}
BOOL PtInRect(CONST RECT* r, POINT p) {
  // The right and bottom edges are exclusive, so the point (10,5) is outside {0,0,10,10}.
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL EqualRect(CONST RECT* a, CONST RECT* b) {
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}
