/*
 * Draws the simulated screen in software. A Surface is a grid of packed pixels with clipped fills,
 * frames, inversion and copies. Fonts are drawn with FreeType and blended onto a surface; BMP
 * files of the device's subset are decoded and encoded here, PNG goes through libpng, and screens
 * are dimmed for the backlight. The font file is found through fontconfig, and the answer is kept
 * in a small cache file checked against the font's size and modification time. Each font size's
 * rendered glyphs are kept in a second cache file keyed by the font, the FreeType version and the
 * size. Font::get shares one Font per size, weight and antialiasing, and every FreeType call runs
 * under one process-wide mutex.
 */
#include "platform/sim/gfx.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

namespace sim::gfx {

// ---------------------------------------------------------------- surface

Surface::Surface(int width, int height, Pixel fill) { reset(width, height, fill); }

void Surface::reset(int width, int height, Pixel fill) {
  // Negative sizes become 0, giving a surface with no pixels.
  w_ = std::max(0, width);
  h_ = std::max(0, height);
  px_.assign(size_t(w_) * h_, fill);
}

void Surface::fill(const Rect& r, Pixel p, const Rect& clip) {
  // The rectangle is cut to the surface and the clip first, so callers may pass rectangles that
  // stick out; pixels outside either are left alone.
  Rect d = r.intersect(bounds()).intersect(clip);
  for (int y = d.top; y < d.bottom; ++y) std::fill(row(y) + d.left, row(y) + d.right, p);
}

void Surface::invert(const Rect& r, const Rect& clip) {
  Rect d = r.intersect(bounds()).intersect(clip);
  for (int y = d.top; y < d.bottom; ++y)
    for (Pixel* q = row(y) + d.left; q != row(y) + d.right; ++q) *q ^= 0xFFFFFFu;
}

// Rectangles are half-open: the line covers x0 up to, but not including, x1.
void Surface::hline(int x0, int x1, int y, Pixel p, const Rect& clip) { fill({x0, y, x1, y + 1}, p, clip); }
void Surface::vline(int x, int y0, int y1, Pixel p, const Rect& clip) { fill({x, y0, x + 1, y1}, p, clip); }

void Surface::frame(const Rect& r, Pixel p, int t, const Rect& clip) {
  if (r.empty() || t <= 0) return;
  // The thickness is capped at half of each side, rounded up. A 5×3 rectangle with t=4 gets t=2,
  // so the top band covers rows 0–1 and the bottom band rows 1–2.
  t = std::min({t, (r.width() + 1) / 2, (r.height() + 1) / 2});
  fill({r.left, r.top, r.right, r.top + t}, p, clip);
  fill({r.left, r.bottom - t, r.right, r.bottom}, p, clip);
  fill({r.left, r.top + t, r.left + t, r.bottom - t}, p, clip);
  fill({r.right - t, r.top + t, r.right, r.bottom - t}, p, clip);
}

void Surface::blit(int dx, int dy, const Surface& src, const Rect& srcRect, const Rect& clip) {
  // Where the part of srcRect that exists in src lands, cut to this surface and the clip.
  const int ox = dx - srcRect.left, oy = dy - srcRect.top;
  // srcRect is cut to the source, moved into destination coordinates, then cut to this surface and
  // the clip; sx and sy map the surviving corner back. With dx=10 and srcRect.left=-3, ox is 13
  // and source column 0 lands at 13, so the missing columns are skipped rather than shifted.
  Rect d = srcRect.intersect(src.bounds()).offset(ox, oy).intersect(bounds()).intersect(clip);
  if (d.empty()) return;
  const int sx = d.left - ox, sy = d.top - oy, w = d.width();
  // Same surface moved down: copy bottom rows first so no source row is overwritten early.
  if (&src == this && d.top > sy) {
    for (int y = d.height() - 1; y >= 0; --y)
      std::memmove(row(d.top + y) + d.left, src.row(sy + y) + sx, size_t(w) * sizeof(Pixel));
  } else {
    for (int y = 0; y < d.height(); ++y)
      std::memmove(row(d.top + y) + d.left, src.row(sy + y) + sx, size_t(w) * sizeof(Pixel));
  }
}

// ---------------------------------------------------------------- text

namespace {

struct Glyph {
  int left = 0, top = 0, w = 0, h = 0, advance = 0;
  std::vector<uint8_t> alpha;  // w*h coverage
};

// FreeType objects are not thread-safe; simulated threads of several devices
// may draw at once in one host process, so every FreeType call is under this.
std::mutex& ftMutex() {
  static std::mutex m;
  return m;
}

FT_Library ftLibrary() {
  // A static local, set up by the first caller. If FT_Init_FreeType fails, the throw leaves the
  // static uninitialised, so the next call tries again.
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) throw std::runtime_error("FreeType: cannot initialise");
    return l;
  }();
  return lib;
}

// Code points of UTF-16 text; unpaired surrogates come out as U+FFFD.
template <class F>
void forEachCodePoint(std::u16string_view s, F&& f) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A high surrogate followed by a low one forms one code point, reported with its first index
    // and a count of 2. For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      f(c, i, 2);
      ++i;
    } else {
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      f(c, i, 1);
    }
  }
}

bool isBreak(char16_t c) { return c == u'\n' || c == u'\r'; }

// A font's size as it is kept: quarter pixels to the em.
int quartersOf(double emPixels) { return std::clamp(int(std::lround(emPixels * 4)), 4, 2048); }

}  // namespace

