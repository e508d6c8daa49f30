/*
 * Runs the demo. With a display, and no request for headless, it passes the options straight to a
 * windowed session. Otherwise it runs a script headless (a shipped scenario by default) and writes
 * the report, trace, JUnit, HTML and screenshots into one output folder. If the session refuses
 * with exit 2, that folder is removed, but only if this run created it.
 */
#include "emulator/demo.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "emulator/image.h"
#include "emulator/session.h"
#include "emulator/start.h"
#include "emulator/window.h"

namespace fs = std::filesystem;

namespace emu {

int runDemo(const DemoOptions& d) {
  Options o;
  o.image = d.image.empty() ? defaultImage() : fs::path(d.image);
  if (!d.script.empty()) o.script = fs::path(d.script);
  if (!d.screenshots.empty()) o.screenshots = fs::path(d.screenshots);
  o.summary = true;
  // A window opens only when headless was not asked for and a display exists; report files are
  // then written only if an output folder was named.
  if (!d.headless && displayAvailable()) {
    if (!d.out.empty()) {
      o.report = fs::path(d.out) / "report.json";
      o.junit = fs::path(d.out) / "junit.xml";
    }
    return runSession(o);
  }
  o.headless = true;
  if (!o.script) o.script = shippedScenario("factory-all-yes.script");
  // Each demo writes into a folder of its own: two at once never share one.
  fs::path out;
  bool made = true;  // the folder is this run's: a refused run (exit 2) takes it away
  if (d.out.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "devemu-demo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder in " + fs::temp_directory_path().string());
    out = tmpl;
  } else {
    out = d.out;
    std::error_code ec;
    // Checked before creating, so a folder that was already there is never counted as this run's
    // and never removed afterwards.
    made = !fs::exists(out, ec);
    fs::create_directories(out, ec);
    if (!fs::is_directory(out, ec)) {
      std::fprintf(stderr, "devemu: %s: cannot make the output folder\n", out.string().c_str());
      return 2;
    }
  }
  o.report = out / "report.json";
  o.trace = out / "trace.jsonl";
  o.junit = out / "junit.xml";
  o.html = out / "report.html";
  if (!o.screenshots) o.screenshots = out / "screenshots";
  std::printf("devemu: no display: running %s headless on %s\n", o.script->string().c_str(), o.image.string().c_str());
  std::fflush(stdout);
  int code = runSession(o);
  std::error_code ec;
  if (code == 2 && made) fs::remove(out, ec);  // only when empty
  return code;
}

}  // namespace emu
