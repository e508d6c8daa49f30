// Device contexts, bitmaps and brushes over the screen framebuffer and memory surfaces.
#include <algorithm>

#include "platform/sim/winsys/win_impl.h"
#include "windows.h"

using sim::DC;
using sim::GdiObj;
using sim::ws;

namespace {

namespace gfx = sim::gfx;

// Implements device contexts, GDI bitmaps and brushes for the simulated window system. DCs and GDI
// objects live in tables in ws() and are reached through the handles that addDc and addGdi return.
// A memory DC draws into the bitmap selected into it. Other DCs resolve through st.target to a
// surface, an origin and a list of clip rectangles. Drawing goes through that target or through
// st.fill, st.text and st.pixel, and touchScreen is called after the screen surface is written.
// Stock brushes and the default one-pixel bitmap are made on first use, cached in st.stock, and
// never freed by DeleteObject. FillRect, PatBlt, BitBlt and SetPixel call checkKilled on the
// scheduler first.
HGDIOBJ newBitmap(int w, int h) {
  auto o = std::make_unique<GdiObj>();
  o->kind = GdiObj::Bitmap;
  // Negative sizes are clamped to zero, so a 0 by 0 bitmap is still made and still gets a handle.
  o->bmp.reset(std::max(w, 0), std::max(h, 0), 0);
  return ws().addGdi(std::move(o));
}

// Returns the cached stock object for index i and creates it on the first request. An index
// outside 0 to 13 gives null with no error code set. Stock objects are flagged so that
// DeleteObject leaves them alone. Indices other than the five grey-scale brushes and NULL_BRUSH
// still become brush objects, with no colour set here.
HGDIOBJ stockObject(int i) {
  auto& st = ws();
  if (i < 0 || i > 13) return nullptr;
  if (!st.stock[i]) {
    auto o = std::make_unique<GdiObj>();
    o->stock = true;
    o->kind = GdiObj::Brush;
    switch (i) {
      case WHITE_BRUSH: o->color = 0xFFFFFF; break;
      case LTGRAY_BRUSH: o->color = 0xC0C0C0; break;
      case GRAY_BRUSH: o->color = 0x808080; break;
      case DKGRAY_BRUSH: o->color = 0x404040; break;
      case BLACK_BRUSH: o->color = 0; break;
      // NULL_BRUSH is flagged null rather than coloured. brushColor then reports it as unusable,
      // so FillRect and PATCOPY draw nothing with it.
      case NULL_BRUSH: o->null = true; break;
      default: break;
    }
    st.stock[i] = st.addGdi(std::move(o));
  }
  return st.stock[i];
}

// A memory DC starts with a one-pixel bitmap of its own, as on the device.
HGDIOBJ defaultBitmap() {
  auto& st = ws();
  // Slot 12 of the stock table holds the default bitmap. Every memory DC shares it, and its stock
  // flag keeps DeleteObject from erasing it.
  if (!st.stock[12]) {
    auto o = std::make_unique<GdiObj>();
    o->kind = GdiObj::Bitmap;
    o->stock = true;
    o->bmp.reset(1, 1, 0);
    st.stock[12] = st.addGdi(std::move(o));
  }
  return st.stock[12];
}

// Resolves a brush to a fill colour. Handle values 1 through 31 are taken as a system colour index
// plus one, as when a class brush is given as COLOR_xxx + 1. For example, handle 6 gives
// GetSysColor(5). Any other handle must be a live, non-null brush; otherwise ok is false and 0 is
// returned.
COLORREF brushColor(HBRUSH b, bool& ok) {
  ok = true;
  auto v = reinterpret_cast<uintptr_t>(b);
  if (v > 0 && v <= 31) return GetSysColor(static_cast<int>(v) - 1);  // COLOR_xxx + 1
  GdiObj* o = ws().gdiObj(b);
  if (!o || o->kind != GdiObj::Brush || o->null) {
    ok = false;
    return 0;
  }
  return o->color;
}

}  // namespace

// The reference DC is ignored. Each memory DC starts with the shared default bitmap and the white
// stock brush.
HDC CreateCompatibleDC(HDC) {
  auto& st = ws();
  auto d = std::make_unique<DC>();
  d->kind = DC::Memory;
  d->bitmap = defaultBitmap();
  d->brush = stockObject(WHITE_BRUSH);
  return st.addDc(std::move(d));
}

// Erases the DC by its handle value, leaving the objects selected into it in the table. An unknown
// handle fails with ERROR_INVALID_HANDLE.
BOOL DeleteDC(HDC h) {
  auto& st = ws();
  return st.dcs.erase(reinterpret_cast<uintptr_t>(h)) ? TRUE : sim::fail(ERROR_INVALID_HANDLE, FALSE);
}