struct Font::Impl {
  mutable FT_Face face = nullptr;  // opened when a glyph is missing (a font from the glyph cache has none)
  std::filesystem::path file;
  int quarters = 0;
  bool antialias = true;
  // Keyed by code point. It is mutable so that const measuring and drawing can fill it as
  // characters first appear.
  mutable std::unordered_map<char32_t, Glyph> glyphs;

  ~Impl() {
    if (face) {
      std::lock_guard lock(ftMutex());
      FT_Done_Face(face);
    }
  }

  // Under ftMutex.
  void openFace() const {
    FT_Face f = nullptr;
    if (FT_New_Face(ftLibrary(), file.c_str(), 0, &f) != 0) throw std::runtime_error("cannot load font " + file.string());
    // The size is in 26.6 fixed point at 72 dpi, so points equal pixels. 52 quarters (13 px) gives
    // 52*16 = 832, which is 13*64.
    FT_Set_Char_Size(f, 0, FT_F26Dot6(quarters * 16), 72, 72);
    face = f;
  }

  // Under ftMutex. What it makes of FreeType's bitmap is kept in the glyph cache: a change
  // here changes the version in glyphFileKey.
  const Glyph& glyph(char32_t c) const {
    auto it = glyphs.find(c);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    // Line breaks get an empty glyph with no advance, so they take no width and draw nothing.
    if (c == U'\r' || c == U'\n') {
      return glyphs.emplace(c, g).first->second;
    }
    // The original code is kept as the key, so a tab is cached under tab but drawn with the
    // space's shape and advance.
    const char32_t key = c;
    if (c == U'\t') c = U' ';
    if (!face) openFace();
    FT_UInt idx = FT_Get_Char_Index(face, c);
    FT_Int32 flags = FT_LOAD_RENDER | (antialias ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO);
    // If the load fails, the empty Glyph is cached, and the character then draws nothing, has no
    // advance and is not tried again.
    if (FT_Load_Glyph(face, idx, flags) == 0) {
      FT_GlyphSlot slot = face->glyph;
      const FT_Bitmap& bm = slot->bitmap;
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      g.w = int(bm.width);
      g.h = int(bm.rows);
      // The 26.6 advance is rounded to the nearest pixel: 416 (6.5 px) gives (416+32)>>6 = 7.
      g.advance = int((slot->advance.x + 32) >> 6);
      g.alpha.resize(size_t(g.w) * g.h);
      for (int y = 0; y < g.h; ++y) {
        // Rows are pitch bytes apart, which may be more than the width.
        const uint8_t* src = bm.buffer + ptrdiff_t(y) * bm.pitch;
        uint8_t* dst = g.alpha.data() + size_t(y) * g.w;
        if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          // Mono bitmaps pack eight pixels per byte, most significant bit first. They are widened
          // to 0 or 255 so both modes share one coverage form.
          for (int x = 0; x < g.w; ++x) dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        } else {
          std::memcpy(dst, src, size_t(g.w));
        }
      }
    }
    return glyphs.emplace(key, std::move(g)).first->second;
  }
};

