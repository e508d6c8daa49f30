// Installing an update from the card: the question, what is deleted, backed up
// and restored, the updater's command line, the room check and the reboot.
#include <map>
#include <nlohmann/json.hpp>

#include "notify.h"
#include "pkfuncs.h"
#include "launcher_fixture.h"
#include "platform/sim/storage.h"
#include "platform/sim/catalog.h"
#include "wzp.h"

namespace lt {
namespace {

// Drives the launcher on the simulated device through an update found on the card and checks what
// follows. UpdateImage installs version 1 with registry hive files and puts a version-2 archive
// from Version2 on the card. Each test starts a LauncherRun, answers the boxes it shows, and
// checks the box texts, the files left on the image and the order of traced calls, such as
// SetCleanRebootFlag before KernelIoControl. Snapshot and Changed compare device and card files
// before and after a declined or abandoned update, and IndexOf finds the first trace record of a
// call. The second namespace block calls the update functions directly, or answers with AnswerAll,
// to check that system folders, over-long command lines and over-long database paths leave the
// device as it was.
const std::u16string kQuestion1 =
    u"The application update file is found. \n Do you want update application ?\n\n Warning:\n  If upgrade is "
    u"interrupted abnormal, database will lost!";
const std::u16string kQuestion2 =
    u"The application update file is found. \n After upgrade, the update file will be deleted. \n Do you want "
    u"update application ?\n\n Warning:\n  If upgrade is interrupted abnormal, database will lost!";
const std::u16string kNotice = u"The system will reboot! \n Please POP the SD/MMC Card and press OK!";
const std::u16string kNoRoom = u"The APP is too large for the device!\nPlease check the error!";

// Contents of the version-2 Shell.exe. RoomCheckAtTheThreshold counts its size as part of what the
// update writes.
const std::string kVersion2Exe = sim::imageFileText("program", "lt-stays");

// Holds a KVAP01 folder, Shell.exe and a version.txt of "2\n". Reading version.txt then tells
// version 2 from the installed "1\n".
std::string Version2() {
  return Wzp({{"KVAP01/", ""}, {"KVAP01/Shell.exe", kVersion2Exe}, {"KVAP01/version.txt", "2\n"}});
}

// Installed version 1 with a registry hive, and the update file on the card.
struct UpdateImage : LauncherImage {
  // The card path picks the update kind: the default VIZAV.wzp raises the first question and
  // KVONEUPD.wzp the second. old.dat exists only in version 1, so its absence shows the
  // application folder was emptied before unpacking.
  explicit UpdateImage(const std::string& card = "\\SDMMC\\VIZAV.wzp", const std::string& toml = "")
      : LauncherImage(toml) {
    app("KVAP01", "lt-stays").selvix();
    img.file("\\AppFlash\\KVAP01\\version.txt", "1\n").file("\\AppFlash\\KVAP01\\old.dat", "old");
    img.file("\\RegFlash\\system.hv", "hive").file("\\RegFlash\\user\\user.hv", "hive");
    img.file(card, Version2());
  }
};

// Every file of the image (device and card) with its contents.
std::map<std::string, std::string> Snapshot(const TestImage& img) {
  std::map<std::string, std::string> m;
  for (auto& e : std::filesystem::recursive_directory_iterator(img.path())) {
    auto rel = std::filesystem::relative(e.path(), img.path()).string();
    // rfind with position 0 is a prefix test. Only entries under the image's fs and card folders
    // count, so other host files in the image folder never show up as changes.
    if (rel.rfind("fs", 0) != 0 && rel.rfind("card", 0) != 0) continue;
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      m[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // Folders are recorded with a trailing slash and empty contents, so an added or removed
      // empty folder still counts as a change.
      m[rel + "/"] = "";
    }
  }
  return m;
}

// Paths whose presence or contents differ (printing whole snapshots would drown the failure).
std::vector<std::string> Changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  // Each path is listed once: by the first loop if it vanished or its contents differ, and by the
  // second only if it is new.
  for (auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out.push_back(k);
  for (auto& [k, v] : b)
    if (!a.count(k)) out.push_back(k);
  return out;
}

// Returns the position of the first record of `call` that also passes `pred`, or SIZE_MAX when
// none does. When EXPECT_LT compares two results, a missing earlier call fails the check, but a
// missing later one leaves it true.
size_t IndexOf(LauncherRun& run, const std::string& call, const std::function<bool(const json&)>& pred = nullptr) {
  auto& recs = run.dev->trace().records();
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i]["call"] == call && (!pred || pred(recs[i]))) return i;
  return SIZE_MAX;
}

