// The screen's pixel library: fills, blits and clipping, text, BMP, PNG, dimming.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/gfx.h"
#include "platform/sim/trace.h"
#include "windows.h"

namespace {

using sim::gfx::Font;
using sim::gfx::Pixel;
using sim::gfx::Rect;
using sim::gfx::rgb;
using sim::gfx::Surface;

// The background and the ink differ in every channel, so any pixel that a drawing call touches
// stands out against the background.
constexpr Pixel kBg = 0x101010, kInk = 0xA0B0C0;

// Every pixel of s is `ink` inside `expect` and kBg elsewhere.
void expectOnly(const Surface& s, const Rect& expect, Pixel ink) {
  // ASSERT_EQ leaves this helper at the first wrong pixel, so a failing case reports one
  // coordinate instead of the whole surface; the calling test goes on to its next case.
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      ASSERT_EQ(s.get(x, y), expect.contains(x, y) ? ink : kBg) << "at " << x << "," << y;
}

// A surface whose every pixel differs, to see where each one went.
Surface numbered(int w, int h) {
  Surface s(w, h);
  // Red carries x and green carries y, so no two pixels match while both sides are at most 256;
  // blue is the same value everywhere.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s.set(x, y, rgb(uint8_t(x), uint8_t(y), 0x5A));
  return s;
}

TEST(Gfx, ColorrefConversionSwapsRedAndBlue) {
  // A Windows COLORREF keeps red in its low byte, so RGB(0x12, 0x34, 0x56) is 0x563412; the
  // surface's Pixel keeps red in the high byte as 0x123456.
  EXPECT_EQ(sim::gfx::fromColorref(RGB(0x12, 0x34, 0x56)), 0x123456u);
  EXPECT_EQ(sim::gfx::toColorref(0x123456), RGB(0x12, 0x34, 0x56));
  EXPECT_EQ(sim::gfx::red(0x123456), 0x12);
  EXPECT_EQ(sim::gfx::blue(0x123456), 0x56);
}

TEST(Gfx, FillIsClippedToSurfaceAndClip) {
  struct Case {
    const char* name;
    Rect r, clip, expect;
  };
  const Rect all = Rect::all();
  // Each expected rectangle is r cut by the 8x6 surface and by the clip. For example, {6, 4, 20,
  // 20} becomes {6, 4, 8, 6}. An inverted rectangle, or one that misses the clip, fills nothing.
  const Case cases[] = {
      {"inside", {1, 1, 4, 3}, all, {1, 1, 4, 3}},
      {"over the left and top edges", {-3, -2, 2, 2}, all, {0, 0, 2, 2}},
      {"over the right and bottom edges", {6, 4, 20, 20}, all, {6, 4, 8, 6}},
      {"whole surface and more", {-100, -100, 100, 100}, all, {0, 0, 8, 6}},
      {"entirely outside", {8, 0, 12, 6}, all, {}},
      {"inverted rectangle", {5, 5, 2, 2}, all, {}},
      {"cut by the clip", {0, 0, 8, 6}, {2, 1, 5, 4}, {2, 1, 5, 4}},
      {"clip outside the rectangle", {0, 0, 3, 3}, {4, 4, 8, 6}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s(8, 6, kBg);
    // All eight cases start from a fresh surface, so no earlier fill can leak into the check.
    s.fill(c.r, kInk, c.clip);
    expectOnly(s, c.expect, kInk);
  }
}

TEST(Gfx, SetAndGetOutsideTheSurfaceDoNothing) {
  Surface s(3, 2, kBg);
  for (auto [x, y] : {std::pair{-1, 0}, {3, 0}, {0, -1}, {0, 2}}) {
    s.set(x, y, kInk);
    // Reading outside the surface gives 0, not the background colour, which shows that the write
    // was dropped rather than wrapped onto another row.
    EXPECT_EQ(s.get(x, y), 0u);
  }
  // An empty expected rectangle means every pixel must still be the background.
  expectOnly(s, {}, kInk);
  s.set(2, 1, kInk);
  expectOnly(s, {2, 1, 3, 2}, kInk);
}

TEST(Gfx, FrameDrawsTheBorderOnly) {
  Surface s(8, 6, kBg);
  s.frame({1, 1, 6, 5}, kInk);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      // With the default thickness, the border is the outer rectangle minus the rectangle one
      // pixel inside it.
      bool border = Rect{1, 1, 6, 5}.contains(x, y) && !Rect{2, 2, 5, 4}.contains(x, y);
      EXPECT_EQ(s.get(x, y), border ? kInk : kBg) << x << "," << y;
    }
  // Thicker than half the rectangle: the rectangle is filled, nothing outside it.
  Surface t(8, 6, kBg);
  // A thickness of 5 on a 3x3 rectangle makes the sides overlap; the result must be exactly the
  // filled rectangle and nothing beyond it.
  t.frame({1, 1, 4, 4}, kInk, 5);
  expectOnly(t, {1, 1, 4, 4}, kInk);
}

TEST(Gfx, InvertFlipsColourBits) {
  Surface s(2, 1, 0x00FF00);
  // Only (0, 0) is inside the rectangle. Flipping all 24 colour bits turns 0x00FF00 into 0xFF00FF,
  // and (1, 0) keeps its colour.
  s.invert({0, 0, 1, 1});
  EXPECT_EQ(s.get(0, 0), 0xFF00FFu);
  EXPECT_EQ(s.get(1, 0), 0x00FF00u);
}

TEST(Gfx, BlitCopiesTheSourceRectangleWithClipping) {
  const Surface src = numbered(6, 5);
  struct Case {
    const char* name;
    int dx, dy;
    Rect srcRect, clip;
  };
  // The destination is 7x7 and the source is 6x5. The cases push the destination, the source
  // rectangle and the clip each past an edge in turn.
  const Case cases[] = {
      {"plain", 1, 1, {1, 1, 4, 3}, Rect::all()},
      {"destination over the edges", -2, 5, {0, 0, 6, 5}, Rect::all()},
      {"source rectangle beyond the source", 0, 0, {-2, -1, 3, 3}, Rect::all()},
      {"cut by the clip", 0, 0, {0, 0, 6, 5}, {2, 2, 4, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surface d(7, 7, kBg);
    d.blit(c.dx, c.dy, src, c.srcRect, c.clip);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) {
        // This maps a destination pixel back to its source pixel. For example, with dx = 1 and
        // srcRect.left = 1, destination x = 3 reads source x = 3.
        int sx = x - c.dx + c.srcRect.left, sy = y - c.dy + c.srcRect.top;
        // A pixel is copied only when all three limits allow it: the clip at the destination, the
        // source rectangle, and the bounds of the source surface.
        bool copied = c.clip.contains(x, y) && c.srcRect.contains(sx, sy) && src.inside(sx, sy);
        ASSERT_EQ(d.get(x, y), copied ? src.get(sx, sy) : kBg) << x << "," << y;
      }
  }
}

TEST(Gfx, BlitWithinOneSurfaceMovesAsThroughACopy) {
  // Scrolling in every direction overlaps source and destination.
  for (auto [dx, dy] : {std::pair{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {2, 2}, {-2, -1}}) {
    SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
    Surface s = numbered(9, 7);
    // The untouched copy is the reference: blitting from it cannot see any overlap.
    const Surface before = s;
    const Rect from{1, 1, 8, 6};
    s.blit(from.left + dx, from.top + dy, s, from);
    Surface expect = before;
    expect.blit(from.left + dx, from.top + dy, before, from);
    // The in-place move must match the move done from the separate copy, pixel for pixel.
    EXPECT_TRUE(s == expect);
  }
}

// ---- BMP

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A file header and BITMAPINFOHEADER, written out by hand.
std::vector<uint8_t> bmpHeader(int32_t w, int32_t h, uint16_t bpp, uint32_t colours, uint32_t imageBytes) {
  // The 14-byte file header comes first, then the 40-byte info header, then 4 bytes per palette
  // colour; the pixels start right after them.
  std::vector<uint8_t> b = {'B', 'M'};
  // For example, an 8-bit file with 3 colours puts its pixels at 14 + 40 + 12 = 66.
  uint32_t bitsAt = 14 + 40 + colours * 4;
  auto add = [&](std::vector<uint8_t> v) { b.insert(b.end(), v.begin(), v.end()); };
  add(le32(bitsAt + imageBytes));
  add(le32(0));
  add(le32(bitsAt));
  add(le32(40));
  add(le32(uint32_t(w)));
  add(le32(uint32_t(h)));
  // This writes one plane, then the bit count as a 16-bit little-endian value.
  add({1, 0, uint8_t(bpp), 0});
  // A compression of 0 means uncompressed pixel rows.
  add(le32(0));
  add(le32(imageBytes));
  add(le32(0));
  add(le32(0));
  // The number of palette colours, which is 0 for the layouts that have no palette.
  add(le32(colours));
  add(le32(0));
  return b;
}

TEST(Gfx, DecodesBmpFilesOfEachLayout) {
  const Pixel red = 0xFF0000, green = 0x00FF00, blue = 0x0000FF, white = 0xFFFFFF;
  // 24-bit, 2x2, rows padded to 8 bytes; bottom-up stores the bottom row first.
  std::vector<uint8_t> rows24 = {0, 0, 255, 0, 255, 0, 0, 0,          // red, green
                                 255, 0, 0, 255, 255, 255, 0, 0};     // blue, white
  // 8-bit, 3x2, palette of 3 (B, G, R, 0), rows padded to 4 bytes.
  std::vector<uint8_t> pal = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};
  // Each row is three palette indices plus one padding byte. The first stored row, 0 1 2, is red
  // green blue, and the second, 2 2 1, is blue blue green.
  std::vector<uint8_t> rows8 = {0, 1, 2, 0, 2, 2, 1, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<std::vector<Pixel>> expect;  // top row first
  };
  // The file is the header, then the palette, then the rows, with no gaps, matching the offset
  // that bmpHeader computes.
  auto file = [](std::vector<uint8_t> head, const std::vector<uint8_t>& pal, const std::vector<uint8_t>& rows) {
    head.insert(head.end(), pal.begin(), pal.end());
    head.insert(head.end(), rows.begin(), rows.end());
    return head;
  };
  // In a bottom-up file (positive height) the first stored row is the bottom of the image; a
  // negative height stores the top row first, so the same bytes give the rows in the other order.
  const Case cases[] = {
      {"24-bit bottom-up", file(bmpHeader(2, 2, 24, 0, 16), {}, rows24), {{blue, white}, {red, green}}},
      {"24-bit top-down", file(bmpHeader(2, -2, 24, 0, 16), {}, rows24), {{red, green}, {blue, white}}},
      {"8-bit bottom-up", file(bmpHeader(3, 2, 8, 3, 8), pal, rows8), {{blue, blue, green}, {red, green, blue}}},
      {"8-bit top-down", file(bmpHeader(3, -2, 8, 3, 8), pal, rows8), {{red, green, blue}, {blue, blue, green}}},
      // Several pixels to a byte, the first in the high bits.
      {"4-bit", file(bmpHeader(3, 1, 4, 3, 4), pal, {0x21, 0x00, 0, 0}), {{blue, green, red}}},
      {"1-bit", file(bmpHeader(3, 1, 1, 2, 4), {0, 0, 0, 0, 255, 255, 255, 0}, {0xA0, 0, 0, 0}),
       {{white, 0, white}}},
      // 5-5-5 and 8-8-8 with the default masks.
      {"16-bit", file(bmpHeader(2, 1, 16, 0, 4), {}, {0x00, 0x7C, 0x1F, 0x00}), {{red, blue}}},
      {"32-bit", file(bmpHeader(2, 1, 32, 0, 8), {}, {0, 255, 0, 0, 255, 255, 255, 0}), {{green, white}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sim::gfx::decodeBmp(c.file);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->height(), int(c.expect.size()));
    ASSERT_EQ(s->width(), int(c.expect[0].size()));
    for (int y = 0; y < s->height(); ++y)
      for (int x = 0; x < s->width(); ++x) EXPECT_EQ(s->get(x, y), c.expect[y][x]) << x << "," << y;
    // A packed DIB (a bitmap resource) is the file without its first 14 bytes.
    auto dib = sim::gfx::decodeBmp(std::vector<uint8_t>(c.file.begin() + 14, c.file.end()));
    // The packed form must decode to exactly the same surface as the full file.
    ASSERT_TRUE(dib);
    EXPECT_TRUE(*dib == *s);
  }
}

TEST(Gfx, EncodedBmpDecodesToTheSamePixels) {
  const Surface s = numbered(5, 3);
  for (bool topDown : {false, true}) {
    // A 24-bit round trip must keep every distinct colour, in both row orders.
    auto again = sim::gfx::decodeBmp(sim::gfx::encodeBmp(s, 24, topDown));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == s);
  }
  Surface few(5, 3, 0x336699);
  few.fill({1, 1, 3, 2}, 0xFFCC00);
  // Two colours fit an 8-bit palette, so this round trip must keep the pixels exactly.
  auto again8 = sim::gfx::decodeBmp(sim::gfx::encodeBmp(few, 8));
  ASSERT_TRUE(again8);
  EXPECT_TRUE(*again8 == few);
  EXPECT_TRUE(sim::gfx::encodeBmp(numbered(20, 20), 8).empty());  // 400 colours do not fit a palette
}

TEST(Gfx, MalformedBmpIsRejected) {
  std::vector<uint8_t> rows24(16, 0x7F);
  auto good = bmpHeader(2, 2, 24, 0, 16);
  good.insert(good.end(), rows24.begin(), rows24.end());
  ASSERT_TRUE(sim::gfx::decodeBmp(good));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto patched = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Patched offsets follow bmpHeader: byte 18 is the low byte of the width (2 becomes 0), byte 28
  // is the bit count, byte 30 is the compression, and byte 11 raises the pixel offset from 54 to
  // 54 + 0x4000, far past the 70-byte file.
  const Case cases[] = {
      {"empty", {}},
      {"pixels cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 30)},
      {"zero width", patched(18, 0)},
      {"7 bits per pixel", patched(28, 7)},
      {"run-length compressed", patched(30, 1)},
      {"pixel offset past the end", patched(11, 0x40)},
      {"palette larger than 256", [&] { auto b = bmpHeader(2, 2, 8, 300, 8); b.resize(b.size() + 1200 + 8); return b; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(sim::gfx::decodeBmp(c.bytes)) << c.name;
}

TEST(Gfx, EveryTruncatedBmpIsRejected) {
  Surface few(5, 3, 0x336699);
  few.set(4, 2, 0xFFCC00);
  for (int bpp : {8, 24}) {
    const auto full = sim::gfx::encodeBmp(few, bpp);
    ASSERT_TRUE(sim::gfx::decodeBmp(full));
    // Every prefix shorter than the whole file, from 0 bytes up, must fail, which covers each cut
    // inside the headers, the palette and the rows.
    for (size_t n = 0; n < full.size(); ++n)
      ASSERT_FALSE(sim::gfx::decodeBmp(full.data(), n)) << bpp << " bits, " << n << " of " << full.size() << " bytes";
  }
}

TEST(Gfx, PaletteIndexBeyondThePaletteIsBlack) {
  std::vector<uint8_t> b = bmpHeader(1, 1, 8, 1, 4);
  for (uint8_t v : {0, 255, 0, 0}) b.push_back(v);  // one colour: green
  // The palette has one entry, so index 5 points past it, and the decoder yields black instead of
  // reading past the palette.
  for (uint8_t v : {5, 0, 0, 0}) b.push_back(v);
  auto s = sim::gfx::decodeBmp(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get(0, 0), 0u);
}

// ---- PNG

TEST(Gfx, PngRoundTripsThroughLibpng) {
  const Surface s = numbered(33, 17);
  auto bytes = sim::gfx::encodePng(s);
  ASSERT_FALSE(bytes.empty());

  // The simplified libpng read API needs a zeroed png_image with its version set before the first
  // call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  EXPECT_EQ(img.width, 33u);
  EXPECT_EQ(img.height, 17u);
  img.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE sizes the buffer for the RGB format chosen above, and row stride 0 asks for
  // tightly packed rows.
  std::vector<uint8_t> rgbBytes(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgbBytes.data(), 0, nullptr));
  for (int y = 0; y < 17; ++y)
    for (int x = 0; x < 33; ++x) {
      const uint8_t* p = &rgbBytes[(size_t(y) * 33 + x) * 3];
      ASSERT_EQ(rgb(p[0], p[1], p[2]), s.get(x, y)) << x << "," << y;
    }

  auto again = sim::gfx::decodePng(bytes.data(), bytes.size());
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == s);
  // Half of a valid PNG must be rejected, not decoded into a partial image.
  EXPECT_FALSE(sim::gfx::decodePng(bytes.data(), bytes.size() / 2));
  // A surface with no pixels encodes to an empty vector.
  EXPECT_TRUE(sim::gfx::encodePng(Surface()).empty());
}

// ---- text

// The bounding box of pixels that are not `bg`; empty when there are none.
Rect inked(const Surface& s, Pixel bg) {
  // The sentinel starts inverted, so the first inked pixel replaces every side; if no pixel is
  // found, left stays INT32_MAX and an empty Rect comes back.
  Rect r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      if (s.get(x, y) != bg) r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1), std::max(r.bottom, y + 1)};
  return r.left == INT32_MAX ? Rect{} : r;
}

// The font's file is remembered across runs, but a remembered file is trusted only while
// it is the same file (size and time); anything else asks fontconfig again and mends the cache.
TEST(Gfx, TheFontFileIsRememberedOnlyWhileItIsTheSameFile) {
  namespace stdfs = std::filesystem;
  // The folder name includes the process id, so runs at the same time do not share a cache, and
  // the folder is removed first to start without one.
  const stdfs::path dir = stdfs::temp_directory_path() / ("devemu-fontcache-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  const stdfs::path cache = dir / "devemu" / "fonts";
  // With no cache path the lookup always asks fontconfig, so this is the reference answer.
  const stdfs::path real = Font::findFontFile(false, std::nullopt);
  auto read = [&] {
    std::ifstream in(cache);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The first lookup creates the cache file, including its parent folders, and writes a line for
  // the regular style that names the file.
  EXPECT_EQ(Font::findFontFile(false, cache), real);
  EXPECT_NE(read().find("regular "), std::string::npos);
  EXPECT_NE(read().find(real.string()), std::string::npos);
  EXPECT_EQ(Font::findFontFile(true, cache), Font::findFontFile(true, std::nullopt));
  EXPECT_NE(read().find("bold "), std::string::npos) << "each style keeps its line";
  EXPECT_NE(read().find("regular "), std::string::npos);

  // A copy of the font, remembered as it is: the cache is what answers.
  const stdfs::path copy = dir / "copy.ttf";
  stdfs::copy_file(real, copy);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The stamp is the file size, then the modification time in nanoseconds, which is the form the
  // cache line is expected to hold.
  const std::string stamp = std::to_string(st.st_size) + " " +
                            std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // A line that matches the copy's real size and time must be believed, and findFontFile returns
  // the copy, not what fontconfig would pick.
  std::ofstream(cache) << "regular " << stamp << " " << copy.string() << "\n";
  EXPECT_EQ(Font::findFontFile(false, cache), copy);

  // Each line fails in a different way: a wrong size, a path that no longer exists, a folder, no
  // path at all, or unreadable text. Each must fall back to fontconfig.
  const std::string stale[] = {
      "regular 1 " + std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) + " " + copy.string() + "\n",
      "regular " + stamp + " " + (dir / "gone.ttf").string() + "\n",
      "regular " + stamp + " " + dir.string() + "\n",  // a folder
      "regular " + stamp + "\n",                        // no path
      "garbage\n\x01\x02",
  };
  for (const auto& text : stale) {
    SCOPED_TRACE(text);
    std::ofstream(cache, std::ios::trunc) << text;
    // The result must be the file fontconfig found, and that file is then written back into the
    // cache.
    EXPECT_EQ(Font::findFontFile(false, cache), real);
    EXPECT_NE(read().find(real.string()), std::string::npos) << "the cache is mended";
  }
  // A cache that cannot be written is only not written.
  EXPECT_EQ(Font::findFontFile(false, stdfs::path("/proc/self/no-such/fonts")), real);
  stdfs::remove_all(dir);
}

// A font's glyphs are kept across runs: what comes back from the cache draws the same
// pixels, and a cache for another font file, size or FreeType, or a damaged one, is drawn
// anew and mended.
TEST(Gfx, KeptGlyphsDrawWhatFreeTypeDrewAndOnlyForTheirOwnFont) {
  namespace stdfs = std::filesystem;
  // The folder is named per process, as in the font-file test, so parallel runs keep separate
  // glyph caches.
  const stdfs::path dir = stdfs::temp_directory_path() / ("devemu-glyphcache-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  const stdfs::path cache = dir / "glyphs";
  auto bytes = [&] {
    std::ifstream in(cache, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::u16string text = u"Battery 42%, caf\u00e9 \u00c4\tOK \u2192";  // Latin-1 kept, the arrow is not
  auto drawn = [&](const Font& f) {
    Surface s(200, 20, rgb(255, 255, 255));
    f.draw(s, 1, 1, text, rgb(0, 0, 0));
    return s;
  };
  auto same = [&](const Font& a, const Font& b) {
    EXPECT_EQ(a.ascent(), b.ascent());
    EXPECT_EQ(a.descent(), b.descent());
    EXPECT_EQ(a.averageCharWidth(), b.averageCharWidth());
    EXPECT_EQ(a.maxCharWidth(), b.maxCharWidth());
    EXPECT_EQ(a.measure(text).width, b.measure(text).width);
    EXPECT_TRUE(drawn(a) == drawn(b));
  };

  // The font loaded without a cache is the reference; each font loaded from the cache must match
  // it in metrics, in width and in drawn pixels.
  const auto fresh = Font::load(11.5, false, true, std::nullopt);
  const auto first = Font::load(11.5, false, true, cache);
  ASSERT_TRUE(stdfs::exists(cache));
  same(*fresh, *first);
  // These are the bytes of the first cache write. A later load that reads the cache must leave the
  // file byte-for-byte the same.
  const std::string written = bytes();
  const auto kept = Font::load(11.5, false, true, cache);
  same(*fresh, *kept);
  EXPECT_EQ(bytes(), written);

  // The cache is what answers: metrics written into it come back.
  const std::string key = written.substr(0, written.find('\n') + 1);
  // The body as the cache writes it: the key, the numbers, and the FNV-1a hash of both.
  auto withBody = [&](const std::string& head, std::vector<int32_t> ints) {
    std::string b = head;
    b.append(reinterpret_cast<const char*>(ints.data()), ints.size() * sizeof(int32_t));
    uint64_t h = 0xcbf29ce484222325ull;
    // FNV-1a: XOR in each byte, then multiply by the 64-bit FNV prime. The cast keeps bytes above
    // 0x7F from being sign-extended.
    for (char c : b) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    // The 8-byte hash is appended in the machine's byte order, after the key and the numbers.
    b.append(reinterpret_cast<const char*>(&h), sizeof h);
    return b;
  };
  std::string flipped = written;
  // Flipping one bit of the ascent without recomputing the hash must be caught by the hash, even
  // though the new value is a plausible height.
  flipped[key.size()] ^= 1;  // the ascent, still a height a font can have
  // This is a valid body with the right key and hash but made-up numbers: ascent 7, 2, 3, and no
  // glyphs.
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << withBody(key, {7, 2, 3, 0});
  // A height of 9, which is 7 plus 2, can only come from the numbers written into the cache, not
  // from FreeType.
  EXPECT_EQ(Font::load(11.5, false, true, cache)->height(), 9);

  std::string otherSize = key, otherFile = key;
  // The key spells the size in quarters, and 11.5 is 46 quarters; 47 names another size and must
  // not be used.
  otherSize.replace(otherSize.find("quarters 46"), 11, "quarters 47");
  // The x goes in before the key's final newline, so the key names another file.
  otherFile.insert(otherFile.size() - 1, "x");
  // Every entry here carries a valid hash except the last three. This shows that wrong contents
  // are rejected for what they say, not just by the hash check.
  const std::string stale[] = {
      withBody(otherSize, {7, 2, 3, 0}),
      withBody(otherFile, {7, 2, 3, 0}),
      withBody(key, {7, 2, 3}),                         // cut short
      withBody(key, {7, 2, 3, 1, 65, 0, 0, 8, 8, 5}),    // a glyph without its pixels
      withBody(key, {7, 2, 3, 0, 99}),                  // more than it says
      withBody(key, {7, 2, 3, -1}),
      withBody(key, {7, -2, 3, 0}),                    // a cell that cannot be
      withBody(key, {7, 2, 3, 1, 65, 0x40000000, 0, 0, 0, 5}),  // a glyph drawn a world away
      "garbage\n\x01\x02",
      flipped,
      written.substr(0, written.size() - 8),  // without its hash
  };
  for (const auto& b : stale) {
    SCOPED_TRACE(testing::PrintToString(b.substr(0, 60)));
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << b;
    same(*fresh, *Font::load(11.5, false, true, cache));
    // After each damaged cache, the load rewrites the file exactly as the first load wrote it.
    EXPECT_EQ(bytes(), written) << "the cache is mended";
  }
  // A cache that cannot be written is only not written.
  same(*fresh, *Font::load(11.5, false, true, stdfs::path("/proc/self/no-such/glyphs")));
  stdfs::remove_all(dir);
}

TEST(Gfx, FontMetricsFollowThePixelSize) {
  // Sizes are in pixels; the font of size 11 must be 11 to 15 pixels tall.
  auto small = Font::get(11), big = Font::get(22);
  EXPECT_GE(small->height(), 11);
  EXPECT_LE(small->height(), 15);
  EXPECT_GT(big->height(), small->height());
  EXPECT_GT(big->measure(u"Result").width, small->measure(u"Result").width);
  EXPECT_GT(small->averageCharWidth(), 3);
  EXPECT_LT(small->averageCharWidth(), 11);
  EXPECT_EQ(small->measure(u"").width, 0);
  // A string's width is the sum of its characters' advances, with no kerning between a and b.
  EXPECT_EQ(small->measure(u"ab").width, small->advance(U'a') + small->advance(U'b'));
  // A second request for the same size returns the same object, not a new load.
  EXPECT_EQ(Font::get(11).get(), small.get());  // cached
  // forCellHeight picks a font whose height fits the given cell, for every cell size tried.
  for (int cell : {8, 13, 16, 30}) EXPECT_LE(Font::forCellHeight(cell)->height(), cell);
  // The bold font of the same size must set a wider string.
  EXPECT_GT(Font::get(11, true)->measure(u"Battery").width, small->measure(u"Battery").width);
}

TEST(Gfx, TextDrawsInsideItsRectOnly) {
  auto f = Font::get(13);
  const Pixel white = 0xFFFFFF, black = 0;
  struct Case {
    const char* name;
    Rect clip;
  };
  const Case cases[] = {
      {"whole", Rect::all()},
      {"left half", {0, 0, 25, 40}},
      {"middle band", {10, 8, 60, 12}},
  };
  for (bool aa : {true, false}) {
    auto font = Font::get(13, false, aa);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (aa ? " smooth" : " mono"));
      Surface s(120, 40, white);
      // draw returns the advance of the whole string, even when the clip hides part of it.
      int w = font->draw(s, 4, 2, u"Hello, Wg", black, c.clip);
      EXPECT_EQ(w, font->measure(u"Hello, Wg").width);
      Rect ink = inked(s, white);
      ASSERT_FALSE(ink.empty());
      // The ink must lie inside the clip; intersecting it with the clip must change nothing.
      EXPECT_EQ(ink.intersect(c.clip), ink);
      EXPECT_GE(ink.left, 4);
      // The extra pixel allows a glyph's ink to reach one pixel past its advance.
      EXPECT_LE(ink.right, 4 + w + 1);
      EXPECT_GE(ink.top, 2);
      EXPECT_LE(ink.bottom, 2 + font->height());
      // Without antialiasing, every pixel is either left white or set to the ink colour; there are
      // no blended shades.
      if (!aa) {
        for (int y = 0; y < s.height(); ++y)
          for (int x = 0; x < s.width(); ++x) ASSERT_TRUE(s.get(x, y) == white || s.get(x, y) == black);
      }
    }
  }
  Surface s(50, 20, white);
  // The clip lies beyond the 50-pixel-wide surface, and the second string ends before x = 0, so
  // neither may mark a pixel.
  f->draw(s, 0, 0, u"Hidden", black, {60, 0, 80, 20});
  f->draw(s, -200, 0, u"Left", black);
  EXPECT_TRUE(inked(s, white).empty());
}

TEST(Gfx, WrapBreaksAtLineBreaksWordsAndLongWords) {
  auto f = Font::get(12);
  auto w = [&](std::u16string_view t) { return f->measure(t).width; };
  struct Case {
    const char* name;
    std::u16string text;
    int width;
    std::vector<std::u16string> lines;
  };
  // Width 0 turns off word wrapping. A long word is broken at the last letter that fits, and
  // spaces at a break are dropped instead of starting the next line.
  const Case cases[] = {
      {"empty", u"", 100, {u""}},
      {"fits", u"Start test", w(u"Start test"), {u"Start test"}},
      {"one pixel short", u"Start test", w(u"Start test") - 1, {u"Start", u"test"}},
      {"CR LF and LF", u"Result\r\n\r\nSD card\nPASS", 1000, {u"Result", u"", u"SD card", u"PASS"}},
      {"trailing line break", u"a\r\n", 1000, {u"a", u""}},
      {"no width: only line breaks", u"one two\nthree", 0, {u"one two", u"three"}},
      {"spaces at a break dropped", u"aa   bb", w(u"aa "), {u"aa", u"bb"}},
      {"long word broken", u"abcdef", w(u"abc"), {u"abc", u"def"}},
      {"long word after a short one", u"x abcdef", w(u"abc"), {u"x", u"abc", u"def"}},
      {"narrower than a letter", u"ab", 1, {u"a", u"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f->wrap(c.text, c.width), c.lines);
  }
}

TEST(Gfx, WrappedLinesFitTheirWidth) {
  auto f = Font::get(12);
  const std::u16string text =
      u"Did the backlight brightness change from dark to bright?\r\nAnswer with Yes or No.";
  for (int width : {40, 90, 160, 300}) {
    auto lines = f->wrap(text, width);
    std::u16string joined;
    for (auto& l : lines) {
      // Every wrapped line must fit the width. The narrowest width, 40, forces long words to be
      // split.
      EXPECT_LE(f->measure(l).width, width) << sim::utf8(l);
      joined += l;
    }
    // No letter lost or added: only spaces and line breaks go.
    auto letters = [](std::u16string s) { std::erase_if(s, [](char16_t c) { return c == u' ' || c == u'\r' || c == u'\n'; }); return s; };
    // Joining the lines and removing spaces and line breaks must give back the original letters in
    // the same order.
    EXPECT_EQ(letters(joined), letters(text));
    // The block's height is one font height per wrapped line.
    EXPECT_EQ(f->measureBlock(text, width).height, int(lines.size()) * f->height());
  }
}

TEST(Gfx, DrawBoxAlignsTheBlock) {
  auto f = Font::get(12, false, false);
  const Rect box{10, 10, 110, 70};
  struct Case {
    sim::gfx::HAlign h;
    sim::gfx::VAlign v;
  };
  for (auto c : {Case{sim::gfx::HAlign::Left, sim::gfx::VAlign::Top}, Case{sim::gfx::HAlign::Center, sim::gfx::VAlign::Center},
                 Case{sim::gfx::HAlign::Right, sim::gfx::VAlign::Bottom}}) {
    Surface s(120, 80, 0xFFFFFF);
    // drawBox returns the height of the text block; "OK" takes one line.
    int h = f->drawBox(s, box, u"OK", 0, c.h, c.v);
    EXPECT_EQ(h, f->height());
    Rect ink = inked(s, 0xFFFFFF);
    ASSERT_FALSE(ink.empty());
    EXPECT_EQ(ink.intersect(box), ink);
    // The box spans x 10 to 110 and y 10 to 70, so its centre is (60, 40). Each alignment is
    // judged by where the centre of the ink falls.
    const int cx = (ink.left + ink.right) / 2, cy = (ink.top + ink.bottom) / 2;
    switch (c.h) {
      case sim::gfx::HAlign::Left: EXPECT_LT(cx, 40); EXPECT_LT(cy, 30); break;
      case sim::gfx::HAlign::Center: EXPECT_NEAR(cx, 60, 3); EXPECT_NEAR(cy, 40, 4); break;
      case sim::gfx::HAlign::Right: EXPECT_GT(cx, 80); EXPECT_GT(cy, 50); break;
    }
  }
}

// ---- backlight

TEST(Gfx, DimmingScalesEveryChannelByTheBacklightLevel) {
  struct Case {
    int level;
    uint8_t expect;  // of a channel at 200
  };
  // A level above 100 acts like 100, and a level below 0 acts like 0. Level 0 still leaves 20 of
  // 200, and level 50 gives 110, halfway between 20 and 200.
  const Case cases[] = {{100, 200}, {150, 200}, {50, 110}, {0, 20}, {-7, 20}};
  Surface s(4, 2, rgb(200, 200, 200));
  // A black pixel must stay black at every level.
  s.set(3, 1, 0);
  for (auto c : cases) {
    SCOPED_TRACE(c.level);
    Surface d = sim::gfx::dimmed(s, c.level);
    ASSERT_EQ(d.width(), 4);
    EXPECT_EQ(d.get(0, 0), rgb(c.expect, c.expect, c.expect));
    EXPECT_EQ(d.get(3, 1), 0u);
  }
  Surface reused(1, 1);
  // dimInto resizes the target to the source's 4x2 size, so a reused surface of any size works.
  sim::gfx::dimInto(s, 0, reused);
  EXPECT_EQ(reused.width(), 4);
  EXPECT_EQ(reused.get(1, 1), rgb(20, 20, 20));
  // backlightPercent(0) gives the same floor that dimming falls to at level 0.
  EXPECT_EQ(sim::gfx::backlightPercent(0), sim::gfx::kBacklightFloor);
}

}  // namespace