namespace {

constexpr const char* kFamily = "Liberation Sans Narrow";

// A cache line: "regular|bold SIZE MTIME_NS PATH".
struct CachedFont {
  uintmax_t size = 0;
  int64_t mtimeNs = 0;
  std::string path;
};

// stat follows links, so a link to a regular file counts. The time is in whole nanoseconds, so any
// change of the file's time shows.
std::optional<std::pair<uintmax_t, int64_t>> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(uintmax_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

std::map<std::string, CachedFont> readFontCache(const std::filesystem::path& file) {
  std::map<std::string, CachedFont> r;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string style;
    CachedFont c;
    // A line counts only with a style, a size, a time, exactly one space and a non-empty rest. The
    // whole rest is the path, so paths with spaces survive.
    if (!(ls >> style >> c.size >> c.mtimeNs) || ls.get() != ' ' || !std::getline(ls, c.path) || c.path.empty())
      continue;
    r[style] = c;
  }
  return r;
}

// A cache file, written whole and renamed over the old one: processes starting together
// see one or the other. A cache that cannot be written is only not written.
void writeCacheFile(const std::filesystem::path& file, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path tmp = file;
  // The process id in the temporary's name keeps processes writing at once from sharing one
  // temporary file.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed write drops the temporary and leaves the old cache as it was.
    if (!out.flush()) {
      out.close();
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

void writeFontCache(const std::filesystem::path& file, const std::map<std::string, CachedFont>& entries) {
  std::ostringstream out;
  for (auto& [style, c] : entries) out << style << ' ' << c.size << ' ' << c.mtimeNs << ' ' << c.path << '\n';
  writeCacheFile(file, out.str());
}

// fontconfig always answers with some font; only the family itself keeps the device's
// metrics, so a substitute is refused rather than drawn.
std::string askFontconfig(bool bold) {
  std::string file, family;
  if (FcInit()) {
    FcPattern* want = FcPatternCreate();
    FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
    FcPatternAddInteger(want, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(want, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(want, FC_SCALABLE, FcTrue);
    // The configuration and default substitutions are applied before matching, as fontconfig
    // requires.
    FcConfigSubstitute(nullptr, want, FcMatchPattern);
    FcDefaultSubstitute(want);
    FcResult result = FcResultNoMatch;
    if (FcPattern* got = FcFontMatch(nullptr, want, &result)) {
      FcChar8* s = nullptr;
      if (FcPatternGetString(got, FC_FILE, 0, &s) == FcResultMatch) file = reinterpret_cast<const char*>(s);
      if (FcPatternGetString(got, FC_FAMILY, 0, &s) == FcResultMatch) family = reinterpret_cast<const char*>(s);
      FcPatternDestroy(got);
    }
    FcPatternDestroy(want);
  }
  if (file.empty() || family != kFamily)
    throw std::runtime_error(std::string("system font \"") + kFamily + "\" " + (bold ? "Bold" : "Regular") +
                             " not found" + (family.empty() ? "" : " (fontconfig offers \"" + family + "\")") +
                             ": install fonts-liberation");
  return file;
}

}  // namespace

std::optional<std::filesystem::path> Font::fontCacheFile() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only absolute values are used; an empty or relative XDG_CACHE_HOME falls through to HOME.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "devemu" / "fonts";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".cache" / "devemu" / "fonts";
  return std::nullopt;
}

// Reading fontconfig's configuration takes several ms, a quarter of a short run.
std::filesystem::path Font::findFontFile(bool bold, const std::optional<std::filesystem::path>& cache) {
  const std::string style = bold ? "bold" : "regular";
  std::map<std::string, CachedFont> entries;
  if (cache) {
    entries = readFontCache(*cache);
    if (auto it = entries.find(style); it != entries.end()) {
      auto stamp = fileStamp(it->second.path);
      // The cached path is used only while the file's size and time still match. Otherwise
      // fontconfig is asked, and the answer replaces this style's entry, while the other style's
      // entry is written back unchanged.
      if (stamp && stamp->first == it->second.size && stamp->second == it->second.mtimeNs) return it->second.path;
    }
  }
  std::string file = askFontconfig(bold);
  if (cache) {
    if (auto stamp = fileStamp(file)) {
      entries[style] = CachedFont{stamp->first, stamp->second, file};
      writeFontCache(*cache, entries);
    }
  }
  return file;
}

std::filesystem::path Font::fontFile(bool bold) {
  static std::mutex m;
  static std::map<bool, std::filesystem::path> found;
  std::lock_guard lock(m);
  if (auto it = found.find(bold); it != found.end()) return it->second;
  // Asked at most once per weight per process. On C++17 the right side runs first, so a throw from
  // findFontFile leaves no entry, and the next call asks again.
  return found[bold] = findFontFile(bold, fontCacheFile());
}

Font::~Font() = default;

namespace {

// ---- the glyph cache
// Loading a font means hinting every printable letter for the cell's height, most of a
// short run's start for the three fonts it uses. What FreeType drew is kept in the user's
// cache folder and used while it is for the same font file, FreeType and size.
//
// The file: a text line of what it was drawn from, then the metrics and the glyphs
// (native byte order: it never leaves this machine), then the FNV-1a hash (64 bits) of
// all before it, so that a damaged file is drawn anew rather than used.
struct GlyphFile {
  int32_t ascent = 0, descent = 0, maxCharWidth = 0;
  std::unordered_map<char32_t, Glyph> glyphs;
};

uint64_t glyphFileHash(const char* p, size_t n) {
  // The FNV-1a 64-bit offset basis and prime, applied one byte at a time.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h;
}

std::string glyphFileKey(const std::filesystem::path& font, int quarters, bool antialias) {
  auto stamp = fileStamp(font.string());
  // An empty key means the font file could not be stat'ed. readGlyphFile then refuses it, and load
  // writes nothing.
  if (!stamp) return {};
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(ftLibrary(), &major, &minor, &patch);
  // FreeType's hinting can be set from the environment.
  const char* props = std::getenv("FREETYPE_PROPERTIES");
  std::ostringstream k;
  // Every input that changes what FreeType draws goes into this first line. A cache file whose
  // opening bytes differ from it is drawn anew.
  k << "devemu glyphs 2 freetype " << major << '.' << minor << '.' << patch << " [" << (props ? props : "")
    << "] quarters " << quarters << (antialias ? " antialiased " : " mono ") << stamp->first << ' ' << stamp->second
    << ' ' << font.string() << '\n';
  return k.str();
}

// Reads what `key` names; nothing when the file is missing, for another font, or damaged.
std::optional<GlyphFile> readGlyphFile(const std::filesystem::path& file, const std::string& key) {
  std::error_code ec;
  // The size is checked before the whole file is read into memory.
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > (64u << 20) || ec)
    return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key must begin the file, with at least the 8-byte hash after it.
  if (key.empty() || bytes.compare(0, key.size(), key) != 0 || bytes.size() < key.size() + 8) return std::nullopt;
  uint64_t hash = 0;
  std::memcpy(&hash, bytes.data() + bytes.size() - 8, 8);
  bytes.resize(bytes.size() - 8);
  if (hash != glyphFileHash(bytes.data(), bytes.size())) return std::nullopt;
  size_t at = key.size();
  auto take = [&](int32_t& v) {
    // at never passes the end of bytes, so the subtraction cannot wrap.
    if (bytes.size() - at < sizeof v) return false;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return true;
  };
  GlyphFile g;
  int32_t count = 0;
  // Every number within what a font of at most 512 pixels to the em can draw.
  constexpr int32_t kMost = 8192;
  auto metric = [&](int32_t v) { return v >= 0 && v <= kMost; };
  auto offset = [&](int32_t v) { return v >= -kMost && v <= kMost; };
  // count may be at most the number of code points; the metrics must lie in 0..kMost.
  if (!take(g.ascent) || !take(g.descent) || !take(g.maxCharWidth) || !take(count) || count < 0 || count > 0x110000 ||
      !metric(g.ascent) || !metric(g.descent) || !metric(g.maxCharWidth))
    return std::nullopt;
  for (int32_t i = 0; i < count; ++i) {
    int32_t code = 0;
    Glyph gl;
    if (!take(code) || !take(gl.left) || !take(gl.top) || !take(gl.w) || !take(gl.h) || !take(gl.advance))
      return std::nullopt;
    // Capping w and h at 4096 keeps w*h small enough that the remaining-bytes test means what it
    // says.
    if (code < 0 || code > 0x10FFFF || gl.w < 0 || gl.h < 0 || gl.w > 4096 || gl.h > 4096 || !offset(gl.left) ||
        !offset(gl.top) || !offset(gl.advance) || bytes.size() - at < size_t(gl.w) * gl.h)
      return std::nullopt;
    gl.alpha.assign(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + size_t(gl.w) * gl.h));
    at += gl.alpha.size();
    g.glyphs.emplace(char32_t(code), std::move(gl));
  }
  // Bytes left over after the last glyph mean a damaged file.
  if (at != bytes.size()) return std::nullopt;
  return g;
}

void writeGlyphFile(const std::filesystem::path& file, const std::string& key, const GlyphFile& g) {
  std::string bytes = key;
  // Written in native byte order, matching the memcpy in readGlyphFile.
  auto put = [&](int32_t v) { bytes.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(g.ascent);
  put(g.descent);
  put(g.maxCharWidth);
  put(int32_t(g.glyphs.size()));
  // Glyphs go out in the map's order; the reader takes them in any order.
  for (const auto& [code, gl] : g.glyphs) {
    for (int32_t v : {int32_t(code), gl.left, gl.top, gl.w, gl.h, gl.advance}) put(v);
    bytes.append(reinterpret_cast<const char*>(gl.alpha.data()), gl.alpha.size());
  }
  uint64_t hash = glyphFileHash(bytes.data(), bytes.size());
  bytes.append(reinterpret_cast<const char*>(&hash), sizeof hash);
  writeCacheFile(file, bytes);
}

}  // namespace

std::optional<std::filesystem::path> Font::glyphCacheFile(double emPixels, bool bold, bool antialias) {
  auto fonts = fontCacheFile();
  if (!fonts) return std::nullopt;
  const int quarters = quartersOf(emPixels);
  // Lives beside the font cache file. 13 px bold antialiased gives "glyphs-bold-52", and mono adds
  // "-mono".
  return fonts->parent_path() / ("glyphs-" + std::string(bold ? "bold" : "regular") + "-" + std::to_string(quarters) +
                                 (antialias ? "" : "-mono"));
}

std::shared_ptr<const Font> Font::get(double emPixels, bool bold, bool antialias) {
  const int quarters = quartersOf(emPixels);
  static std::mutex cacheMutex;
  // Keyed by quarters, so 13.0 and 13.1 pixels (52.4 rounds to 52) share one Font.
  static std::map<std::tuple<int, bool, bool>, std::shared_ptr<const Font>> cache;
  std::lock_guard cacheLock(cacheMutex);
  auto key = std::make_tuple(quarters, bold, antialias);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Loaded while cacheMutex is held, so two threads asking for one size load it once. Meanwhile,
  // other get calls wait.
  auto f = load(emPixels, bold, antialias, glyphCacheFile(emPixels, bold, antialias));
  cache.emplace(key, f);
  return f;
}

std::shared_ptr<const Font> Font::load(double emPixels, bool bold, bool antialias,
                                       const std::optional<std::filesystem::path>& glyphCache) {
  const int quarters = quartersOf(emPixels);
  std::shared_ptr<Font> f(new Font());
  f->impl_ = std::make_unique<Impl>();
  f->impl_->antialias = antialias;
  f->impl_->quarters = quarters;
  f->impl_->file = fontFile(bold);
  // em_ is the rounded size: 13.1 pixels becomes 52 quarters, which is 13.0.
  f->em_ = quarters / 4.0;
  f->bold_ = bold;
  std::string fileKey;
  std::optional<GlyphFile> kept;
  {
    // Held over the key as well, since glyphFileKey asks FreeType for its version.
    std::lock_guard lock(ftMutex());
    if (glyphCache) {
      fileKey = glyphFileKey(f->impl_->file, quarters, antialias);
      kept = readGlyphFile(*glyphCache, fileKey);
    }
    if (kept) {
      f->ascent_ = kept->ascent;
      f->descent_ = kept->descent;
      f->maxCharWidth_ = kept->maxCharWidth;
      f->impl_->glyphs = std::move(kept->glyphs);
    } else {
      f->impl_->openFace();
      FT_Face face = f->impl_->face;
      // The cell as the device's font has it: the design height rounded, with
      // room below for the deepest descender and above for the tallest letter.
      const double scale = f->em_ / face->units_per_EM;
      int above = 0, below = 0;
      // Printable ASCII, 0x21 to 0x7E. These glyphs also stay in the cache.
      for (char32_t c = 0x21; c < 0x7F; ++c) {
        const Glyph& g = f->impl_->glyph(c);
        above = std::max(above, g.top);
        below = std::max(below, g.h - g.top);
      }
      // With units_per_EM 1000, ascender 900, descender -200 and em 10, scale is 0.01 and cell is
      // 11. Descent is max(2, below) and ascent is max(9, above).
      const int cell = int(std::lround((face->ascender - face->descender) * scale));
      f->descent_ = std::max(int(std::lround(-face->descender * scale)), below);
      f->ascent_ = std::max(cell - f->descent_, above);
      // The largest advance is rounded up to whole pixels.
      f->maxCharWidth_ = int((face->size->metrics.max_advance + 63) >> 6);
    }
  }
  // As the dialog manager averages: the 52 Latin letters, rounded.
  std::u16string letters;
  for (char16_t c = u'A'; c <= u'Z'; ++c) letters += c;
  for (char16_t c = u'a'; c <= u'z'; ++c) letters += c;
  // width/26 is twice the average letter width; adding 1 and halving rounds half up. A total of
  // 390 px (7.5 average) gives (15+1)/2 = 8.
  f->aveCharWidth_ = (f->measure(letters).width / 26 + 1) / 2;
  // Only a freshly drawn font writes the cache, with every glyph drawn so far plus the ones below.
  if (glyphCache && !kept && !fileKey.empty()) {
    std::lock_guard lock(ftMutex());
    // The space, tab and Latin-1 too, so that a run of ordinary text never opens the font.
    for (char32_t c : {U' ', U'\t'}) f->impl_->glyph(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c) f->impl_->glyph(c);
    writeGlyphFile(*glyphCache, fileKey, GlyphFile{f->ascent_, f->descent_, f->maxCharWidth_, f->impl_->glyphs});
  }
  return f;
}

std::shared_ptr<const Font> Font::forCellHeight(int cellPixels, bool bold, bool antialias) {
  cellPixels = std::max(cellPixels, 1);
  // Tries em sizes from cellPixels downwards and takes the first whose height fits. Each try goes
  // through get, so every candidate stays cached.
  for (int em = cellPixels; em > 1; --em) {
    auto f = get(em, bold, antialias);
    if (f->height() <= cellPixels) return f;
  }
  // quartersOf clamps up to 4 quarters, so this is the 1-pixel font.
  return get(1, bold, antialias);
}

int Font::advance(char32_t c) const {
  // Locked because glyph may open the face and fills the shared glyph map.
  std::lock_guard lock(ftMutex());
  return impl_->glyph(c).advance;
}

TextSize Font::measure(std::u16string_view text) const {
  std::lock_guard lock(ftMutex());
  int w = 0;
  // A surrogate pair counts once, with its code point's advance.
  forEachCodePoint(text, [&](char32_t c, size_t, size_t) { w += impl_->glyph(c).advance; });
  return {w, height()};
}

std::vector<std::u16string> Font::wrap(std::u16string_view text, int maxWidth) const {
  std::vector<std::u16string> lines;
  // Paragraphs at "\r\n", "\n" or a lone "\r".
  std::vector<std::u16string_view> paras;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!isBreak(text[i])) continue;
    paras.push_back(text.substr(start, i - start));
    // "\r\n" counts as one break, so "a\r\nb\rc" gives "a", "b", "c". A final break leaves one
    // empty paragraph after it.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  paras.push_back(text.substr(start));

  std::lock_guard lock(ftMutex());
  std::vector<int> adv;  // advance per code unit (0 on a low surrogate)
  for (auto para : paras) {
    // A width of 0 or less means no wrapping: each paragraph becomes one line.
    if (maxWidth <= 0) {
      lines.emplace_back(para);
      continue;
    }
    adv.assign(para.size(), 0);
    forEachCodePoint(para, [&](char32_t c, size_t i, size_t) { adv[i] = impl_->glyph(c).advance; });
    size_t pos = 0;
    bool emitted = false;
    // !emitted makes an empty paragraph still give one empty line.
    while (pos < para.size() || !emitted) {
      // The longest run from pos that fits.
      int w = 0;
      size_t end = pos;
      // A greedy fit over advances. A pair's low surrogate is stepped over with its high one.
      while (end < para.size() && w + adv[end] <= maxWidth) {
        w += adv[end];
        ++end;
        if (end < para.size() && para[end] >= 0xDC00 && para[end] < 0xE000) ++end;  // keep pairs whole
      }
      if (end >= para.size()) {
        lines.emplace_back(para.substr(pos));
        emitted = true;
        break;
      }
      size_t cut = end, next = end;
      // A cut inside a word moves back to the last space after pos. In "hello world" with 1-pixel
      // letters and width 8, end stops at 'r', the cut falls at the space, and "hello" and then
      // "world" result. A word with no space before it is cut at end.
      if (para[end] != u' ') {
        size_t sp = para.find_last_of(u' ', end);
        if (sp != std::u16string_view::npos && sp > pos) {
          cut = sp;
          next = sp;
        } else if (end == pos) {
          // Not even one character fits: it goes alone on the line.
          cut = next = pos + ((para[pos] >= 0xD800 && para[pos] < 0xDC00 && pos + 1 < para.size()) ? 2 : 1);
        }
      }
      // Spaces at the line's end are dropped, and those at the next line's start are skipped
      // below.
      size_t trimmed = cut;
      while (trimmed > pos && para[trimmed - 1] == u' ') --trimmed;
      lines.emplace_back(para.substr(pos, trimmed - pos));
      emitted = true;
      pos = next;
      while (pos < para.size() && para[pos] == u' ') ++pos;
    }
  }
  return lines;
}

TextSize Font::measureBlock(std::u16string_view text, int maxWidth) const {
  auto lines = wrap(text, maxWidth);
  int w = 0;
  // The widest line's width, and one cell height per line.
  for (auto& l : lines) w = std::max(w, measure(l).width);
  return {w, int(lines.size()) * height()};
}

int Font::draw(Surface& s, int x, int y, std::u16string_view text, Pixel color, const Rect& clip) const {
  // The clip is cut to the surface, so the row writes below stay inside it.
  const Rect c = s.bounds().intersect(clip);
  // y is the top of the cell; glyph tops are measured upwards from the baseline.
  const int baseline = y + ascent_;
  const uint32_t cr = red(color), cg = green(color), cb = blue(color);
  std::lock_guard lock(ftMutex());
  int pen = x;
  forEachCodePoint(text, [&](char32_t ch, size_t, size_t) {
    const Glyph& g = impl_->glyph(ch);
    const Rect gr = Rect::xywh(pen + g.left, baseline - g.top, g.w, g.h);
    const Rect d = gr.intersect(c);
    for (int py = d.top; py < d.bottom; ++py) {
      const uint8_t* a = g.alpha.data() + size_t(py - gr.top) * g.w;
      Pixel* q = s.row(py);
      for (int px = d.left; px < d.right; ++px) {
        const uint32_t al = a[px - gr.left];
        // Coverage 0 is skipped and 255 writes the colour. Anything else mixes per channel with
        // rounding: 255 over 0 at coverage 128 gives (32640+127)/255 = 128.
        if (al == 0) continue;
        if (al == 255) {
          q[px] = color;
          continue;
        }
        const Pixel o = q[px];
        const uint32_t inv = 255 - al;
        q[px] = rgb(uint8_t((cr * al + red(o) * inv + 127) / 255), uint8_t((cg * al + green(o) * inv + 127) / 255),
                    uint8_t((cb * al + blue(o) * inv + 127) / 255));
      }
    }
    pen += g.advance;
  });
  // Returns the advance of the drawn text, including any parts clipped away.
  return pen - x;
}

int Font::drawBox(Surface& s, const Rect& box, std::u16string_view text, Pixel color, HAlign h, VAlign v,
                  bool wordWrap, const Rect& clip) const {
  // When wrapping, the width is at least 1, so a zero-width box still wraps, one character per
  // line, instead of turning wrapping off.
  auto lines = wrap(text, wordWrap ? std::max(box.width(), 1) : 0);
  const int blockH = int(lines.size()) * height();
  int y = box.top;
  // A block taller than the box starts above box.top when centred, and its middle shows.
  if (v == VAlign::Center) y = box.top + (box.height() - blockH) / 2;
  if (v == VAlign::Bottom) y = box.bottom - blockH;
  const Rect c = box.intersect(clip);
  // A long log scrolled: lines a whole cell clear of the clip show nothing (a letter
  // may reach past its own cell, an accent above it, never a further cell's height).
  for (auto& l : lines) {
    if (y >= c.bottom + height()) break;
    // With a height of 10 and clip top 100, a line at y=80 is skipped (80+20 ≤ 100) and one at
    // y=81 is drawn.
    if (y + 2 * height() <= c.top) {
      y += height();
      continue;
    }
    int x = box.left;
    if (h != HAlign::Left) {
      const int w = measure(l).width;
      x = h == HAlign::Center ? box.left + (box.width() - w) / 2 : box.right - w;
    }
    draw(s, x, y, l, color, c);
    y += height();
  }
  // The whole block's height, counting skipped lines too.
  return blockH;
}

// ---------------------------------------------------------------- BMP
// Our own reader: the BMP is the device's own picture format (resources, LoadImage,
// SHLoadDIBitmap), the subset it draws is small, and a library's loader (SDL_LoadBMP)
// accepts and converts more than the device does, so its answers would not be the device's.

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  // Written as len <= n - off so that off + len cannot overflow.
  bool has(size_t off, size_t len) const { return off <= n && len <= n - off; }
  // BMP fields are little-endian whatever the host's byte order.
  uint16_t u16(size_t o) const { return uint16_t(p[o] | p[o + 1] << 8); }
  uint32_t u32(size_t o) const { return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 | uint32_t(p[o + 3]) << 24; }
  int32_t i32(size_t o) const { return int32_t(u32(o)); }
};