// One update kind: the card file name and the question it must raise. name labels the test
// instance.
struct AnswerCase {
  const char* name;
  std::string card;
  std::u16string question;
};

// Makes gtest print the parameter by its name rather than its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Declined : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Declined, NothingIsTouchedAndVersionOneStarts) {
  const AnswerCase& c = GetParam();
  UpdateImage ui(c.card);
  // A database is present, so a backup made despite the No answer would show up in Changed as a
  // new \Windows\DataBase folder.
  ui.img.file("\\AppFlash\\DataBase\\poi.db", "poi");
  LauncherRun run(ui.img);
  // Taken before start so that every change the launcher makes is caught.
  auto before = Snapshot(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, c.question);
  EXPECT_EQ(run.box()->caption, u"Application update");
  EXPECT_EQ(run.box()->flags, 0x40004u);
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDNO));
  // After No the launcher goes on to start the installed version 1.
  ASSERT_TRUE(run.until([&] { return !run.started().empty(); }));
  EXPECT_EQ(run.started(), std::vector<std::string>{"\\AppFlash\\KVAP01\\Shell.exe"});
  // An empty list means nothing on the device or card was deleted, added or rewritten.
  EXPECT_EQ(Changed(before, Snapshot(ui.img)), std::vector<std::string>{});
  EXPECT_FALSE(run.dev->rebootRequested());
}

INSTANTIATE_TEST_SUITE_P(Update, Declined,
                         ::testing::Values(AnswerCase{"Kind1", "\\SDMMC\\VIZAV.wzp", kQuestion1},
                                           AnswerCase{"Kind2", "\\SDMMC\\KVONEUPD.wzp", kQuestion2}),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// With both update files on the card, only the first kind is asked about, and after No no second
// offer follows in the same pass.
TEST(Update, KindOneFirstWhenBothFilesAreThere) {
  UpdateImage ui;
  ui.img.file("\\SDMMC\\KVONEUPD.wzp", Version2());
  LauncherRun run(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, kQuestion1);
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDNO));
  run.dev->sched().settle();
  EXPECT_FALSE(run.box().has_value());  // one offer per pass
}

// Nothing to start and the update declined: after the message, the next pass offers it again.
TEST(Update, DeclinedWithNothingToStartIsOfferedAgainAfterTheMessage) {
  LauncherImage li;
  li.img.file("\\SDMMC\\VIZAV.wzp", Version2());
  LauncherRun run(li.img);
  run.start();
  // Two full rounds of question, No and not-found message, followed by a third question, show that
  // the offer returns on every pass and not just once.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(run.waitBox());
    EXPECT_EQ(run.box()->text, kQuestion1);
    ASSERT_TRUE(run.dev->windows().answerMessageBox(IDNO));
    ASSERT_TRUE(run.waitBox());
    EXPECT_EQ(run.box()->text, u"Not found Application! \n Please install it from SD/MMC.");
    ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  }
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, kQuestion1);
  EXPECT_TRUE(run.started().empty());
}

