// Compiled resource files (.res): a dialog template of the extended form read field by
// field, and damaged files refused with a reason, never read past their end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/sim/gfx.h"
#include "platform/sim/resfile.h"

extern "C" const unsigned char devemu_resources_launcher[];
extern "C" const unsigned long devemu_resources_launcher_size;

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void putString(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) put16(b, c);
  put16(b, 0);
}
void align(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// One entry as windres writes it: ordinal type and name, a 32-byte header.
void entry(Bytes& file, uint16_t type, uint16_t id, const Bytes& data) {
  put32(file, uint32_t(data.size()));
  put32(file, 32);
  put16(file, 0xFFFF), put16(file, type), put16(file, 0xFFFF), put16(file, id);
  put32(file, 0), put16(file, 0x1030), put16(file, 0x0409), put32(file, 0), put32(file, 0);
  file.insert(file.end(), data.begin(), data.end());
  align(file);
}

// A DIALOGEX with a font and one static control whose id is -1.
Bytes dialogEx() {
  Bytes d;
  put16(d, 1), put16(d, 0xFFFF), put32(d, 0);
  put32(d, 0x00000200);              // WS_EX_CLIENTEDGE
  put32(d, 0x80C80040);              // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT
  put16(d, 1);
  put16(d, 5), put16(d, 6), put16(d, 150), put16(d, 60);
  put16(d, 0), put16(d, 0);           // no menu, no class
  putString(d, u"Settings");
  put16(d, 9), put16(d, 400), d.push_back(0), d.push_back(1);
  putString(d, u"Tahoma");
  align(d);
  put32(d, 0), put32(d, 0x00020000), put32(d, 0x50000001);  // WS_EX_STATICEDGE; SS_CENTER
  put16(d, 4), put16(d, 8), put16(d, 100), put16(d, 12);
  put32(d, 0xFFFFFFFF);
  put16(d, 0xFFFF), put16(d, 0x82);
  putString(d, u"Ready");
  put16(d, 0);
  return d;
}

// A 2x1 24-bit DIB: red, then blue.
Bytes dib() {
  Bytes b;
  put32(b, 40), put32(b, 2), put32(b, 1), put16(b, 1), put16(b, 24);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  b.insert(b.end(), {0, 0, 255, 255, 0, 0, 0, 0});
  return b;
}

Bytes file() {
  Bytes f;
  entry(f, 0, 0, {});  // the empty entry every .res starts with
  entry(f, 5, 200, dialogEx());
  entry(f, 2, 7, dib());
  return f;
}

TEST(ResFile, ReadsAnExtendedDialogAndABitmap) {
  const Bytes f = file();
  const auto t = sim::readResFile(f.data(), f.size());
  ASSERT_EQ(t.dialogs.count(200), 1u);
  const auto& d = t.dialogs.at(200);
  EXPECT_EQ(d.caption, u"Settings");
  EXPECT_EQ(d.style, 0x80C80040u);
  EXPECT_EQ(d.exStyle, 0x200u);
  EXPECT_EQ(d.font, u"Tahoma");
  EXPECT_EQ(d.pointSize, 9);
  EXPECT_EQ(d.cx, 150);
  EXPECT_EQ(d.cy, 60);
  ASSERT_EQ(d.items.size(), 1u);
  const auto& it = d.items[0];
  EXPECT_EQ(it.id, 0xFFFF);
  EXPECT_EQ(it.cls, u"STATIC");
  EXPECT_EQ(it.text, u"Ready");
  EXPECT_EQ(it.style, 0x50000001u);
  EXPECT_EQ(it.exStyle, 0x20000u);
  EXPECT_EQ(it.x, 4);
  EXPECT_EQ(it.y, 8);
  EXPECT_EQ(it.cx, 100);
  EXPECT_EQ(it.cy, 12);
  // The bitmap comes back as a BMP file.
  auto img = sim::gfx::decodeBmp(t.bitmaps.at(7));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->get(0, 0), sim::gfx::rgb(255, 0, 0));
  EXPECT_EQ(img->get(1, 0), sim::gfx::rgb(0, 0, 255));
}

TEST(ResFile, DamagedFilesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  const size_t dlg = 32 + 32;  // the dialog's data: after the empty entry and its own header
  const Case cases[] = {
      {"a header shorter than its fields", [](Bytes& f) { f[4] = 8; }, "header of 8 bytes"},
      {"data past the end", [](Bytes& f) { f[32] = 0xFF, f[33] = 0xFF; }, "truncated"},
      {"more items than written", [&](Bytes& f) { f[dlg + 16] = 3; }, "dialog 200, item 2: truncated"},
      {"an unknown control class", [](Bytes& f) {
         for (size_t i = 0; i + 3 < f.size(); ++i)
           if (f[i] == 0xFF && f[i + 1] == 0xFF && f[i + 2] == 0x82) f[i + 2] = 0x99;
       }, "unknown control class 153"},
      {"a caption without its end", [&](Bytes& f) {
         f.resize(dlg + 40);
         f[32] = uint8_t(f.size() - dlg);
       }, "dialog 200: truncated"},
      {"a bitmap header of no known size", [](Bytes& f) { f[f.size() - 48] = 20; }, "bitmap 7: bitmap header of 20 bytes"},
      {"a colour table past the end", [](Bytes& f) { f[f.size() - 48 + 14] = 8; }, "bitmap 7: truncated"},
      {"a second dialog 200", [](Bytes& f) { entry(f, 5, 200, dialogEx()); }, "dialog 200: appears twice"},
      {"an icon whose image is missing", [](Bytes& f) {
         Bytes g;
         put16(g, 0), put16(g, 1), put16(g, 1);
         g.insert(g.end(), {32, 32, 0, 0});
         put16(g, 1), put16(g, 24), put32(g, 100), put16(g, 9);
         entry(f, 14, 5, g);
       }, "icon 5: its image 9 is missing"},
      {"an icon image in PNG", [](Bytes& f) {
         Bytes g;
         put16(g, 0), put16(g, 1), put16(g, 1);
         g.insert(g.end(), {32, 32, 0, 0});
         put16(g, 1), put16(g, 32), put32(g, 8), put16(g, 9);
         entry(f, 14, 5, g);
         entry(f, 3, 9, {0x89, 'P', 'N', 'G', 13, 10, 26, 10});
       }, "icon image 9: PNG icon images are not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = file();
    c.damage(f);
    try {
      sim::readResFile(f.data(), f.size());
      ADD_FAILURE() << "read without complaint";
    } catch (const sim::ResFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// A file cut anywhere is read or refused, never read past its end (the sanitizer
// builds see every byte read).
TEST(ResFile, EveryCutOfACompiledScriptIsReadOrRefused) {
  const Bytes launcher(devemu_resources_launcher, devemu_resources_launcher + devemu_resources_launcher_size);
  for (const Bytes& whole : {file(), launcher}) {
    int refused = 0;
    for (size_t n = 0; n < whole.size(); ++n) {
      Bytes cut(whole.begin(), whole.begin() + n);  // its own allocation: the end is where ASan sees it
      try {
        sim::readResFile(cut.data(), cut.size());
      } catch (const sim::ResFileError&) {
        ++refused;
      }
    }
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