// Scales a masked channel to 8 bits.
uint8_t channel(uint32_t v, uint32_t mask) {
  // An absent mask reads as 0. The shift below would never end on 0.
  if (mask == 0) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  v = (v >> shift) & mask;
  // A 5-bit channel of 16 gives (16*255+15)/31 = 132, and 31 gives 255.
  return uint8_t(mask == 255 ? v : (v * 255 + mask / 2) / mask);
}

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

}  // namespace

std::optional<Surface> decodeBmp(const uint8_t* data, size_t size) {
  Reader r{data, size};
  size_t dib = 0;
  std::optional<size_t> bitsAt;
  // Without the "BM" file header, the data starts at the info header, as in a packed DIB, and the
  // bits follow the palette.
  if (r.has(0, 14) && data[0] == 'B' && data[1] == 'M') {
    dib = 14;
    bitsAt = r.u32(10);
  }
  if (!r.has(dib, 4)) return std::nullopt;
  const uint32_t hdr = r.u32(dib);
  if (!r.has(dib, hdr)) return std::nullopt;
  int64_t w, h;
  unsigned bpp;
  uint32_t compression = 0, clrUsed = 0;
  size_t palEntry = 4;
  if (hdr == 12) {  // BITMAPCOREHEADER
    w = r.u16(dib + 4);
    // The core header holds an unsigned 16-bit width and a signed 16-bit height.
    h = int16_t(r.u16(dib + 6));
    bpp = r.u16(dib + 10);
    palEntry = 3;
  } else if (hdr >= 40) {
    w = r.i32(dib + 4);
    h = r.i32(dib + 8);
    bpp = r.u16(dib + 14);
    compression = r.u32(dib + 16);
    clrUsed = r.u32(dib + 32);
  } else {
    return std::nullopt;
  }
  const bool topDown = h < 0;
  if (topDown) h = -h;
  // Caps the surface at 2^26 pixels. The 64-bit product cannot overflow for 32-bit sizes.
  if (w <= 0 || h <= 0 || w * h > (int64_t(1) << 26)) return std::nullopt;

  // Channel masks for 16 and 32 bits.
  uint32_t rm = 0, gm = 0, bm = 0;
  size_t after = dib + hdr;
  if (compression == 3 /* BI_BITFIELDS */) {
    if (bpp != 16 && bpp != 32) return std::nullopt;
    // Headers of 52 bytes or more hold the masks at offset 40. A 40-byte header has them just
    // after it, which moves the palette and bits by 12.
    size_t at = hdr >= 52 ? dib + 40 : dib + hdr;  // V2+ headers hold the masks
    if (!r.has(at, 12)) return std::nullopt;
    rm = r.u32(at), gm = r.u32(at + 4), bm = r.u32(at + 8);
    if (hdr < 52) after += 12;
  } else if (compression != 0) {
    return std::nullopt;  // run-length and embedded formats are not used
  } else if (bpp == 16) {
    // Without BI_BITFIELDS, 16 bits means 5-5-5 and 32 bits means 8-8-8.
    rm = 0x7C00, gm = 0x03E0, bm = 0x001F;
  } else if (bpp == 32) {
    rm = 0xFF0000, gm = 0xFF00, bm = 0xFF;
  }

  std::vector<Pixel> palette;
  if (bpp == 1 || bpp == 4 || bpp == 8) {
    // clrUsed 0 means the full 2^bpp entries; more than 256 are refused.
    size_t n = clrUsed ? clrUsed : size_t(1) << bpp;
    if (n > 256 || !r.has(after, n * palEntry)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* e = data + after + i * palEntry;
      // Entries hold blue, green, red in that order; core-header entries have no fourth byte.
      palette.push_back(rgb(e[2], e[1], e[0]));
    }
    after += n * palEntry;
  } else if (bpp != 16 && bpp != 24 && bpp != 32) {
    return std::nullopt;
  }

  // Rows are padded to 4 bytes: a width of 3 at 24 bits gives (72+31)/32 = 3 words, which is 12
  // bytes.
  const size_t stride = ((size_t(w) * bpp + 31) / 32) * 4;
  // The file header's bit offset wins over the position after the palette.
  const size_t bits = bitsAt ? *bitsAt : after;
  if (!r.has(bits, stride * size_t(h))) return std::nullopt;

  Surface s{int(w), int(h)};
  // One loop per depth: the station's pictures are decoded each time a screen loads them.
  Pixel pal[256] = {};  // indexes past the palette read black
  std::copy(palette.begin(), palette.end(), pal);
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom-up unless the height was negative.
    const uint8_t* src = data + bits + stride * size_t(topDown ? y : h - 1 - y);
    Pixel* dst = s.row(y);
    switch (bpp) {
      case 8:
        for (int x = 0; x < w; ++x) dst[x] = pal[src[x]];
        break;
      case 1:
      case 4: {
        const unsigned perByte = 8 / bpp, mask = (1u << bpp) - 1;
        for (int x = 0; x < w; ++x) {
          // The leftmost pixel is in the high bits: at 4 bits, x=0 shifts by 4 and x=1 by 0.
          const unsigned shift = 8 - bpp * (x % perByte + 1);
          const unsigned idx = (src[x / perByte] >> shift) & mask;
          dst[x] = pal[idx];
        }
        break;
      }
      case 16:
        for (int x = 0; x < w; ++x) {
          uint32_t v = uint32_t(src[2 * x] | src[2 * x + 1] << 8);
          dst[x] = rgb(channel(v, rm), channel(v, gm), channel(v, bm));
        }
        break;
      case 24:
        for (int x = 0; x < w; ++x) dst[x] = rgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
        break;
      case 32:
        for (int x = 0; x < w; ++x) {
          const uint8_t* q = src + 4 * x;
          uint32_t v = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
          dst[x] = rgb(channel(v, rm), channel(v, gm), channel(v, bm));
        }
        break;
    }
  }
  return s;
}