TEST(Update, KindOneYesEmptiesBothFoldersRunsTheUpdaterAndReboots) {
  UpdateImage ui;
  LauncherRun run(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
  // The next box after Yes is the reboot notice. Everything down to the OK is checked while that
  // notice is still up.
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, kNotice);
  EXPECT_EQ(run.box()->caption, u"Success");
  EXPECT_EQ(run.box()->flags, 0x40000u);
  // The storage is let go before the operator is asked to pull the card.
  EXPECT_EQ(run.dev->openHandlesOf<sim::StoreHandle>(), 0u);
  EXPECT_EQ(run.dev->openHandlesOf<sim::PartitionHandle>(), 0u);
  // By the notice: the registry folder is empty, the application is version 2.
  EXPECT_FALSE(ui.img.hostExists("\\RegFlash\\system.hv"));
  EXPECT_FALSE(ui.img.hostExists("\\RegFlash\\user"));
  EXPECT_FALSE(ui.img.hostExists("\\AppFlash\\KVAP01\\old.dat"));
  EXPECT_EQ(ui.img.hostRead("\\AppFlash\\KVAP01\\version.txt"), "2\n");
  // The reboot waits for the operator's OK on the notice.
  EXPECT_FALSE(run.dev->rebootRequested());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  ASSERT_TRUE(run.until([&] { return run.dev->rebootRequested(); }));

  // The first created process is the updater. Its command line is the card file and the
  // application folder, joined by a comma.
  auto updater = run.calls("CreateProcessW");
  ASSERT_GE(updater.size(), 1u);
  EXPECT_EQ(updater[0]["path"], "\\windows\\ZORaveze.exe");
  EXPECT_EQ(updater[0]["cmdLine"], "\\SDMMC\\VIZAV.wzp,\\AppFlash\\");
  EXPECT_EQ(updater[0]["flags"], 0x10);
  EXPECT_EQ(run.started(), std::vector<std::string>{"\\windows\\ZORaveze.exe"});
  auto ioctl = run.calls("KernelIoControl");
  ASSERT_EQ(ioctl.size(), 1u);
  EXPECT_EQ(ioctl[0]["code"], 0x0101003C);
  // If SetCleanRebootFlag were never traced, IndexOf would give SIZE_MAX and this check would
  // fail.
  EXPECT_LT(IndexOf(run, "SetCleanRebootFlag"), IndexOf(run, "KernelIoControl"));
  // The first kind leaves the update file on the card; the second kind deletes it.
  EXPECT_TRUE(ui.img.hostExists("\\SDMMC\\VIZAV.wzp"));
  EXPECT_FALSE(ui.img.hostExists("\\Windows\\DataBase"));  // no database, no backup
}

TEST(Update, KindTwoYesDeletesTheCardFileAndRebootsWithoutNotice) {
  UpdateImage ui("\\SDMMC\\KVONEUPD.wzp");
  LauncherRun run(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, kQuestion2);
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
  // Waiting for either outcome makes a stray box fail the next check instead of timing out.
  ASSERT_TRUE(run.until([&] { return run.dev->rebootRequested() || run.box().has_value(); }));
  EXPECT_FALSE(run.box().has_value());
  EXPECT_TRUE(run.dev->rebootRequested());
  EXPECT_FALSE(ui.img.hostExists("\\SDMMC\\KVONEUPD.wzp"));
  // The deletion is found by a record that mentions the file name, and it must come before the
  // reboot call.
  size_t del = IndexOf(run, "DeleteFileW", [](const json& r) { return r.dump().find("KVONEUPD") != std::string::npos; });
  ASSERT_NE(del, SIZE_MAX);
  EXPECT_LT(del, IndexOf(run, "KernelIoControl"));
  EXPECT_EQ(ui.img.hostRead("\\AppFlash\\KVAP01\\version.txt"), "2\n");
}

TEST(Update, DatabaseIsBackedUpAndRestoredWithWhatTheBackupFolderHeld) {
  UpdateImage ui;
  ui.img.file("\\AppFlash\\DataBase\\poi.db", "poi-v1").file("\\AppFlash\\DataBase\\sub\\tracks.db", "tracks");
  // The backup folder already holds a stale file and an older poi.db. Afterwards the backup holds
  // the current poi.db, and the restore has also brought stale.db into the application folder.
  ui.img.file("\\Windows\\DataBase\\stale.db", "stale").file("\\Windows\\DataBase\\poi.db", "older");
  LauncherRun run(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
  ASSERT_TRUE(run.waitBox());
  ASSERT_EQ(run.box()->text, kNotice);
  EXPECT_EQ(ui.img.hostRead("\\AppFlash\\DataBase\\poi.db"), "poi-v1");
  EXPECT_EQ(ui.img.hostRead("\\AppFlash\\DataBase\\sub\\tracks.db"), "tracks");
  EXPECT_EQ(ui.img.hostRead("\\AppFlash\\DataBase\\stale.db"), "stale");
  // The backup stays where it was made.
  EXPECT_EQ(ui.img.hostRead("\\Windows\\DataBase\\poi.db"), "poi-v1");
  EXPECT_EQ(ui.img.hostRead("\\Windows\\DataBase\\stale.db"), "stale");
  // Exactly two shell file operations are traced, the first with the flags checked below.
  auto ops = run.calls("SHFileOperationW");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0]["flags"], 0x54);
}

