// Dialogs from templates, the standard controls and message boxes.
//
// Dialog units: the device's "System" font is a narrow sans, drawn with
// Liberation Sans Narrow at 1.15 pixels to the point and never below 11.5
// pixels (its size at 10 points, the smallest the device has); the dialog base
// units are that font's average width of the letters a-z and A-Z (rounded) and
// its cell height: 6 x 13 pixels per 4 x 8 dialog units up to 10 points. So the
// 10-point dialogs (battery, sound, drawing check) stay on the 320 x 240
// screen, and a level such as "100%" fits the battery dialog's 17 units.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/sim/touch.h"
#include "platform/sim/winsys/win_impl.h"
#include "windows.h"
#include "commctrl.h"
#include "windowsx.h"

using sim::json;
using sim::utf8;
using sim::Window;
using sim::ws;

namespace sim {

// Point sizes below 10 are drawn at the 10-point size: systemFontEm(8) and systemFontEm(10) both
// give 11.5 px, while systemFontEm(12) gives 13.8 px.
double systemFontEm(int pointSize) { return std::max(pointSize, 10) * 1.15; }

// Returns the pixels per 4 horizontal and per 8 vertical dialog units, taken from the font as
// measured.
BaseUnits dialogBaseUnits(int pointSize) {
  auto font = gfx::Font::get(systemFontEm(pointSize));
  // Measures the width of all 52 letters. (letters / 26 + 1) / 2 halves the width per letter pair,
  // with rounding: 312 px gives 312 / 26 = 12, then (12 + 1) / 2 = 6.
  int letters = font->measure(u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ").width;
  return {(letters / 26 + 1) / 2, font->height()};
}

namespace {

constexpr COLORREF kBlack = 0, kWhite = 0x00FFFFFF, kGreyText = 0x00606060, kBar = 0x00C06000;

RECT clientOf(HWND h) {
  RECT r;
  GetClientRect(h, &r);
  return r;
}

// Draws a 1-pixel outline inside r with a temporary brush; each strip stays within r's right and
// bottom edges, and the brush is deleted before returning.
void frameRect(HDC hdc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  RECT t{r.left, r.top, r.right, r.top + 1}, bt{r.left, r.bottom - 1, r.right, r.bottom};
  RECT l{r.left, r.top, r.left + 1, r.bottom}, rt{r.right - 1, r.top, r.right, r.bottom};
  FillRect(hdc, &t, b);
  FillRect(hdc, &bt, b);
  FillRect(hdc, &l, b);
  FillRect(hdc, &rt, b);
  DeleteObject(b);
}

// fillRect and drawText draw only when hdc names a device context the window system knows;
// otherwise they do nothing.
void fillRect(HDC hdc, RECT r, COLORREF c) {
  if (auto* d = ws().dc(hdc)) ws().fill(*d, r, c);
}

void drawText(HDC hdc, RECT box, const std::u16string& s, COLORREF c, gfx::HAlign h, gfx::VAlign v, bool wrap) {
  if (auto* d = ws().dc(hdc)) ws().text(*d, box, s, c, h, v, wrap);
}

// Edit controls: the lines of the text as the box lays them out.
std::vector<std::u16string> editLines(Window* w) {
  RECT r = ws().clientScreen(w);
  int width = (r.right - r.left) - 4 - ((w->style & WS_VSCROLL) ? 10 : 0);
  auto font = gfx::Font::get(w->fontEm);
  if (!(w->style & ES_MULTILINE)) return {w->text};
  return font->wrap(w->text, std::max(width, 1));
}

// Counts the lines that fit inside the 2-pixel top and bottom padding: a 50-pixel box with
// 13-pixel lines gives (50 - 4) / 13 = 3. The result is never less than 1.
int editVisibleLines(Window* w) {
  RECT r = ws().clientScreen(w);
  auto font = gfx::Font::get(w->fontEm);
  return std::max(1, ((r.bottom - r.top) - 4) / std::max(1, font->lineHeight()));
}

// A top-level window has no parent to tell, so nothing is sent.
void notifyParent(Window* w, int code) {
  if (!w->parent) return;
  ws().send(w->parent, WM_COMMAND, MAKEWPARAM(w->id, code), reinterpret_cast<LPARAM>(w->hwnd));
}

}  // namespace

// ---------------------------------------------------------------- buttons

LRESULT buttonProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  // Only the low four style bits give the button type.
  int type = w->style & BS_TYPEMASK;
  bool checkable = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON ||
                   type == BS_AUTORADIOBUTTON || type == BS_3STATE || type == BS_AUTO3STATE;
  switch (m) {
    // Push buttons and group boxes report unchecked, whatever check holds.
    case BM_GETCHECK: return checkable ? w->check : 0;
    case BM_SETCHECK:
      // The new value is masked to two bits, so passing BST_PUSHED (4) here stores 0; the button
      // repaints only when the value changes.
      if (checkable && w->check != static_cast<int>(wp)) {
        w->check = static_cast<int>(wp) & 3;
        st.invalidate(w, nullptr, true);
      }
      return 0;
    case BM_GETSTATE: return w->check | (w->pressed ? BST_PUSHED : 0);
    case BM_CLICK:
      // BM_CLICK toggles only BS_AUTOCHECKBOX, through BM_SETCHECK so it repaints. The window is
      // looked up again before notifying, because that send may have destroyed it.
      if (type == BS_AUTOCHECKBOX) SendMessageW(h, BM_SETCHECK, w->check ? BST_UNCHECKED : BST_CHECKED, 0);
      if ((w = st.get(h))) notifyParent(w, BN_CLICKED);
      return 0;
    case WM_LBUTTONDOWN:
      // Group boxes ignore clicks. Other buttons show as pressed and, if they are tab stops, take
      // the focus.
      if (type == BS_GROUPBOX) return 0;
      w->pressed = true;
      st.invalidate(w, nullptr, true);
      if (w->style & WS_TABSTOP) SetFocus(h);
      return 0;
    case WM_LBUTTONUP: {
      // A release with no press on this button (the press began elsewhere) does nothing.
      if (!w->pressed) return 0;
      w->pressed = false;
      st.invalidate(w, nullptr, true);
      RECT c = clientOf(h);
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // Releasing outside the button cancels the click: pressed is cleared and the button
      // repaints, but no BN_CLICKED is sent.
      if (!PtInRect(&c, p)) return 0;
      if (type == BS_AUTOCHECKBOX) {
        w->check = w->check ? BST_UNCHECKED : BST_CHECKED;
      } else if (type == BS_AUTO3STATE) {
        // BS_AUTO3STATE cycles through unchecked, checked and indeterminate: 0 → 1 → 2 → 0.
        w->check = (w->check + 1) % 3;
      }
      notifyParent(w, BN_CLICKED);
      return 0;
    }
    case WM_KEYDOWN:
      // Space goes through the mouse handlers with lParam 0. The point (0, 0) is inside any
      // non-empty client rect, so pressing and releasing space clicks the button.
      if (wp == VK_SPACE) return buttonProc(h, WM_LBUTTONDOWN, 0, 0);
      break;
    case WM_KEYUP:
      if (wp == VK_SPACE && w->pressed) return buttonProc(h, WM_LBUTTONUP, 0, 0);
      break;
    case WM_ENABLE: st.invalidate(w, nullptr, true); return 0;
    // Returning 1 reports the background as erased; WM_PAINT fills the whole client itself.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r = clientOf(h);
      bool enabled = !(w->style & WS_DISABLED);
      COLORREF textColor = enabled ? kBlack : kGreyText;
      if (type == BS_GROUPBOX) {
        fillRect(dc, r, kFaceColor);
        auto font = gfx::Font::get(w->fontEm);
        // The frame starts half a line down so the caption line straddles its top edge; the
        // caption's own fill then hides the frame behind the text.
        int half = font->height() / 2;
        frameRect(dc, RECT{r.left, r.top + half, r.right, r.bottom}, 0x00808080);
        if (!w->text.empty()) {
          int tw = font->measure(w->text).width;
          // The caption box starts 6 pixels in, is the text width plus 4 wide, and is cut at the
          // right edge.
          RECT tr{r.left + 6, r.top, std::min<LONG>(r.left + 10 + tw, r.right), r.top + font->height()};
          fillRect(dc, tr, kFaceColor);
          drawText(dc, RECT{tr.left + 2, tr.top, tr.right, tr.bottom}, w->text, textColor, gfx::HAlign::Left,
                   gfx::VAlign::Top, false);
        }
      } else if (checkable) {
        fillRect(dc, r, kFaceColor);
        // The check box is 11 pixels square, or the control's height if that is smaller, and is
        // centered vertically.
        int box = std::min<int>(11, r.bottom - r.top);
        int top = r.top + ((r.bottom - r.top) - box) / 2;
        RECT b{r.left, top, r.left + box, top + box};
        fillRect(dc, b, w->pressed ? kFaceColor : kWhite);
        frameRect(dc, b, kBlack);
        if (w->check == BST_CHECKED) {
          // A tick.
          for (int i = 0; i < 3; ++i) fillRect(dc, RECT{b.left + 2 + i, b.top + 4 + i, b.left + 3 + i, b.top + 7 + i}, kBlack);
          // The rising stroke of the tick: four 3-pixel columns, each one pixel right of and one
          // pixel above the last, after the three falling ones.
          for (int i = 0; i < 4; ++i)
            fillRect(dc, RECT{b.left + 5 + i, b.top + 5 - i, b.left + 6 + i, b.top + 8 - i}, kBlack);
        } else if (w->check == BST_INDETERMINATE) {
          // The indeterminate state fills the box, inset by 3 pixels, with grey.
          fillRect(dc, RECT{b.left + 3, b.top + 3, b.right - 3, b.bottom - 3}, 0x00808080);
        }
        drawText(dc, RECT{r.left + box + 3, r.top, r.right, r.bottom}, w->text, textColor, gfx::HAlign::Left,
                 gfx::VAlign::Center, false);
      } else {
        fillRect(dc, r, w->pressed ? 0x00A0A0A0 : kFaceColor);
        frameRect(dc, r, kBlack);
        // An extra inner frame marks a default push button or a button with WS_EX_STATICEDGE.
        if (w->exStyle & WS_EX_STATICEDGE || type == BS_DEFPUSHBUTTON)
          frameRect(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0x00808080);
        drawText(dc, RECT{r.left + 2, r.top + 1, r.right - 2, r.bottom - 1}, w->text, textColor, gfx::HAlign::Center,
                 gfx::VAlign::Center, true);
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}

// ---------------------------------------------------------------- edit boxes

LRESULT editProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  // For multi-line edits only, scrolls so the last line sits at the bottom: 10 lines with 3
  // visible gives scrollTop 7. When all lines fit, scrollTop stays 0.
  auto follow = [&] {
    // The end of the text stays in view as it grows.
    if (!(w->style & ES_MULTILINE)) return;
    int total = static_cast<int>(editLines(w).size());
    w->scrollTop = std::max(0, total - editVisibleLines(w));
  };
  switch (m) {
    case WM_SETTEXT: {
      // DefWindowProcW stores the text first, so follow and the repaint see the new text.
      DefWindowProcW(h, m, wp, lp);
      follow();
      st.invalidate(w, nullptr, true);
      return TRUE;
    }
    case EM_REPLACESEL: {
      if (w->style & ES_READONLY && false) return 0;
      // Appends at the end, whatever the selection; a null lParam appends nothing.
      w->text += reinterpret_cast<LPCWSTR>(lp) ? reinterpret_cast<LPCWSTR>(lp) : u"";
      follow();
      st.invalidate(w, nullptr, true);
      return 0;
    }
    case EM_GETLINECOUNT: return static_cast<LRESULT>(editLines(w).size());
    case EM_GETFIRSTVISIBLELINE: return w->scrollTop;
    case EM_SETSEL:
    // No selection is kept; both messages just scroll to the end.
    case EM_SCROLLCARET: follow(); st.invalidate(w, nullptr, true); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_ENABLE: st.invalidate(w, nullptr, true); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r = clientOf(h);
      bool enabled = !(w->style & WS_DISABLED);
      bool border = (w->style & WS_BORDER) || (w->exStyle & (WS_EX_STATICEDGE | WS_EX_CLIENTEDGE));
      fillRect(dc, r, enabled && !(w->style & ES_READONLY) ? kWhite : (enabled ? kWhite : 0x00F0F0F0));
      if (border) frameRect(dc, r, 0x00808080);
      int sb = (w->style & WS_VSCROLL) ? 10 : 0;
      auto lines = editLines(w);
      auto font = gfx::Font::get(w->fontEm);
      int y = r.top + 2;
      // Drawing starts at the first visible line and stops once the next line would start inside
      // the bottom padding; the last line drawn is clipped to that padding.
      for (size_t i = static_cast<size_t>(std::max(0, w->scrollTop)); i < lines.size(); ++i) {
        if (y >= r.bottom - 2) break;
        drawText(dc, RECT{r.left + 2, y, r.right - 2 - sb, std::min<LONG>(y + font->lineHeight(), r.bottom - 2)},
                 lines[i], enabled ? kBlack : kGreyText, gfx::HAlign::Left, gfx::VAlign::Top, false);
        y += font->lineHeight();
      }
      if (sb) {
        RECT track{r.right - 1 - sb, r.top + 1, r.right - 1, r.bottom - 1};
        fillRect(dc, track, 0x00E8E8E8);
        fillRect(dc, RECT{track.left, track.top, track.left + 1, track.bottom}, 0x00808080);
        int total = std::max<int>(1, static_cast<int>(lines.size()));
        int vis = editVisibleLines(w);
        int th = track.bottom - track.top;
        if (total > vis) {
          // The thumb's height is the visible share of the track, at least 6 pixels: a 48-pixel
          // track with 3 of 10 lines visible gives 14, and scrollTop 7 of a possible 7 puts it (48
          // - 14) = 34 pixels down, at the bottom.
          int thumbH = std::max(6, th * vis / total);
          int thumbTop = track.top + (th - thumbH) * w->scrollTop / std::max(1, total - vis);
          fillRect(dc, RECT{track.left + 2, thumbTop, track.right - 1, thumbTop + thumbH}, 0x00909090);
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}

// ---------------------------------------------------------------- statics

LRESULT staticProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  switch (m) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r = clientOf(h);
      fillRect(dc, r, kFaceColor);
      if (w->style & WS_BORDER) frameRect(dc, r, kBlack);
      int a = w->style & 3;
      auto ha = a == SS_CENTER ? gfx::HAlign::Center : a == SS_RIGHT ? gfx::HAlign::Right : gfx::HAlign::Left;
      drawText(dc, r, w->text, !(w->style & WS_DISABLED) ? kBlack : kGreyText, ha, gfx::VAlign::Top, true);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_SETTEXT: {
      DefWindowProcW(h, m, wp, lp);
      st.invalidate(w, nullptr, true);
      return TRUE;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}

// ---------------------------------------------------------------- progress bars

LRESULT progressProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  // Clamps the new position to the range and returns the old one. max(rangeMin, rangeMax) keeps
  // the upper bound from falling below the lower one when the range is reversed, as std::clamp
  // requires.
  auto setPos = [&](int p) {
    int old = w->pos;
    w->pos = std::clamp(p, w->rangeMin, std::max(w->rangeMin, w->rangeMax));
    if (w->pos != old) st.invalidate(w, nullptr, true);
    return old;
  };
  switch (m) {
    case PBM_SETPOS: return setPos(static_cast<int>(static_cast<INT_PTR>(wp)));
    case PBM_DELTAPOS: return setPos(w->pos + static_cast<int>(static_cast<INT_PTR>(wp)));
    // Each step is a fixed 10.
    case PBM_STEPIT: return setPos(w->pos + 10);
    case PBM_GETPOS: return w->pos;
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The old range comes back packed with MAKELONG, each bound cut to 16 bits.
      LRESULT old = MAKELONG(w->rangeMin, w->rangeMax);
      // PBM_SETRANGE takes two unsigned 16-bit bounds from lParam; PBM_SETRANGE32 takes full ints
      // from wParam and lParam. The position is then clamped into the new range.
      if (m == PBM_SETRANGE) w->rangeMin = LOWORD(lp), w->rangeMax = HIWORD(lp);
      else w->rangeMin = static_cast<int>(wp), w->rangeMax = static_cast<int>(lp);
      setPos(w->pos);
      st.invalidate(w, nullptr, true);
      return old;
    }
    // A nonzero wParam asks for the low bound, zero for the high bound.
    case PBM_GETRANGE: return wp ? w->rangeMin : w->rangeMax;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r = clientOf(h);
      fillRect(dc, r, kWhite);
      RECT in = r;
      if (w->style & WS_BORDER) {
        frameRect(dc, r, kBlack);
        InflateRect(&in, -1, -1);
      }
      int span = std::max(1, w->rangeMax - w->rangeMin);
      // The fill is the position's share of the inner width: 100 px with range 0..200 and pos 50
      // gives 100 * 50 / 200 = 25. A span of at least 1 avoids dividing by zero on an empty range.
      int fillW = (in.right - in.left) * (w->pos - w->rangeMin) / span;
      fillRect(dc, RECT{in.left, in.top, in.left + fillW, in.bottom}, kBar);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}

// ---------------------------------------------------------------- the taskbar

LRESULT taskbarProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    // The window system draws the taskbar itself.
    if (Window* w = ws().get(h)) ws().systemPaint(w);
    return 0;
  }
  return DefWindowProcW(h, m, wp, lp);
}

// ---------------------------------------------------------------- dialogs

namespace {
LRESULT defDlg(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  switch (m) {
    case WM_CLOSE:
      // Closing a dialog is cancelling it.
      SendMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return 0;
    case WM_COMMAND:
      // By default only OK and Cancel end the dialog, with their id as the result; other commands
      // are left to the dialog procedure.
      if (HIWORD(wp) == BN_CLICKED && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL)) EndDialog(h, LOWORD(wp));
      return 0;
    case WM_SETFOCUS: {
      // The dialog hands the focus on to its control that had it, else its first tab stop.
      Window* to = nullptr;
      // A remembered control is reused only if it still exists and passes reallyEnabled and
      // reallyVisible; the dialog itself, stored in lastFocus, never counts.
      if (w->lastFocus && w->lastFocus != w && st.get(w->lastFocus->hwnd) && st.reallyEnabled(w->lastFocus) &&
          st.reallyVisible(w->lastFocus))
        to = w->lastFocus;
      if (!to)
        for (Window* c : w->children)
          if ((c->style & WS_TABSTOP) && st.reallyEnabled(c) && st.reallyVisible(c)) {
            to = c;
            break;
          }
      // Focus moves only while the dialog itself still holds it, so a focus change made while this
      // message is handled is not undone.
      if (to && st.focus == w) st.setFocus(to);
      return 0;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}
}  // namespace

LRESULT dialogProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  Window* w = ws().get(h);
  if (w && w->dlgProc) {
    // msgResult is cleared before each call, so a handled message returns 0 unless the procedure
    // set a result.
    w->msgResult = 0;
    BOOL r = w->dlgProc(h, m, wp, lp);
    if (r) {
      // For WM_INITDIALOG, the procedure's own nonzero value is returned; createDialogFromTemplate
      // reads it as a request to focus the first tab stop.
      if (m == WM_INITDIALOG) return r;
      Window* again = ws().get(h);
      // The window is looked up again in case the procedure destroyed the dialog; if it is gone,
      // the raw return value is used.
      return again ? again->msgResult : r;
    }
    // An unhandled WM_INITDIALOG returns FALSE without reaching defDlg; other unhandled messages
    // fall through to it.
    if (m == WM_INITDIALOG) return FALSE;
  }
  return defDlg(h, m, wp, lp);
}

HWND createDialogFromTemplate(const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param) {
  auto& st = ws();
  BaseUnits bu = dialogBaseUnits(t.pointSize);
  // Converts template units to pixels: cx 160 with 6-pixel base units gives 160 * 6 / 4 = 240, and
  // cy 100 with 13-pixel units gives 1300 / 8 = 162, rounded down.
  int cw = t.cx * bu.x / 4, ch = t.cy * bu.y / 8;
  Window* pw = st.get(parent);
  // The dialog is owned by its parent's top-level window, not by the parent itself.
  HWND owner = pw ? st.top(pw)->hwnd : nullptr;
  // The dialog is created hidden and top-level, whatever the template says; the template's
  // WS_VISIBLE is applied only after WM_INITDIALOG.
  HWND h = CreateWindowExW(t.exStyle, u"Dialog", t.caption.c_str(), (t.style & ~(WS_VISIBLE | WS_CHILD)), 0, 0, cw, ch,
                           owner, nullptr, nullptr, nullptr);
  Window* w = st.get(h);
  if (!w) return nullptr;
  w->isDialog = true;
  st.layoutChanged();  // a dialog's frame follows its template's style
  w->dlgProc = proc;
  w->fontEm = systemFontEm(t.pointSize);
  // The size so far covers only the client area; adding the frame's insets gives the window size.
  RECT in = st.nonClientInsets(w);
  int W = cw + in.left + in.right, H = ch + in.top + in.bottom;
  int x = 0, y = 0;
  int sw = st.fb.width(), sh = st.fb.height();
  if (t.style & DS_CENTER) {
    // Centering example: a 250-pixel dialog on a 320-pixel screen sits at x 35. A wider dialog
    // gets a negative x, which the clamp below turns into 0.
    x = (sw - W) / 2, y = (sh - H) / 2;
  } else if (Window* o = st.get(owner)) {
    RECT oc = st.clientScreen(o);
    x = oc.left, y = oc.top;
    // Without DS_CENTER, the dialog opens at its owner's client corner, pulled left and up so it
    // ends on screen; with no owner it stays at (0, 0).
    x = std::min(x, sw - W), y = std::min(y, sh - H);
  }
  x = std::max(x, 0), y = std::max(y, 0);
  st.move(w, RECT{x, y, x + W, y + H}, false);
  for (auto& it : t.items) {
    std::u16string cls = it.cls;
    // Control rects use the same unit conversion as the dialog and are placed relative to its
    // client area.
    int cx = it.x * bu.x / 4, cy = it.y * bu.y / 8;
    int cwid = it.cx * bu.x / 4, chei = it.cy * bu.y / 8;
    // Each control is made a child, whatever its template style; its id is cut to 16 bits and
    // passed in hMenu.
    HWND c = CreateWindowExW(it.exStyle, cls.c_str(), it.text.c_str(), it.style | WS_CHILD, cx, cy, cwid, chei, h,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(it.id & 0xFFFF)), nullptr, nullptr);
    if (Window* cwn = st.get(c)) cwn->fontEm = w->fontEm;
  }
  // The first tab stop is chosen from the template styles, before WM_INITDIALOG can enable or show
  // any control.
  HWND first = nullptr;
  for (Window* c : w->children)
    if ((c->style & WS_TABSTOP) && !(c->style & WS_DISABLED) && (c->style & WS_VISIBLE)) {
      first = c->hwnd;
      break;
    }
  // Either send may destroy the dialog, so the handle is checked after each one, and creation then
  // reports failure.
  SendMessageW(h, WM_SETFONT, 0, FALSE);
  if (!st.get(h)) return nullptr;
  LRESULT focusDefault = SendMessageW(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  if (!(w = st.get(h))) return nullptr;
  // A nonzero WM_INITDIALOG result focuses the first tab stop. Otherwise the dialog records itself
  // as the focus, unless lastFocus was already set during WM_INITDIALOG.
  if (focusDefault && first && st.get(first)) w->lastFocus = st.get(first);
  else if (!w->lastFocus) w->lastFocus = w;
  if (t.style & WS_VISIBLE) st.setVisible(w, true, true);
  return h;
}

}  // namespace sim

using sim::createDialogFromTemplate;

namespace {
// The trace names the button the operator pressed.
sim::json buttonName(int id) {
  // Standard ids become names; any other id goes into the trace as its number.
  switch (id) {
    case IDOK: return "ok";
    case IDCANCEL: return "cancel";
    case IDABORT: return "abort";
    case IDRETRY: return "retry";
    case IDIGNORE: return "ignore";
    case IDYES: return "yes";
    case IDNO: return "no";
    default: return id;
  }
}

const sim::DialogTemplate* findTemplate(LPCWSTR name) {
  auto& p = sim::proc();
  // Only integer ids are looked up, in the running program image's dialog table; a string name, or
  // a program without resources, finds nothing.
  if (!p.image || !p.image->resources || !IS_INTRESOURCE(name)) return nullptr;
  int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
  auto it = p.image->resources->dialogs.find(id);
  return it == p.image->resources->dialogs.end() ? nullptr : &it->second;
}
}  // namespace

HWND CreateDialogParamW(HINSTANCE, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  ws().dev.sched().checkKilled();
  const sim::DialogTemplate* t = findTemplate(name);
  if (!t) return sim::fail(1814 /*ERROR_RESOURCE_NAME_NOT_FOUND*/, HWND(nullptr));
  return createDialogFromTemplate(*t, parent, proc, param);
}

INT_PTR DialogBoxParamW(HINSTANCE inst, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  auto& st = ws();
  HWND h = CreateDialogParamW(inst, name, parent, proc, param);
  // Returns -1 when the dialog could not be created; no loop runs.
  if (!h) return -1;
  Window* w = st.get(h);
  HWND owner = w && w->owner ? w->owner->hwnd : nullptr;
  // Runs the modal loop with IsDialogMessageW as its filter; if the dialog vanished before the
  // loop, the result is -1.
  INT_PTR r = w ? st.modalLoop(w, owner, [h](MSG* m) { return IsDialogMessageW(h, m); },
                               "modal dialog \"" + utf8(w->text) + "\"")
                : -1;
  // The dialog is destroyed here, after the loop, so EndDialog only has to mark it.
  DestroyWindow(h);
  return r;
}

BOOL EndDialog(HWND h, INT_PTR result) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return sim::fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  // DialogBoxParamW's loop reads ended and result; the window stays alive until that loop returns.
  w->ended = true;
  w->result = result;
  st.post(w, WM_NULL, 0, 0);  // wakes a modal loop waiting on another thread
  return TRUE;
}