// Always a colour bitmap, even for a memory DC that still holds its one-pixel default:
// the programs mean the screen's format.
HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
  // The product is taken in 64 bits so that large sizes cannot overflow. The cap is 1 << 24
  // pixels, so 4096 by 4096 is accepted and 4097 by 4096 is refused.
  if (cx < 0 || cy < 0 || static_cast<int64_t>(cx) * cy > (1 << 24)) return sim::fail(ERROR_INVALID_PARAMETER, HBITMAP(nullptr));
  return newBitmap(cx, cy);
}

// Only integer resource ids are looked up, in the bitmap table of the calling process's image.
// String names and images without resources fail as not found (1814). The stored data is decoded
// as BMP, and a failed decode gives ERROR_BAD_FORMAT.
HBITMAP LoadBitmapW(HINSTANCE, LPCWSTR name) {
  auto& p = sim::proc();
  if (!IS_INTRESOURCE(name) || !p.image || !p.image->resources)
    return sim::fail(1814 /*ERROR_RESOURCE_NAME_NOT_FOUND*/, HBITMAP(nullptr));
  int id = static_cast<int>(reinterpret_cast<uintptr_t>(name));
  auto it = p.image->resources->bitmaps.find(id);
  if (it == p.image->resources->bitmaps.end()) return sim::fail(1814, HBITMAP(nullptr));
  auto img = gfx::decodeBmp(it->second);
  if (!img) return sim::fail(ERROR_BAD_FORMAT, HBITMAP(nullptr));
  auto o = std::make_unique<GdiObj>();
  o->kind = GdiObj::Bitmap;
  o->bmp = std::move(*img);
  return ws().addGdi(std::move(o));
}

// Selecting a bitmap swaps it into a memory DC and returns the previous bitmap; any other DC
// refuses with null and no error code. Every other object kind is stored as the brush. The
// previous brush is returned, or the white stock brush when none was set.
HGDIOBJ SelectObject(HDC h, HGDIOBJ obj) {
  auto& st = ws();
  DC* d = st.dc(h);
  GdiObj* o = st.gdiObj(obj);
  if (!d || !o) return sim::fail(ERROR_INVALID_HANDLE, HGDIOBJ(nullptr));
  if (o->kind == GdiObj::Bitmap) {
    if (d->kind != DC::Memory) return nullptr;
    HGDIOBJ old = d->bitmap;
    d->bitmap = obj;
    return old;
  }
  HGDIOBJ old = d->brush ? d->brush : stockObject(WHITE_BRUSH);
  d->brush = obj;
  return old;
}

// Stock objects report success without being freed, so handles from GetStockObject stay valid. A
// bitmap still selected into a DC makes the call return FALSE without an error code.
BOOL DeleteObject(HGDIOBJ h) {
  auto& st = ws();
  GdiObj* o = st.gdiObj(h);
  if (!o) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (o->stock) return TRUE;
  // Still selected somewhere: the device refuses, and so do we.
  for (auto& [k, d] : st.dcs)
    if (d->bitmap == h) return FALSE;
  st.gdi.erase(reinterpret_cast<uintptr_t>(h));
  return TRUE;
}

HGDIOBJ GetStockObject(int i) { return stockObject(i); }

// Describes bitmaps only, always as one plane of 32 bits per pixel, so a 10-pixel-wide bitmap
// gives bmWidthBytes 40. A null buffer asks for the size, and a buffer that is too small gets 0.
// bmBits is always null.
int GetObjectW(HGDIOBJ h, int c, LPVOID pv) {
  GdiObj* o = ws().gdiObj(h);
  if (!o || o->kind != GdiObj::Bitmap) return 0;
  if (!pv) return sizeof(BITMAP);
  if (c < static_cast<int>(sizeof(BITMAP))) return 0;
  auto* b = static_cast<BITMAP*>(pv);
  *b = BITMAP{0, o->bmp.width(), o->bmp.height(), o->bmp.width() * 4, 1, 32, nullptr};
  return sizeof(BITMAP);
}

HBRUSH CreateSolidBrush(COLORREF c) {
  auto o = std::make_unique<GdiObj>();
  o->kind = GdiObj::Brush;
  // The top byte is masked off, keeping only the 24 RGB bits.
  o->color = c & 0x00FFFFFF;
  return ws().addGdi(std::move(o));
}

