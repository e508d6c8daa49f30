// Bad inputs found before the run: exit 2, one message naming the user's own file, and
// nothing written (no report, no state folder, an empty --state folder left empty).
#include <string>
#include <vector>

#include "devemu_support.h"

namespace {

using namespace emutest;

class BadInput : public Devemu {};

const char* kRegistryVolumes = R"(
[[volumes]]
mount = "\\RegDisk"
capacity = 4194304

[[volumes]]
mount = "\\AppDisk"
capacity = 4194304

[[stores]]
device = "DSK1:"
name = "Internal Flash"

[[stores.partitions]]
name = "Part00"
type = 0x40
volume = "\\RegDisk"
)";

TEST_F(BadInput, SmallerFaultsOfImagesScriptsAndOptionsExitTwoNamingTheFile) {
  struct Case {
    const char* name;
    std::string extraToml;
    std::vector<std::pair<std::string, std::string>> files;  // written into the image
    std::vector<std::string> args;                           // after the image's
    std::string says;                                        // with IMAGE for the image folder
  };
  const std::string bom16 = "\xFF\xFE";
  std::string utf16Reg = bom16;
  for (char c : std::string("REGEDIT4\r\n")) utf16Reg += std::string{c, '\0'};
  const Case cases[] = {
      {"card is a file", "", {{"card", "not a folder"}}, {}, "IMAGE/card: a file where the device has a volume's folder"},
      {"AppDisk is a file", kRegistryVolumes, {{"fs/AppDisk", "x"}}, {},
       "IMAGE/fs/AppDisk: a file where the device has a volume's folder"},
      {"gps source missing", "[gps]\nsource = \"track.nmea\"\n", {}, {},
       "IMAGE/device.toml: gps.source: IMAGE/track.nmea: no such file"},
      {"names folding to one", "", {{"fs/Windows/SELVIX.EXE", "x"}}, {}, "two names the device cannot tell apart"},
      {"Latin-1 names folding to one", "", {{"card/\xC3\x89.txt", "x"}, {"card/\xC3\xA9.txt", "y"}}, {},
       "two names the device cannot tell apart"},
      {"registry not UTF-8", "", {{"registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\xFF]\n"}}, {},
       "IMAGE/registry.reg:3: the byte 0xFF is not UTF-8"},
      {"registry UTF-16 cut", "", {{"registry.reg", utf16Reg + "["}}, {},
       "IMAGE/registry.reg: UTF-16 text of an odd number of bytes"},
      {"broken hive", kRegistryVolumes, {{"fs/RegDisk/registry.hv", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nbroken\n"}}, {},
       "IMAGE/fs/RegDisk/registry.hv:3:"},
      {"empty trace name", "", {}, {"--trace", ""}, "--trace: an empty name"},
      {"unknown registry root in a script", "", {{"../bad.script", "expect registry HKXX\\A v 1\n"}},
       {"--script", "SCRIPT"}, "bad.script:1: registry key must start with HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU, not \"HKXX\\A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path im = image("regset HKLM\\Software\\T v 1\n", c.extraToml, std::string("image-") + c.name);
    for (auto& [file, text] : c.files) {
      if (file == "card") fs::remove_all(im / "card");
      put(im / file, text);
    }
    fs::path state = dir / "state", report = dir / "report.json";
    fs::create_directories(state);  // an empty state folder stays empty
    std::vector<std::string> args{"boot", "--headless", "--image", im.string(), "--state", state.string(),
                                  "--report", report.string()};
    for (const std::string& a : c.args) args.push_back(a == "SCRIPT" ? (dir / "bad.script").string() : a);
    Result r = devemu(args);
    std::string says = c.says;
    for (size_t at; (at = says.find("IMAGE")) != std::string::npos;) says.replace(at, 5, im.string());
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    EXPECT_FALSE(fs::exists(report));
    EXPECT_TRUE(fs::is_directory(state) && fs::is_empty(state));
    fs::remove_all(state);
  }
}

// A script read from a pipe cannot be overwritten by an output, and a summary that cannot
// be written (a full disk) fails the run.
TEST_F(BadInput, AScriptFromAPipeTakesOutputsAndALostSummaryFailsTheRun) {
  fs::path im = image(""), report = dir / "report.json";
  Result r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--script", "/dev/stdin", "--report",
                     report.string()},
                    "echo 'wait 10' | env -u DISPLAY -u WAYLAND_DISPLAY");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(report));
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + shellQuote(devemuBinary().string()) +
                    " boot --headless --image " + shellQuote(im.string()) + " >/dev/full 2>" +
                    shellQuote((dir / "err.txt").string());
  int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  EXPECT_NE(slurp(dir / "err.txt").find("standard output: cannot write the summary"), std::string::npos)
      << slurp(dir / "err.txt");
}

// The trace is written beside its place and renamed over it at the end: a trace that
// cannot be written whole (here a file-size limit, as a full disk) fails the run and
// leaves the last one as it was, with no temporary beside it.
TEST_F(BadInput, ATraceThatCannotBeWrittenWholeLeavesTheLastOne) {
  fs::path im = image("sleeps 300 10\n"), out = dir / "out", trace = out / "trace.jsonl";
  put(trace, "the last trace\n");
  Result r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--trace", trace.string()},
                    "trap '' XFSZ; ulimit -f 8; env -u DISPLAY -u WAYLAND_DISPLAY");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find(trace.string() + ": cannot write the trace"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(trace), "the last trace\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  // With room, the new trace replaces it whole.
  r = devemu({"boot", "--headless", "--quiet", "--image", im.string(), "--trace", trace.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_GT(readTrace(trace).size(), 300u);
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// A refused demo leaves no output folder behind.
TEST_F(BadInput, ARefusedDemoLeavesNoOutputFolder) {
  fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  Result r = devemu({"demo", "--headless", "--image", (dir / "nowhere").string()},
                    "env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR=" + shellQuote(tmp.string()));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp));
  r = devemu({"demo", "--headless", "--image", (dir / "nowhere").string(), "--out", (dir / "out").string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
