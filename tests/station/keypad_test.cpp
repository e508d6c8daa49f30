// The keypad test's stages, driven by the key map in the registry.
#include "station_fixture.h"

#include "platform/sim/gfx.h"

namespace station_test {
namespace {

// The key dialog is found by its window text, not by its class.
bool isKeyDialog(const sim::WindowInfo& w) { return w.text == u"KeyDlg"; }

// Builds .reg text for the HKCU KeyMap. The three given codes become 8-digit hex dwords, for
// example keyMapReg(0xC1, 0xC1, 0xAE) writes "VK_MENU"=dword:000000c1. OK and ESC always get the
// same fixed entries. The trailing blank line ends the section so more text can follow.
std::string keyMapReg(uint32_t menu, uint32_t up, uint32_t down) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "[HKEY_CURRENT_USER\\ControlPanel\\KeyMap]\n\"VK_MENU\"=dword:%08x\n\"VK_VOLUME_UP\"=dword:%08x\n"
                "\"VK_VOLUME_DOWN\"=dword:%08x\n\"VK_OK\"=dword:0000000d\n\"VK_ESC\"=dword:0000001b\n\n",
                menu, up, down);
  return buf;
}

// Which picture the key dialog shows: 136, 137, 138, or 0 for none of them.
int pictureOnScreen(Station& s) {
  // Returns -1 when the key dialog is not in front, so a closed or hidden dialog never reads as
  // "no picture" (0). It returns -2 when a bitmap file cannot be decoded.
  auto f = s.ws().foreground();
  if (!f || !isKeyDialog(*f)) return -1;
  RECT c = f->client;
  // The pictures are tried in order and the first match wins. Each one is compared against the
  // screen at every third pixel in both directions, with the picture's top byte masked off because
  // screen pixels are 0xRRGGBB.
  for (int id : {136, 137, 138}) {
    char path[128];
    std::snprintf(path, sizeof path, DEVEMU_SOURCE_DIR "/station/res/%s.bmp",
                  id == 136 ? "keypad_menu" : id == 137 ? "keypad_up" : "keypad_down");
    std::string bytes = readHostFile(path);
    auto pic = sim::gfx::decodeBmp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!pic) return -2;
    // Clipped to the client area, so a picture larger than the dialog is compared only where it
    // can show.
    int w = std::min<int>(pic->width(), c.right - c.left), h = std::min<int>(pic->height(), c.bottom - c.top);
    bool same = true;
    for (int y = 0; y < h && same; y += 3)
      for (int x = 0; x < w && same; x += 3)
        same = s.pixel(c.left + x, c.top + y) == (pic->get(x, y) & 0xFFFFFFu);
    if (same) return id;
  }
  return 0;
}

// A key press carries a code. A tap always lands at the centre of the screen.
struct Input {
  enum Kind { Key, Tap } kind;
  uint32_t vk = 0;
};
Input key(uint32_t vk) { return {Input::Key, vk}; }
Input tap() { return {Input::Tap, 0}; }

struct StageCase {
  const char* name;
  std::string reg;               // the key map ("" none at all)
  std::vector<Input> inputs;
  std::vector<int> pictures;     // after each input; 1 when the dialog has closed
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }
class KeypadStages : public ::testing::TestWithParam<StageCase> {};

TEST_P(KeypadStages, InputsWalkThePictures) {
  const auto& c = GetParam();
  StationImage image;
  // The case's key map follows the fixture's backlight entries in the same .reg text. An empty map
  // leaves only the backlight entries.
  image.reg = std::string(kBacklightReg) + c.reg;
  Station s(image);
  s.start();
  s.checkOnly({1003});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isKeyDialog));
  // The dialog must stay above other windows while it waits for keys.
  EXPECT_TRUE(s.ws().foreground()->topmost);
  EXPECT_EQ(pictureOnScreen(s), 136);
  std::vector<int> seen;
  for (const auto& in : c.inputs) {
    if (in.kind == Input::Key)
      s.ws().keyPress(in.vk);
    else
      s.ws().tap(s.ws().width() / 2, s.ws().height() / 2);
    s.sched().settle();
    // Records 1 once a message box is up, otherwise the picture id, so the dialog closing shows up
    // as 1.
    seen.push_back(s.ws().messageBox() ? 1 : pictureOnScreen(s));
  }
  EXPECT_EQ(seen, c.pictures);
  ASSERT_TRUE(s.ws().messageBox());
  // The answer is always No, so the line is Key:FAIL however far the stages went: the verdict
  // comes from the operator, not from the keys.
  s.answer(u"Are all keys good  ?", IDNO);
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nKey:FAIL\r\n");
}