int FillRect(HDC h, CONST RECT* r, HBRUSH b) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  DC* d = st.dc(h);
  if (!d || !r) return sim::fail(ERROR_INVALID_HANDLE, 0);
  bool ok;
  COLORREF c = brushColor(b, ok);
  // An unusable brush (null, deleted or not a brush) makes FillRect return 0 without drawing and
  // without setting an error code here.
  if (!ok) return 0;
  st.fill(*d, *r, c);
  return 1;
}

BOOL PatBlt(HDC h, int x, int y, int w, int hgt, DWORD rop) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  DC* d = st.dc(h);
  if (!d) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // A negative extent is turned round so the same pixels are covered. For example, x = 10 with w =
  // -4 becomes x = 6 with w = 4.
  if (w < 0) x += w, w = -w;
  if (hgt < 0) y += hgt, hgt = -hgt;
  RECT r{x, y, x + w, y + hgt};
  switch (rop) {
    case WHITENESS: st.fill(*d, r, 0xFFFFFF); return TRUE;
    case BLACKNESS: st.fill(*d, r, 0); return TRUE;
    case PATCOPY: {
      bool ok;
      // PATCOPY fills with the selected brush, or with white when none is selected. A null brush
      // draws nothing but still returns TRUE.
      COLORREF c = brushColor(d->brush ? d->brush : stockObject(WHITE_BRUSH), ok);
      if (ok) st.fill(*d, r, c);
      return TRUE;
    }
    case DSTINVERT: {
      // The rectangle is moved by the target's origin into surface coordinates and inverted within
      // each clip.
      auto t = st.target(*d);
      if (!t.surface) return FALSE;
      for (auto& cl : t.clips) t.surface->invert(gfx::Rect{x, y, x + w, y + hgt}.offset(t.ox, t.oy), cl);
      if (t.screen) st.touchScreen();
      return TRUE;
    }
  }
  return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC src, int x1, int y1, DWORD rop) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  // The four pattern-only operations ignore the source DC and go to PatBlt. Of the remaining
  // operations only SRCCOPY is supported.
  if (rop == WHITENESS || rop == BLACKNESS || rop == PATCOPY || rop == DSTINVERT) return PatBlt(hdc, x, y, cx, cy, rop);
  if (rop != SRCCOPY) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  DC* d = st.dc(hdc);
  DC* s = st.dc(src);
  if (!d || !s) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  auto dt = st.target(*d);
  auto stt = st.target(*s);
  if (!dt.surface || !stt.surface) return FALSE;
  // What the source may give: its visible part (a window) or its bitmap.
  gfx::Rect want = gfx::Rect::xywh(x1 + stt.ox, y1 + stt.oy, cx, cy);
  // Pixels the source cannot supply are left as the destination had them.
  std::vector<gfx::Rect> have;
  for (auto& c : stt.clips) {
    gfx::Rect part = want.intersect(c);
    // Each visible part of the source is moved into destination surface coordinates. For example,
    // with x1 = 5 and a source origin of 100, want.left is 105. A part starting at source x 110
    // then lands at x + dt.ox + 5, five pixels into the destination rectangle.
    if (!part.empty()) have.push_back(part.offset(x + dt.ox - want.left, y + dt.oy - want.top));
  }
  // Within one surface, through a copy, so that the source is read as it was; between two
  // (a bitmap and the screen) nothing drawn here can change the source.
  const gfx::Surface* from = stt.surface;
  gfx::Rect fromRect = want;
  gfx::Surface copy;
  if (stt.surface == dt.surface) {
    // The copy is cx by cy, and each visible source part is placed at its offset within want. From
    // then on the copy is the source, and fromRect covers all of it.
    copy.reset(cx > 0 ? cx : 0, cy > 0 ? cy : 0, 0);
    for (auto& c : stt.clips) {
      gfx::Rect part = want.intersect(c);
      if (part.empty()) continue;
      copy.blit(part.left - want.left, part.top - want.top, *stt.surface, part);
    }
    from = &copy;
    fromRect = copy.bounds();
  }
  for (auto& dc : dt.clips)
    for (auto& h : have) {
      gfx::Rect clip = dc.intersect(h);
      // Each blit is limited to the intersection of one destination clip with one region the
      // source supplied, so a pixel is written only where both sides allow it.
      if (!clip.empty()) dt.surface->blit(x + dt.ox, y + dt.oy, *from, fromRect, clip);
    }
  if (dt.screen) st.touchScreen();
  return TRUE;
}

COLORREF SetPixel(HDC h, int x, int y, COLORREF c) {
  auto& st = ws();
  st.dev.sched().checkKilled();
  DC* d = st.dc(h);
  if (!d) return CLR_INVALID;
  // st.pixel maps the DC point to a surface position, or gives nothing when the point lies outside
  // the target. The colour returned is the one passed in, less its top byte.
  auto p = st.pixel(*d, x, y);
  if (!p) return CLR_INVALID;
  p->surface->set(p->x, p->y, gfx::fromColorref(c));
  if (p->screen) st.touchScreen();
  return c & 0x00FFFFFF;
}