BOOL IsDialogMessageW(HWND dlg, LPMSG m) {
  auto& st = ws();
  Window* d = st.get(dlg);
  if (!d || !m) return FALSE;
  // A message counts when its window is the dialog or any of its descendants; all others are
  // refused with FALSE.
  bool inside = false;
  for (Window* x = st.get(m->hwnd); x; x = x->parent)
    if (x == d) inside = true;
  if (!inside) return FALSE;
  if (m->message == WM_KEYDOWN) {
    switch (m->wParam) {
      // Enter and Escape act as OK and Cancel, whatever control has the focus.
      case VK_RETURN: SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); return TRUE;
      case VK_ESCAPE: SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); return TRUE;
      case VK_TAB: {
        std::vector<Window*> stops;
        // Only direct children that are tab stops, enabled and visible take part, in child order.
        for (Window* c : d->children)
          if ((c->style & WS_TABSTOP) && st.reallyEnabled(c) && st.reallyVisible(c)) stops.push_back(c);
        if (!stops.empty()) {
          auto it = std::find(stops.begin(), stops.end(), st.focus);
          // Focus moves to the next stop, wrapping from the last to the first; if the focus is on
          // none of the stops, the first one gets it.
          SetFocus((it == stops.end() || it + 1 == stops.end()) ? stops.front()->hwnd : (*(it + 1))->hwnd);
        }
        return TRUE;
      }
    }
  }
  // Every other message inside the dialog is dispatched here; TRUE tells the caller not to
  // dispatch it again.
  TranslateMessage(m);
  DispatchMessageW(m);
  return TRUE;
}