std::vector<uint8_t> encodeBmp(const Surface& s, int bitsPerPixel, bool topDown) {
  // Only 24-bit and 8-bit output; any other depth gives an empty result.
  if (s.empty() || (bitsPerPixel != 24 && bitsPerPixel != 8)) return {};
  std::vector<Pixel> palette;
  std::unordered_map<Pixel, uint8_t> index;
  if (bitsPerPixel == 8) {
    for (int y = 0; y < s.height(); ++y)
      for (int x = 0; x < s.width(); ++x) {
        Pixel p = s.row(y)[x];
        if (index.count(p)) continue;
        // An image with more than 256 colours cannot be written at 8 bits and gives an empty
        // result.
        if (palette.size() == 256) return {};
        index[p] = uint8_t(palette.size());
        palette.push_back(p);
      }
  }
  const size_t stride = ((size_t(s.width()) * bitsPerPixel + 31) / 32) * 4;
  // File header 14, info header 40, then 4 bytes per palette entry.
  const uint32_t bitsAt = uint32_t(14 + 40 + palette.size() * 4);
  std::vector<uint8_t> b;
  b.reserve(bitsAt + stride * s.height());
  b.push_back('B');
  b.push_back('M');
  put32(b, uint32_t(bitsAt + stride * s.height()));
  put32(b, 0);
  put32(b, bitsAt);
  put32(b, 40);
  put32(b, uint32_t(s.width()));
  // A negative height marks rows stored top-down.
  put32(b, uint32_t(topDown ? -s.height() : s.height()));
  put16(b, 1);
  put16(b, uint16_t(bitsPerPixel));
  put32(b, 0);
  put32(b, uint32_t(stride * s.height()));
  put32(b, 2835);
  put32(b, 2835);
  put32(b, uint32_t(palette.size()));
  put32(b, 0);
  for (Pixel p : palette) put32(b, p);  // RGBQUAD: B, G, R, 0 in little-endian order
  for (int i = 0; i < s.height(); ++i) {
    const Pixel* src = s.row(topDown ? i : s.height() - 1 - i);
    size_t rowStart = b.size();
    for (int x = 0; x < s.width(); ++x) {
      if (bitsPerPixel == 8) {
        b.push_back(index[src[x]]);
      } else {
        b.push_back(blue(src[x]));
        b.push_back(green(src[x]));
        b.push_back(red(src[x]));
      }
    }
    // Each row is padded with zeros to the 4-byte stride.
    b.resize(rowStart + stride, 0);
  }
  return b;
}

