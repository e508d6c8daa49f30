// --record outside a window: refused before anything is written.
#include "emulator/devemu_support.h"

#include <nlohmann/json.hpp>

namespace emutest {
namespace {

using Record = Devemu;

// Runs devemu with --record in three settings where no window can be shown, and expects each to be
// refused with exit code 2 and a message naming the cause.
TEST_F(Record, WithoutAWindowItIsRefusedAndAnEarlierRecordingStaysAsItWas) {
  fs::path rec = dir / "earlier.script";
  // The file starts with known content, so a refused run that still truncated or wrote it would be
  // caught.
  put(rec, "click 1007\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A command prefix for the run; the display cases use it to unset DISPLAY and WAYLAND_DISPLAY,
    // and empty means the test's own environment.
    std::string env;
    const char* says;
  } cases[] = {
      {"headless", {"boot", "--headless", "--record", rec.string()}, "", "not with --headless"},
      {"no display", {"boot", "--record", rec.string()}, "env -u DISPLAY -u WAYLAND_DISPLAY", "there is no display here"},
      {"run, no display", {"run", "Selvix", "--record", rec.string()}, "env -u DISPLAY -u WAYLAND_DISPLAY",
       "there is no display here"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = c.env.empty() ? devemu(c.args) : devemu(c.args, c.env);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--record " + rec.string() + ": records what is done in the window; " + c.says),
              std::string::npos)
        << r.err;
    // This is checked after every case, so the file must come through each refusal in turn, not
    // just the first.
    EXPECT_EQ(slurp(rec), "click 1007\n");
  }
}

}  // namespace
}  // namespace emutest
