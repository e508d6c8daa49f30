// Power cuts: what the device keeps when the power goes at any moment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notify.h"
#include "pkfuncs.h"
#include "platform/sim/registry.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

void SetValue(DWORD v) {
  HKEY k = nullptr;
  DWORD disp = 0;
  RegCreateKeyExW(HKEY_CURRENT_USER, u"Test", 0, nullptr, 0, 0, nullptr, &k, &disp);
  RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
}

// What the program does after its change, its key still open; then the power goes
// after `ms` more of device time (a clean power-off when `cut` is false).
struct Moment {
  const char* name;
  std::function<void(HKEY)> then;
  uint64_t ms;
  bool cut;
};

const Moment kMoments[] = {
    {"Cut1ms", [](HKEY) {}, 1, true},
    {"Cut1999ms", [](HKEY) {}, 1999, true},
    {"Cut2000ms", [](HKEY) {}, 2000, true},
    {"CutAfterRegCloseKey", [](HKEY k) { RegCloseKey(k); }, 0, true},
    {"CutAfterRegFlushKey", [](HKEY k) { RegFlushKey(k); }, 0, true},
    // One hive holds both roots: a flush of either writes the other's changes too.
    {"CutAfterRegFlushKeyOfTheOtherRoot", [](HKEY) { RegFlushKey(HKEY_LOCAL_MACHINE); }, 0, true},
    {"CutAfterTheRebootRequest",
     [](HKEY) { KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr); }, 0, true},
    {"CleanPowerOff", [](HKEY) {}, 1, false},
};

struct FlushCase {
  const char* name;
  const char* flush;  // [registry] flush
  std::vector<bool> kept;  // by moment, in the order of kMoments
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class RegistryFlushPolicies : public ::testing::TestWithParam<FlushCase> {};

// A change reaches the hive only when the policy flushes; a cut before that loses it.
TEST_P(RegistryFlushPolicies, ACutKeepsTheRegistryAsLastFlushed) {
  const FlushCase& c = GetParam();
  ASSERT_EQ(c.kept.size(), std::size(kMoments));
  for (size_t i = 0; i < std::size(kMoments); ++i) {
    const Moment& m = kMoments[i];
    SCOPED_TRACE(m.name);
    TestImage img;
    img.fromDefault().appendToml(std::string("\n[registry]\nflush = \"") + c.flush + "\"\n");
    {
      auto d = img.boot();
      testimg::onDevice(*d, [] { SetValue(1); });
      d->registry().save();  // an earlier flush
      d->spawnProcess("writer.exe", [&m] {
        HKEY k = nullptr;
        DWORD disp = 0, v = 2;
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Test", 0, nullptr, 0, 0, nullptr, &k, &disp);
        RegSetValueExW(k, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        m.then(k);
        Sleep(INFINITE);
        return 0u;
      });
      d->sched().settle();
      d->sched().runFor(m.ms);
      if (m.cut) {
        d->cutPower();
        d->sched().settle();
      }
    }
    auto d = img.boot();
    EXPECT_EQ(d->registry().getDword("HKCU\\Test", "V"), c.kept[i] ? 2u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Power, RegistryFlushPolicies,
    // 1 ms, 1999 ms, 2000 ms, RegCloseKey, RegFlushKey, the other root, reboot, clean power-off
    ::testing::Values(FlushCase{"Explicit", "explicit", {false, false, false, false, true, true, true, true}},
                      FlushCase{"Interval2000", "interval 2000", {false, false, true, false, true, true, true, true}},
                      FlushCase{"OnClose", "on-close", {false, false, false, true, true, true, true, true}}),
    [](const ::testing::TestParamInfo<FlushCase>& i) { return std::string(i.param.name); });

TEST(PowerCut, CleanPowerOffSavesTheRegistry) {
  TestImage img;
  img.fromDefault();
  {
    auto d = img.boot();
    testimg::onDevice(*d, [] { SetValue(3); });
  }  // the device object goes: a clean power-off
  EXPECT_EQ(img.boot()->registry().getDword("HKCU\\Test", "V"), 3u);
}

// The power goes as the third write of a copy begins: the file holds the bytes of
// the two completed writes, the program stops there, and nothing it does on its
// way out (a destructor's clean-up) reaches the files.
TEST(PowerCut, ACutInsideAMultiCallCopyKeepsTheCompletedWritesOnly) {
  TestImage img;
  img.fromDefault().file("\\Windows\\old.txt", "old");
  auto d = img.boot();
  d->armPowerCut("WriteFile", 3);
  bool past = false;
  testimg::runOnDevice(*d, [&] {
    struct Cleanup {
      ~Cleanup() { DeleteFileW(u"\\Windows\\old.txt"); }
    } cleanup;
    SetValue(9);
    HANDLE f = CreateFileW(u"\\Windows\\copy.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd"}) {
      DWORD put = 0;
      WriteFile(f, chunk, 4, &put, nullptr);
    }
    CloseHandle(f);
    past = true;
    return 0u;
  });
  EXPECT_TRUE(d->powerCut());
  EXPECT_FALSE(past);
  EXPECT_EQ(img.hostRead("\\Windows\\copy.txt"), "aaaabbbb");
  EXPECT_EQ(img.hostRead("\\Windows\\old.txt"), "old");
  // The cut is the operator's record, and the last one: the program's way out leaves none.
  auto& recs = d->trace().records();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back()["call"], "PowerCut");
  EXPECT_EQ(recs.back()["proc"], "operator");
  EXPECT_EQ(recs.back()["at"], "WriteFile");
  EXPECT_EQ(recs.back()["during"], "test.exe");
  EXPECT_EQ(d->trace().find("WriteFile").size(), 2u);
  d.reset();
  auto again = img.boot();
  EXPECT_FALSE(again->registry().get("HKCU\\Test", "V"));  // changed just before the cut, never saved
  EXPECT_EQ(img.hostRead("\\Windows\\copy.txt"), "aaaabbbb");
}

// Calls of other names, and calls before the count, go through untouched.
TEST(PowerCut, OnlyTheNthCallOfTheNamedFunctionCuts) {
  TestImage img;
  img.fromDefault();
  auto d = img.boot();
  d->armPowerCut("DeleteFileW", 2);
  testimg::onDevice(*d, [] {
    for (const char16_t* p : {u"\\Windows\\a.txt", u"\\Windows\\b.txt", u"\\Windows\\c.txt"}) {
      HANDLE f = CreateFileW(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      CloseHandle(f);
    }
    DeleteFileW(u"\\Windows\\a.txt");
    DeleteFileW(u"\\Windows\\b.txt");
    DeleteFileW(u"\\Windows\\c.txt");
  });
  EXPECT_TRUE(d->powerCut());
  EXPECT_FALSE(img.hostExists("\\Windows\\a.txt"));
  EXPECT_TRUE(img.hostExists("\\Windows\\b.txt"));
  EXPECT_TRUE(img.hostExists("\\Windows\\c.txt"));
}

TEST(PowerCut, CutPointsAreTheCallsTheTraceRecords) {
  for (const char* c : {"DeleteFileW", "WriteFile", "SHFileOperationW", "CreateProcessW", "KernelIoControl",
                        "MessageBoxW", "RegSetValueExW", "RegFlushKey", "SetCleanRebootFlag"})
    EXPECT_TRUE(sim::Device::isCutPoint(c)) << c;
  for (const char* c : {"DeleteFile", "GetFileAttributesW", "ReadFile", "deletefilew", ""})
    EXPECT_FALSE(sim::Device::isCutPoint(c)) << c;
}

}  // namespace