TEST(Update, BackupThatCannotBeMadeAbandonsTheUpdateBeforeAnyDeletion) {
  UpdateImage ui;
  ui.img.file("\\AppFlash\\DataBase\\poi.db", "poi");
  // A plain file sits where the backup folder must be created, so making the backup fails.
  ui.img.file("\\Windows\\DataBase", "a file where the backup folder would go");
  LauncherRun run(ui.img);
  auto before = Snapshot(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, u"Fail to backup database!");
  EXPECT_EQ(run.box()->caption, u"Application update");
  EXPECT_EQ(run.box()->flags, 0x40000u);
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  ASSERT_TRUE(run.until([&] { return !run.started().empty(); }));
  EXPECT_EQ(run.started(), std::vector<std::string>{"\\AppFlash\\KVAP01\\Shell.exe"});
  EXPECT_EQ(Changed(before, Snapshot(ui.img)), std::vector<std::string>{});
  // No DeleteFileW was traced at all, so the update stopped before any deletion.
  EXPECT_TRUE(run.calls("DeleteFileW").empty());
}

TEST(Update, MissingUpdaterStillGoesOnToTheReboot) {
  UpdateImage ui;
  // With the updater removed from the image, nothing can be started. The notice and the reboot
  // must still follow.
  std::filesystem::remove(ui.img.host("\\Windows\\ZORaveze.exe"));
  LauncherRun run(ui.img);
  run.start();
  ASSERT_TRUE(run.waitBox());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
  ASSERT_TRUE(run.waitBox());
  EXPECT_EQ(run.box()->text, kNotice);
  EXPECT_TRUE(run.started().empty());
  ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
  ASSERT_TRUE(run.until([&] { return run.dev->rebootRequested(); }));
}

