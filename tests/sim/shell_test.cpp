// The shell library: file operations and program starts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

using testimg::onDevice;

// Both 256-character buffers start zeroed, so a path shorter than the buffer is followed by the
// double null that SHFileOperationW's pFrom and pTo lists need. The flags are passed through
// unchanged; the first test checks that the trace records 0x54. The return value is
// SHFileOperationW's own result, and the tests treat 0 as success.
int copyOp(const std::u16string& from, const std::u16string& to, WORD flags = 0x54) {
  WCHAR src[256] = {}, dst[256] = {};
  std::memcpy(src, from.data(), from.size() * 2);
  std::memcpy(dst, to.data(), to.size() * 2);
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_COPY;
  op.pFrom = src;
  op.pTo = dst;
  op.fFlags = flags;
  return SHFileOperationW(&op);
}

// A wildcard copy merges into an existing tree. Files that exist on both sides are overwritten
// (a.db), destination-only files survive (stale.db, old.map), nested folders are copied all the
// way down (Maps\Deep), and the source is left in place.
TEST(ShellCopy, WildcardCopyMergesIntoTheDestination) {
  TestImage img;
  img.file("\\AppDisk\\DataBase\\a.db", "new a")
      .file("\\AppDisk\\DataBase\\Maps\\europe.map", "map")
      .file("\\AppDisk\\DataBase\\Maps\\Deep\\x.idx", "idx")
      .file("\\Windows\\DataBase\\a.db", "old a")
      .file("\\Windows\\DataBase\\stale.db", "stale")
      .file("\\Windows\\DataBase\\Maps\\old.map", "old map");
  auto d = img.boot();
  int rc = -1;
  onDevice(*d, [&] {
    // Marking the source read-only before the copy lets the second half of the test show that the
    // attribute is copied along with the contents.
    SetFileAttributesW(u"\\AppDisk\\DataBase\\a.db", FILE_ATTRIBUTE_READONLY);
    rc = copyOp(u"\\AppDisk\\DataBase\\*", u"\\Windows\\DataBase\\");
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(img.hostRead("\\Windows\\DataBase\\a.db"), "new a");
  EXPECT_EQ(img.hostRead("\\Windows\\DataBase\\stale.db"), "stale");
  EXPECT_EQ(img.hostRead("\\Windows\\DataBase\\Maps\\europe.map"), "map");
  EXPECT_EQ(img.hostRead("\\Windows\\DataBase\\Maps\\old.map"), "old map");
  EXPECT_EQ(img.hostRead("\\Windows\\DataBase\\Maps\\Deep\\x.idx"), "idx");
  EXPECT_EQ(img.hostRead("\\AppDisk\\DataBase\\a.db"), "new a");  // a copy, not a move
  // Only one SHFileOperationW record is expected, so the single call must not show up as one
  // record per matched file.
  auto ops = d->trace().find("SHFileOperationW");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["from"][0], "\\AppDisk\\DataBase\\*");
  EXPECT_EQ(ops[0]["flags"], 0x54);
  EXPECT_EQ(ops[0]["ret"], 0);

  // Copied back over a read-only copy: attributes travel with the file.
  DWORD attrs = 0;
  // On this second run the destination a.db is itself read-only, because the first copy carried
  // the attribute over. The overwrite must still succeed, and the file must keep exactly
  // FILE_ATTRIBUTE_READONLY.
  onDevice(*d, [&] {
    rc = copyOp(u"\\AppDisk\\DataBase\\*", u"\\Windows\\DataBase\\");
    attrs = GetFileAttributesW(u"\\Windows\\DataBase\\a.db");
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(attrs, FILE_ATTRIBUTE_READONLY);
}

// Each case boots a fresh image, so no case sees files left by an earlier one. Only success or
// failure is compared; the exact failure code is printed on a mismatch but not asserted.
TEST(ShellCopy, Cases) {
  struct Case {
    std::string name;
    std::u16string from, to;
    bool ok;
    std::vector<std::string> present;  // device paths that exist afterwards
  };
  const Case cases[] = {
      {"empty source folder", u"\\Src\\Empty\\*", u"\\Dst", true, {"\\Dst"}},
      {"single file into a folder", u"\\Src\\one.txt", u"\\Dst", true, {"\\Dst\\one.txt"}},
      {"single file to a new name", u"\\Src\\one.txt", u"\\New.txt", true, {"\\New.txt"}},
      {"missing source", u"\\Src\\none.txt", u"\\Dst", false, {}},
      {"folder into itself", u"\\Src\\*", u"\\Src\\Sub", false, {}},
      {"does not fit", u"\\Src\\big.bin", u"\\Small\\big.bin", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage img;
    // The Small volume is declared with capacity 100, and big.bin is 1000 bytes, which is what
    // makes the "does not fit" case fail. Src\Sub sits inside Src, so copying Src\* into it is the
    // "folder into itself" case.
    img.toml("[[volumes]]\nmount = \"\\\\Small\"\ncapacity = 100\n")
        .dir("\\Src\\Empty").file("\\Src\\one.txt", "1").sizedFile("\\Src\\big.bin", 1000).dir("\\Src\\Sub")
        .dir("\\Dst");
    auto d = img.boot();
    int rc = -1;
    onDevice(*d, [&] { rc = copyOp(c.from, c.to); });
    EXPECT_EQ(rc == 0, c.ok) << rc;
    for (auto& p : c.present) EXPECT_TRUE(img.hostExists(p)) << p;
    // This is checked after every case, not only "does not fit": a failed copy must leave no
    // partial target behind.
    EXPECT_FALSE(img.hostExists("\\Small\\big.bin"));  // no half-written copy
  }
}

// ---------------------------------------------------------------- ShellExecuteEx

std::u16string gCmdLine;
// This is the entry point of the registered echo program. It stores the command line in a global
// so the test can read it after the device run. The 100 ms sleep means the caller's
// WaitForSingleObject actually has to wait for the exit, and 7 is the exit code the test reads
// back.
int echoMain(HINSTANCE, HINSTANCE, LPWSTR cmd, int) {
  gCmdLine = cmd;
  Sleep(100);
  return 7;
}
// The name given here is the one img.program binds to \Windows\Echo.exe, so starting that path
// runs echoMain.
sim::RegisterProgram echo{{"shell-test-echo", &echoMain, nullptr}};

TEST(ShellExecute, StartsTheProgramAndHandsBackItsProcess) {
  TestImage img;
  img.program("\\Windows\\Echo.exe", "shell-test-echo").file("\\Windows\\notes.txt", "text");
  auto d = img.boot();
  // gCmdLine is a global that outlives each test, so it is cleared before this test runs.
  gCmdLine.clear();
  BOOL ok = FALSE;
  DWORD wait = 0, code = 0;
  uintptr_t inst = 0;
  onDevice(*d, [&] {
    SHELLEXECUTEINFO sei = {};
    sei.cbSize = sizeof sei;
    // SEE_MASK_NOCLOSEPROCESS makes ShellExecuteEx return the process handle, which this lambda
    // then waits on and closes. The trace mask 0x440 is these two flags ORed together.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = u"Open";
    sei.lpFile = u"\\Windows\\Echo.exe";
    sei.lpParameters = u"-x 1";
    ok = ShellExecuteEx(&sei);
    inst = reinterpret_cast<uintptr_t>(sei.hInstApp);
    wait = WaitForSingleObject(sei.hProcess, INFINITE);
    GetExitCodeProcess(sei.hProcess, &code);
    CloseHandle(sei.hProcess);
  });
  EXPECT_TRUE(ok);
  // A hInstApp value above 32 means success in ShellExecute's convention; values up to 32 are
  // SE_ERR codes, as the failure test expects.
  EXPECT_GT(inst, 32u);
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(gCmdLine, u"-x 1");
  auto rec = d->trace().find("ShellExecuteEx");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["path"], "\\Windows\\Echo.exe");
  EXPECT_EQ(rec[0]["verb"], "Open");
  EXPECT_EQ(rec[0]["params"], "-x 1");
  EXPECT_EQ(rec[0]["mask"], 0x440);
}

// Each case checks two things: the Win32 error from GetLastError, and the older SE_ERR code placed
// in hInstApp. A bad executable reports ERROR_BAD_EXE_FORMAT but SE_ERR_ACCESSDENIED, so the two
// codes do not map one to one. A null verb goes through the same lookup as an explicit one.
TEST(ShellExecute, FailuresReportTheirError) {
  struct Case {
    const char16_t* file;
    const char16_t* verb;
    DWORD error;
    uintptr_t inst;
  };
  const Case cases[] = {
      {u"\\Windows\\Orbilux.4.0.2.exe", u"Open", ERROR_FILE_NOT_FOUND, SE_ERR_FNF},
      {u"\\Windows\\notes.txt", u"Open", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {u"\\Windows\\Echo.exe", u"print", ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC},
      {u"\\Windows\\Fake.exe", nullptr, ERROR_BAD_EXE_FORMAT, SE_ERR_ACCESSDENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::utf8(c.file));
    TestImage img;
    img.program("\\Windows\\Echo.exe", "shell-test-echo").file("\\Windows\\notes.txt", "text")
        .file("\\Windows\\Fake.exe", "MZ not an image");
    auto d = img.boot();
    BOOL ok = TRUE;
    DWORD err = 0;
    uintptr_t inst = 0;
    // A non-null starting value shows that ShellExecuteEx itself wrote null into hProcess on
    // failure.
    HANDLE proc = reinterpret_cast<HANDLE>(1);
    onDevice(*d, [&] {
      SHELLEXECUTEINFO sei = {};
      // This uses the device-sized structure instead of sizeof, so ShellExecuteEx must accept both
      // sizes.
      sei.cbSize = SHELLEXECUTEINFO_DEVICE_SIZE;
      sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
      sei.lpVerb = c.verb;
      sei.lpFile = c.file;
      sei.lpParameters = u"";
      ok = ShellExecuteEx(&sei);
      err = GetLastError();
      inst = reinterpret_cast<uintptr_t>(sei.hInstApp);
      proc = sei.hProcess;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(inst, c.inst);
    EXPECT_EQ(proc, nullptr);
    // Because SEE_MASK_FLAG_NO_UI is set, no failure may pop up a message box.
    EXPECT_TRUE(d->trace().find("MessageBoxW").empty());
  }
}

}  // namespace
