// One-off: the C++ tables the resource scripts replace, compared with what the scripts compile to.
#include <gtest/gtest.h>
#include "platform/sim/catalog.h"
#include "platform/sim/gfx.h"
#include "station_fixture.h"
#include <cstdint>
#include <vector>

#include "devemu/program.h"
#include "station/resource.h"

namespace {

constexpr uint32_t kAutoCheck = 0x50010003;   // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX
constexpr uint32_t kPushButton = 0x50010000;  // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON
constexpr uint32_t kStatic = 0x50020000;      // WS_CHILD | WS_VISIBLE | WS_GROUP
constexpr uint32_t kStaticEdge = 0x00020000;  // WS_EX_STATICEDGE

// The main dialog written out by hand. Items are compared by position, so their order here must
// match the script.
devemu::DialogTemplate mainDialog() {
  devemu::DialogTemplate d;
  d.caption = u"Hardware Test(Version :2.3)";
  d.style = 0x90C00840;    // WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_SETFONT | DS_CENTER
  d.exStyle = 0x80040000;  // WS_EX_CAPTIONOKBTN | WS_EX_APPWINDOW
  d.pointSize = 8;
  d.cx = 179;
  d.cy = 118;
  // The Bluetooth box clears WS_VISIBLE from kAutoCheck, so it starts hidden. Coordinates and
  // sizes are in dialog units.
  d.items = {
      {IDC_BRIGHTNESS, u"BUTTON", u"Brightness", kAutoCheck, 0, 17, 21, 45, 10},
      {IDC_DISPLAY, u"BUTTON", u"Display", kAutoCheck, 0, 17, 31, 45, 10},
      {IDC_CALIBRATION, u"BUTTON", u"Calibration", kAutoCheck, 0, 17, 10, 45, 10},
      {IDC_KEY, u"BUTTON", u"Key", kAutoCheck, 0, 17, 42, 45, 10},
      {IDC_VOICE, u"BUTTON", u"Voice", kAutoCheck, 0, 17, 54, 45, 10},
      {IDC_START_TEST, u"BUTTON", u"Start test", kPushButton, kStaticEdge, 80, 87, 41, 27},
      // ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | ES_WANTRETURN | WS_VSCROLL | WS_DISABLED
      {IDC_RESULT_LOG, u"EDIT", u"", 0x58211844, kStaticEdge, 79, 4, 90, 75},
      {IDC_GPS, u"BUTTON", u"GPS", kAutoCheck, 0, 17, 65, 45, 10},
      {IDC_SDMMC, u"BUTTON", u"SD/MMC", kAutoCheck, 0, 17, 76, 45, 10},
      {IDC_BLUETOOTH, u"BUTTON", u"Bluetooth", kAutoCheck & ~0x10000000u, 0, 18, 98, 45, 10},
      {IDC_GPS_TEST, u"BUTTON", u"GPS Test", kPushButton, 0, 133, 88, 40, 24},
      {IDC_BATTERY, u"BUTTON", u"Battery", kAutoCheck, 0, 17, 87, 40, 10},
      {0xFFFF, u"BUTTON", u"test items", 0x50000007, 0, 6, 0, 65, 116},  // BS_GROUPBOX
  };
  return d;
}

// No caption and no controls; the key and display dialogs differ only in size.
devemu::DialogTemplate blankFullScreen(int cx, int cy) {
  devemu::DialogTemplate d;
  d.style = 0x90000840;  // WS_POPUP | WS_VISIBLE | DS_CENTER | DS_SETFONT
  d.pointSize = 8;
  d.cx = cx;
  d.cy = cy;
  return d;
}

devemu::DialogTemplate voiceDialog() {
  devemu::DialogTemplate d;
  d.caption = u"Test voice";
  d.style = 0x80C800C0;  // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
  d.pointSize = 10;
  d.cx = 155;
  d.cy = 57;
  d.items = {{IDC_PLAY, u"BUTTON", u"Play", kPushButton, 0, 50, 21, 50, 14}};
  return d;
}

devemu::DialogTemplate drawCheckDialog() {
  devemu::DialogTemplate d;
  d.style = 0x80000840;  // WS_POPUP | DS_CENTER | DS_SETFONT
  d.pointSize = 10;
  d.cx = 199;
  d.cy = 139;
  d.items = {
      {IDC_DRAW_CLEAR, u"BUTTON", u"Clear", kPushButton, 0, 147, 98, 28, 14},
      {IDC_DRAW_EXIT, u"BUTTON", u"Exit", kPushButton, 0, 147, 120, 28, 14},
  };
  return d;
}

devemu::DialogTemplate batteryDialog() {
  devemu::DialogTemplate d;
  d.caption = u"Battery test";
  // The same style value as voiceDialog, given without a breakdown.
  d.style = 0x80C800C0;
  d.pointSize = 10;
  d.cx = 187;
  d.cy = 94;
  d.items = {
      {IDC_BATTERY_BAR, u"msctls_progress32", u"", 0x50800000, 0, 58, 26, 66, 6},  // WS_BORDER
      {IDC_BATTERY_LABEL, u"STATIC", u"Battery", kStatic, 0, 21, 25, 27, 8},
      {IDC_POWER_SOURCE, u"STATIC", u"AC", kStatic, 0, 134, 25, 34, 8},
      {IDC_CHARGE_TEXT, u"STATIC", u"", kStatic, 0, 80, 46, 17, 9},
  };
  return d;
}

// Little-endian: low byte first. Put32(b, 0x12345678) appends 78 56 34 12.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Builds a 24-bit BMP in memory. It has a 14-byte file header and a 40-byte info header, so pixels
// start at offset 54. A row of 32 pixels is 96 bytes, a multiple of 4, so no padding is needed and
// the file is 54 + 3072 = 3126 bytes. Each pixel is written as blue, green, red.
std::vector<uint8_t> LauncherIcon() {
  const int w = 32, h = 32, stride = w * 3;
  std::vector<uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 54 + stride * h);
  Put32(b, 0);
  Put32(b, 54);
  Put32(b, 40);
  Put32(b, w);
  Put32(b, h);
  Put16(b, 1);
  Put16(b, 24);
  Put32(b, 0);
  Put32(b, stride * h);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (int row = h - 1; row >= 0; --row) {  // bottom-up
    for (int x = 0; x < w; ++x) {
      // Rows 15 and 16 both give 0, so the middle line is two pixels thick. Rows 0 and 31 give 15.
      int dy = row < 16 ? 15 - row : row - 16;  // distance from the middle line
      bool shaft = x >= 6 && x < 18 && dy < 3;
      // The head narrows to the right: at x = 18 it covers dy 0 to 9, at x = 27 only dy 0.
      bool head = x >= 18 && x < 28 && dy <= 27 - x;
      bool edge = x == 0 || row == 0 || x == w - 1 || row == h - 1;
      uint8_t r = 0x20, g = 0x40, bl = 0x90;
      if (shaft || head) r = g = bl = 0xFF;
      // The one-pixel border is applied last, so it overrides the arrow where they meet.
      if (edge) r = 0x10, g = 0x20, bl = 0x50;
      b.push_back(bl);
      b.push_back(g);
      b.push_back(r);
    }
  }
  return b;
}

}  // namespace