TEST(Update, ReadOnlyFilesAreDeletedOrKeepReadOnlyAlone) {
  UpdateImage ui;
  ui.img.file("\\AppFlash\\KVAP01\\ro.dat", "ro").file("\\AppFlash\\KVAP01\\held.dat", "held");
  // Boots the image without the launcher, so that DeleteFolderTree can be called on the device by
  // itself.
  auto d = ui.img.boot();
  // Mark both read-only (with more attributes on the held one) and hold one open.
  sim::Process* holder = d->spawnProcess("holder.exe", [] {
    SetFileAttributesW(u"\\AppFlash\\KVAP01\\ro.dat", FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(u"\\AppFlash\\KVAP01\\held.dat",
                       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    // Share mode 0 and the endless Sleep keep held.dat open without sharing for as long as the
    // holder lives.
    CreateFileW(u"\\AppFlash\\KVAP01\\held.dat", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Sleep(INFINITE);
    return 0u;
  });
  d->sched().settle();
  DWORD roAttrs = 0, heldAttrs = 0;
  testimg::runOnDevice(*d, [&] {
    DeleteFolderTree(u"\\AppFlash\\KVAP01");
    roAttrs = GetFileAttributesW(u"\\AppFlash\\KVAP01\\ro.dat");
    heldAttrs = GetFileAttributesW(u"\\AppFlash\\KVAP01\\held.dat");
    return 0u;
  });
  // 0xFFFFFFFF is GetFileAttributesW's result for a missing file, so ro.dat was deleted although
  // read-only. held.dat stays, and of its three attributes only the read-only one is left.
  EXPECT_EQ(roAttrs, 0xFFFFFFFFu);
  EXPECT_EQ(heldAttrs, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(ui.img.hostExists("\\AppFlash\\KVAP01\\old.dat"));
  // Ends the holder so that its handle on held.dat is released.
  d->endProcess(holder, 0);
}

// The doubled separator at the top level reaches the file system, which takes it.
TEST(Update, DeleteFolderTreeWithTrailingBackslashEmptiesTheFolder) {
  LauncherImage li;
  li.img.file("\\AppFlash\\KVAP01\\a\\b\\c.txt", "c").file("\\AppFlash\\top.txt", "t");
  auto d = li.img.boot();
  testimg::runOnDevice(*d, [&] {
    DeleteFolderTree(u"\\AppFlash\\");
    return 0u;
  });
  auto find = d->trace().find("DeleteFileW");
  // One DeleteFileW for each file: c.txt deep in the tree and top.txt.
  EXPECT_EQ(find.size(), 2u);
  EXPECT_FALSE(li.img.hostExists("\\AppFlash\\KVAP01"));
  EXPECT_FALSE(li.img.hostExists("\\AppFlash\\top.txt"));
}

// Paths that do not fit the 260-character buffer are left in place, not cut.
TEST(Update, EntriesTooLongForThePathBufferStay) {
  LauncherImage li;
  std::string deep = "\\AppFlash\\" + std::string(120, 'd') + "\\" + std::string(120, 'e');
  li.img.file(deep + "\\" + std::string(30, 'f') + ".txt", "far").file(deep + "\\ok.txt", "near");
  auto d = li.img.boot();
  testimg::runOnDevice(*d, [&] {
    DeleteFolderTree(u"\\AppFlash\\");
    return 0u;
  });
  EXPECT_TRUE(li.img.hostExists(deep + "\\" + std::string(30, 'f') + ".txt"));
  EXPECT_FALSE(li.img.hostExists(deep + "\\ok.txt"));
  // The skipped entry is reported in the device's debug output.
  bool line = false;
  for (auto& r : d->trace().find("NKDbgPrintfW"))
    line |= r["text"].get<std::string>().find("path too long, left in place") != std::string::npos;
  EXPECT_TRUE(line);
}

// The application partition's free space after the update decides between the
// reboot and the room message shown without end.
TEST(Update, RoomCheckAtTheThreshold) {
  uint64_t contents = kVersion2Exe.size() + 2;  // Shell.exe and version.txt "2\n"
  // 2097152 is 0x200000, or 2 MiB. The update goes ahead with exactly that much free space and
  // fails one byte below it.
  for (uint64_t free : {2097151ull, 2097152ull}) {
    std::string toml = kStoreToml;
    // 19 is the length of "capacity = 33554432". The capacity is set to the update's contents plus
    // the free amount under test.
    toml.replace(toml.find("capacity = 33554432"), 19, "capacity = " + std::to_string(contents + free));
    UpdateImage ui("\\SDMMC\\KVONEUPD.wzp");
    ui.img.toml(toml);
    LauncherRun run(ui.img);
    run.start();
    ASSERT_TRUE(run.waitBox());
    ASSERT_TRUE(run.dev->windows().answerMessageBox(IDYES));
    run.dev->sched().settle();
    // Below the threshold the room message comes back after each OK. Three rounds show it keeps
    // coming, with no reboot and the update file still on the card.
    if (free < 0x200000) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(run.box().has_value());
        EXPECT_EQ(run.box()->text, kNoRoom);
        EXPECT_EQ(run.box()->caption, u"Error");
        EXPECT_EQ(run.box()->flags, 0x40000u);
        ASSERT_TRUE(run.dev->windows().answerMessageBox(IDOK));
        run.dev->sched().settle();
      }
      EXPECT_FALSE(run.dev->rebootRequested());
      EXPECT_TRUE(ui.img.hostExists("\\SDMMC\\KVONEUPD.wzp"));
    } else {
      EXPECT_FALSE(run.box().has_value());
      EXPECT_TRUE(run.dev->rebootRequested());
    }
  }
}

}  // namespace
}  // namespace lt

