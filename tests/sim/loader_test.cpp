// The program loader: image files naming built-in programs and libraries, process
// handles and exit codes, library search rules, per-process state.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "procstate.h"
#include "platform/sim/catalog.h"
#include "platform/sim/device.h"
#include "platform/sim/program_file.h"
#include "support/test_image.h"
#include "windows.h"

namespace {
using testimg::TestImage;
using testimg::runOnDevice;

struct ChildGlobals {
  int starts = 0;
};
std::u16string childSawPath;
int childSawStarts = 0;

int ChildMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  WCHAR path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  childSawPath = path;
  childSawStarts = ++ProcessState<ChildGlobals>().starts;  // fresh in every process
  Sleep(100);
  return 42;
}
int Answer() { return 7; }

sim::RegisterProgram regChild{{"loader-test-child", &ChildMain, nullptr}};
sim::RegisterLibrary regLib{{"loader-test-lib", {{"Answer", reinterpret_cast<void*>(&Answer)}}}};

TEST(Loader, StartsAProgramFromItsImageFileAndHandsBackAWaitableProcess) {
  TestImage img;
  img.program("\\Apps\\child.exe", "loader-test-child");
  auto d = img.boot();
  DWORD wait = 0, code = 0, started = 0, ended = 0;
  runOnDevice(*d, [&] {
    for (int run = 0; run < 2; ++run) {
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(u"\\Apps\\child.exe", nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                          nullptr, nullptr, &pi))
        return 1u;
      started = GetTickCount();
      wait = WaitForSingleObject(pi.hProcess, INFINITE);
      ended = GetTickCount();
      GetExitCodeProcess(pi.hProcess, &code);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    return 0u;
  });
  EXPECT_EQ(wait, WAIT_OBJECT_0);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(ended - started, 100u);
  EXPECT_EQ(childSawPath, u"\\Apps\\child.exe");
  EXPECT_EQ(childSawStarts, 1);  // the second process did not see the first one's globals
}

// A program image file: two processes of it alive at once keep two sets of globals,
// and a process started after both ended starts with fresh ones; an ended process's
// image is unloaded.
TEST(Loader, EachProcessOfAProgramImageHasGlobalsOfItsOwn) {
  ASSERT_NE(sim::programImageFile("TestCounter"), "");
  TestImage img;
  img.program("\\Apps\\counter.exe", "TestCounter");
  auto d = img.boot();
  DWORD first = 0, second = 0, again = 0;
  bool privateCopy = false;
  int loadedWhileBoth = 0;
  runOnDevice(*d, [&] {
    WCHAR wait[] = u"wait";
    PROCESS_INFORMATION a{}, b{}, c{};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"CounterGo");
    CreateProcessW(u"\\Apps\\counter.exe", wait, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &a);
    CreateProcessW(u"\\Apps\\counter.exe", wait, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &b);
    Sleep(10);
    loadedWhileBoth = sim::LoadedProgram::loadedCount();
    for (auto& p : sim::dev().processes())
      if (p->loaded && p->loaded->privateCopy()) privateCopy = true;
    SetEvent(go);
    WaitForSingleObject(a.hProcess, INFINITE);
    WaitForSingleObject(b.hProcess, INFINITE);
    GetExitCodeProcess(a.hProcess, &first);
    GetExitCodeProcess(b.hProcess, &second);
    CreateProcessW(u"\\Apps\\counter.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &c);
    WaitForSingleObject(c.hProcess, INFINITE);
    GetExitCodeProcess(c.hProcess, &again);
    for (HANDLE h : {a.hProcess, a.hThread, b.hProcess, b.hThread, c.hProcess, c.hThread, go}) CloseHandle(h);
    return 0u;
  });
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 1u);
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(loadedWhileBoth, 2);
  EXPECT_TRUE(privateCopy);  // the second process loaded a copy of the file
  EXPECT_EQ(sim::LoadedProgram::loadedCount(), 0);
  EXPECT_EQ(sim::LoadedProgram::stuckCount(), 0);  // each really left the host process
}

