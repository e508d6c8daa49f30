// A kept device (--state): every save checked, one run at a time, made whole or not at
// all, and never a way to the host's files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devemu_support.h"

namespace {

using namespace emutest;

class KeptState : public Devemu {
 protected:
  // The registry file of the state in DIR (no registry partition: registry.reg).
  static std::string registryOf(const fs::path& state) { return slurp(state / "registry.reg"); }
};

// A save the host refuses (here a file-size limit, as a full disk) fails the run, naming
// the file and the error; the last good copy stays and no temporary is left beside it.
TEST_F(KeptState, ASaveThatFailsFailsTheRunNamingTheFileAndKeepsTheLastGoodCopy) {
  // A registry larger than the limit below, so that any save of it fails.
  std::string big = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Big]\n";
  for (int i = 0; i < 200; ++i) big += "\"v" + std::to_string(i) + "\"=\"" + std::string(40, 'x') + "\"\n";
  struct Case {
    const char* when;
    const char* probe;
  } cases[] = {
      {"at power-off", "regset HKLM\\Software\\T Second 2\n"},
      {"during the run", "regset HKLM\\Software\\T Second 2\nregflush\nsleep 100000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    fs::path im = image("regset HKLM\\Software\\T First 1\n", "", std::string("image-") + c.when);
    put(im / "registry.reg", big);
    fs::path state = dir / (std::string("state-") + c.when);
    Result first = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()});
    ASSERT_EQ(first.code, 0) << first.err;
    std::string good = registryOf(state);
    ASSERT_NE(good.find("\"First\"=dword:00000001"), std::string::npos);
    put(state / "fs" / "Windows" / "probe.txt", c.probe);
    // 8 blocks (4 KiB in sh's 512-byte units): smaller than the registry; the signal a
    // larger write raises is ignored, so that the write fails with EFBIG.
    Result r = devemu({"boot", "--headless", "--quiet", "--max-device-time", "5000", "--image", im.string(),
                       "--state", state.string()},
                      "trap '' XFSZ; ulimit -f 8; env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find((state / "registry.reg").string() + ": File too large"), std::string::npos) << r.err;
    EXPECT_EQ(registryOf(state), good);
    for (auto& e : fs::directory_iterator(state))
      EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  }
}

// Names and sizes of every entry under DIR, to show that a refused run changed nothing.
std::map<std::string, uintmax_t> listing(const fs::path& dir) {
  std::map<std::string, uintmax_t> m;
  for (auto& e : fs::recursive_directory_iterator(dir))
    m[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? e.file_size() : 0;
  return m;
}

// One run at a time: a state in use is refused at once, naming the state and the run
// that holds it; the lock goes with that run, however it ends.
TEST_F(KeptState, ASecondRunOnAStateInUseIsRefusedAndAKilledRunLeavesItFree) {
  fs::path im = image("regset HKLM\\Software\\T Runs 1\n"), state = dir / "state";
  ASSERT_EQ(devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()}).code, 0);
  ASSERT_TRUE(fs::exists(state / ".devemu-state"));
  // A run that holds the state in host time: it sleeps in real time. The runs after
  // it set a value.
  put(state / "fs" / "Windows" / "holder.exe", "devemu-image program devemu-probe\n");
  put(state / "fs" / "Windows" / "holder.txt", "sleep 600000\n");
  put(state / "fs" / "Windows" / "probe.txt", "regset HKLM\\Software\\T Second 2\n");
  std::string cmd = "exec env -u DISPLAY -u WAYLAND_DISPLAY " + shellQuote(devemuBinary().string()) +
                    " run holder --headless --quiet --realtime --image " + shellQuote(im.string()) + " --state " +
                    shellQuote(state.string()) + " >/dev/null 2>&1";
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string mark = "devemu pid " + std::to_string(holder);
  for (int i = 0; i < 500 && slurp(state / ".devemu-state").find(mark) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(slurp(state / ".devemu-state").find(mark), std::string::npos);
  auto before = listing(state);
  fs::path report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string(), "--report",
                     report.string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find(state.string() + ": in use by another devemu run (process " + std::to_string(holder) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(listing(state), before);
  // Killed where it stands: the system drops its lock, and the next run goes ahead.
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(registryOf(state).find("\"Second\"=dword:00000002"), std::string::npos);
}

// Twenty runs started together on one state, each setting its own value: each is
// refused (2) or runs alone to the end (0), and every value of a run that ended 0 is
// kept. The state is made by whichever run comes first.
TEST_F(KeptState, TwentyRunsAtOnceOnOneStateLoseNoUpdate) {
  fs::path im = image(""), state = dir / "state";
  for (int i = 0; i < 20; ++i) {
    std::string n = "p" + std::to_string(i);
    put(im / "fs" / "Windows" / (n + ".exe"), "devemu-image program devemu-probe\n");
    put(im / "fs" / "Windows" / (n + ".txt"), "regset HKLM\\Software\\T " + n + " " + std::to_string(i + 1) + "\n");
  }
  std::vector<pid_t> runs;
  for (int i = 0; i < 20; ++i) {
    std::string cmd = "exec env -u DISPLAY -u WAYLAND_DISPLAY " + shellQuote(devemuBinary().string()) +
                      " run p" + std::to_string(i) + " --headless --quiet --image " + shellQuote(im.string()) +
                      " --state " + shellQuote(state.string()) + " >/dev/null 2>" +
                      shellQuote((dir / ("err" + std::to_string(i))).string());
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    runs.push_back(p);
  }
  std::set<int> ran;
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(runs[i], &status, 0), runs[i]);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    std::string err = slurp(dir / ("err" + std::to_string(i)));
    EXPECT_TRUE(code == 0 || code == 2) << i << ": " << code << "\n" << err;
    if (code == 0) ran.insert(i);
    if (code == 2) {
      EXPECT_NE(err.find("a kept device takes one run at a time"), std::string::npos) << err;
    }
  }
  EXPECT_FALSE(ran.empty());
  std::string reg = registryOf(state);
  for (int i : ran) {
    char want[64];
    std::snprintf(want, sizeof want, "\"p%d\"=dword:%08x", i, i + 1);
    EXPECT_NE(reg.find(want), std::string::npos) << want << "\n" << reg;
  }
  // Nothing half made is left beside the state.
  for (auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".devemu-new"), std::string::npos) << e.path();
}

