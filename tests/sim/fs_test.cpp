// Device files and folders through the Win32 calls, on a simulated device.
#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

using testimg::onDevice;

// Attribute masks print in hex, so a mismatch shows which bits differ; 16 bytes fit "0x", eight
// hex digits and the terminator.
std::string hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// Checks the fixture itself: program() places an executable, boot() starts a device, and onDevice
// runs a lambda on it.
TEST(TestImageFixture, BootsAndRunsAProgram) {
  TestImage img;
  img.program("\\Windows\\Selvix.exe", "Selvix");
  auto d = img.boot();
  bool ran = false;
  onDevice(*d, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(d->fs().exists(u"\\Windows\\Selvix.exe"));
}

TEST(DefaultImage, BootsWithItsVolumesAndRegistry) {
  TestImage img;
  img.fromDefault();
  auto d = img.boot();
  // The lower-case path checks that lookups ignore case.
  EXPECT_TRUE(d->fs().exists(u"\\windows\\selvix.exe"));
  EXPECT_TRUE(d->fs().exists(u"\\AppDisk"));
  EXPECT_TRUE(d->fs().exists(u"\\RegDisk"));
  EXPECT_EQ(d->registry().getDword("HKLM\\Software\\Microsoft\\Clock", "AutoDST"), 1u);
  // The storage profile in the registry names the same folder that is mounted as \AppDisk.
  EXPECT_EQ(d->registry().getString("HKLM\\System\\StorageManager\\Profiles\\FlashDrv\\APPFATFS", "Folder"),
            u"AppDisk");
}

// ---------------------------------------------------------------- paths

TEST(Paths, AttributesByPath) {
  TestImage img;
  // The builder calls return the image, so they chain before boot.
  img.toml("[[volumes]]\nmount = \"\\\\AppDisk\"\ncapacity = 1000000\n")
      .program("\\Windows\\Selvix.exe", "Selvix")
      .dir("\\AppDisk\\KVAP01")
      .file("\\SDMMC\\VIZAV.wzp", "x")
      .file("\\SDMMC\\.keep", "");
  auto d = img.boot();
  struct Case {
    std::u16string path;
    DWORD attrs;
    DWORD error;  // when attrs is INVALID_FILE_ATTRIBUTES
  };
  // A path of 301 characters, which the device must refuse as too long.
  const std::u16string longPath = u"\\" + std::u16string(300, u'a');
  // Casing, trailing or doubled separators, dot segments and a relative path all resolve. Paths
  // climbing above the root or out of a volume, host or drive-letter forms, wildcards and too-long
  // names are refused. A trailing separator on a file is an invalid name, a file used as a folder
  // is path-not-found, the card root adds TEMPORARY, and .keep is hidden.
  const Case cases[] = {
      {u"\\Windows\\Selvix.exe", FILE_ATTRIBUTE_NORMAL, 0},
      {u"\\WINDOWS\\SELVIX.EXE", FILE_ATTRIBUTE_NORMAL, 0},
      {u"\\Windows\\", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\Windows", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\SDMMC\\", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, 0},
      {u"\\sdmmc\\vizav.WZP", FILE_ATTRIBUTE_NORMAL, 0},
      {u"\\AppDisk\\\\KVAP01", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\AppDisk\\KVAP01\\", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\Windows\\.\\Selvix.exe", FILE_ATTRIBUTE_NORMAL, 0},
      {u"\\Windows\\..\\Windows\\Selvix.exe", FILE_ATTRIBUTE_NORMAL, 0},
      {u"Windows\\Selvix.exe", FILE_ATTRIBUTE_NORMAL, 0},
      {u"\\Missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {u"\\NoDir\\x.txt", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"\\Windows\\Selvix.exe\\", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"\\Windows\\Selvix.exe\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {u"\\..\\etc\\passwd", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"\\Windows\\..\\..\\etc", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"\\SDMMC\\..\\Windows", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"\\AppDisk\\KVAP01\\..\\..\\Windows", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"/etc/passwd", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"C:\\Windows", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {u"\\Windows\\Sel*.exe", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {longPath, INVALID_FILE_ATTRIBUTES, ERROR_FILENAME_EXCED_RANGE},
      {u"\\SDMMC\\.keep", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD got = 0, err = 0;
    onDevice(*d, [&] {
      // Clearing the error first means a stale value left by an earlier call cannot pass for this
      // call's result.
      SetLastError(0);
      got = GetFileAttributesW(c.path.c_str());
      err = GetLastError();
    });
    SCOPED_TRACE(sim::utf8(c.path));
    EXPECT_EQ(hex(got), hex(c.attrs));
    // The error code is only defined when the call fails, so successful cases skip the check.
    if (c.attrs == INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ(err, c.error);
    }
  }
}

// No call reaches a host file outside the image, whatever the path.
// The attributes a device sets are kept in a file beside its folders: a save the host
// refuses (here a file-size limit, as a full disk) is the device's problem, naming the
// file and the error, and the last saved copy stays whole.
TEST(Paths, AnAttributeSaveTheHostRefusesKeepsTheLastCopy) {
  TestImage img;
  img.file("\\Windows\\a.txt", "a").file("\\Windows\\b.txt", "b");
  auto d = img.boot();
  onDevice(*d, [&] { SetFileAttributesW(u"\\Windows\\a.txt", FILE_ATTRIBUTE_READONLY); });
  // Setting read-only on a.txt made the device write its attribute file at the image root; its
  // contents are kept as the good copy.
  const auto attrs = img.host("\\") / ".devemu-attrs";
  const std::string good = img.hostRead("\\.devemu-attrs");
  ASSERT_NE(good.find("a.txt"), std::string::npos);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the test
  // process.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  // A soft limit of one byte makes any larger host write fail; the hard limit is kept, so the old
  // soft limit can be restored.
  rlimit tiny{1, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  onDevice(*d, [&] { SetFileAttributesW(u"\\Windows\\b.txt", FILE_ATTRIBUTE_HIDDEN); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(d->problems.empty());
  // The reported problem names the host path of the attribute file and the host's text for a write
  // over the size limit.
  EXPECT_NE(d->problems[0].find(attrs.string() + ": File too large"), std::string::npos) << d->problems[0];
  EXPECT_EQ(img.hostRead("\\.devemu-attrs"), good);
  // A .tmp copy must not be left beside the attribute file after the refused save.
  EXPECT_FALSE(std::filesystem::exists(attrs.string() + ".tmp"));
}

// Each changing call and the free-space query must refuse every escaping path with
// ERROR_INVALID_NAME, and nothing may appear on the host.
TEST(Paths, PathsLeavingTheDeviceChangeNothing) {
  TestImage img;
  img.file("\\Windows\\keep.txt", "k");
  auto d = img.boot();
  const std::u16string paths[] = {u"\\..\\escape", u"\\SDMMC\\..\\..\\escape", u"\\Windows\\..\\..\\escape",
                                  u"/tmp/escape", u"..\\escape"};
  for (const auto& p : paths) {
    SCOPED_TRACE(sim::utf8(p));
    std::vector<DWORD> errs;
    onDevice(*d, [&] {
      // Records 0 on success or the last error, one entry per call, so six calls give six entries.
      auto err = [&](BOOL ok) { errs.push_back(ok ? 0 : GetLastError()); };
      HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      err(h != INVALID_HANDLE_VALUE);
      err(CreateDirectoryW(p.c_str(), nullptr));
      err(DeleteFileW(p.c_str()));
      err(SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
      err(RemoveDirectoryW(p.c_str()));
      ULARGE_INTEGER a;
      err(GetDiskFreeSpaceExW(p.c_str(), &a, nullptr, nullptr));
    });
    EXPECT_EQ(errs, std::vector<DWORD>(6, ERROR_INVALID_NAME));
  }
  EXPECT_FALSE(std::filesystem::exists(img.path() / "escape"));
  // The parent folder is where "\..\escape" would land if it were resolved on the host.
  EXPECT_FALSE(std::filesystem::exists(img.path().parent_path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape"));
}

// ---------------------------------------------------------------- listings

std::vector<std::string> listing(sim::Device& d, const std::u16string& pattern, DWORD* error = nullptr) {
  // Gathers the names from a FindFirstFileW/FindNextFileW search, with a slash after each folder.
  // error receives the code that ended the search: FindFirstFileW's failure, or whatever the last
  // FindNextFileW left, ERROR_NO_MORE_FILES after a full listing.
  std::vector<std::string> names;
  onDevice(d, [&] {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      if (error) *error = GetLastError();
      return;
    }
    do {
      names.push_back(sim::utf8(fd.cFileName) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "/" : ""));
    } while (FindNextFileW(h, &fd));
    if (error) *error = GetLastError();
    FindClose(h);
  });
  return names;
}

TEST(Listings, WildcardsFollowWin32RulesInNameOrder) {
  TestImage img;
  img.dir("\\App\\KVAP01").dir("\\App\\kvap02").file("\\App\\VIZAV.txt", "").file("\\App\\README", "")
      .file("\\App\\a.b.c", "").file("\\App\\Shell.exe", "").file("\\App\\.keep", "");
  auto d = img.boot();
  using V = std::vector<std::string>;
  struct Case {
    std::u16string pattern;
    V names;
  };
  // .keep is never listed, whatever the pattern.
  const V all = {"a.b.c", "KVAP01/", "kvap02/", "README", "Shell.exe", "VIZAV.txt"};
  const Case cases[] = {
      {u"\\App\\*", all},
      {u"\\App\\*.*", all},
      {u"\\App\\\\*.*", all},
      {u"\\App\\KVAP*", {"KVAP01/", "kvap02/"}},
      {u"\\App\\kvap0?", {"KVAP01/", "kvap02/"}},
      {u"\\App\\*.txt", {"VIZAV.txt"}},
      {u"\\App\\*.c", {"a.b.c"}},
      {u"\\App\\a*c", {"a.b.c"}},
      {u"\\App\\README.*", {"README"}},
      {u"\\App\\*.", {"KVAP01/", "kvap02/", "README"}},
      {u"\\App\\?????????", {"VIZAV.txt", "Shell.exe"}},
      {u"\\App\\shell.EXE", {"Shell.exe"}},
      {u"\\App\\nomatch*", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::utf8(c.pattern));
    DWORD err = 0;
    auto got = listing(*d, c.pattern, &err);
    // Sorted by name ignoring case; "?????????" keeps name order too.
    V want = c.names;
    // Expected names are sorted ignoring case, the order the device must list in, so "a.b.c" comes
    // before "KVAP01/".
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
      std::string x = a, y = b;
      for (auto& ch : x) ch = static_cast<char>(tolower(ch));
      for (auto& ch : y) ch = static_cast<char>(tolower(ch));
      return x < y;
    });
    EXPECT_EQ(got, want);
    // A pattern matching nothing fails at FindFirstFileW with ERROR_FILE_NOT_FOUND; a non-empty
    // listing ends with ERROR_NO_MORE_FILES.
    EXPECT_EQ(err, want.empty() ? static_cast<DWORD>(ERROR_FILE_NOT_FOUND) : static_cast<DWORD>(ERROR_NO_MORE_FILES));
  }
  DWORD err = 0;
  // A missing folder in the pattern gives ERROR_PATH_NOT_FOUND, not FILE_NOT_FOUND.
  EXPECT_TRUE(listing(*d, u"\\Missing\\*", &err).empty());
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Listings, RootShowsMountedVolumesAndTheCardOnlyWhenInserted) {
  TestImage img;
  img.fromDefault();
  auto d = img.boot();
  using V = std::vector<std::string>;
  EXPECT_EQ(listing(*d, u"\\*"), (V{"AppDisk/", "RegDisk/", "SDMMC/", "Windows/"}));
  // Ejecting the card removes SDMMC from the root listing; the other volumes stay.
  d->fs().ejectCard();
  EXPECT_EQ(listing(*d, u"\\*"), (V{"AppDisk/", "RegDisk/", "Windows/"}));
}

// Each name found is deleted before the next FindNextFileW, yet all three still arrive, so the
// search keeps the listing it took at the start.
TEST(Listings, AFolderChangedDuringTheSearchKeepsTheListingItStartedWith) {
  TestImage img;
  img.file("\\D\\a", "").file("\\D\\b", "").file("\\D\\c", "");
  auto d = img.boot();
  std::vector<std::string> seen;
  onDevice(*d, [&] {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"\\D\\*", &fd);
    do {
      seen.push_back(sim::utf8(fd.cFileName));
      std::u16string p = std::u16string(u"\\D\\") + fd.cFileName;
      DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  // The deletes did reach the host, even though b was still listed afterwards.
  EXPECT_FALSE(img.hostExists("\\D\\b"));
}

// ---------------------------------------------------------------- creating, writing

TEST(Files, CreationDispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool ok;
    DWORD error;       // last error after the call
    DWORD sizeAfter;   // file size after the call (when it exists)
  };
  // CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed but set ERROR_ALREADY_EXISTS. A size
  // of 5 means "12345" is untouched; 0 means truncated or newly created. Disposition 0 is refused
  // as an invalid parameter.
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, 0},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
      {CREATE_ALWAYS, false, true, 0, 0},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
      {OPEN_EXISTING, true, true, 0, 5},
      {OPEN_ALWAYS, false, true, 0, 0},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
      {TRUNCATE_EXISTING, true, true, 0, 0},
      {0, true, false, ERROR_INVALID_PARAMETER, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("disposition " + std::to_string(c.disposition) + (c.exists ? " existing" : " missing"));
    TestImage img;
    if (c.exists) img.file("\\f.txt", "12345");
    auto d = img.boot();
    bool ok = false;
    DWORD err = 0;
    onDevice(*d, [&] {
      SetLastError(0);
      HANDLE h = CreateFileW(u"\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
      err = GetLastError();
      ok = h != INVALID_HANDLE_VALUE;
      if (ok) CloseHandle(h);
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err, c.error);
    // The size is checked only when the file exists afterwards; a failed open of a missing file
    // leaves none.
    if (img.hostExists("\\f.txt")) {
      EXPECT_EQ(img.hostRead("\\f.txt").size(), c.sizeAfter);
    }
  }
}

TEST(Files, ReadWriteSeekAndSize) {
  TestImage img;
  auto d = img.boot();
  std::string read;
  // high and endRead start at non-zero values so the test sees that the calls overwrote them with
  // 0.
  DWORD size = 0, pos = 0, high = 7, endRead = 99;
  onDevice(*d, [&] {
    HANDLE h = CreateFileW(u"\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, "hello world", 11, &n, nullptr);
    pos = SetFilePointer(h, 6, nullptr, FILE_BEGIN);
    char buf[16] = {};
    // The buffer holds 16 bytes but only the 5 of "world" remain after offset 6, so n is 5.
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    read.assign(buf, n);
    // At end of file the read succeeds with 0 bytes.
    ReadFile(h, buf, sizeof buf, &endRead, nullptr);
    SetFilePointer(h, 20, nullptr, FILE_BEGIN);  // past the end: the gap reads as zeros
    WriteFile(h, "!", 1, &n, nullptr);
    size = GetFileSize(h, &high);
    CloseHandle(h);
  });
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(read, "world");
  EXPECT_EQ(endRead, 0u);
  // 21 bytes: "hello world" at 0-10, zeros at 11-19, and "!" at offset 20.
  EXPECT_EQ(size, 21u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(img.hostRead("\\data.bin"), std::string("hello world") + std::string(9, '\0') + "!");
}

TEST(Files, ShareModesAndOpenFilesCannotBeDeleted) {
  TestImage img;
  img.file("\\f.txt", "x");
  auto d = img.boot();
  std::vector<DWORD> errs;
  onDevice(*d, [&] {
    auto open = [&](DWORD access, DWORD share) {
      SetLastError(0);
      HANDLE h = CreateFileW(u"\\f.txt", access, share, nullptr, OPEN_EXISTING, 0, nullptr);
      errs.push_back(GetLastError());
      return h;
    };
    HANDLE a = open(GENERIC_READ, FILE_SHARE_READ);
    HANDLE b = open(GENERIC_READ, FILE_SHARE_READ);            // readers share
    // A and b share reading only, so an open for writing fails with a sharing violation and
    // returns an invalid handle.
    HANDLE c = open(GENERIC_WRITE, FILE_SHARE_READ);           // the readers do not share writing
    SetLastError(0);
    // The file cannot be deleted while a and b hold it open.
    errs.push_back(DeleteFileW(u"\\f.txt") ? 0 : GetLastError());
    CloseHandle(a);
    CloseHandle(b);
    if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
    // With every handle closed, an exclusive open and then the delete both succeed.
    HANDLE e = open(GENERIC_READ | GENERIC_WRITE, 0);
    CloseHandle(e);
    errs.push_back(DeleteFileW(u"\\f.txt") ? 0 : GetLastError());
  });
  EXPECT_EQ(errs, (std::vector<DWORD>{0, 0, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, 0, 0}));
}

// A write that does not fit writes what fits and reports the count.
TEST(Files, ShortWriteOnAFullOrProtectedCard) {
  struct Case {
    std::string name;
    uint64_t capacity;
    size_t existing;  // bytes of test.txt already on the card (0: none)
    bool protect;
    bool fill;
    DWORD written;
    BOOL ok;
    DWORD error;
  };
  // Each case writes 4096 bytes at offset 0. With capacity 3000 and no file, 3000 bytes fit: TRUE,
  // written 3000, ERROR_DISK_FULL. Overwriting an existing 5000-byte file needs no new space;
  // growing a 2000-byte file needs 2096 more. A filled card still lets the 100 existing bytes be
  // overwritten; with none, the write fails outright.
  const Case cases[] = {
      {"room for all", 10000, 0, false, false, 4096, TRUE, 0},
      {"room for part", 3000, 0, false, false, 3000, TRUE, ERROR_DISK_FULL},
      {"overwrite within the file", 5000, 5000, false, false, 4096, TRUE, 0},
      {"grows within the room", 5000, 2000, false, false, 4096, TRUE, 0},
      {"grows past the room", 3000, 2000, false, false, 3000, TRUE, ERROR_DISK_FULL},
      {"filled by the operator", 1 << 20, 100, false, true, 100, TRUE, ERROR_DISK_FULL},
      {"filled, nothing to overwrite", 1 << 20, 0, false, true, 0, FALSE, ERROR_DISK_FULL},
      {"write-protected", 1 << 20, 100, true, false, 0, FALSE, ERROR_WRITE_PROTECT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage img;
    img.toml("[card]\ncapacity = " + std::to_string(c.capacity) + "\n");
    if (c.existing) img.sizedFile("\\SDMMC\\test.txt", c.existing);
    auto d = img.boot();
    if (c.protect) d->fs().protectCard(true);
    if (c.fill) d->fs().fillCard();
    // written starts at 99 so a call that never sets it would show.
    DWORD written = 99, err = 0;
    BOOL ok = FALSE;
    bool opened = false;
    onDevice(*d, [&] {
      char block[4096];
      for (int i = 0; i < 4096; ++i) block[i] = static_cast<char>('a' + i % 26);
      HANDLE h = CreateFileW(u"\\SDMMC\\test.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, 0, nullptr);
      opened = h != INVALID_HANDLE_VALUE;
      SetLastError(0);
      ok = WriteFile(h, block, 4096, &written, nullptr);
      err = GetLastError();
      CloseHandle(h);
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(err, c.error);
    size_t hostSize = img.hostRead("\\SDMMC\\test.txt").size();
    // The write starts at offset 0, so the host file is as long as the larger of its old length
    // and the bytes written.
    EXPECT_EQ(hostSize, std::max<size_t>(c.existing, c.written));
    // The trace must hold exactly one WriteFile record, and its written count matches what the
    // caller got back.
    auto w = d->trace().find("WriteFile");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["written"], c.written);
  }
}

// A protected card refuses new files and folders with ERROR_WRITE_PROTECT; once ejected, \SDMMC is
// gone, so the path is not found.
TEST(Files, NewFilesCannotBeCreatedOnAProtectedCardOrWithoutACard) {
  TestImage img;
  auto d = img.boot();
  d->fs().protectCard(true);
  DWORD errProtected = 0, errEjected = 0, errDir = 0;
  onDevice(*d, [&] {
    CreateFileW(u"\\SDMMC\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    errProtected = GetLastError();
    CreateDirectoryW(u"\\SDMMC\\Dir", nullptr);
    errDir = GetLastError();
  });
  d->fs().ejectCard();
  onDevice(*d, [&] {
    CreateFileW(u"\\SDMMC\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    errEjected = GetLastError();
  });
  EXPECT_EQ(errProtected, static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(errDir, static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_EQ(errEjected, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(img.hostExists("\\SDMMC\\new.txt"));
}

TEST(Files, CardInsertedAgainShowsWhatIsOnItNow) {
  TestImage img;
  auto d = img.boot();
  d->fs().ejectCard();
  // The file is placed in the host image while the card is out, so the device can only see it if
  // insertion reads the card again.
  img.file("\\SDMMC\\VIZAV.wzp", "update");
  DWORD before = 0, after = 0;
  onDevice(*d, [&] { before = GetFileAttributesW(u"\\SDMMC\\"); });
  d->fs().insertCard();
  onDevice(*d, [&] { after = GetFileAttributesW(u"\\SDMMC\\VIZAV.wzp"); });
  EXPECT_EQ(before, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(after, FILE_ATTRIBUTE_NORMAL);
}

// ---------------------------------------------------------------- attributes, deletion, folders

TEST(Files, ReadOnlyFilesResistDeletionAndKeepTheAttributeAcrossBoots) {
  TestImage img;
  img.file("\\AppDisk\\KVAP01\\Nav.exe", "x");
  {
    auto d = img.boot();
    std::vector<DWORD> r;
    // In order: the attributes are set, the delete is refused, its error, the attributes read
    // back, and the refused open for writing with its error.
    onDevice(*d, [&] {
      r.push_back(SetFileAttributesW(u"\\AppDisk\\KVAP01\\Nav.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
      r.push_back(DeleteFileW(u"\\AppDisk\\KVAP01\\Nav.exe"));
      r.push_back(GetLastError());
      r.push_back(GetFileAttributesW(u"\\AppDisk\\KVAP01\\Nav.exe"));
      r.push_back(CreateFileW(u"\\AppDisk\\KVAP01\\Nav.exe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                  INVALID_HANDLE_VALUE);
      r.push_back(GetLastError());
    });
    EXPECT_EQ(r, (std::vector<DWORD>{TRUE, FALSE, ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
                                     TRUE, ERROR_ACCESS_DENIED}));
    // The trace records the failed delete together with its error code.
    auto del = d->trace().find("DeleteFileW");
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0]["ret"]["error"], ERROR_ACCESS_DENIED);
  }
  // The second boot starts a new device on the same image, so the attributes must come from what
  // the first device saved.
  auto d = img.boot();  // the attribute is part of the image
  std::vector<DWORD> r;
  onDevice(*d, [&] {
    r.push_back(GetFileAttributesW(u"\\AppDisk\\KVAP01\\Nav.exe"));
    r.push_back(SetFileAttributesW(u"\\AppDisk\\KVAP01\\Nav.exe", FILE_ATTRIBUTE_NORMAL));
    r.push_back(DeleteFileW(u"\\AppDisk\\KVAP01\\Nav.exe"));
  });
  EXPECT_EQ(r, (std::vector<DWORD>{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, TRUE, TRUE}));
  EXPECT_FALSE(img.hostExists("\\AppDisk\\KVAP01\\Nav.exe"));
}

// Cases run in order on one device, so later rows depend on earlier ones: the second mkdir \New
// finds the first one's folder, and rmdir \Empty fails once it has been removed.
TEST(Folders, CreateAndRemove) {
  TestImage img;
  img.file("\\Full\\f.txt", "x").dir("\\Empty").file("\\Kept\\.keep", "").file("\\file.txt", "");
  auto d = img.boot();
  struct Case {
    const char16_t* call;
    std::u16string path;
    DWORD error;  // 0: succeeds
  };
  const Case cases[] = {
      {u"mkdir", u"\\New", 0},
      {u"mkdir", u"\\New", ERROR_ALREADY_EXISTS},
      {u"mkdir", u"\\new\\", ERROR_ALREADY_EXISTS},
      {u"mkdir", u"\\A\\B", ERROR_PATH_NOT_FOUND},
      {u"mkdir", u"\\file.txt", ERROR_ALREADY_EXISTS},
      {u"rmdir", u"\\Full", ERROR_DIR_NOT_EMPTY},
      {u"rmdir", u"\\Empty\\", 0},
      {u"rmdir", u"\\Empty", ERROR_FILE_NOT_FOUND},
      {u"rmdir", u"\\Kept", 0},  // bookkeeping files go with the folder
      {u"rmdir", u"\\file.txt", ERROR_DIRECTORY},
      {u"rmdir", u"\\SDMMC", ERROR_ACCESS_DENIED},
      {u"rmdir", u"\\", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::utf8(c.call) + " " + sim::utf8(c.path));
    DWORD err = 0;
    onDevice(*d, [&] {
      BOOL ok = std::u16string(c.call) == u"mkdir" ? CreateDirectoryW(c.path.c_str(), nullptr)
                                                    : RemoveDirectoryW(c.path.c_str());
      err = ok ? 0 : GetLastError();
    });
    EXPECT_EQ(err, c.error);
  }
  EXPECT_TRUE(img.hostExists("\\New"));
  EXPECT_FALSE(img.hostExists("\\Kept"));
  // Five mkdir calls were made and all are traced, failing ones included.
  EXPECT_EQ(d->trace().find("CreateDirectoryW").size(), 5u);
}

// With no card inserted, the \SDMMC name stays reserved: creating it is denied and it remains
// absent.
TEST(Folders, TheCardSlotCannotBeFakedWithAFolder) {
  TestImage img;
  img.toml("[card]\ninserted = false\n");
  auto d = img.boot();
  DWORD err = 0, attrs = 0;
  onDevice(*d, [&] {
    CreateDirectoryW(u"\\SDMMC", nullptr);
    err = GetLastError();
    attrs = GetFileAttributesW(u"\\SDMMC\\");
  });
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(attrs, INVALID_FILE_ATTRIBUTES);
}

// ---------------------------------------------------------------- space

TEST(Space, FreeSpaceFollowsWritesAndDeletesPerVolume) {
  TestImage img;
  // The root volume holds 1,000,000 bytes, and \AppDisk holds 3,000,000 with 500,000 already used.
  img.toml("[root]\ncapacity = 1000000\n[[volumes]]\nmount = \"\\\\AppDisk\"\ncapacity = 3000000\n")
      .sizedFile("\\AppDisk\\old.bin", 500000);
  auto d = img.boot();
  std::vector<ULONGLONG> seen;
  DWORD missingErr = 0;
  onDevice(*d, [&] {
    ULARGE_INTEGER avail{}, total{}, free{};
    auto probe = [&](LPCWSTR p) {
      GetDiskFreeSpaceExW(p, &avail, &total, &free);
      seen.push_back(avail.QuadPart);
    };
    probe(u"\\AppDisk");
    seen.push_back(total.QuadPart);
    HANDLE h = CreateFileW(u"\\AppDisk\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    // static keeps the 100,000 bytes off the device thread's stack; they start zeroed.
    static char block[100000];
    DWORD n = 0;
    WriteFile(h, block, sizeof block, &n, nullptr);
    CloseHandle(h);
    probe(u"\\AppDisk\\");
    probe(u"\\");  // the root volume is another volume
    DeleteFileW(u"\\AppDisk\\old.bin");
    probe(u"\\AppDisk");
    if (!GetDiskFreeSpaceExW(u"\\NoSuchDisk", &avail, nullptr, nullptr)) missingErr = GetLastError();
  });
  // 3,000,000 - 500,000 = 2,500,000 free; after the 100,000-byte write, 2,400,000; the root still
  // shows 1,000,000; deleting old.bin frees 500,000, giving 2,900,000.
  EXPECT_EQ(seen, (std::vector<ULONGLONG>{2500000, 3000000, 2400000, 1000000, 2900000}));
  EXPECT_EQ(missingErr, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// ---------------------------------------------------------------- C runtime

TEST(CRuntime, WfopenReadsOneBlockOfAUtf16File) {
  TestImage img;
  // The file is stored as UTF-16LE so its bytes read straight into a WCHAR buffer.
  img.file("\\AppDisk\\KVAP01\\shell.cfg", TestImage::utf16le(u"Nav.exe"));
  auto d = img.boot();
  std::u16string name;
  size_t blocks = 9;
  bool missing = false, writeMode = false;
  onDevice(*d, [&] {
    // The buffer starts zeroed, so after the short read "Nav.exe" is followed by a terminator when
    // copied into name.
    WCHAR buf[260] = {};
    FILE* f = _wfopen(u"\\AppDisk\\KVAP01\\shell.cfg", u"r");
    if (!f) return;
    blocks = fread(buf, 520, 1, f);  // a short file: no whole block
    fclose(f);
    name = buf;
    missing = _wfopen(u"\\AppDisk\\KVAP02\\shell.cfg", u"r") == nullptr;
    // The test expects _wfopen with mode "w" on this file to return null.
    writeMode = _wfopen(u"\\AppDisk\\KVAP01\\shell.cfg", u"w") == nullptr;
  });
  EXPECT_EQ(name, u"Nav.exe");
  EXPECT_EQ(blocks, 0u);
  EXPECT_TRUE(missing);
  EXPECT_TRUE(writeMode);
}

}  // namespace

namespace {
TEST(Paths, SymbolicLinksInTheImageAreNotPartOfTheDevice) {
  testimg::TestImage img;
  img.file("\\Windows\\real.txt", "r");
  // One link points outside the image and one points to a file inside it; neither may appear on
  // the device.
  std::filesystem::create_symlink("/etc", img.host("\\Windows\\etc"));
  std::filesystem::create_symlink(img.host("\\Windows\\real.txt"), img.host("\\Windows\\link.txt"));
  auto d = img.boot();
  EXPECT_TRUE(d->fs().exists(u"\\Windows\\real.txt"));
  EXPECT_FALSE(d->fs().exists(u"\\Windows\\etc\\passwd"));
  EXPECT_FALSE(d->fs().exists(u"\\Windows\\link.txt"));
}
}  // namespace

namespace {
// A host folder may hold names the device cannot tell apart: the first in byte order
// is the device's, however the host lists them and whichever is created first.
TEST(Paths, OfHostNamesDifferingOnlyInCaseTheFirstInByteOrderIsTheDevices) {
  testimg::TestImage img;
  // NOTE.TXT is a symbolic link, so it is left out even though it comes first in byte order.
  img.file("\\Windows\\note.txt", "lower").file("\\Windows\\Note.txt", "mixed");
  std::filesystem::create_symlink(img.host("\\Windows\\note.txt"), img.host("\\Windows\\NOTE.TXT"));
  img.file("\\Windows\\dir\\a.txt", "a").file("\\Windows\\Dir\\B.txt", "bb");
  auto d = img.boot();
  // In byte order capitals sort first: "Dir" before "dir" and "Note.txt" before "note.txt", so
  // those are the device's names.
  EXPECT_EQ(listing(*d, u"\\Windows\\*"), (std::vector<std::string>{"Dir/", "Note.txt"}));
  EXPECT_EQ(d->fs().readFile(u"\\Windows\\NOTE.txt"), "mixed");
  // DIR resolves to the host folder Dir, so only its B.txt is listed and dir's a.txt stays hidden.
  EXPECT_EQ(listing(*d, u"\\Windows\\DIR\\*"), (std::vector<std::string>{"B.txt"}));
}
}  // namespace

namespace {
// A large folder is read with help (a second thread): every entry arrives as a small one's
// would, with its kind and size, and a link among them is still left out.
TEST(Paths, ALargeFolderMountsEveryEntryWithItsKindAndSize) {
  testimg::TestImage img;
  std::vector<std::string> want;
  // 4500 entries: every hundredth (45 in all) is a folder, and the rest are files of i % 7 bytes.
  for (int i = 0; i < 4500; ++i) {
    char name[16];
    if (i % 100 == 0) {
      std::snprintf(name, sizeof name, "d%04d", i);
      img.dir(std::string("\\Big\\") + name);
      want.push_back(std::string(name) + "/");
    } else {
      std::snprintf(name, sizeof name, "f%04d", i);
      img.sizedFile(std::string("\\Big\\") + name, size_t(i % 7));
      want.push_back(name);
    }
  }
  std::filesystem::create_symlink(img.host("\\Big\\f0001"), img.host("\\Big\\link"));
  // Names starting with d sort before those starting with f, so byte order puts the folders first
  // here.
  std::sort(want.begin(), want.end());  // folders (d...) first: listings come in name order
  auto d = img.boot();
  EXPECT_EQ(listing(*d, u"\\Big\\*"), want);
  // Files spread across the folder, from the first to the last, are read back: f2248 holds 2248 %
  // 7 = 1 byte, "x".
  for (int i : {1, 2248, 2249, 2251, 4499}) {
    char name[16];
    std::snprintf(name, sizeof name, "\\Big\\f%04d", i);
    EXPECT_EQ(d->fs().readFile(sim::utf16(name)), std::string(size_t(i % 7), 'x')) << name;
  }
}
}  // namespace

namespace {
// The root refuses changes with ERROR_WRITE_PROTECT, while the \AppDisk volume mounted under it
// still accepts them.
TEST(Folders, AReadOnlyRootRefusesChangesButItsVolumesDoNot) {
  testimg::TestImage img;
  img.toml("[root]\nread_only = true\n[[volumes]]\nmount = \"\\\\AppDisk\"\n").file("\\Windows\\a.txt", "a");
  auto d = img.boot();
  std::vector<DWORD> errs;
  onDevice(*d, [&] {
    auto err = [&](BOOL ok) { errs.push_back(ok ? 0 : GetLastError()); };
    err(CreateDirectoryW(u"\\Windows\\DataBase", nullptr));
    err(DeleteFileW(u"\\Windows\\a.txt"));
    err(CreateDirectoryW(u"\\AppDisk\\DataBase", nullptr));
  });
  EXPECT_EQ(errs, (std::vector<DWORD>{ERROR_WRITE_PROTECT, ERROR_WRITE_PROTECT, 0}));
}
}  // namespace
