// The updater stand-in unpacks an update file into the application folder
// through the device's files, and never leaves a half-written result.
#include "launcher_fixture.h"
#include "platform/sim/catalog.h"
#include "wzp.h"

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <iostream>

namespace lt {
namespace {

// Runs the updater program on a booted simulated device against an archive at \SDMMC\VIZAV.wzp,
// then checks its exit code and what it left in \AppFlash. UpdaterImage sets up the store, the
// updater program, an empty application folder and the card file. RunUpdater boots the device,
// starts the updater with the given command line, waits for it to exit and echoes its debug
// prints. The tests cover a normal unpack, entries that point outside the folder, broken archives
// and command lines, a full volume, names the device cannot hold, and a huge entry. Failing cases
// expect a non-zero exit code and, where checked, an empty \AppFlash.
struct Unpacked {
  uint32_t exitCode = 0;
  TestImage img;
};

// Returns the updater's exit code, or 0xDEAD when the process could not be started. The wait for
// exit is limited to 60000.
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
  // \AppFlash is created empty so that failing tests can check it stays empty.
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
  // The installed version.txt of "1\n" must be overwritten with "2\n".
  img.file("\\AppFlash\\KVAP01\\version.txt", "1\n");
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\version.txt"), "2\n");
  EXPECT_TRUE(img.hostRead("\\AppFlash\\KVAP01\\maps\\europe.map") == std::string(100000, 'm'));
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\Shell.exe"), sim::imageFileText("program", "navapp"));
  // A folder entry with no files under it still becomes a folder.
  EXPECT_TRUE(std::filesystem::is_directory(img.host("\\AppFlash\\DataBase")));
}

TEST(Updater, EntriesOutsideTheFolderAreRefused) {
  TestImage img;
  UpdaterImage(img, Wzp({{"../escaped.txt", "x"},
                  {"KVAP01/../../escaped2.txt", "x"},
                  {"/Windows/abs.txt", "x"},
                  {"C:/drive.txt", "x"},
                  {"KVAP01/ok.txt", "ok"}}));
  // The run as a whole succeeds: entries that point outside the folder are skipped, and ok.txt is
  // written.
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\ok.txt"), "ok");
  for (const char* p : {"\\escaped.txt", "\\escaped2.txt", "\\Windows\\abs.txt", "\\AppFlash\\escaped.txt",
                        "\\drive.txt", "\\AppFlash\\C:\\drive.txt"})
    EXPECT_FALSE(img.hostExists(p)) << p;
}

TEST(Updater, BadArchivesEndWithAnErrorAndWriteNothing) {
  std::string good = Wzp({{"KVAP01/Shell.exe", std::string(5000, 's')}, {"KVAP01/b.dat", std::string(70000, 'b')}});
  std::string flipped = good;
  // XOR with 0x55 changes four bits of the middle byte.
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
  // The cases are: empty, no comma, an empty card part, an empty folder part, and a card file that
  // does not exist.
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
  // The volume holds 200000 bytes, less than big.dat's 300000, so big.dat cannot be written whole.
  toml.replace(toml.find("capacity = 33554432"), 19, "capacity = 200000");
  img.toml(toml);
  EXPECT_NE(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  // Only big.dat is checked: its partly written bytes must not remain.
  EXPECT_FALSE(img.hostExists("\\AppFlash\\KVAP01\\big.dat"));
}

// Every name is checked before anything is written: one the device cannot hold
// refuses the whole archive instead of leaving half an install.
TEST(Updater, ANameTheDeviceCannotHoldRefusesTheArchiveBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"bad character", Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/bad|name.txt", "x"}})},
      {"control character", Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/tab\there.txt", "x"}})},
      {"file and folder", Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/a", "x"}, {"KVAP01/a/b.txt", "y"}})},
      {"folder and file", Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/a/", ""}, {"KVAP01/A", "y"}})},
      {"path too long", Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/" + std::string(250, 'p') + "/x.txt", "x"}})},
      {"name too long", Wzp({{"KVAP01/good.txt", "g"}, {std::string(256, 'n'), "x"}})},
      // Names that fit, but not with the .part they are first written under.
      {"name too long while written", Wzp({{"KVAP01/good.txt", "g"}, {std::string(253, 'n'), "x"}})},
      {"path too long while written",
       Wzp({{"KVAP01/good.txt", "g"}, {"KVAP01/" + std::string(200, 'p') + "/" + std::string(40, 'x'), "x"}})},
  };
  for (const Case& c : cases) {
    TestImage img;
    UpdaterImage(img, c.bytes);
    // Exit code 3 comes from the name check. The folder stays empty, which shows that the check
    // ran before any write.
    EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 3u) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(img.host("\\AppFlash"))) << c.name;
  }
}

// An entry named as another's temporary (NAME.part before NAME) is installed as well.
TEST(Updater, AnEntryNamedAsAnotherOnesPartIsKept) {
  TestImage img;
  // a.dat.part comes before a.dat, so writing a.dat under its own temporary name must not remove
  // the earlier entry. A.DAT.PART2 only starts like a temporary name.
  UpdaterImage(img, Wzp({{"KVAP01/a.dat.part", "the part entry"}, {"KVAP01/a.dat", "the file"},
                         {"KVAP01/A.DAT.PART2", "another"}}));
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 0u);
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\a.dat.part"), "the part entry");
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\a.dat"), "the file");
  EXPECT_EQ(img.hostRead("\\AppFlash\\KVAP01\\A.DAT.PART2"), "another");
  EXPECT_FALSE(img.hostExists("\\AppFlash\\KVAP01\\a.dat.part3"));
}

// A small archive holding a huge entry: refused by the room it needs on the
// target, found out without ever holding the entry in memory.
TEST(Updater, AHugeEntryIsMeasuredAgainstTheFreeSpaceInBlocks) {
  // 128 MiB of zeros, compressed at level 1 into a 4 MiB buffer, must end up under 2 MiB, as
  // asserted below.
  constexpr size_t kHuge = size_t(128) << 20;
  std::string zip(size_t(4) << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression-level=1");
  archive_write_open_memory(a, zip.data(), zip.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "KVAP01/huge.dat");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(kHuge));
  archive_write_header(a, e);
  std::string block(size_t(1) << 20, '\0');
  // Written in 1 MiB blocks, which makes 128 writes.
  for (size_t done = 0; done < kHuge; done += block.size()) archive_write_data(a, block.data(), block.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  zip.resize(used);
  ASSERT_LT(zip.size(), size_t(2) << 20);

  TestImage img;
  UpdaterImage(img, Wzp({{"KVAP01/small.txt", "s"}}));
  img.file("\\SDMMC\\VIZAV.wzp", zip);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  // Exit code 4 is the room refusal, distinct from the name check's 3.
  EXPECT_EQ(RunUpdater(img, u"\\SDMMC\\VIZAV.wzp,\\AppFlash\\"), 4u);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(std::filesystem::is_empty(img.host("\\AppFlash")));
  // ru_maxrss is in KiB: far less than the entry's 128 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

}  // namespace
}  // namespace lt