// A code none of the maps below assign, used as a stray key.
constexpr uint32_t kOther = 0xC2;

// A stage advances only on its own key or on a tap. One press also runs through every following
// stage mapped to the same code. With menu and volume-up both 0xC1, one press goes from 136
// straight to 138; with all three on 0xC1, one press closes the dialog.
INSTANTIATE_TEST_SUITE_P(
    KeyMaps, KeypadStages,
    ::testing::Values(
        StageCase{"KeysInOrder", kKeyMapReg, {key(kMenu), key(kVolumeUp), key(kVolumeDown)}, {137, 138, 1}},
        StageCase{"PenOnlyWithoutKeyMap", "", {key(kMenu), key(kVolumeUp), tap(), key(kVolumeDown), tap(), tap()},
                  {136, 136, 137, 137, 138, 1}},
        StageCase{"WrongKeysDoNothing",
                  kKeyMapReg,
                  {key(kVolumeUp), key(kVolumeDown), key(kOther), key(kMenu), key(kMenu), key(kVolumeDown),
                   key(kVolumeUp), key(kMenu), key(kVolumeUp), key(kOther), key(kVolumeDown)},
                  {136, 136, 136, 137, 137, 137, 138, 138, 138, 138, 1}},
        StageCase{"EscapeAndEnterNeverClose",
                  kKeyMapReg,
                  {key(VK_ESCAPE), key(VK_RETURN), key(0x1B), key(0x0D), tap(), key(VK_ESCAPE), key(VK_RETURN), tap(),
                   key(VK_RETURN), key(VK_ESCAPE), key(kVolumeDown)},
                  {136, 136, 136, 136, 137, 137, 137, 138, 138, 138, 1}},
        StageCase{"MenuAndVolumeUpShareACode", keyMapReg(0xC1, 0xC1, 0xAE), {key(0xC1), key(0xAE)}, {138, 1}},
        StageCase{"AllThreeShareACode", keyMapReg(0xC1, 0xC1, 0xC1), {key(0xC1)}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Values that are not 4 bytes count as missing.
TEST(Keypad, AValueOfTheWrongSizeMapsNoKey) {
  // VK_MENU is given as six bytes, so no key opens the first stage. The tap at 628 has to stand in
  // for it before the mapped 0xAF can take the dialog to 138.
  StationImage image;
  image.reg = std::string(kBacklightReg) +
              "[HKEY_CURRENT_USER\\ControlPanel\\KeyMap]\n\"VK_MENU\"=hex:c1,00,00,00,00,00\n"
              "\"VK_VOLUME_UP\"=dword:000000af\n\n";
  Station s(image);
  s.start();
  s.checkOnly({1003});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isKeyDialog));
  // With VK_MENU missing from the map, 0xC1 leaves the first picture in place.
  s.ws().keyPress(0xC1);
  s.sched().settle();
  EXPECT_EQ(pictureOnScreen(s), 136);
  s.ws().tap(10, 10);
  s.sched().settle();
  s.ws().keyPress(0xAF);
  s.sched().settle();
  EXPECT_EQ(pictureOnScreen(s), 138);
}

// The dialog takes the focus back whenever another window takes it.
TEST(Keypad, TakesTheFocusBack) {
  StationImage image;
  Station s(image);
  s.start();
  s.checkOnly({1003});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isKeyDialog));
  HWND keyDlg = s.ws().foreground()->hwnd;
  HWND focusAfter = nullptr, foregroundAfter = nullptr;
  // Another process makes its own visible popup, takes the foreground and the focus, and reads
  // both back 100 ms later. The long sleep keeps it alive while the dialog reacts.
  s.dev->spawnProcess("intruder.exe", [&] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = u"Intruder";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, u"Intruder", u"Intruder", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                             nullptr, nullptr);
    SetForegroundWindow(w);
    SetFocus(w);
    Sleep(100);
    focusAfter = GetFocus();
    foregroundAfter = GetForegroundWindow();
    Sleep(100000);
    return 0u;
  });
  // 200 ms covers the intruder's 100 ms sleep and its read-back.
  s.sched().runFor(200);
  EXPECT_EQ(focusAfter, keyDlg);
  EXPECT_EQ(foregroundAfter, keyDlg);
  // Keys still reach the keypad test.
  s.ws().keyPress(kMenu);
  s.sched().settle();
  // The menu key moves the first stage to 137, which shows the focus really came back.
  EXPECT_EQ(pictureOnScreen(s), 137);
}

}  // namespace
}  // namespace station_test