// The public call goes to the same procedure the dialog classes use.
LRESULT DefDlgProcW(HWND h, UINT m, WPARAM wp, LPARAM lp) { return sim::dialogProc(h, m, wp, lp); }

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  // The check value passes to BM_SETCHECK as given, and a checkable button keeps only its two low
  // bits.
  SendMessageW(c, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  // A missing control reads as unchecked.
  return c ? static_cast<UINT>(SendMessageW(c, BM_GETCHECK, 0, 0)) : 0;
}

// ---------------------------------------------------------------- message boxes

namespace sim {

LRESULT messageBoxProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  auto& st = ws();
  Window* w = st.get(h);
  if (!w) return 0;
  switch (m) {
    case WM_COMMAND:
      // Only an id among the box's own buttons ends it, with that id as the answer.
      if (HIWORD(wp) == BN_CLICKED &&
          std::find(w->mbButtons.begin(), w->mbButtons.end(), LOWORD(wp)) != w->mbButtons.end()) {
        w->ended = true;
        w->result = LOWORD(wp);
      }
      return 0;
    case WM_CLOSE: {
      // Closing answers Cancel if the box has that button, otherwise OK if OK is the only button;
      // closing a Yes/No box does nothing.
      for (int id : {IDCANCEL, IDOK})
        if (std::find(w->mbButtons.begin(), w->mbButtons.end(), id) != w->mbButtons.end() &&
            (id == IDCANCEL || w->mbButtons.size() == 1)) {
          w->ended = true;
          w->result = id;
          break;
        }
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r = clientOf(h);
      fillRect(dc, r, kFaceColor);
      UINT icon = w->mbFlags & MB_ICONMASK;
      if (icon) {
        // A 24-pixel round badge (a triangle for warnings) with its sign.
        int cx = 8 + 12, cy = w->mbTextRect.top + 12;
        COLORREF c = icon == MB_ICONHAND ? 0x000000D0 : icon == MB_ICONEXCLAMATION ? 0x0000C8F0 : 0x00C06020;
        for (int dy = -12; dy < 12; ++dy) {
          // Half-width of each row. For the circle of radius 12, row dy = -12 gives sqrt(144 -
          // 132.25) = 3 and dy = -1 gives 11. The warning triangle widens one pixel every two
          // rows, from 0 at the top to 11 at the bottom.
          int half = icon == MB_ICONEXCLAMATION ? (dy + 12) / 2 : static_cast<int>(std::sqrt(144.0 - (dy + 0.5) * (dy + 0.5)));
          fillRect(dc, RECT{cx - half, cy + dy, cx + half, cy + dy + 1}, c);
        }
        const char16_t* sign = icon == MB_ICONHAND ? u"X" : icon == MB_ICONQUESTION ? u"?" : icon == MB_ICONEXCLAMATION ? u"!" : u"i";
        if (auto* d = st.dc(dc)) {
          // The device context's font is swapped for the sign's and then restored, so the message
          // text below keeps the box's font.
          double em = d->fontEm;
          d->fontEm = sim::kIconSignEm;
          st.text(*d, RECT{cx - 12, cy - 12 + (icon == MB_ICONEXCLAMATION ? 3 : 0), cx + 12, cy + 12}, sign,
                  icon == MB_ICONEXCLAMATION ? kBlack : kWhite, gfx::HAlign::Center, gfx::VAlign::Center, false);
          d->fontEm = em;
        }
      }
      drawText(dc, w->mbTextRect, w->mbText, kBlack, gfx::HAlign::Left, gfx::VAlign::Top, true);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcW(h, m, wp, lp);
}

void registerSystemClasses(WinState& st) {
  // Each call appends a class; "Dialog" and "#32770" share one procedure, so either name makes a
  // dialog.
  auto add = [&](const char16_t* name, WNDPROC proc) {
    auto c = std::make_unique<WndClass>();
    c->name = name;
    c->proc = proc;
    st.classes.push_back(std::move(c));
  };
  add(u"BUTTON", buttonProc);
  add(u"EDIT", editProc);
  add(u"STATIC", staticProc);
  add(u"msctls_progress32", progressProc);
  add(u"Dialog", dialogProc);
  add(u"#32770", dialogProc);
  add(u"MessageBox", messageBoxProc);
  add(u"HHTaskBar", taskbarProc);
}

}  // namespace sim

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
  sim::dev().powerPoint("MessageBoxW");
  auto& st = ws();
  st.dev.sched().checkKilled();
  std::u16string t = text ? text : u"";
  // A null caption is shown as "Error", but the trace below records it as null.
  std::u16string cap = caption ? caption : u"Error";
  std::vector<int> ids;
  // Any button type other than the four listed gets OK alone, including MB_OK itself.
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: ids = {IDOK, IDCANCEL}; break;
    case MB_YESNOCANCEL: ids = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: ids = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: ids = {IDRETRY, IDCANCEL}; break;
    default: ids = {IDOK}; break;
  }
  auto label = [](int id) -> std::u16string {
    switch (id) {
      case IDOK: return u"OK";
      case IDCANCEL: return u"Cancel";
      case IDYES: return u"Yes";
      case IDNO: return u"No";
      case IDRETRY: return u"Retry";
    }
    return u"?";
  };
  Window* ow = st.get(owner);
  HWND topOwner = ow ? st.top(ow)->hwnd : nullptr;
  // Laid out from the measured text: wrapped to fit the screen, never larger than it.
  auto font = sim::gfx::Font::get(sim::kMessageBoxEm);
  auto capFont = sim::gfx::Font::get(sim::kMessageBoxEm, true);
  int sw = st.fb.width(), sh = st.fb.height();
  // Layout example on a 320 x 240 screen with an icon: iconW is 24 + 8 = 32, the client may be up
  // to 318 wide, so the text wraps at 318 - 16 - 32 = 270 pixels.
  const int margin = 8, iconW = (flags & MB_ICONMASK) ? 24 + margin : 0, btnH = 22, gap = 8;
  int maxClientW = sw - 2;
  int maxTextW = maxClientW - 2 * margin - iconW;
  auto block = font->measureBlock(t, maxTextW);
  int btnW = 56;
  // All buttons share one width, at least 56 or the widest label plus 16; two buttons give a row
  // of 2 * 56 + 8 = 120.
  for (int id : ids) btnW = std::max(btnW, font->measure(label(id)).width + 16);
  int rowW = static_cast<int>(ids.size()) * btnW + (static_cast<int>(ids.size()) - 1) * gap;
  // The client width is the widest of: the text plus margins and icon, the button row plus
  // margins, the caption plus 16, and 120. The result is then cut to the screen.
  int clientW = std::max({block.width + 2 * margin + iconW, rowW + 2 * margin, capFont->measure(cap).width + 16, 120});
  clientW = std::min(clientW, maxClientW);
  // With an icon, the text area is at least the badge's 24 pixels tall.
  int textH = std::max(block.height, iconW ? 24 : 0);
  int maxClientH = sh - 2 - sim::kCaptionHeight;
  // Margins go above the text, between text and buttons, and below the buttons: 8 + textH + 8 + 22
  // + 8, capped at the screen height less the border and caption.
  int clientH = std::min(margin + textH + margin + btnH + margin, maxClientH);
  // Adds one pixel of border on each side, plus the caption bar, around the client.
  int W = clientW + 2, H = clientH + 2 + sim::kCaptionHeight;
  int x = (sw - W) / 2, y = (sh - H) / 2;
  DWORD ex = (flags & MB_TOPMOST) ? WS_EX_TOPMOST : 0;
  HWND h = CreateWindowExW(ex, u"MessageBox", cap.c_str(), WS_POPUP | WS_CAPTION | WS_BORDER, x, y, W, H, topOwner,
                           nullptr, nullptr, nullptr);
  Window* w = st.get(h);
  if (!w) return 0;
  w->isMessageBox = true;
  w->mbFlags = flags;
  w->mbOwner = owner;
  w->mbButtons = ids;
  w->mbText = t;
  w->fontEm = sim::kMessageBoxEm;
  int textAreaH = std::max(0, clientH - 3 * margin - btnH);
  // The text sits right of the icon, and its height is cut so it never reaches the button row.
  w->mbTextRect = {margin + iconW, margin, clientW - margin, margin + std::min(textAreaH, std::max(block.height, 0))};
  // The button row is centered: a 200-pixel client with a 120-pixel row starts at x 40. The
  // buttons sit one margin above the bottom.
  int bx = (clientW - rowW) / 2, by = clientH - margin - btnH;
  for (int id : ids) {
    HWND b = CreateWindowExW(0, u"BUTTON", label(id).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, bx, by, btnW, btnH, h,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
    if (Window* bw = st.get(b)) bw->fontEm = sim::kMessageBoxEm;
    bx += btnW + gap;
  }
  // The first button, created first, gets the initial focus.
  if (!w->children.empty()) w->lastFocus = w->children.front();
  // The trace names the box by at most 60 characters of its text.
  std::u16string shortText = t.size() > 60 ? t.substr(0, 60) + u"..." : t;
  int answer = static_cast<int>(st.modalLoop(
      w, topOwner,
      [h, ids](MSG* m) {
        // Enter and Escape inside the box are handled here and end it; FALSE leaves every other
        // message to the modal loop.
        if (m->message == WM_KEYDOWN && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE)) {
          auto& s = ws();
          Window* box = s.get(h);
          bool inside = false;
          for (Window* x = s.get(m->hwnd); x; x = x->parent)
            if (x == box) inside = true;
          if (box && inside) {
            // Enter answers with the focused button's id if the focus is one of the box's
            // children; otherwise it answers with the first button.
            int id = ids.front();
            if (m->wParam == VK_ESCAPE) {
              // Escape answers Cancel if the box has that button, or the only button of a
              // one-button box. Otherwise the key is swallowed and the box stays open.
              if (std::find(ids.begin(), ids.end(), IDCANCEL) != ids.end()) id = IDCANCEL;
              else if (ids.size() != 1) return TRUE;
            } else if (s.focus && s.focus->parent == box) {
              id = s.focus->id;
            }
            box->ended = true;
            box->result = id;
            return TRUE;
          }
        }
        return FALSE;
      },
      "MessageBox \"" + utf8(shortText) + "\""));
  // The box is destroyed before the call is traced and the answer returned.
  DestroyWindow(h);
  st.dev.trace().record("MessageBoxW",
                        json{{"text", utf8(t)}, {"caption", caption ? json(utf8(caption)) : json(nullptr)},
                             {"flags", flags}, {"owner", reinterpret_cast<uintptr_t>(owner)},
                             {"answer", buttonName(answer)}},
                        answer);
  return answer;
}
