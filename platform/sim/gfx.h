// A small pixel library for the simulated screen: 32-bit surfaces, fills and
// blits with clipping, text through FreeType with Liberation Sans Narrow, BMP decoding,
// PNG encoding and the backlight's dimming. No Win32 types: GDI builds on it.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gfx {

// 0x00RRGGBB. COLORREF (0x00BBGGRR) converts with fromColorref/toColorref.
using Pixel = uint32_t;

constexpr Pixel rgb(uint8_t r, uint8_t g, uint8_t b) {
  return (Pixel(r) << 16) | (Pixel(g) << 8) | Pixel(b);
}
constexpr uint8_t red(Pixel p) { return uint8_t(p >> 16); }
constexpr uint8_t green(Pixel p) { return uint8_t(p >> 8); }
constexpr uint8_t blue(Pixel p) { return uint8_t(p); }
constexpr Pixel fromColorref(uint32_t c) {
  return ((c & 0xffu) << 16) | (c & 0xff00u) | ((c >> 16) & 0xffu);
}
constexpr uint32_t toColorref(Pixel p) { return fromColorref(p); }  // the swap is its own inverse

// Half-open: [left, right) x [top, bottom), as a Win32 RECT.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;

  static constexpr Rect xywh(int x, int y, int w, int h) { return {x, y, x + w, y + h}; }
  // Clips nothing.
  static constexpr Rect all() { return {INT_MIN / 2, INT_MIN / 2, INT_MAX / 2, INT_MAX / 2}; }

  constexpr int width() const { return right - left; }
  constexpr int height() const { return bottom - top; }
  constexpr bool empty() const { return right <= left || bottom <= top; }
  constexpr bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  constexpr Rect intersect(const Rect& o) const {
    Rect r{left > o.left ? left : o.left, top > o.top ? top : o.top,
           right < o.right ? right : o.right, bottom < o.bottom ? bottom : o.bottom};
    if (r.empty()) return {};
    return r;
  }
  constexpr Rect offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  constexpr bool operator==(const Rect&) const = default;
};

class Surface {
 public:
  Surface() = default;
  Surface(int width, int height, Pixel fill = 0);

  int width() const { return w_; }
  int height() const { return h_; }
  Rect bounds() const { return {0, 0, w_, h_}; }
  bool empty() const { return w_ == 0 || h_ == 0; }

  // Rows are contiguous, width() pixels each, top row first.
  Pixel* data() { return px_.data(); }
  const Pixel* data() const { return px_.data(); }
  Pixel* row(int y) { return px_.data() + size_t(y) * w_; }
  const Pixel* row(int y) const { return px_.data() + size_t(y) * w_; }

  // Outside the surface: get returns 0 and set does nothing.
  Pixel get(int x, int y) const { return inside(x, y) ? px_[size_t(y) * w_ + x] : 0; }
  void set(int x, int y, Pixel p) {
    if (inside(x, y)) px_[size_t(y) * w_ + x] = p;
  }
  bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }

  // Every drawing call is clipped to the surface and to `clip`.
  void fill(const Rect& r, Pixel p, const Rect& clip = Rect::all());
  void fillAll(Pixel p) { fill(bounds(), p); }
  // XOR with 0xFFFFFF (DSTINVERT).
  void invert(const Rect& r, const Rect& clip = Rect::all());
  // A frame `thickness` pixels wide inside r.
  void frame(const Rect& r, Pixel p, int thickness = 1, const Rect& clip = Rect::all());
  void hline(int x0, int x1, int y, Pixel p, const Rect& clip = Rect::all());  // [x0, x1)
  void vline(int x, int y0, int y1, Pixel p, const Rect& clip = Rect::all());  // [y0, y1)
  // Copies src's srcRect so that its top-left lands at (dx, dy). src may be
  // this surface; overlapping areas copy as if through a temporary.
  void blit(int dx, int dy, const Surface& src, const Rect& srcRect, const Rect& clip = Rect::all());
  void blit(int dx, int dy, const Surface& src) { blit(dx, dy, src, src.bounds()); }

  // New size, contents cleared to `fill`.
  void reset(int width, int height, Pixel fill = 0);
  bool operator==(const Surface& o) const { return w_ == o.w_ && h_ == o.h_ && px_ == o.px_; }

 private:
  int w_ = 0, h_ = 0;
  std::vector<Pixel> px_;
};

// ---- text

enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Center, Bottom };

struct TextSize {
  int width = 0, height = 0;
};

