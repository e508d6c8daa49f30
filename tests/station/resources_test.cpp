// The station's pictures are the files in station/res that its resource list names:
// a changed file is a changed picture after a rebuild, and no file goes unlisted.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "devemu/program.h"
#include "platform/sim/gfx.h"
#include "station/resource.h"
#include "station_fixture.h"

const devemu::ResourceTable& SelvixResources();

namespace station_test {
namespace {

namespace fs = std::filesystem;
const fs::path kRes = fs::path(DEVEMU_SOURCE_DIR) / "station" / "res";

TEST(StationResources, EachListedPictureHasTheFilesPixels) {
  const std::map<std::string, int> ids = {
      {"IDI_SELVIX", IDI_SELVIX}, {"IDB_KEY_MENU", IDB_KEY_MENU},
      {"IDB_KEY_UP", IDB_KEY_UP}, {"IDB_KEY_DOWN", IDB_KEY_DOWN}};
  const auto& table = SelvixResources();
  std::ifstream list(kRes / "resources.list");
  ASSERT_TRUE(list) << "no resources.list";
  std::set<std::string> listed;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    std::string kind, id, file;
    if (!(in >> kind) || kind[0] == '#') continue;
    ASSERT_TRUE(in >> id >> file) << line;
    SCOPED_TRACE(file);
    listed.insert(file);
    ASSERT_TRUE(ids.count(id)) << "unknown id " << id;
    const auto& kindTable = kind == "icon" ? table.icons : table.bitmaps;
    auto it = kindTable.find(ids.at(id));
    ASSERT_NE(it, kindTable.end()) << "not in the program's resources";
    const std::string bytes = readHostFile((kRes / file).string());
    auto want = sim::gfx::decodeBmp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto got = sim::gfx::decodeBmp(it->second);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->width(), want->width());
    ASSERT_EQ(got->height(), want->height());
    int differ = 0;
    for (int y = 0; y < want->height(); ++y)
      for (int x = 0; x < want->width(); ++x) differ += got->get(x, y) != want->get(x, y);
    EXPECT_EQ(differ, 0) << "pixels differ from the file";
  }
  EXPECT_EQ(listed.size(), ids.size());
  for (const auto& e : fs::directory_iterator(kRes)) {
    if (e.path().extension() == ".bmp") {
      EXPECT_TRUE(listed.count(e.path().filename().string())) << e.path() << " is not in resources.list";
    }
  }
}

}  // namespace
}  // namespace station_test
