// What devemu says of itself: usage under its own name, help in words, one version,
// and --quiet keeping the device's debug lines off the terminal but in the trace.
#include "emulator/devemu_support.h"
#include "emulator/recorder.h"

namespace emutest {
namespace {

using Help = Devemu;

TEST_F(Help, UsageAndHelpReadAsEnglishUnderDevemusName) {
  Result bare = devemu({});
  EXPECT_NE(bare.out.find("Usage: devemu [OPTIONS]"), std::string::npos) << bare.out;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"boot", "--help"}, {"run", "--help"}, {"demo", "--help"}, {"image", "new", "--help"},
        {"trace", "export", "--help"}}) {
    Result help = devemu(args);
    EXPECT_EQ(help.code, 0) << args[0];
    EXPECT_NE(help.out.find("Usage: devemu " + args[0]), std::string::npos) << help.out;
    // The parser's own notation: value types and validator ranges.
    for (const char* notation : {"UINT", "INT", "TEXT", " in [", ":{"})
      EXPECT_EQ(help.out.find(notation), std::string::npos) << notation << " in\n" << help.out;
  }
}

TEST_F(Help, VersionIsTheBuildsAsARecordingNamesIt) {
  Result version = devemu({"--version"});
  ASSERT_EQ(version.code, 0);
  std::string header = emu::Recorder::header("", "image");
  size_t at = header.find("# devemu: ");
  ASSERT_NE(at, std::string::npos) << header;
  std::string recorded = header.substr(at + 10, header.find('\n', at) - at - 10);
  EXPECT_NE(recorded, "unknown");
  EXPECT_EQ(version.out, "devemu " + recorded + "\n");
}

TEST_F(Help, QuietKeepsTheDevicesLinesInTheTraceOnly) {
  fs::path im = image("debug hello from the device\n"), trace = dir / "trace.jsonl";
  Result quiet = devemu({"run", "probe", "--headless", "--image", im.string(), "--quiet", "--trace", trace.string()});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("[device]"), std::string::npos) << quiet.err;
  EXPECT_NE(slurp(trace).find("hello from the device"), std::string::npos);
}

}  // namespace
}  // namespace emutest
