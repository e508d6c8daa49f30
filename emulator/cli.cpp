// devemu's command line.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "emulator/demo.h"
#include "emulator/image.h"
#include "emulator/start.h"
#include "emulator/script.h"
#include "emulator/session.h"
#include "emulator/trace_export.h"
#include "emulator/window.h"
#include "platform/sim/image_config.h"
#include "platform/sim/faults.h"

namespace fs = std::filesystem;
using namespace emu;

namespace {

// Exit code for bad arguments, image or script, as the help text promises.
constexpr int kBadInput = 2;
// The build's `git describe`, taken at configure time: the same name a recording carries.
constexpr const char* kVersion = "devemu " DEVEMU_VERSION;

// One set of fields shared by boot and run: addRunOptions binds both subcommands' options to the
// same Args, and only one subcommand is accepted.
struct Args {
  std::string image, script, state, trace, report, junit, screenshots, record, html;
  bool headless = false, realtime = false, quiet = false, failOnTestFailure = false;
  uint64_t maxDeviceTime = 0;
  // These defaults are also written into the --step-limit and --watchdog help texts, so they must
  // be changed together.
  uint64_t stepLimit = 60000;
  uint64_t watchdog = 20000;
  int scale = 2;
  std::string operatorMode;
  std::vector<std::string> faults;
};

void addRunOptions(CLI::App* c, Args& a) {
  c->add_option("--image", a.image, "Device image folder (default: the shipped images/default)")->type_name("DIR");
  c->add_option("--script", a.script, "Scenario script: one operator step a line")->type_name("FILE");
  c->add_flag("--headless", a.headless, "Run without a window even where a display is available");
  c->add_option("--trace", a.trace, "Write the trace of platform calls here (JSON Lines)")->type_name("FILE");
  c->add_option("--report", a.report, "Write the end-of-run report here (JSON)")->type_name("FILE");
  c->add_option("--junit", a.junit, "Write the test station's result lines here as JUnit XML")->type_name("FILE");
  c->add_option("--screenshots", a.screenshots, "Write PNG screenshots into this folder")->type_name("DIR");
  c->add_option("--html", a.html,
                "Write the run as one web page here: the verdict, then the run in device time with its screenshots")
      ->type_name("FILE");
  c->add_flag("--quiet", a.quiet, "Print no summary at the end and none of the device's debug lines (the trace keeps them)");
  c->add_flag("--fail-on-test-failure", a.failOnTestFailure,
              "Exit 3 when the run completed and the test station logged a FAIL");
  c->add_option("--record", a.record, "Window runs: write what the operator does here, as a script a headless run replays")
      ->type_name("FILE");
  c->add_flag("--realtime", a.realtime, "Let device time follow the host clock (always so in a window)");
  c->add_option("--max-device-time", a.maxDeviceTime, "End the run when this much device time (ms) has passed")
      ->type_name("MS")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 50).description(""));
  c->add_option("--state", a.state,
                "Keep the working copy of the image in this folder: made from the image when missing, reused when present")
      ->type_name("DIR");
  c->add_option("--operator", a.operatorMode,
                "observe: devemu acts as a careful operator wherever the script does not, and answers from what it saw")
      ->type_name("observe")
      ->check(CLI::IsMember({"observe"}).description(""));
  // One argument per --fault, so a quoted "card write-error" stays a single fault and further
  // words are not swallowed.
  c->add_option("--fault", a.faults, "Break the unit before it boots, e.g. \"card write-error\" (repeatable)")
      ->type_name("\"COMPONENT KIND\"")
      ->allow_extra_args(false);
  c->add_option("--scale", a.scale, "Window pixels per screen pixel, 1 to 8 (default 2)")
      ->type_name("N")
      ->check(CLI::Range(1, 8).description(""));
  c->add_option("--step-limit", a.stepLimit,
                "Device ms an answer or expect step waits for what it needs (default 60000)")
      ->type_name("MS")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40).description(""));
  c->add_option("--watchdog", a.watchdog,
                "Host ms a device thread may run without a platform call before the run fails as a busy loop, at least 10 "
                "(default 20000)")
      ->type_name("MS")
      ->check(CLI::Range(uint64_t(10), uint64_t(1) << 30).description(""));
}