// Built once, on the first call, and handed out by reference. It holds only dialogs, so the test
// checks bitmaps and icons against files and LauncherIcon instead.
const devemu::ResourceTable& OldSelvixResources() {
  static const devemu::ResourceTable table = [] {
    devemu::ResourceTable t;
    t.dialogs[IDD_HARDWARE_TEST] = mainDialog();
    t.dialogs[IDD_KEY_TEST] = blankFullScreen(227, 160);
    t.dialogs[IDD_DISPLAY_TEST] = blankFullScreen(224, 163);
    t.dialogs[IDD_VOICE_TEST] = voiceDialog();
    t.dialogs[IDD_DRAW_CHECK] = drawCheckDialog();
    t.dialogs[IDD_BATTERY_TEST] = batteryDialog();

    return t;
  }();
  return table;
}

// The table compiled from the resource scripts, checked below against the hand-written one.
const devemu::ResourceTable& SelvixResources();

namespace {

// Only ASCII a to z are raised; every other character is left as it is.
std::u16string upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return s;
}

// A failed ASSERT here returns only from this helper, not from the calling test. Whole get()
// values are compared, so any difference in the top byte also counts.
void samePixels(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  auto x = sim::gfx::decodeBmp(a);
  auto y = sim::gfx::decodeBmp(b);
  ASSERT_TRUE(x && y);
  ASSERT_EQ(x->width(), y->width());
  ASSERT_EQ(x->height(), y->height());
  int differ = 0;
  for (int r = 0; r < x->height(); ++r)
    for (int c = 0; c < x->width(); ++c) differ += x->get(c, r) != y->get(c, r);
  EXPECT_EQ(differ, 0);
}

