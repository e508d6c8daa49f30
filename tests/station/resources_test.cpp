// The station's resources are what station/selvix.rc says: its dialogs as the script
// writes them, and each picture the script names with the file's pixels.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "devemu/program.h"
#include "platform/sim/catalog.h"
#include "platform/sim/gfx.h"
#include "platform/sim/winsys/win_impl.h"
#include "platform/sim/program_file.h"
#include "station/resource.h"
#include "station_fixture.h"

// The compiled resource table that each test compares with selvix.rc and the files under res/.
const devemu::ResourceTable& SelvixResources();

namespace station_test {
namespace {

namespace fs = std::filesystem;
// Root of the station sources, from which selvix.rc and res/ are opened; DEVEMU_SOURCE_DIR has to
// be defined by the build.
const fs::path kStation = fs::path(DEVEMU_SOURCE_DIR) / "station";

// The id set is compared whole, so an added or dropped dialog fails; then fields of three
// templates are checked against the values the script writes.
TEST(StationResources, TheDialogsAreTheScripts) {
  const auto& dialogs = SelvixResources().dialogs;
  std::set<int> ids;
  for (const auto& d : dialogs) ids.insert(d.first);
  EXPECT_EQ(ids, (std::set<int>{IDD_HARDWARE_TEST, IDD_KEY_TEST, IDD_DISPLAY_TEST, IDD_VOICE_TEST, IDD_DRAW_CHECK,
                                IDD_BATTERY_TEST}));
  const auto& main = dialogs.at(IDD_HARDWARE_TEST);
  EXPECT_EQ(main.caption, u"Hardware Test(Version :2.3)");
  EXPECT_EQ(main.style, 0x90C00840u);    // WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_SETFONT | DS_CENTER
  EXPECT_EQ(main.exStyle, 0x80040000u);  // WS_EX_CAPTIONOKBTN | WS_EX_APPWINDOW
  EXPECT_EQ(main.pointSize, 8);
  EXPECT_EQ(main.cx, 179);
  EXPECT_EQ(main.cy, 118);
  // ASSERT rather than EXPECT because items 6, 9 and 12 are indexed below, and with fewer items
  // those reads would leave the vector.
  ASSERT_EQ(main.items.size(), 13u);
  const auto& log = main.items[6];
  EXPECT_EQ(log.id, IDC_RESULT_LOG);
  EXPECT_EQ(log.cls, u"EDIT");
  EXPECT_EQ(log.style, 0x58211844u);
  EXPECT_EQ(log.exStyle, 0x20000u);
  // The whole style word is compared, so any bit added to or taken from this control fails.
  EXPECT_EQ(main.items[9].style, 0x40010003u) << "Bluetooth stays hidden";
  // A control with id -1 in the script is stored as 0xFFFF, the 16-bit form a dialog template
  // holds.
  EXPECT_EQ(main.items[12].id, 0xFFFF);
  EXPECT_EQ(main.items[12].text, u"test items");
  const auto& battery = dialogs.at(IDD_BATTERY_TEST);
  EXPECT_EQ(battery.style, 0x80C800C0u);
  EXPECT_EQ(battery.pointSize, 10);
  ASSERT_EQ(battery.items.size(), 4u);
  // Lowered first, so the script may spell the progress bar's class in any case.
  EXPECT_EQ(sim::lower(battery.items[0].cls), u"msctls_progress32");
  EXPECT_EQ(battery.items[0].cy, 6);
  // The key-test dialog has no controls in the script, so only its size can be checked.
  EXPECT_TRUE(dialogs.at(IDD_KEY_TEST).items.empty());
  EXPECT_EQ(dialogs.at(IDD_KEY_TEST).cx, 227);
}

// Reads a host file as raw bytes, in the form decodeBmp takes, so a script-named file decodes the
// same way as a table entry.
std::vector<uint8_t> hostFile(const fs::path& p) {
  const std::string s = readHostFile(p.string());
  return {s.begin(), s.end()};
}

// Walks a's size and reads b at the same coordinates; callers assert equal sizes first so b is
// never read outside its bounds.
int differingPixels(const sim::gfx::Surface& a, const sim::gfx::Surface& b) {
  int differ = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) differ += a.get(x, y) != b.get(x, y);
  return differ;
}

// Every bitmap the script names has its file's pixels, and no picture in res/ goes unnamed.
TEST(StationResources, EachBitmapHasItsFilesPixels) {
  // Maps the symbol names the script uses to the header's ids; a BITMAP line with any other name
  // fails the test.
  const std::map<std::string, int> ids = {
      {"IDB_KEY_MENU", IDB_KEY_MENU}, {"IDB_KEY_UP", IDB_KEY_UP}, {"IDB_KEY_DOWN", IDB_KEY_DOWN}};
  const auto& table = SelvixResources();
  std::ifstream rc(kStation / "selvix.rc");
  ASSERT_TRUE(rc);
  std::set<std::string> named;
  // Captures name, kind and quoted path; the ^ anchor means only lines starting with the name
  // match, so indented or other statements are ignored.
  const std::regex picture(R"(^(\w+)\s+(BITMAP|ICON)\s+"([^"]+)\")");
  std::smatch m;
  for (std::string line; std::getline(rc, line);) {
    if (!std::regex_search(line, m, picture)) continue;
    // Icons count as named too, so the res/ check below covers both kinds; only the file name is
    // kept because res/ entries are compared by name.
    named.insert(fs::path(m[3].str()).filename().string());
    if (m[2] != "BITMAP") continue;
    // Tags every failure in this iteration with the file's path, so a mismatch names its picture.
    SCOPED_TRACE(m[3].str());
    ASSERT_TRUE(ids.count(m[1])) << "unknown id " << m[1];
    // Both sides are decoded, so pixels are compared rather than file bytes.
    auto got = sim::gfx::decodeBmp(table.bitmaps.at(ids.at(m[1])));
    auto want = sim::gfx::decodeBmp(hostFile(kStation / m[3].str()));
    ASSERT_TRUE(got && want);
    ASSERT_EQ(got->width(), want->width());
    ASSERT_EQ(got->height(), want->height());
    EXPECT_EQ(differingPixels(*got, *want), 0);
  }
  // With each named bitmap found above, equal counts mean the table holds no bitmap beyond the
  // three in ids.
  EXPECT_EQ(table.bitmaps.size(), ids.size());
  // Each entry directly in res/ must be named by some picture line; the walk is not recursive.
  for (const auto& e : fs::directory_iterator(kStation / "res"))
    EXPECT_TRUE(named.count(e.path().filename().string())) << e.path() << " is not in selvix.rc";
}

// The icons come from their .ico files: the station's ticked box, the launcher's arrow.
TEST(StationResources, TheIconsAreTheirPictures) {
  // A pixel position and the colour it must have.
  struct Probe {
    int x, y;
    sim::gfx::Pixel colour;
  };
  // ASSERT inside the lambda returns only from the lambda, so a failed decode skips the probes
  // while the caller carries on.
  auto check = [](const std::vector<uint8_t>& bmp, std::initializer_list<Probe> probes) {
    auto img = sim::gfx::decodeBmp(bmp);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 32);
    EXPECT_EQ(img->height(), 32);
    for (const auto& p : probes) EXPECT_EQ(img->get(p.x, p.y), p.colour) << p.x << "," << p.y;
  };
  using sim::gfx::rgb;
  const auto& station = SelvixResources().icons;
  ASSERT_EQ(station.count(IDI_SELVIX), 1u);
  // A single wrong colour at any of these points fails, whatever the rest of the picture holds.
  check(station.at(IDI_SELVIX), {{0, 0, rgb(255, 255, 255)}, {4, 16, rgb(30, 32, 38)}, {14, 22, rgb(220, 30, 30)},
                                 {7, 24, rgb(255, 255, 255)}});
  // The launcher's, as its image hands them to the loader.
  std::string error;
  // The launcher's icon is read from its program image as loaded, so this checks what the loader
  // is handed, not a script.
  auto image = sim::LoadedProgram::load(sim::programImageFile("launcher"), error);
  ASSERT_TRUE(image) << error;
  const devemu::ResourceTable* launcher = image->image().resources;
  ASSERT_TRUE(launcher);
  // Exactly one icon under id 101 in the image's table.
  ASSERT_EQ(launcher->icons.count(101), 1u);
  check(launcher->icons.at(101), {{0, 0, rgb(0x10, 0x20, 0x50)}, {2, 2, rgb(0x20, 0x40, 0x90)},
                                             {10, 16, rgb(255, 255, 255)}, {20, 16, rgb(255, 255, 255)},
                                             {28, 16, rgb(0x20, 0x40, 0x90)}});
}

}  // namespace
}  // namespace station_test