TEST(Loader, FilesThatAreNotProgramsFailAsOnTheDevice) {
  struct Case {
    const char* what;
    const char16_t* path;
    DWORD error;
  };
  const Case cases[] = {
      {"missing file", u"\\Apps\\none.exe", ERROR_FILE_NOT_FOUND},
      {"foreign file", u"\\Apps\\text.exe", ERROR_BAD_EXE_FORMAT},
      {"unknown image", u"\\Apps\\ghost.exe", ERROR_BAD_EXE_FORMAT},
      {"a library", u"\\Windows\\lib.dll", ERROR_BAD_EXE_FORMAT},
  };
  TestImage img;
  img.file("\\Apps\\text.exe", "MZ this is not one of ours")
      .program("\\Apps\\ghost.exe", "no-such-program")
      .library("\\Windows\\lib.dll", "loader-test-lib");
  auto d = img.boot();
  for (const auto& c : cases) {
    BOOL ok = TRUE;
    DWORD err = 0;
    runOnDevice(*d, [&] {
      PROCESS_INFORMATION pi{};
      ok = CreateProcessW(c.path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi);
      err = GetLastError();
      return 0u;
    });
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
}

// A program file built for devemu, copied into the image as it is, runs from there. One
// devemu cannot load fails as a bad executable does (another machine, cut short), or, when
// only loading it shows the fault (no entry point, a call the device lacks), its process
// ends at once with that error; either way the device says why and goes on.
TEST(Loader, ProgramFilesInTheImageRunOrFailAsBadExecutables) {
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = bytes(sim::programImageFile("TestCounter"));
  ASSERT_GT(good.size(), 1000u);
  std::string arm = good;
  arm[18] = 40;  // e_machine: ARM
  arm[19] = 0;
  struct Case {
    const char* what;
    std::string file;
    BOOL started;
    DWORD result;  // the error when not started, else the exit code
    const char* says;
  };
  const Case cases[] = {
      {"a program file", good, TRUE, 1, nullptr},
      {"another machine's", arm, FALSE, ERROR_BAD_EXE_FORMAT, "built for another machine (ELF machine 40)"},
      {"cut short", good.substr(0, 2000), FALSE, ERROR_BAD_EXE_FORMAT, "cut short"},
      {"no entry point", bytes(DEVEMU_FAULTY_PROGRAM), TRUE, ERROR_BAD_EXE_FORMAT, "has no WinMain"},
      {"a call the platform lacks", bytes(sim::programImageFile("TestNeedsMissing")), TRUE, ERROR_BAD_EXE_FORMAT,
       "NoSuchPlatformCall"},
  };
  for (const auto& c : cases) {
    TestImage img;
    img.file("\\Apps\\prog.exe", c.file);
    auto d = img.boot();
    std::vector<std::string> said;
    d->onDebugOutput = [&](const std::string& s) { said.push_back(s); };
    BOOL ok = FALSE;
    DWORD result = 0;
    runOnDevice(*d, [&] {
      PROCESS_INFORMATION pi{};
      ok = CreateProcessW(u"\\Apps\\prog.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi);
      result = GetLastError();
      if (ok) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &result);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
      }
      return 0u;
    });
    EXPECT_EQ(ok, c.started) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_TRUE(d->problems.empty()) << c.what << ": " << d->problems.front();
    if (c.says) {
      ASSERT_EQ(said.size(), 1u) << c.what;
      EXPECT_NE(said[0].find("\\Apps\\prog.exe"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    } else {
      EXPECT_TRUE(said.empty()) << c.what;
    }
  }
  EXPECT_EQ(sim::LoadedProgram::loadedCount(), 0);
}

TEST(Loader, LibrariesAreFoundByPathThenBesideTheProgramThenInWindows) {
  TestImage img;
  img.program("\\Apps\\child.exe", "loader-test-child")
      .library("\\Windows\\shared.dll", "loader-test-lib")
      .file("\\Windows\\broken.dll", "not a library")
      .library("\\Other\\abs.dll", "loader-test-lib");
  auto d = img.boot();
  struct Seen {
    bool found;
    DWORD error;
  };
  std::vector<Seen> seen;
  int answer = 0;
  DWORD procError = 0;
  FARPROC missing = reinterpret_cast<FARPROC>(1);
  runOnDevice(*d, [&] {
    for (const char16_t* name : {u"\\Other\\abs.dll", u"shared.dll", u"abs.dll", u"broken.dll"}) {
      HMODULE h = LoadLibraryW(name);
      seen.push_back({h != nullptr, h ? 0u : GetLastError()});
      if (h && name[0] == u's') {
        answer = reinterpret_cast<int (*)()>(GetProcAddressW(h, u"Answer"))();
        missing = GetProcAddressW(h, u"Question");
        procError = GetLastError();
      }
      if (h) FreeLibrary(h);
    }
    return 0u;
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].found);                       // absolute path
  EXPECT_TRUE(seen[1].found);                       // bare name: \Windows\ after the program's folder
  EXPECT_FALSE(seen[2].found);                      // not in the program's folder nor in \Windows\ .
  EXPECT_EQ(seen[2].error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(seen[3].found);                      // a file that is not a library
  EXPECT_EQ(seen[3].error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(procError, static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

}  // namespace
