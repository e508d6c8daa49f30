// devemu's command line and its refusals: bad options, scripts and images exit 2,
// name the file and line, and leave nothing behind.
#include "emulator/devemu_support.h"

#include <nlohmann/json.hpp>

namespace emutest {
namespace {

using CommandLine = Devemu;

// Each option is checked only by a substring search of standard output, so the test shows that the
// help names every option, not what it says about each one. The top-level help must also name all
// four subcommands.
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

// One refused script: `text` is the whole script, `line` is the 1-based line that the message must
// name, and `says` is a substring the message must contain.
struct BadScript {
  std::string text;
  int line;
  const char* says;
};

TEST_F(CommandLine, BadScriptsExitTwoNamingFileAndLine) {
  // The blank cases read a vertical tab or a form feed as a word separator, so "frobnicate"
  // becomes an extra word after wait, and "now" an extra word after close. The large numbers lie
  // just past 2^32: 4294967306 is 2^32+10, which a 32-bit wrap would read as the valid hour 10.
  // Such numbers must still be refused. The key map cases use the image's own keys.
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
      // Any blank separates words; other bytes that are not text are refused.
      {"wait 10\vfrobnicate\n", 1, "unexpected \"frobnicate\""},
      {"close\f\fnow\n", 1, "unexpected \"now\""},
      {"wait 1\nclose \x01\n", 2, "control character 0x01"},
      {std::string("close \0\n", 8), 1, "control character 0x00"},
      {"answer \"caf\xE9\" ok\n", 1, "byte 0xE9"},
      {"answer \"\xED\xA0\x80\" ok\n", 1, "byte 0xED"},
      // Dates are checked whole at parse time, and numbers never wrap.
      {"settime 2024-02-31 10:00\n", 1, "no such time"},
      {"settime 2023-02-29 10:00\n", 1, "no such time"},
      {"settime 4294969897-01-01 10:00\n", 1, "no such time"},
      {"settime 2024-01-01 4294967306:00\n", 1, "no such time"},
      {"settime 2024-01-01 99999999999999999999:00\n", 1, "time must be HH:MM"},
      {"expect clock 2025-04-31 10:00\n", 1, "no such time"},
      {"timezone 60 4294967306.5.0/2 3.5.0/2\n", 1, "MONTH.WEEK.DAY/HOUR"},
      {"timezone 60 10.5.0/3 2025-02-29T02:00\n", 1, "YYYY-MM-DDTHH:MM"},
      // Key names are the image's: one its key map lacks is refused before the run.
      {"wait 10\nkey VK_NOPE\n", 2, "no key VK_NOPE in the image's key map (VK_MENU)"},
      {"fault key VK_NOPE stuck\n", 1, "no key VK_NOPE in the image's key map"},
      {"expect registry HKXX\\Software V missing\n", 1, "registry key must start with"},
  };
  // Every run is given a report and a state folder, so the test can check that a refused script
  // creates neither.
  fs::path report = dir / "report.json", state = dir / "state";
  for (const BadScript& c : cases) {
    fs::path s = script(c.text);
    // The same "image" folder and the same run.script are rewritten on each pass. The single
    // [keys] entry is why the message for VK_NOPE lists "(VK_MENU)".
    Result r = devemu({"boot", "--headless", "--image", image("", "[keys]\nVK_MENU = 0xC1\n"), "--script", s.string(), "--report", report.string(),
                       "--state", state.string()});
    EXPECT_EQ(r.code, 2) << c.text;
    // For the first case, "wait 10\nfrobnicate 3\n", this gives "<dir>/run.script:2:", and the
    // message must also contain `unknown step "frobnicate"`.
    std::string where = s.string() + ":" + std::to_string(c.line) + ":";
    EXPECT_NE(r.err.find(where), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.text << "\n" << r.err;
    EXPECT_FALSE(fs::exists(report)) << c.text;
    // The check comes after every case, so a single run that creates the state folder before
    // refusing makes every later case fail as well.
    EXPECT_FALSE(fs::exists(state)) << c.text;
  }
}

TEST_F(CommandLine, BadImagesAndOptionsExitTwoAndChangeNothing) {
  fs::path good = image("");
  fs::path noToml = dir / "empty-image";
  fs::create_directories(noToml);
  // The only promise made for this bad value is a message naming device.toml. The test does not
  // pin down the exact wording.
  fs::path badToml = image("", "[screen]\nwidth = 9\n", "bad-toml");
  fs::path badReg = image("", "", "bad-reg");
  put(badReg / "registry.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n\"V\"=dword:123456789\n");
  // A folder with a user's file in it. It is passed as --state, must be refused as not a working
  // copy, and must keep exactly that one file.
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
      {{"boot", "--headless", "--image", good.string(), "--script", dir.string()}, "is a folder"},
      {{"boot", "--max-device-time", "soon"}, "--max-device-time"},
      {{"boot", "--bogus"}, "--bogus"},
      {{"run"}, "PROGRAM"},
      {{"fly"}, "subcommand"},
      {{"run", "\\Windows\\missing.exe", "--headless", "--image", good.string()}, "missing.exe"},
      {{"boot", "--headless", "--image", good.string(), "--state", (dir / "fresh-state").string(), "--report",
        (dir / "no" / "such" / "report.json").string()},
       "no such folder"},
  };
  // The message prints only the first argument and the expected text, because the cases share no
  // name field.
  for (auto& c : cases) {
    Result r = devemu(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0] << " " << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
  }
  EXPECT_EQ(slurp(foreign / "notes.txt"), "mine");
  // Two cases name fresh-state, and neither of them may create it: one has a bad registry, the
  // other a report folder that does not exist.
  EXPECT_FALSE(fs::exists(dir / "fresh-state"));
  EXPECT_EQ(std::distance(fs::directory_iterator(foreign), fs::directory_iterator()), 1);
}

// Links in an image or a state folder would let the device reach host files outside
// it; they are refused, naming the link, before anything is written.
TEST_F(CommandLine, LinksInAnImageOrStateFolderAreRefusedBeforeAnythingIsWritten) {
  fs::path outside = dir / "outside";
  put(outside / "secret.txt", "host");
  struct Case {
    const char* name;
    fs::path link;  // inside the image
    fs::path to;
  };
  // Four kinds of link are tested: a file link, a folder link, a link in place of registry.reg,
  // and a relative link to "." that points back at fs/Windows itself, making a loop.
  const Case cases[] = {
      {"file", "fs/Windows/secret.txt", outside / "secret.txt"},
      {"folder", "fs/Storage", outside},
      {"registry", "registry.reg", outside / "secret.txt"},
      {"loop", "fs/Windows/loop", "."},
  };
  for (const Case& c : cases) {
    // The probe writes \Windows\secret.txt, which through the file link would land on the host
    // file in outside.
    fs::path im = image("write \\Windows\\secret.txt changed\n", "", std::string("image-") + c.name);
    // The image's own file is removed first because create_symlink fails when the path exists. For
    // fs/Storage, which image() never makes, remove just returns false.
    fs::remove(im / c.link);
    fs::create_symlink(c.to, im / c.link);
    fs::path state = dir / (std::string("state-") + c.name);
    // Each case has its own state folder, so one case's leftovers cannot hide another's.
    Result r = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string()});
    EXPECT_EQ(r.code, 2) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find((im / c.link).string() + ": a symbolic link"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(fs::exists(state)) << c.name;
  }
  // A state folder whose volume became a link is not used either.
  fs::path im = image("write \\Windows\\secret.txt changed\n");
  fs::path state = dir / "state";
  // ASSERT because the steps below need the working copy that this first, clean run creates.
  ASSERT_EQ(devemu({"boot", "--headless", "--image", im.string(), "--state", state.string()}).code, 0);
  // The real Windows volume is moved aside rather than deleted, and a link to outside takes its
  // place.
  fs::rename(state / "fs" / "Windows", dir / "moved");
  fs::create_symlink(outside, state / "fs" / "Windows");
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--state", state.string()});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find((state / "fs" / "Windows").string() + ": a symbolic link"), std::string::npos) << r.err;
  // The host file keeps its text and outside gains no new entry, so nothing was written through
  // the link.
  EXPECT_EQ(slurp(outside / "secret.txt"), "host");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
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
  // The new image must match the shipped default byte for byte.
  EXPECT_EQ(slurp(out / "device.toml"), slurp(fs::path(DEVEMU_SOURCE_DIR) / "images/default/device.toml"));
  put(out / "device.toml", "# edited\n");
  // A second "image new" on a folder that already exists must exit 2 and leave the edited file as
  // it is.
  Result again = devemu({"image", "new", out.string()});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(slurp(out / "device.toml"), "# edited\n");
}

}  // namespace
}  // namespace emutest
