#include "emulator/demo.h"

#include <cstdio>
#include <filesystem>

#include "emulator/image.h"
#include "emulator/report.h"
#include "emulator/session.h"
#include "emulator/window.h"

namespace fs = std::filesystem;

namespace emu {

int runDemo(bool headless) {
  Options o;
  o.image = defaultImage();
  checkImage(o.image);
  if (!headless && displayAvailable()) {
    o.realtime = true;
    WorkingCopy work(o.image, std::nullopt);
    work.create();
    Session s(o, work, std::nullopt);
    return runInWindow(s, o.scale);
  }
  o.headless = true;
  o.script = shippedScenario("factory-all-yes.script");
  Script script = loadScript(*o.script);
  fs::path out = fs::temp_directory_path() / "devemu-demo";
  fs::remove_all(out);
  fs::create_directories(out);
  o.report = out / "report.json";
  o.trace = out / "trace.jsonl";
  o.junit = out / "junit.xml";
  o.screenshots = out / "screenshots";
  std::printf("devemu: no display: running %s headless on %s\n", o.script->string().c_str(), o.image.string().c_str());
  WorkingCopy work(o.image, std::nullopt);
  work.create();
  Session s(o, work, std::move(script));
  int rc = s.run();
  std::string log = resultLog(s.report());
  std::string shown;
  for (char c : log)
    if (c != '\r') shown += c;
  std::printf("\n--- result log ---\n%s%s------------------\n", shown.c_str(),
              shown.empty() || shown.back() == '\n' ? "" : "\n");
  std::printf("ended: %s after %llu ms of device time (exit code %d)\n",
              s.report().value("ended", std::string("?")).c_str(),
              static_cast<unsigned long long>(s.report().value("deviceTimeMs", uint64_t(0))), rc);
  std::printf("screenshots:\n");
  for (auto& p : s.screenshots()) std::printf("  %s\n", p.string().c_str());
  std::printf("report: %s\ntrace:  %s\njunit:  %s\n", o.report->string().c_str(), o.trace->string().c_str(),
              o.junit->string().c_str());
  return rc;
}

}  // namespace emu