// A state is made beside its place and renamed into it: a copy that fails leaves nothing,
// and a state an older version may have left half made is refused with how to mend it.
TEST_F(KeptState, AStateIsMadeWholeOrNotAtAll) {
  fs::path im = image("regset HKLM\\Software\\T Made 1\n"), state = dir / "state";
  put(im / "card" / "big.bin", std::string(64 << 10, 'b'));  // larger than the limit below
  Result r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()},
                    "trap '' XFSZ; ulimit -f 64; env -u DISPLAY -u WAYLAND_DISPLAY");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(state.string() + ": the state could not be made"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(state));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](auto& n) { return n.find("devemu-new") != n.npos; }), 0);
  // The next run, with room, makes it whole.
  r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(fs::file_size(state / "card" / "big.bin"), 64u << 10);
  // What an older version left: a device.toml and part of the files, no mark.
  fs::path old = dir / "old-state";
  put(old / "device.toml", slurp(im / "device.toml"));
  put(old / "fs" / "Windows" / "launcher.exe", "devemu-image program devemu-probe\n");
  auto before = listing(old);
  r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", old.string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find(old.string() + ": kept by an older devemu, which may have left it half made"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("delete it to make it again from the image"), std::string::npos) << r.err;
  EXPECT_EQ(listing(old), before);

  // A kept state refused after its boot (no such program) is left as it was: the
  // volume folders that boot made are taken away again.
  fs::path flash = image("", "[[volumes]]\nmount = \"\\\\AppDisk\"\ncapacity = 1000000\n", "flash-image");
  fs::path kept = dir / "kept";
  ASSERT_EQ(devemu({"boot", "--headless", "--quiet", "--image", flash.string(), "--state", kept.string()}).code, 0);
  ASSERT_TRUE(fs::is_directory(kept / "fs" / "AppDisk"));
  fs::remove(kept / "fs" / "AppDisk");
  before = listing(kept);
  r = devemu({"run", "missing", "--headless", "--quiet", "--image", flash.string(), "--state", kept.string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("missing.exe"), std::string::npos) << r.err;
  EXPECT_EQ(listing(kept), before);
}

// The device never reaches a host file through a kept state: a file with a second name
// (a hard link) is refused as a symbolic link is, and a state inside the image (or the
// image inside the state) is refused before anything is written.
TEST_F(KeptState, HardLinksAndNestedFoldersAreRefusedBeforeAnythingIsWritten) {
  fs::path im = image("write \\SDMMC\\test.txt written by the device\n"), state = dir / "state";
  ASSERT_EQ(devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()}).code, 0);
  fs::path victim = dir / "victim.txt";
  put(victim, "host");
  fs::remove(state / "card" / "test.txt");
  fs::create_hard_link(victim, state / "card" / "test.txt");
  Result r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--state", state.string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find((state / "card" / "test.txt").string() + ": a file with 2 names (a hard link)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(victim), "host");

  auto image0 = listing(im);
  struct Case {
    fs::path image, state;
    const char* says;
  } cases[] = {
      {im, im / "kept", "the state folder would be made inside the image"},
      {im, im, "the state folder would be made inside the image"},
      {im, dir, "the image is inside the state folder"},
  };
  for (const Case& c : cases) {
    r = devemu({"boot", "--headless", "--quiet", "--image", c.image.string(), "--state", c.state.string()});
    EXPECT_EQ(r.code, 2) << c.state << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(listing(im), image0);
}

// A full disk under the working copy is the host's fault, not the unit's: the program
// meets a full card as on a device, and the run fails naming the working copy's file.
TEST_F(KeptState, TheHostsFullDiskFailsTheRunNamingTheWorkingCopy) {
  fs::path im = image("fill \\SDMMC\\big.bin 200000\n");
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "temporary");
    std::vector<std::string> args{"boot", "--headless", "--quiet", "--image", im.string()};
    if (kept) args.insert(args.end(), {"--state", (dir / "state").string()});
    Result r = devemu(args, "trap '' XFSZ; ulimit -f 64; env -u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the host cannot write the working copy: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("big.bin: File too large"), std::string::npos) << r.err;
    if (kept) {
      EXPECT_NE(r.err.find((dir / "state" / "card" / "big.bin").string()), std::string::npos) << r.err;
    }
  }
}

}  // namespace
