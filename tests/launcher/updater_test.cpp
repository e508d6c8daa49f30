// The updater stand-in unpacks an update file into the application folder
// through the device's files, and never leaves a half-written result.
#include "launcher_fixture.h"
#include "platform/sim/catalog.h"
#include "wzp.h"

#include <iostream>

namespace lt {
namespace {

struct Unpacked {
  uint32_t exitCode = 0;
  TestImage img;
};

uint32_t RunUpdater(TestImage& img, const std::u16string& cmdLine) {
  auto d = img.boot();
  uint32_t err = 0;
  sim::Process* p = d->startProcess(u"\\Windows\\ZORaveze.exe", cmdLine, err);
  EXPECT_NE(p, nullptr);
  if (!p) return 0xDEAD;
  d->sched().runUntil([p] { return p->exited; }, 60000);
  EXPECT_TRUE(p->exited);
  // What the updater said, for a failing case.
  for (auto& r : d->trace().find("NKDbgPrintfW")) std::cout << "  " << r["text"].get<std::string>();
  return p->exitCode;
}

void UpdaterImage(TestImage& img, const std::string& wzp) {
  img.toml(kStoreToml).program("\\Windows\\ZORaveze.exe", "ZORaveze").dir("\\AppFlash");
  img.file("\\SDMMC\\VIZAV.wzp", wzp);
}

TEST(Updater, UnpacksFoldersAndFilesIntoTheApplicationFolder) {
  TestImage img;
  UpdaterImage(img, Wzp({{"KVAP01/", ""},
                  {"KVAP01/Shell.exe", sim::imageFileText("program", "navapp")},
                  {"KVAP01/version.txt", "2\n"},
                  {"KVAP01/maps/europe.map", std::string(100000, 'm')},
                  {"DataBase/", ""}}));
  img.file("\\AppFlash\\KVAP01\\version.txt", "1\n");
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\version.txt"), "2\n");
  EXPECT_TRUE(img.hostRead("\\AppFlash\\KVAP01\\maps\\europe.map") == std::string(100000, 'm'));
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\Shell.exe"), sim::imageFileText("program", "navapp"));
  EXPECT_TRUE(std::filesystem::is_directory(img.host("\\AppFlash\\DataBase")));
}

TEST(Updater, EntriesOutsideTheFolderAreRefused) {
  TestImage img;
  UpdaterImage(img, Wzp({{"../escaped.txt", "x"},
                  {"KVAP01/../../escaped2.txt", "x"},
                  {"/Windows/abs.txt", "x"},
                  {"C:/drive.txt", "x"},
                  {"KVAP01/ok.txt", "ok"}}));
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\ok.txt"), "ok");
  for (const char* p : {"\\escaped.txt", "\\escaped2.txt", "\\Windows\\abs.txt", "\\AppFlash\\escaped.txt",
                        "\\drive.txt", "\\AppFlash\\C:\\drive.txt"})
    EXPECT_FALSE(img.hostExists(p)) << p;
}

TEST(Updater, BadArchivesEndWithAnErrorAndWriteNothing) {
  std::string good = Wzp({{"KVAP01/Shell.exe", std::string(5000, 's')}, {"KVAP01/b.dat", std::string(70000, 'b')}});
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : {Case{"truncated", good.substr(0, good.size() * 2 / 3)}, Case{"corrupt", flipped},
                        Case{"not an archive", std::string(3000, 'z')}, Case{"empty", ""}}) {
    TestImage img;
    UpdaterImage(img, c.bytes);
    EXPECT_NE(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(img.host("\\AppFlash"))) << c.name;
  }
}

TEST(Updater, BadCommandLinesAndMissingCardFile) {
  for (const char16_t* cmd : {u"", u"\\SDMMC\\VIZAV.wzp", u",\\AppFlash\\", u"\\SDMMC\\VIZAV.wzp,",
                              u"\\SDMMC\\NONE.wzp,\\AppFlash\\"}) {
    TestImage img;
    UpdaterImage(img, Wzp({{"KVAP01/Shell.exe", "x"}}));
    EXPECT_NE(RunUpdater(img, cmd), 0u) << sim::utf8(cmd);
    EXPECT_TRUE(std::filesystem::is_empty(img.host("\\AppFlash"))) << sim::utf8(cmd);
  }
}

// A volume too small for the update: what could not be written whole is removed.
TEST(Updater, FullVolumeLeavesNoHalfWrittenFile) {
  TestImage img;
  UpdaterImage(img, Wzp({{"KVAP01/small.txt", "s"}, {"KVAP01/big.dat", std::string(300000, 'b')}}));
  img.appendToml("");
  std::string toml = kStoreToml;
  toml.replace(toml.find("capacity = 33554432"), 19, "capacity = 200000");
  img.toml(toml);
  EXPECT_NE(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_FALSE(img.hostExists("\\AppFlash\\KVAP01\\big.dat"));
}

}  // namespace
}  // namespace lt
