// Which partitions the launcher takes for the registry and the application, and
// the folders it derives from the storage profiles.
#include "launcher_fixture.h"

#include <nlohmann/json.hpp>

namespace lt {
namespace {

// Builds one [[stores]] table for the device. type is written in decimal, and each volume goes in
// single quotes, a TOML literal string, so its backslashes stay as they are.
std::string Store(const std::string& device, const std::vector<std::tuple<std::string, int, std::string>>& parts) {
  std::string s = "\n[[stores]]\ndevice = \"" + device + "\"\nname = \"Flash\"\n";
  for (auto& [name, type, volume] : parts)
    s += "\n[[stores.partitions]]\nname = \"" + name + "\"\ntype = " + std::to_string(type) + "\nvolume = '" +
         volume + "'\n";
  return s;
}

std::string Profile(const std::string& tmpl, const std::string& profile, const std::string& folder) {
  std::string s = "[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\" + tmpl + "\\" + profile + "]\n";
  // An empty folder gives a key with no Folder value, which a case below uses.
  if (!folder.empty()) s += "\"Folder\"=\"" + folder + "\"\n";
  return s + "\n";
}

struct Discovered {
  std::u16string regFolder, appFolder, regName, appName, appBase;
  std::vector<std::string> lines;
  size_t handlesLeft = 0;  // opened by the discovery and still open after the close
};

// Boots an image with only these stores and registry entries. It runs discovery, then the folder
// lookup, copies the results, and closes the handles before counting them, all inside one device
// process.
Discovered Discover(const std::string& stores, const std::string& reg) {
  TestImage img;
  img.toml(stores).reg(reg);
  auto d = img.boot();
  Discovered out;
  testimg::runOnDevice(*d, [&] {
    // Counted inside the program: its handles all go when it ends.
    size_t before = d->openHandles();
    DiscoverStorage();
    ResolveStorageFolders();
    StorageState& s = Storage();
    out.regFolder = s.regFolder;
    out.appFolder = s.appFolder;
    out.regName = s.regPartition.szPartitionName;
    out.appName = s.appPartition.szPartitionName;
    out.appBase = s.appPartition.szVolumeName;
    CloseStorageHandles();
    // Only handles opened during these calls are counted.
    out.handlesLeft = d->openHandles() - before;
    return 0u;
  });
  // The debug lines are read from the trace after the process has ended.
  for (auto& r : d->trace().find("NKDbgPrintfW")) out.lines.push_back(r["text"].get<std::string>());
  return out;
}

struct Case {
  const char* name;
  std::string stores, reg;
  std::vector<std::string> lines;
  std::u16string regFolder, appFolder, regName, appName;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Discovery : public ::testing::TestWithParam<Case> {};

TEST_P(Discovery, PartitionsFoldersAndDebugLines) {
  const Case& c = GetParam();
  Discovered got = Discover(c.stores, c.reg);
  EXPECT_EQ(got.lines, c.lines);
  EXPECT_EQ(got.regFolder, c.regFolder);
  EXPECT_EQ(got.appFolder, c.appFolder);
  EXPECT_EQ(got.regName, c.regName);
  EXPECT_EQ(got.appName, c.appName);
  // A partition replaced by a later one of its class is closed too.
  EXPECT_EQ(got.handlesLeft, 0u);
}

// Folder names at and just past the longest length the cases accept.
const std::string kLong62(62, 'F');
const std::string kLong63(63, 'F');

// Index counts every partition, the skipped boot one included. A later partition of the same class
// replaces an earlier one. Only the first store is scanned. A class with nothing found gets "\\"
// and an empty name. A profile key without a Folder ends the APPFATFS lookup, so SDMLC's APPFATFS
// is skipped but MYFATFS is still used. A folder that is too long is ignored, not cut short.
INSTANTIATE_TEST_SUITE_P(
    Launcher, Discovery,
    ::testing::Values(
        Case{"SkippedPartitionIsCounted",
             Store("DSK1:", {{"Boot", 0x0B, "\\Boot"}, {"Reg", 0x40, "\\RegFlash"}, {"App", 0x41, "\\AppFlash"}}), "",
             {"Found PART_REG_FAT -> Reg, index 1\r\n", "Found PART_APP_FAT -> App, index 2\r\n"},
             u"\\RegFlash\\", u"\\AppFlash\\", u"Reg", u"App"},
        Case{"OldAndNewRegistryTypesLastWins",
             Store("DSK1:", {{"Old", 0x11, "\\OldReg"}, {"New", 0x40, "\\NewReg"}}), "",
             {"Found PART_REG_FAT -> Old, index 0\r\n", "Found PART_REG_FAT -> New, index 1\r\n"},
             u"\\NewReg\\", u"\\", u"New", u""},
        Case{"TwoApplicationPartitionsSecondWins",
             Store("DSK1:", {{"A1", 0x41, "\\App1"}, {"A2", 0x41, "\\App2"}}), "",
             {"Found PART_APP_FAT -> A1, index 0\r\n", "Found PART_APP_FAT -> A2, index 1\r\n"},
             u"\\", u"\\App2\\", u"", u"A2"},
        Case{"NoStoreNoProfile", "", "", {}, u"\\", u"\\", u"", u""},
        Case{"ProfilesWithoutStore", "",
             Profile("FlashDrv", "HIVEREG", "Hive") + Profile("INAND", "APPFATFS", "AppDisk"), {},
             u"\\Hive\\", u"\\AppDisk\\", u"", u""},
        Case{"FirstKeyWithoutFolderStopsTheTemplates",
             Store("DSK1:", {{"App", 0x41, "\\AppFlash"}}),
             Profile("FlashDrv", "APPFATFS", "") + Profile("SDMLC", "APPFATFS", "Wrong") +
                 Profile("SDMLC", "MYFATFS", "Mine"),
             {"Found PART_APP_FAT -> App, index 0\r\n"}, u"\\", u"\\Mine\\", u"", u"App"},
        Case{"ProfileFolderReplacesVolumeName",
             Store("DSK1:", {{"Reg", 0x40, "\\RegFlash"}, {"App", 0x41, "\\AppFlash"}}),
             Profile("FlashDrv", "APPFATFS", "AppDisk") + Profile("FlashDrv", "REGFATFS", "Registry"),
             {"Found PART_REG_FAT -> Reg, index 0\r\n", "Found PART_APP_FAT -> App, index 1\r\n"},
             u"\\Registry\\", u"\\AppDisk\\", u"Reg", u"App"},
        Case{"SecondStoreNeverLookedAt",
             Store("DSK1:", {{"Boot", 0x0B, "\\Boot"}}) +
                 Store("DSK2:", {{"Reg", 0x40, "\\RegFlash"}, {"App", 0x41, "\\AppFlash"}}),
             "", {}, u"\\", u"\\", u"", u""},
        Case{"LongestFolderThatFits", "", Profile("FlashDrv", "APPFATFS", kLong62), {}, u"\\",
             u"\\" + sim::utf16(kLong62) + u"\\", u"", u""},
        Case{"TooLongFolderIsRefusedNotCut", Store("DSK1:", {{"App", 0x41, "\\AppFlash"}}),
             Profile("FlashDrv", "APPFATFS", kLong63) + Profile("FlashDrv", "MYFATFS", "Mine"),
             {"Found PART_APP_FAT -> App, index 0\r\n", "Folder of profile APPFATFS too long, ignored\r\n"},
             u"\\", u"\\Mine\\", u"", u"App"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// appFolder gets a trailing backslash, but the partition's volume name is the profile folder with
// a single leading one only.
TEST(LauncherStorage, BaseNameOfApplicationPartitionHasNoTrailingBackslash) {
  Discovered got = Discover(Store("DSK1:", {{"App", 0x41, "\\AppFlash"}}), Profile("FlashDrv", "APPFATFS", "AppDisk"));
  EXPECT_EQ(got.appBase, u"\\AppDisk");
}

}  // namespace
}  // namespace lt