// Liberation Sans Narrow (or Bold) at a pixel size, grey-scale anti-aliased or
// not: a narrow sans whose metrics match the device's system font. Shared and
// thread-safe; glyphs are cached.
class Font {
 public:
  // emPixels: the character height (a LOGFONT's negative lfHeight), to a
  // quarter pixel.
  static std::shared_ptr<const Font> get(double emPixels, bool bold = false, bool antialias = true);
  // cellPixels: ascent + descent (a LOGFONT's positive lfHeight).
  static std::shared_ptr<const Font> forCellHeight(int cellPixels, bool bold = false, bool antialias = true);
  // The system font's file as fontconfig finds it (Liberation Sans Narrow, regular or
  // bold); throws naming the font when it is not installed. Asked once a process, and
  // remembered across processes in the user's cache folder (fontCacheFile()).
  static std::filesystem::path fontFile(bool bold);
  // The same without the process's memory: the file `cache` names when it is still the
  // file it was (same size and time), otherwise fontconfig's answer, then written to
  // `cache` (if given; a cache that cannot be written is only not written).
  static std::filesystem::path findFontFile(bool bold, const std::optional<std::filesystem::path>& cache);
  // $XDG_CACHE_HOME/devemu/fonts, else ~/.cache/devemu/fonts; none without a home.
  static std::optional<std::filesystem::path> fontCacheFile();
  // A font without the process's memory: its glyphs and metrics from `glyphCache` when
  // that holds them for the same font file, FreeType and size, else drawn by FreeType and
  // then written there (if given; a file that cannot be written is only not written).
  static std::shared_ptr<const Font> load(double emPixels, bool bold, bool antialias,
                                          const std::optional<std::filesystem::path>& glyphCache);
  // Where get() keeps a font's glyphs: beside fontCacheFile().
  static std::optional<std::filesystem::path> glyphCacheFile(double emPixels, bool bold, bool antialias);

  ~Font();
  double emPixels() const { return em_; }
  bool bold() const { return bold_; }
  // Metrics in whole pixels, as TEXTMETRIC reports them.
  int ascent() const { return ascent_; }
  int descent() const { return descent_; }
  int height() const { return ascent_ + descent_; }      // tmHeight: one line's cell
  int lineHeight() const { return height(); }             // no external leading
  int averageCharWidth() const { return aveCharWidth_; }  // tmAveCharWidth (dialog base units)
  int maxCharWidth() const { return maxCharWidth_; }

  // Advance of one code point.
  int advance(char32_t c) const;
  // Width of one line (line breaks count as nothing) and height().
  TextSize measure(std::u16string_view text) const;
  // Size of a block: the widest line of wrap(text, maxWidth) and lines * height().
  // maxWidth <= 0: no word wrap, only the text's own line breaks.
  TextSize measureBlock(std::u16string_view text, int maxWidth) const;

  // Splits text into lines no wider than maxWidth: at "\r\n" and "\n" always, else
  // between words (spaces at a break are dropped); a word wider than the line is
  // broken between characters. maxWidth <= 0: only at line breaks. "" gives one
  // empty line.
  std::vector<std::u16string> wrap(std::u16string_view text, int maxWidth) const;

  // Draws one line with its cell's top-left at (x, y) (baseline at y + ascent()),
  // clipped to the surface and `clip`. Returns the advance (the text's width).
  int draw(Surface& s, int x, int y, std::u16string_view text, Pixel color,
           const Rect& clip = Rect::all()) const;
  // Draws text inside box (clipped to it and `clip`), aligned; with `wordWrap` the
  // lines come from wrap(text, box.width()), else only from its line breaks.
  // Returns the height of the laid-out block.
  int drawBox(Surface& s, const Rect& box, std::u16string_view text, Pixel color, HAlign h = HAlign::Left,
              VAlign v = VAlign::Top, bool wordWrap = true, const Rect& clip = Rect::all()) const;

  struct Impl;

 private:
  Font() = default;
  std::unique_ptr<Impl> impl_;
  double em_ = 0;
  bool bold_ = false;
  int ascent_ = 0, descent_ = 0, aveCharWidth_ = 0, maxCharWidth_ = 0;
};

// ---- images

// A Windows bitmap: a file ("BM" header) or a packed DIB (BITMAPINFOHEADER first),
// 1, 4, 8 (palette), 24 or 32 bits, bottom-up or top-down, uncompressed.
// Empty on anything malformed or truncated.
std::optional<Surface> decodeBmp(const uint8_t* data, size_t size);
inline std::optional<Surface> decodeBmp(const std::vector<uint8_t>& b) { return decodeBmp(b.data(), b.size()); }
// A BMP file of the surface: 24 bits, or 8 with a palette of its colours (empty
// when it has more than 256); bottom-up unless topDown.
std::vector<uint8_t> encodeBmp(const Surface& s, int bitsPerPixel = 24, bool topDown = false);

// 8-bit RGB PNG. Empty vector / false on failure.
std::vector<uint8_t> encodePng(const Surface& s);
bool writePng(const Surface& s, const std::filesystem::path& file);
std::optional<Surface> decodePng(const uint8_t* data, size_t size);
std::optional<Surface> readPng(const std::filesystem::path& file);

// ---- backlight

// What the panel shows at a backlight level (0..100, clamped): each channel
// scaled by kBacklightFloor + (100 - kBacklightFloor) * level / 100 percent.
// Level 0 leaves the picture faintly visible, as a transflective panel is
// with its light off.
constexpr int kBacklightFloor = 10;
int backlightPercent(int level);
Surface dimmed(const Surface& src, int level);
// Into an existing surface (resized when needed): no allocation per frame.
void dimInto(const Surface& src, int level, Surface& dst);

}  // namespace sim::gfx
