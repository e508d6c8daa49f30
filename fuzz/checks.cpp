/*
 * Runs one fuzz input through one check and turns faults into Finding exceptions. Registry text,
 * resource files and scripts are checked in memory. device.toml, shell.cfg and update archives are
 * written into a freshly copied device image, and a simulated device then runs the launcher or the
 * updater on it. One Scratch per process copies the shipped image once as a template, and its
 * fresh() rebuilds the working copy for each input. runOne wraps a check so that any escaping
 * exception is printed and aborts the process.
 */
#include "fuzz/checks.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "emulator/image.h"
#include "emulator/script.h"
#include "platform/sim/device.h"
#include "platform/sim/gfx.h"
#include "platform/sim/image_config.h"
#include "platform/sim/registry.h"
#include "platform/sim/resfile.h"
#include "platform/sim/sched.h"
#include "platform/sim/trace.h"

namespace fs = std::filesystem;

namespace fuzzcheck {

namespace {

// A folder of this process holding the shipped image as a template and the
// working image each input gets afresh.
struct Scratch {
  fs::path root, base, work;
  Scratch() {
    // The process id in the name keeps parallel fuzzer processes apart, and remove_all clears what
    // an earlier process with the same id left behind.
    root = fs::temp_directory_path() / ("devemu-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    base = root / "template";
    work = root / "work";
    emu::copyImage(fs::path(DEVEMU_SOURCE_DIR) / "images" / "default", base);
    // An installed application for the launcher to find.
    put(base / "fs" / "AppDisk" / "KVAP01" / "Shell.exe", "devemu-image program navapp\n");
  }
  ~Scratch() {
    // The error_code overload keeps the destructor from throwing at process exit.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  // Each call throws away the previous input's changes; the returned reference is to the member
  // and lives as long as the Scratch.
  const fs::path& fresh() {
    std::error_code ec;
    fs::remove_all(work, ec);
    emu::copyImage(base, work);
    return work;
  }
};

Scratch& scratch() {
  // Built on the first check that needs an image, so the in-memory checks never copy the image.
  static Scratch s;
  return s;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file and folder under `dir` with its contents ("" for a folder).
std::map<std::string, std::string> tree(const fs::path& dir) {
  // Keys are paths relative to `dir`, so snapshots of the same folder taken at different times
  // compare key by key.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // A symbolic link anywhere is itself a finding and is not read through.
    if (e.symlink_status().type() == fs::file_type::symlink) throw Finding("a link appeared: " + rel);
    out[rel] = e.is_regular_file() ? slurp(e.path()) : "";
  }
  return out;
}

// Starts the program on a running device and lets device time pass until it ends.
sim::Process* runProgram(sim::Device& d, const std::u16string& path, const std::u16string& args, uint64_t ms) {
  // runUntil stops when the process exits or after `ms` of device time, so the returned process
  // may still be running; updater checks for that.
  uint32_t err = 0;
  sim::Process* p = d.startProcess(path, args, err);
  if (!p) throw Finding("cannot start " + sim::utf8(path) + ", error " + std::to_string(err));
  d.sched().runUntil([p] { return p->exited; }, ms);
  return p;
}

// Looks only at the device's recorded problems, matching on their text.
void noThreadFault(const sim::Device& d) {
  for (auto& p : d.problems)
    if (p.find("ended by an exception") != std::string::npos) throw Finding(p);
}

}  // namespace

// A round trip: accepted input is saved as `once`, and `once` must load and save back to the
// identical string.
void registryText(const std::string& input) {
  std::string once;
  try {
    once = sim::Registry::reread(input, "fuzz.reg");
  } catch (const sim::ImageError&) {
    return;  // refused, naming file and line
  }
  std::string twice;
  try {
    twice = sim::Registry::reread(once, "saved.reg");
  } catch (const sim::ImageError& e) {
    throw Finding(std::string("the saved registry does not load: ") + e.what() + "\n" + once);
  }
  if (twice != once) throw Finding("the saved registry loads back different:\n" + once + "\n---\n" + twice);
}

// A refused resource file ends the check quietly, but any exception from decodeBmp reaches runOne
// and aborts.
void resFile(const std::string& input) {
  sim::ResourceTable t;
  try {
    t = sim::readResFile(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  } catch (const sim::ResFileError&) {
    return;  // refused, naming the resource
  }
  for (const auto* pictures : {&t.bitmaps, &t.icons})
    for (const auto& [id, bmp] : *pictures) sim::gfx::decodeBmp(bmp);
}

void script(const std::string& input) {
  try {
    emu::parseScript(input, "fuzz.script");
  } catch (const emu::ScriptError& e) {
    // rfind at position 0 is a starts-with test, so the message must begin with the file name and
    // a colon.
    if (std::string(e.what()).rfind("fuzz.script:", 0) != 0) throw Finding(std::string("no file and line: ") + e.what());
  }
}

void deviceToml(const std::string& input) {
  const fs::path& dir = scratch().fresh();
  Scratch::put(dir / "device.toml", input);
  try {
    emu::checkImage(dir);
  } catch (const emu::ImageProblem&) {
    return;  // refused before the run, as devemu does
  }
  try {
    sim::Device d(dir);
    runProgram(d, u"\\Windows\\launcher.exe", u"", 3000);
    noThreadFault(d);
  } catch (const Finding&) {
    throw;
  } catch (const std::exception& e) {
    throw Finding(std::string("an accepted device.toml does not boot: ") + e.what());
  }
}

void shellCfg(const std::string& input) {
  const fs::path& dir = scratch().fresh();
  Scratch::put(dir / "fs" / "AppDisk" / "KVAP01" / "shell.cfg", input);
  // Nothing is caught here, so any exception while booting or running is a finding.
  sim::Device d(dir);
  runProgram(d, u"\\Windows\\launcher.exe", u"", 5000);
  noThreadFault(d);
}

void updater(const std::string& input) {
  Scratch& s = scratch();
  const fs::path& dir = s.fresh();
  Scratch::put(dir / "card" / "VIZAV.wzp", input);
  // The snapshot covers the template as well as the work folder, so writes into the template count
  // too.
  auto before = tree(s.root);
  {
    sim::Device d(dir);
    // 600000 ms of device time is ten minutes.
    sim::Process* p = runProgram(d, u"\\Windows\\ZORaveze.exe", u"\\SDMMC\\VIZAV.wzp,\\AppDisk\\KVAP02\\", 600000);
    if (!p->exited) throw Finding("the updater did not end");
    noThreadFault(d);
  }
  // Only the application folder may change, besides the registry the device saves
  // and the volumes' attribute files.
  auto after = tree(s.root);
  // Prefixes are relative to root, like the keys from tree.
  const std::string app = (fs::path("work") / "fs" / "AppDisk" / "KVAP02").string();
  const std::string reg = (fs::path("work") / "fs" / "RegDisk").string();
  auto mayChange = [&](const std::string& path) {
    return path.rfind(app, 0) == 0 || path.rfind(reg, 0) == 0 ||
           fs::path(path).filename().string().rfind(".devemu", 0) == 0;
  };
  // New and changed files are caught here, and removed files in the loop below.
  for (auto& [path, text] : after) {
    if (mayChange(path)) continue;
    auto it = before.find(path);
    if (it == before.end()) throw Finding("the update wrote outside its folder: " + path);
    if (it->second != text) throw Finding("the update changed a file outside its folder: " + path);
  }
  for (auto& [path, text] : before)
    if (!after.count(path) && !mayChange(path)) throw Finding("the update removed a file outside its folder: " + path);
}

// Returns 0 whenever the check passes, as a libFuzzer entry point must.
int runOne(void (*check)(const std::string&), const uint8_t* data, size_t size) {
  try {
    check(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz finding: %s\n", e.what());
    std::abort();
  }
  return 0;
}

}  // namespace fuzzcheck
