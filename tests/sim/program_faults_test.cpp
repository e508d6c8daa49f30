// A program's own fault ends its process, as the device's kernel ends it; the other
// processes and the emulator go on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "platform/sim/device.h"
#include "platform/sim/program_faults.h"
#include "platform/sim/trace.h"
#include "windows.h"

namespace {

// Opens the faulty program with dlopen and finds its load base through dladdr on one of its
// symbols. It then registers that base with sim::addProgramImage, so that code inside it counts as
// program code. The destructor unregisters the base before closing the library.
struct FaultyImage {
  void* handle = dlopen(DEVEMU_FAULTY_PROGRAM, RTLD_NOW | RTLD_LOCAL);
  const void* base = nullptr;
  FaultyImage() {
    if (!handle) return;
    Dl_info info{};
    if (dladdr(dlsym(handle, "faulty_null_write"), &info)) base = info.dli_fbase;
    sim::addProgramImage(base);
  }
  ~FaultyImage() {
    sim::removeProgramImage(base);
    if (handle) dlclose(handle);
  }
  // Looks up an exported symbol of the library and casts it to the function pointer type F that
  // the caller names.
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
};

struct FaultCase {
  const char* name;
  int (*run)(FaultyImage&);
  uint32_t exitCode;
  // The test checks this text against both record kinds, so one field serves both.
  const char* traced;  // the record that says why: ProcessFault's fault, or ProgramExit's how
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ProgramFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ProgramFault, EndsItsProcessOnlyAndSaysWhy) {
  const FaultCase& c = GetParam();
  FaultyImage image;
  ASSERT_TRUE(image.handle) << dlerror();
  sim::ImageConfig cfg;
  cfg.dir = std::filesystem::temp_directory_path() / "devemu-bare";
  sim::Device d(cfg);
  d.trace().setKeep(true);
  std::vector<std::string> debug;
  d.onDebugOutput = [&](const std::string& s) { debug.push_back(s); };

  DWORD neighbourTicks = 0;
  // The faulty process sleeps 100 ms of device time and then runs the fault. Its return value
  // becomes its exit code only when the call returns normally.
  sim::Process* faulty = d.spawnProcess("faulty.exe", [&] {
    Sleep(100);
    return static_cast<uint32_t>(c.run(image));
  });
  sim::Process* neighbour = d.spawnProcess("neighbour.exe", [&] {
    Sleep(500);
    neighbourTicks = GetTickCount();
    return 0u;
  });
  // 1000 ms of device time is enough for both processes to end: the fault comes at 100 ms and the
  // neighbour ends at 500 ms.
  d.sched().runFor(1000);

  EXPECT_TRUE(faulty->exited);
  EXPECT_EQ(faulty->exitCode, c.exitCode);
  EXPECT_TRUE(neighbour->exited);
  EXPECT_EQ(neighbour->exitCode, 0u);
  EXPECT_EQ(neighbourTicks, 500u);  // it ran on, on time
  EXPECT_TRUE(d.problems.empty()) << d.problems.front();

  // This stays false unless the trace holds either a ProcessFault or a ProgramExit record.
  bool said = false;
  for (const auto& r : d.trace().records()) {
    if (r.value("call", "") == "ProcessFault") {
      EXPECT_EQ(r["fault"], c.traced);
      EXPECT_EQ(r["code"], c.exitCode);
      EXPECT_NE(r["module"].get<std::string>().find("faulty_program"), std::string::npos) << r.dump();
      said = true;
    }
    if (r.value("call", "") == "ProgramExit") {
      EXPECT_EQ(r["how"], c.traced);
      said = true;
    }
    // The ProcessExit record of the faulty process must carry the same exit code.
    if (r.value("call", "") == "ProcessExit" && r["path"] == "\\faulty.exe") {
      EXPECT_EQ(r["ret"], c.exitCode);
    }
  }
  EXPECT_TRUE(said);
  // A plain exit is checked only through its trace record. Every other kind must also give exactly
  // one debug line naming the process and one entry in d.faults.
  if (std::string(c.traced) != "exit") {
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("'faulty.exe'"), std::string::npos) << debug[0];
    EXPECT_EQ(d.faults.size(), 1u);
  }
}

// Abort ends the process with code 3, and exit hands its argument, 42, through as the code.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProgramFault,
    ::testing::Values(
        FaultCase{"NullPointer", [](FaultyImage& i) { return i.fn<int (*)(int)>("faulty_null_write")(1); },
                  0xC0000005u, "access violation"},
        FaultCase{"DivisionByZero", [](FaultyImage& i) { return i.fn<int (*)(int, int)>("faulty_divide")(7, 0); },
                  0xC0000094u, "integer division by zero"},
        FaultCase{"Abort", [](FaultyImage& i) { return i.fn<int (*)()>("faulty_abort")(); }, 3u, "abort"},
        FaultCase{"Exit", [](FaultyImage& i) { return i.fn<int (*)(int)>("faulty_exit")(42); }, 42u, "exit"}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// The emulator's own code is not a program's: a fault there is not caught as one.
TEST(ProgramFault, OnlyCodeOfALoadedProgramImageIsAProgramsCode) {
  FaultyImage image;
  ASSERT_TRUE(image.handle) << dlerror();
  // An address inside the registered image counts as program code. The emulator's own function and
  // null do not.
  EXPECT_TRUE(sim::isProgramCode(reinterpret_cast<const void*>(image.fn<int (*)()>("faulty_abort"))));
  EXPECT_FALSE(sim::isProgramCode(reinterpret_cast<const void*>(&sim::isProgramCode)));
  EXPECT_FALSE(sim::isProgramCode(nullptr));
}

}  // namespace