COLORREF GetPixel(HDC h, int x, int y) {
  auto& st = ws();
  DC* d = st.dc(h);
  if (!d) return CLR_INVALID;
  auto p = st.pixel(*d, x, y);
  // An unknown DC and an off-target point both give CLR_INVALID.
  return p ? gfx::toColorref(p->surface->get(p->x, p->y)) : CLR_INVALID;
}

// This setter and the two after it store the value without checking it and return the previous
// value. An unknown DC gives CLR_INVALID, or 0 for SetBkMode.
COLORREF SetTextColor(HDC h, COLORREF c) {
  DC* d = ws().dc(h);
  if (!d) return CLR_INVALID;
  COLORREF old = d->textColor;
  d->textColor = c;
  return old;
}

COLORREF SetBkColor(HDC h, COLORREF c) {
  DC* d = ws().dc(h);
  if (!d) return CLR_INVALID;
  COLORREF old = d->bkColor;
  d->bkColor = c;
  return old;
}

int SetBkMode(HDC h, int mode) {
  DC* d = ws().dc(h);
  if (!d) return 0;
  int old = d->bkMode;
  d->bkMode = mode;
  return old;
}

// Options and the spacing array are ignored. The text is laid out from (x, y) in a box as wide as
// the font measures it and one font height tall. In OPAQUE mode the rectangle rc, when given, is
// filled instead of that box.
BOOL ExtTextOutW(HDC h, int x, int y, UINT, CONST RECT* rc, LPCWSTR s, UINT n, CONST INT*) {
  auto& st = ws();
  DC* d = st.dc(h);
  if (!d) return FALSE;
  std::u16string text = s ? std::u16string(s, n) : std::u16string();
  auto font = gfx::Font::get(d->fontEm);
  int w = font->measure(text).width;
  RECT box{x, y, x + w, y + font->height()};
  if (d->bkMode == OPAQUE) st.fill(*d, rc ? *rc : box, d->bkColor);
  st.text(*d, box, text, d->textColor, gfx::HAlign::Left, gfx::VAlign::Top, false);
  return TRUE;
}

int DrawTextW(HDC h, LPCWSTR s, int n, LPRECT r, UINT fmt) {
  auto& st = ws();
  DC* d = st.dc(h);
  if (!d || !r) return 0;
  // A negative count means the string runs to its terminator. A null string is drawn as empty.
  std::u16string text = s ? (n < 0 ? std::u16string(s) : std::u16string(s, n)) : std::u16string();
  auto font = gfx::Font::get(d->fontEm);
  // Wrapping needs DT_WORDBREAK without DT_SINGLELINE. Without wrapping, measureBlock gets width
  // 0.
  bool wrap = (fmt & DT_WORDBREAK) && !(fmt & DT_SINGLELINE);
  auto size = font->measureBlock(text, wrap ? r->right - r->left : 0);
  // DT_CALCRECT only resizes the rectangle to the measured block, keeping its left and top, and
  // draws nothing.
  if (fmt & DT_CALCRECT) {
    r->right = r->left + size.width;
    r->bottom = r->top + size.height;
    return size.height;
  }
  auto ha = (fmt & DT_CENTER) ? gfx::HAlign::Center : (fmt & DT_RIGHT) ? gfx::HAlign::Right : gfx::HAlign::Left;
  // Vertical alignment applies only to single-line text; other text is top-aligned. On the line
  // above, DT_CENTER takes precedence over DT_RIGHT.
  auto va = !(fmt & DT_SINGLELINE) ? gfx::VAlign::Top
            : (fmt & DT_VCENTER)   ? gfx::VAlign::Center
            : (fmt & DT_BOTTOM)    ? gfx::VAlign::Bottom
                                   : gfx::VAlign::Top;
  if (d->bkMode == OPAQUE) st.fill(*d, *r, d->bkColor);
  st.text(*d, *r, text, d->textColor, ha, va, wrap);
  return size.height;
}

BOOL GetTextExtentPoint32W(HDC h, LPCWSTR s, int n, LPSIZE sz) {
  DC* d = ws().dc(h);
  if (!d || !sz) return FALSE;
  auto font = gfx::Font::get(d->fontEm);
  // A null string is measured as empty, whatever n is.
  auto m = font->measure(std::u16string_view(s ? s : u"", s ? n : 0));
  *sz = SIZE{m.width, m.height};
  return TRUE;
}
