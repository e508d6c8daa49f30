// A kept device (--state): every save checked, one run at a time, made whole or not at
// all, and never a way to the host's files.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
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

}  // namespace
