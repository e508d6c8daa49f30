// devemu's command line and its refusals: bad options, scripts and images exit 2,
// name the file and line, and leave nothing behind.
#include "emulator/devemu_support.h"

namespace emutest {
namespace {

using CommandLine = Devemu;

TEST_F(CommandLine, HelpExplainsEveryOptionOfARun) {
  Result r = devemu({"boot", "--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* opt : {"--image", "--script", "--headless", "--trace", "--report", "--screenshots", "--realtime",
                          "--max-device-time", "--state", "--junit"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
  Result top = devemu({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const char* cmd : {"boot", "run", "image", "demo"}) EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
}

struct BadScript {
  std::string text;
  int line;
  const char* says;
};

TEST_F(CommandLine, BadScriptsExitTwoNamingFileAndLine) {
  const BadScript cases[] = {
      {"wait 10\nfrobnicate 3\n", 2, "unknown step \"frobnicate\""},
      {"# comment\n\ntap 10\n", 3, "missing y"},
      {"tap ten 10\n", 1, "x must be a number"},
      {"wait -5\n", 1, "out of range"},
      {"answer maybe\n", 1, "button must be yes|no|ok"},
      {"answer \"Is it on?\n", 1, "unterminated string"},
      {"expect control 1012 Result\n", 1, "must be in double quotes"},
      {"expect sky \"blue\"\n", 1, "expectation must be"},
      {"card shake\n", 1, "card action must be"},
      {"battery 101\n", 1, "out of range"},
      {"settime 2024-02-30x 10:00\n", 1, "date must be YYYY-MM-DD"},
      {"timezone 60 3.5.0/2\n", 1, "missing daylight time start"},
      {"timezone 60 13.5.0/2 3.5.0/2\n", 1, "MONTH.WEEK.DAY/HOUR"},
      {"timezone 60 10.5.0/3 2025-02-30T02:00x\n", 1, "YYYY-MM-DDTHH:MM"},
      {"timezone 60 \"" + std::string(32, 'z') + "\"\n", 1, "at most 31 characters"},
      {"close now\n", 1, "unexpected \"now\""},
      {"screenshot ../escape\n", 1, "screenshot name"},
      {"expect registry HKLM\\A B \"x\" extra\n", 1, "unexpected \"extra\""},
  };
  fs::path report = dir / "report.json", state = dir / "state";
  for (const BadScript& c : cases) {
    fs::path s = script(c.text);
    Result r = devemu({"boot", "--headless", "--image", image(""), "--script", s.string(), "--report", report.string(),
                       "--state", state.string()});
    EXPECT_EQ(r.code, 2) << c.text;
    std::string where = s.string() + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(r.err.find(where), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_FALSE(fs::exists(report)) << c.text;
    EXPECT_FALSE(fs::exists(state)) << c.text;
  }
}

TEST_F(CommandLine, BadImagesAndOptionsExitTwoAndChangeNothing) {
  fs::path good = image("");
  fs::path noToml = dir / "empty-image";
  fs::create_directories(noToml);
  fs::path badToml = image("", "[screen]\nwidth = 9\n", "bad-toml");
  fs::path badReg = image("", "", "bad-reg");
  put(badReg / "registry.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n\"V\"=dword:123456789\n");
  fs::path foreign = dir / "foreign";
  put(foreign / "notes.txt", "mine");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"boot", "--headless", "--image", (dir / "nowhere").string()}, "no such image folder"},
      {{"boot", "--headless", "--image", noToml.string()}, "device.toml"},
      {{"boot", "--headless", "--image", badToml.string()}, "device.toml"},
      {{"boot", "--headless", "--image", good.string(), "--state", foreign.string()}, "not a device working copy"},
      // The image's own file and line, and no state folder made.
      {{"boot", "--headless", "--image", badReg.string(), "--state", (dir / "fresh-state").string()},
       (badReg / "registry.reg").string() + ":4:"},
      {{"boot", "--headless", "--image", good.string(), "--script", (dir / "none.script").string()}, "cannot read"},
      {{"boot", "--max-device-time", "soon"}, "--max-device-time"},
      {{"boot", "--bogus"}, "--bogus"},
      {{"run"}, "PROGRAM"},
      {{"fly"}, "subcommand"},
      {{"run", "\\Windows\\missing.exe", "--headless", "--image", good.string()}, "missing.exe"},
      {{"boot", "--headless", "--image", good.string(), "--state", (dir / "fresh-state").string(), "--report",
        (dir / "no" / "such" / "report.json").string()},
       "no such folder"},
  };
  for (auto& c : cases) {
    Result r = devemu(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
  }
  EXPECT_EQ(slurp(foreign / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir / "fresh-state"));
  EXPECT_EQ(std::distance(fs::directory_iterator(foreign), fs::directory_iterator()), 1);
}

TEST_F(CommandLine, ASyntaxErrorInDeviceTomlNamesFileLineAndKey) {
  fs::path im = image("", "[card]\ninserted = false\n");
  put(im / "device.toml", "name = \"tiny\"\n[screen]\nwidth = 320\nheight = 240\n[gps]\nport = \"COM4:\n");
  Result r = devemu({"boot", "--headless", "--image", im.string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find((im / "device.toml").string() + ":6: key \"port\": the string has no closing quote"),
            std::string::npos)
      << r.err;
}

TEST_F(CommandLine, ImageNewWritesTheDefaultImageOnceAndNeverOverwrites) {
  fs::path out = dir / "mine";
  Result r = devemu({"image", "new", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out / "device.toml"));
  EXPECT_TRUE(fs::exists(out / "registry.reg"));
  EXPECT_EQ(slurp(out / "device.toml"), slurp(fs::path(DEVEMU_SOURCE_DIR) / "images/default/device.toml"));
  put(out / "device.toml", "# edited\n");
  Result again = devemu({"image", "new", out.string()});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(slurp(out / "device.toml"), "# edited\n");
}

}  // namespace
}  // namespace emutest