namespace lt {
namespace {

// Answers every message box with `answer` until `proc` ends or the device reboots.
void AnswerAll(sim::Device& d, sim::Process* proc, int answer) {
  // Handles at most 20 boxes, each waited for with a limit of 10000. A box whose first button is
  // IDOK gets IDOK, and any other box gets `answer`.
  for (int i = 0; i < 20 && !proc->exited && !d.rebootRequested(); ++i) {
    d.sched().runUntil([&] { return d.windows().messageBox().has_value() || proc->exited || d.rebootRequested(); },
                       10000);
    if (d.windows().messageBox()) d.windows().answerMessageBox(d.windows().messageBox()->buttons.front() == IDOK ? IDOK : answer);
  }
}

// True when any debug print traced on the device contains `part`.
bool SaidLine(sim::Device& d, const std::string& part) {
  for (auto& r : d.trace().find("NKDbgPrintfW"))
    if (r["text"].get<std::string>().find(part) != std::string::npos) return true;
  return false;
}

// Without a registry partition or profile the registry folder is the root: it is
// not emptied, or the whole device would go with it.
TEST(UpdateSafety, ARegistryFolderThatIsTheRootIsNotEmptied) {
  LauncherImage li;
  li.app("KVAP01", "lt-stays").selvix();
  li.img.reg("[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\FlashDrv\\APPFATFS]\n\"Folder\"=\"AppFlash\"\n");
  // The storage setup has only the application partition, and the registry has only the
  // application profile.
  li.img.toml(
      "[[volumes]]\nmount = '\\AppFlash'\n[[stores]]\ndevice = \"DSK1:\"\n[[stores.partitions]]\nname = \"App\"\n"
      "type = 0x41\nvolume = '\\AppFlash'\n");
  li.img.file("\\SDMMC\\KVONEUPD.wzp", Version2()).file("\\keep.txt", "keep");
  LauncherRun run(li.img);
  run.start();
  AnswerAll(*run.dev, run.launcher, IDYES);
  EXPECT_TRUE(run.dev->rebootRequested());
  // The root's keep.txt and the system program survive, while the application still became version
  // 2.
  EXPECT_EQ(li.img.hostRead("\\keep.txt"), "keep");
  EXPECT_TRUE(li.img.hostExists("\\Windows\\Selvix.exe"));
  EXPECT_EQ(li.img.hostRead("\\AppFlash\\KVAP01\\version.txt"), "2\n");
  EXPECT_TRUE(SaidLine(*run.dev, "Folder \\ holds the system, not emptied"));
}

// One case: the Folder values written for the registry profile and for the application profile.
struct Misconfigured {
  const char* name;
  const char* regFolder;  // the profiles' "Folder" values, as registry.reg writes them
  const char* appFolder;
};

void PrintTo(const Misconfigured& c, std::ostream* os) { *os << c.name; }

class MisconfiguredProfile : public ::testing::TestWithParam<Misconfigured> {};

// A profile that names the system's folder, the root or an ancestor: the update
// passes that folder over, deletes nothing of the system, and the device boots.
TEST_P(MisconfiguredProfile, UpdatesWithoutDeletingTheSystemAndBootsAfterwards) {
  const Misconfigured& c = GetParam();
  // Builds the REGFATFS and APPFATFS profile keys with the case's Folder values.
  std::string reg = std::string("[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\FlashDrv\\REGFATFS]\n\"Folder\"=\"") +
                    c.regFolder + "\"\n[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\FlashDrv\\APPFATFS]\n\"Folder\"=\"" +
                    c.appFolder + "\"\n";
  LauncherImage li("", reg);
  li.app("KVAP01", "lt-stays").selvix();
  // keep.txt in the root and in \Windows stand for files that no update may remove.
  li.img.file("\\SDMMC\\KVONEUPD.wzp", Version2()).file("\\keep.txt", "keep").file("\\Windows\\keep.txt", "keep");
  std::vector<std::string> system = {"\\Windows\\launcher.exe", "\\Windows\\Selvix.exe", "\\Windows\\ZORaveze.exe",
                                     "\\Windows\\Korvane.dll", "\\Windows\\keep.txt",
                                     "\\keep.txt"};
  {
    LauncherRun run(li.img);
    run.start();
    AnswerAll(*run.dev, run.launcher, IDYES);
    EXPECT_TRUE(run.dev->rebootRequested());
    EXPECT_TRUE(SaidLine(*run.dev, "holds the system, not emptied"));
    for (auto& f : system) EXPECT_TRUE(li.img.hostExists(f)) << f;
    // No deletion made by launcher.exe may name a path under \Windows\.
    for (auto& r : run.calls("DeleteFileW")) {
      if (r["proc"] == "launcher.exe") {
        EXPECT_EQ(r["path"].get<std::string>().find("\\Windows\\"), std::string::npos) << r["path"];
      }
    }
  }
  // A second run on the same image must still start a program: a Shell.exe or \Windows\Selvix.exe.
  LauncherRun next(li.img);
  next.start();
  ASSERT_TRUE(next.until([&] { return !next.started().empty(); }));
  std::string started = next.started().front();
  EXPECT_TRUE(started.find("Shell.exe") != std::string::npos || started == "\\Windows\\Selvix.exe") << started;
}

// Registry cases name Windows in other spellings or the current folder. Application cases are
// empty, the root, or a path that climbs above Windows. Each doubled backslash in the C++ literals
// becomes an escaped backslash in the .reg text.
INSTANTIATE_TEST_SUITE_P(
    UpdateSafety, MisconfiguredProfile,
    ::testing::Values(Misconfigured{"RegistryFolderWindows", "Windows", "AppFlash"},
                      Misconfigured{"RegistryFolderWindowsInCapitals", "WINDOWS\\\\", "AppFlash"},
                      Misconfigured{"RegistryFolderDot", ".", "AppFlash"},
                      Misconfigured{"ApplicationFolderEmpty", "RegFlash", ""},
                      Misconfigured{"ApplicationFolderBackslash", "RegFlash", "\\\\"},
                      Misconfigured{"ApplicationFolderAboveWindows", "RegFlash", "Windows\\\\.."}),
    [](const ::testing::TestParamInfo<Misconfigured>& i) { return std::string(i.param.name); });

// A command line that does not fit is not cut, and the update is not offered: the
// partitions are not emptied for an updater that cannot be started.
TEST(UpdateSafety, CommandLineThatDoesNotFitLeavesEverythingInPlace) {
  LauncherImage li;
  li.app("KVAP01", "lt-stays");
  // The card path alone is 7 + 245 + 4 = 256 characters. The comma and the application folder push
  // the command line beyond that.
  std::string card = "\\SDMMC\\" + std::string(245, 'u') + ".wzp";
  li.img.file(card, Version2());
  auto d = li.img.boot();
  // Runs the update steps directly in a process named launcher.exe. Storage is discovered and the
  // folders resolved before ApplyCardUpdate is called.
  sim::Process* p = d->spawnProcess("launcher.exe", [&] {
    DiscoverStorage();
    ResolveStorageFolders();
    ApplyCardUpdate(sim::utf16(card).c_str(), 2);
    return 0u;
  });
  AnswerAll(*d, p, IDYES);
  EXPECT_TRUE(p->exited);
  EXPECT_FALSE(d->rebootRequested());
  // No box at all, so the update was refused before the question was ever asked.
  EXPECT_TRUE(d->trace().find("MessageBoxW").empty());
  EXPECT_TRUE(d->trace().find("CreateProcessW").empty());
  EXPECT_TRUE(li.img.hostExists("\\AppFlash\\KVAP01\\Shell.exe"));
  EXPECT_TRUE(li.img.hostExists(card));
  EXPECT_TRUE(SaidLine(*d, "Updater command line too long"));
}

// Lists that would not fit their 256 characters fail the copy rather than copy elsewhere.
TEST(UpdateSafety, DatabaseListsThatDoNotFitFailTheCopy) {
  LauncherImage li;
  std::string deep = "\\AppFlash\\" + std::string(240, 'p') + "\\";
  li.img.file(deep + "DataBase\\a.db", "a");
  auto d = li.img.boot();
  int result = -1;
  testimg::runOnDevice(*d, [&] {
    result = CopyDatabaseFolder(sim::utf16(deep).c_str(), u"\\Windows\\");
    return 0u;
  });
  // 0 reports the failed copy. No SHFileOperationW was traced, so nothing was copied anywhere
  // else.
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(li.img.hostExists("\\Windows\\DataBase"));
  EXPECT_TRUE(d->trace().find("SHFileOperationW").empty());
}

}  // namespace
}  // namespace lt