// ---------------------------------------------------------------- PNG

std::vector<uint8_t> encodePng(const Surface& s) {
  if (s.empty()) return {};
  std::vector<uint8_t> rgbBytes(size_t(s.width()) * s.height() * 3);
  uint8_t* o = rgbBytes.data();
  for (int y = 0; y < s.height(); ++y)
    for (const Pixel* p = s.row(y); p != s.row(y) + s.width(); ++p) {
      *o++ = red(*p);
      *o++ = green(*p);
      *o++ = blue(*p);
    }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(s.width());
  img.height = png_uint_32(s.height());
  img.format = PNG_FORMAT_RGB;
  // Encoded once into room for the worst case, rather than once to learn the size.
  std::vector<uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(img));
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgbBytes.data(), 0, nullptr)) {
    png_image_free(&img);
    return {};
  }
  // Cut down to the bytes actually written.
  out.resize(size);
  return out;
}

bool writePng(const Surface& s, const std::filesystem::path& file) {
  auto bytes = encodePng(s);
  if (bytes.empty()) return false;
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A file that could not be opened also gives false, since the stream stays failed.
  return bool(f.flush());
}

std::optional<Surface> decodePng(const uint8_t* data, size_t size) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return std::nullopt;
  img.format = PNG_FORMAT_RGB;
  // The same 2^26-pixel cap as BMP. A failed start needs no free, but from here each exit frees
  // the image.
  if (uint64_t(img.width) * img.height > (uint64_t(1) << 26)) {
    png_image_free(&img);
    return std::nullopt;
  }
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  Surface s{int(img.width), int(img.height)};
  const uint8_t* q = buf.data();
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x, q += 3) s.row(y)[x] = rgb(q[0], q[1], q[2]);
  return s;
}