// An unreadable or empty file is reported here, then fails again in samePixels when it does not
// decode.
std::vector<uint8_t> file(const std::string& path) {
  std::string s = station_test::readHostFile(path);
  EXPECT_FALSE(s.empty()) << path;
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(OldResources, ScriptsCompileToTheOldTables) {
  const auto& old = OldSelvixResources();
  const auto& now = SelvixResources();
  // Equal counts plus every old id found in the new table mean both tables hold exactly the same
  // dialog ids.
  ASSERT_EQ(old.dialogs.size(), now.dialogs.size());
  for (const auto& [id, o] : old.dialogs) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(now.dialogs.count(id));
    const auto& n = now.dialogs.at(id);
    EXPECT_TRUE(o.caption == n.caption);
    EXPECT_EQ(o.style, n.style);
    EXPECT_EQ(o.exStyle, n.exStyle);
    EXPECT_TRUE(o.font == n.font);
    EXPECT_EQ(o.pointSize, n.pointSize);
    EXPECT_EQ(o.cx, n.cx);
    EXPECT_EQ(o.cy, n.cy);
    ASSERT_EQ(o.items.size(), n.items.size());
    for (size_t i = 0; i < o.items.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &a = o.items[i], &b = n.items[i];
      EXPECT_EQ(a.id, b.id);
      EXPECT_TRUE(upper(a.cls) == upper(b.cls));  // windres writes a class name in capitals
      EXPECT_TRUE(a.text == b.text);
      // Styles are printed in hex on failure so differing bits are easy to read.
      EXPECT_EQ(a.style, b.style) << std::hex << a.style << " " << b.style;
      EXPECT_EQ(a.exStyle, b.exStyle);
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
      EXPECT_EQ(a.cx, b.cx);
      EXPECT_EQ(a.cy, b.cy);
    }
  }
  const std::string res = std::string(DEVEMU_SOURCE_DIR) + "/station/res/";
  // Pixels are checked first for all three bitmaps, then one is checked byte for byte to show the
  // embedded file was not re-encoded.
  ASSERT_EQ(now.bitmaps.size(), 3u);
  samePixels(now.bitmaps.at(IDB_KEY_MENU), file(res + "keypad_menu.bmp"));
  samePixels(now.bitmaps.at(IDB_KEY_UP), file(res + "keypad_up.bmp"));
  samePixels(now.bitmaps.at(IDB_KEY_DOWN), file(res + "keypad_down.bmp"));
  // Bitmaps byte for byte as the files were embedded before.
  EXPECT_TRUE(now.bitmaps.at(IDB_KEY_UP) == file(res + "keypad_up.bmp"));
  ASSERT_EQ(now.icons.size(), 1u);
  // The station's icon was compared once with the old station/res/icon.bmp: the same pixels.
  const auto* launcher = sim::Catalog::instance().program("launcher");
  ASSERT_TRUE(launcher && launcher->resources);
  ASSERT_EQ(launcher->resources->icons.size(), 1u);
  // The launcher's only icon, id 101, must decode to the same pixels as the arrow built by
  // LauncherIcon.
  samePixels(launcher->resources->icons.at(101), LauncherIcon());
}

}  // namespace
