// The test station's resources as the resource compiler lays them out.
#include <cstdint>
#include <vector>

#include "devemu/program.h"
#include "station/resource.h"

// The pictures station/res/resources.list names, embedded by the build.
extern const devemu::EmbeddedResource kSelvixPictures[];

namespace {

constexpr uint32_t kAutoCheck = 0x50010003;   // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX
constexpr uint32_t kPushButton = 0x50010000;  // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON
constexpr uint32_t kStatic = 0x50020000;      // WS_CHILD | WS_VISIBLE | WS_GROUP
constexpr uint32_t kStaticEdge = 0x00020000;  // WS_EX_STATICEDGE

devemu::DialogTemplate mainDialog() {
  devemu::DialogTemplate d;
  d.caption = u"Hardware Test(Version :2.3)";
  d.style = 0x90C00840;    // WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_SETFONT | DS_CENTER
  d.exStyle = 0x80040000;  // WS_EX_CAPTIONOKBTN | WS_EX_APPWINDOW
  d.pointSize = 8;
  d.cx = 179;
  d.cy = 118;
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

}  // namespace

const devemu::ResourceTable& SelvixResources() {
  static const devemu::ResourceTable table = [] {
    devemu::ResourceTable t;
    t.dialogs[IDD_HARDWARE_TEST] = mainDialog();
    t.dialogs[IDD_KEY_TEST] = blankFullScreen(227, 160);
    t.dialogs[IDD_DISPLAY_TEST] = blankFullScreen(224, 163);
    t.dialogs[IDD_VOICE_TEST] = voiceDialog();
    t.dialogs[IDD_DRAW_CHECK] = drawCheckDialog();
    t.dialogs[IDD_BATTERY_TEST] = batteryDialog();
    devemu::addEmbedded(t, kSelvixPictures);
    return t;
  }();
  return table;
}
