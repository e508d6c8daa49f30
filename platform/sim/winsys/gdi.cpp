// GDI bookkeeping: objects and device contexts behind handles, and where a DC draws.
#include "platform/sim/winsys/win_impl.h"

namespace sim {

// GDI objects and DCs take their handles from one counter that steps by 4, so a handle value names
// at most one of them.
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

// Returns a target with a null surface when a memory DC's bitmap handle names no bitmap or the
// DC's window is gone; fill() and text() then draw nothing.
DrawTarget WinState::target(DC& d) {
  DrawTarget t;
  // Memory DCs draw into their bitmap, with no window clipping, and do not mark the screen as
  // changed.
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
  // Client DCs start at the client area's top-left and window DCs at the frame's; ox and oy shift
  // DC coordinates to screen pixels.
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
  // While painting, the clip list is cut down to the paint rectangle. Empty intersections are
  // dropped, so no draw call gets an empty clip.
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

// SetPixel and GetPixel are called a pixel at a time (a drawn line, a touched trace):
// a point test, not the region target() builds.
std::optional<PixelTarget> WinState::pixel(DC& d, int x, int y) {
  if (d.kind == DC::Memory) {
    GdiObj* b = gdiObj(d.bitmap);
    if (!b || b->kind != GdiObj::Bitmap || !b->bmp.bounds().contains(x, y)) return std::nullopt;
    return PixelTarget{&b->bmp, x, y, false};
  }
  if (!d.hwnd) {
    if (!fb.bounds().contains(x, y)) return std::nullopt;
    return PixelTarget{&fb, x, y, true};
  }
  Window* w = get(d.hwnd);
  if (!w) return std::nullopt;
  RECT o = d.client ? clientScreen(w) : w->rect;
  const int sx = x + o.left, sy = y + o.top;
  // Applies the same clipping as target(), tested at one screen point in the same order: visible
  // region, then visible children for window DCs, then the paint clip.
  if (!visibleAt(w, d.client, sx, sy)) return std::nullopt;
  if (!d.client)
    for (Window* c : w->children)
      if ((c->style & WS_VISIBLE) && toR(c->rect).contains(sx, sy)) return std::nullopt;
  if (d.paintClip && !toR(*d.paintClip).contains(sx, sy)) return std::nullopt;
  return PixelTarget{&fb, sx, sy, true};
}

void WinState::fill(DC& d, RECT r, COLORREF c) {
  DrawTarget t = target(d);
  if (!t.surface) return;
  gfx::Rect rr = toR(r).offset(t.ox, t.oy);
  // Makes one fill per clip rectangle, each bounded by that rectangle.
  for (auto& cl : t.clips) t.surface->fill(rr, gfx::fromColorref(c), cl);
  // Only draws that land on the framebuffer call touchScreen().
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

}  // namespace sim