// Shapes a PROGRAM argument into a device path: "Selvix" and "Selvix.exe" mean \Windows\Selvix.exe.
std::string devicePath(std::string p) {
  // Slashes become backslashes first, so "Windows/Selvix.exe" counts as a path. Examples: "Selvix"
  // → \Windows\Selvix.exe, "Selvix.exe" → \Windows\Selvix.exe, "/AppFlash/x.exe" →
  // \AppFlash\x.exe; a bare name with any dot keeps its extension.
  for (auto& c : p)
    if (c == '/') c = '\\';
  if (p.find('\\') == std::string::npos) {
    if (p.find('.') == std::string::npos) p += ".exe";
    p = "\\Windows\\" + p;
  }
  return p;
}

}  // namespace

namespace {

int runDevice(Options::Command cmd, const std::string& program, const Args& a) {
  Options o;
  o.command = cmd;
  o.program = devicePath(program);
  o.headless = a.headless;
  o.realtime = a.realtime;
  o.scale = a.scale;
  o.stepLimitMs = a.stepLimit;
  o.watchdogMs = a.watchdog;
  o.summary = !a.quiet;
  o.quiet = a.quiet;
  o.observe = a.operatorMode == "observe";
  o.faults = a.faults;
  o.failOnTestFailure = a.failOnTestFailure;
  // Every fault is tried on a throwaway Faults before the session starts, so a bad spec exits with
  // 2 before anything is written.
  for (const auto& f : o.faults) {
    try {
      sim::Faults check;
      sim::applyFault(check, f);
    } catch (const sim::FaultError& e) {
      std::fprintf(stderr, "devemu: --fault \"%s\": %s\n", f.c_str(), e.what());
      return kBadInput;
    }
  }
  // 0 means the option was not given, and Options keeps its own default.
  if (a.maxDeviceTime) o.maxDeviceTime = a.maxDeviceTime;
  // An empty string means the option was absent; main has already refused an empty name given
  // explicitly.
  auto opt = [](const std::string& s) -> std::optional<fs::path> {
    if (s.empty()) return std::nullopt;
    return fs::path(s);
  };
  o.image = a.image.empty() ? defaultImage() : fs::path(a.image);
  o.script = opt(a.script);
  o.state = opt(a.state);
  o.trace = opt(a.trace);
  o.report = opt(a.report);
  o.junit = opt(a.junit);
  o.html = opt(a.html);
  o.screenshots = opt(a.screenshots);
  o.record = opt(a.record);
  return runSession(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  // A run draws into screen-sized buffers over and over: keep freed memory for the
  // next one instead of mapping and faulting it in afresh (a run holds tens of MiB).
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // glibc tuning: blocks under 4 MiB come from the heap rather than their own mappings, up to 64
  // MiB of free memory at the top stays mapped, and every heap growth adds 16 MiB extra.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  emu::removeWorkingCopyOnSignals();
  CLI::App app{
      "devemu: boots the simulated handheld from a device image, in a window or headless under a scenario script.\n"
      "Exit codes: 0 the run ended as the script expected, 1 the run failed (an expectation, a step, the device, an "
      "output that could not be written, SIGINT or SIGTERM), 2 bad arguments, image or script (nothing is written), 3 with "
      "--fail-on-test-failure: the run completed and the test station logged a FAIL.",
      "devemu"};
  // kVersion puts the configure-time DEVEMU_VERSION after "devemu".
  app.set_version_flag("--version", kVersion, "Print the version (the build's git describe) and exit");
  Args a;
  std::string program, newDir, traceIn, traceOut;

  auto* boot = app.add_subcommand("boot", "Boot the device: the launcher is its first program");
  // boot and run get the same option set, written into the one shared Args.
  addRunOptions(boot, a);
  auto* run = app.add_subcommand("run", "Start one program on the device directly, e.g. '\\Windows\\Selvix.exe'");
  run->add_option("PROGRAM", program, "Device path of the program (a bare name means \\Windows\\NAME.exe)")
      ->type_name("")
      ->required();
  addRunOptions(run, a);
  auto* image = app.add_subcommand("image", "Device images");
  image->require_subcommand(1);
  auto* imageNew = image->add_subcommand("new", "Write a fresh copy of the default image into DIR, for editing");
  imageNew->add_option("DIR", newDir, "Folder to create (must not exist or be empty)")->type_name("")->required();
  auto* trace = app.add_subcommand("trace", "Traces of runs");
  trace->require_subcommand(1);
  auto* traceExport = trace->add_subcommand(
      "export", "Write TRACE (a --trace file) as OUT in the Trace Event Format, for Perfetto or Chrome's trace viewer");
  traceExport->add_option("TRACE", traceIn, "The trace a run wrote (JSON Lines)")->type_name("")->required();
  traceExport->add_option("OUT", traceOut, "The file to write (JSON)")->type_name("")->required();
  auto* demo = app.add_subcommand(
      "demo", "The main job: a window on the default image where a display is available; otherwise the factory test "
              "with every question answered Yes, headless, printing its result log, screenshots and report");
  DemoOptions d;
  demo->add_flag("--headless", d.headless, "Run the headless factory scenario even where a display is available");
  demo->add_option("--image", d.image, "Device image folder (default: the shipped images/default)")->type_name("DIR");
  demo->add_option("--script", d.script, "Scenario script (default: the shipped factory-all-yes.script)")
      ->type_name("FILE");
  demo->add_option("--out", d.out, "Folder for the report, trace, JUnit file, web page and screenshots (default: a new one)")
      ->type_name("DIR");
  demo->add_option("--screenshots", d.screenshots, "Write PNG screenshots into this folder (default: OUT/screenshots)")
      ->type_name("DIR");

  // A bare devemu shows what it can do; a word that is no command says so.
  if (argc < 2) {
    // With no arguments the help is printed and the exit code is 0.
    std::printf("%s", app.help().c_str());
    return 0;
  }
  std::string first = argv[1];
  // A first word that is not a command and does not start with '-' gets a clearer message than the
  // parser's own; flags such as --help and --version still go on to the parser.
  if (!first.empty() && first[0] != '-' && first != "boot" && first != "run" && first != "image" && first != "demo" &&
      first != "trace") {
    std::fprintf(stderr, "devemu: unknown command \"%s\"; the commands (subcommands) are: boot, run, image, demo, trace "
                 "(see devemu --help)\n", first.c_str());
    return kBadInput;
  }
  // Set only after the bare-run case above, so from here on exactly one subcommand is required.
  app.require_subcommand(1);

  try {
    // Help and version requests go through app.exit, which prints them and gives their exit code;
    // any other parse error exits with 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "devemu: %s (see devemu --help)\n", e.what());
    return kBadInput;
  }

  // A file option given an empty name names no file: refused, not taken as absent.
  for (CLI::App* c : {boot, run})
    if (*c)
      for (const char* name : {"--image", "--script", "--state", "--trace", "--report", "--junit", "--screenshots",
                               "--record"}) {
        const CLI::Option* opt = c->get_option(name);
        // count() > 0 with an empty value means the name was given as an empty string; this is
        // checked on both boot and run, whichever was used.
        if (opt->count() > 0 && opt->as<std::string>().empty()) {
          std::fprintf(stderr, "devemu: %s: an empty name; give a file or folder, or leave the option out\n", name);
          return kBadInput;
        }
      }

  try {
    if (*boot) return runDevice(Options::Command::Boot, "", a);
    if (*run) return runDevice(Options::Command::Run, program, a);
    if (*imageNew) {
      fs::path dir = newDir;
      std::error_code ec;
      // The error_code overloads keep a failing filesystem query from throwing; a missing folder
      // or an empty existing one is accepted.
      if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
        std::fprintf(stderr, "devemu: %s: exists and is not empty\n", dir.string().c_str());
        return kBadInput;
      }
      // The default image is checked before copying, so a broken one raises ImageProblem and exits
      // with 2.
      checkImage(defaultImage());
      copyImage(defaultImage(), dir);
      std::printf("devemu: wrote a copy of %s to %s\n", defaultImage().string().c_str(), dir.string().c_str());
      return 0;
    }
    if (*demo) return runDemo(d);
    if (*traceExport) return exportTraceFile(traceIn, traceOut);
  } catch (const ImageProblem& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return kBadInput;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return 1;
  }
  // Reached only when none of the subcommand branches above returned.
  return kBadInput;
}