std::optional<Surface> readPng(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return decodePng(b.data(), b.size());
}

// ---------------------------------------------------------------- backlight

int backlightPercent(int level) {
  level = std::clamp(level, 0, 100);
  // Level 0 maps to kBacklightFloor and 100 to full. With kBacklightFloor 20, level 50 gives 20 +
  // 80*50/100 = 60.
  return kBacklightFloor + (100 - kBacklightFloor) * level / 100;
}

void dimInto(const Surface& src, int level, Surface& dst) {
  // dst is resized only when its size differs, so a reused target keeps its buffer.
  if (dst.width() != src.width() || dst.height() != src.height()) dst.reset(src.width(), src.height());
  const int pct = backlightPercent(level);
  if (pct >= 100) {
    // At full brightness it is a plain copy, skipped when dimming in place.
    if (&dst != &src) std::memcpy(dst.data(), src.data(), size_t(src.width()) * src.height() * sizeof(Pixel));
    return;
  }
  uint8_t lut[256];
  // One rounded value per channel level: 255 at 60% gives (15300+50)/100 = 153.
  for (int c = 0; c < 256; ++c) lut[c] = uint8_t((c * pct + 50) / 100);
  const size_t n = size_t(src.width()) * src.height();
  const Pixel* s = src.data();
  Pixel* d = dst.data();
  for (size_t i = 0; i < n; ++i) {
    // Each pixel is read before it is written, so src and dst may be one surface.
    const Pixel p = s[i];
    d[i] = rgb(lut[red(p)], lut[green(p)], lut[blue(p)]);
  }
}

Surface dimmed(const Surface& src, int level) {
  Surface out;
  dimInto(src, level, out);
  return out;
}

}  // namespace sim::gfx
