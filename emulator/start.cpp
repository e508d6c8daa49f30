#include "emulator/start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "emulator/image.h"
#include "emulator/script.h"
#include "emulator/recorder.h"
#include "emulator/window.h"
#include "platform/sim/image_config.h"
#include "platform/sim/winsys.h"

namespace fs = std::filesystem;

namespace emu {

namespace {

constexpr int kBadInput = 2;

// Said before anything is written: exit 2.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errorText(int err) { return std::strerror(err); }

// An output file must be writable where it is named: its folder exists and takes a
// new file, or the file itself opens for writing. Nothing is left behind.
void checkOutputFile(const fs::path& out, const char* what) {
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Refused(out.string() + ": is a folder (" + what + " names a file)");
    int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw Refused(out.string() + ": cannot write the " + what + ": " + errorText(errno));
    ::close(fd);
    return;
  }
  fs::path parent = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  std::error_code ec;
  if (!fs::is_directory(parent, ec))
    throw Refused(parent.string() + ": no such folder for the " + what + " " + out.string());
  std::string probe = (parent / ".devemu-probe-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) throw Refused(out.string() + ": cannot write the " + what + ": " + errorText(errno));
  ::close(fd);
  ::unlink(probe.c_str());
}

// The screenshot folder is made when the first picture is taken; its nearest
// existing ancestor must take a new folder now.
void checkOutputFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec);
  if (fs::exists(p, ec) && !fs::is_directory(p, ec)) throw Refused(dir.string() + ": exists and is not a folder");
  fs::path existing = p;
  while (!fs::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path())
    existing = existing.parent_path();
  if (!fs::is_directory(existing, ec)) throw Refused(dir.string() + ": " + existing.string() + " is not a folder");
  std::string probe = (existing / ".devemu-probe-XXXXXX").string();
  if (!::mkdtemp(probe.data())) throw Refused(dir.string() + ": cannot make the screenshot folder: " + errorText(errno));
  ::rmdir(probe.c_str());
}

// True when `inner` is `outer` or lies inside it (both made absolute, links resolved as far as they exist).
bool within(const fs::path& inner, const fs::path& outer) {
  // A path that does not resolve (a pipe's /dev/stdin) is taken as written.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec || r.empty() ? fs::absolute(p, ec).lexically_normal() : r;
  };
  fs::path a = resolved(inner), b = resolved(outer);
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++ai, ++bi) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Every output is checked before the run: writable, not an input, not another output.
void checkOutputs(const Options& o) {
  struct Out {
    const std::optional<fs::path>& path;
    const char* what;
  } outs[] = {{o.trace, "trace"},
              {o.report, "report"},
              {o.junit, "JUnit file"},
              {o.html, "web page"},
              {o.screenshots, "screenshots"}};
  std::error_code ec;
  for (auto& out : outs) {
    if (!out.path) continue;
    // Only a file can be overwritten: a script read from a pipe (/dev/stdin, <(...)) cannot.
    if (o.script && fs::is_regular_file(*o.script, ec) &&
        (within(*out.path, *o.script) || fs::equivalent(*out.path, *o.script, ec)))
      throw Refused(out.path->string() + ": the " + out.what + " would overwrite the script");
    if (within(*out.path, o.image))
      throw Refused(out.path->string() + ": the " + out.what + " would be written into the image " + o.image.string());
    if (o.state && within(*out.path, *o.state))
      throw Refused(out.path->string() + ": the " + out.what + " would be written into the state folder " +
                    o.state->string());
    for (auto& other : outs)
      if (&other != &out && other.path && within(*out.path, *other.path) && within(*other.path, *out.path))
        throw Refused(out.path->string() + ": named for both the " + out.what + " and the " + other.what);
    if (&out.path == &o.screenshots)
      checkOutputFolder(*out.path);
    else
      checkOutputFile(*out.path, out.what);
  }
}

// A tap or drag off the screen is a script mistake, found before the run.
void checkScriptAgainstScreen(const Script& script, const sim::ImageConfig& cfg) {
  int w = cfg.screenWidth, h = cfg.screenHeight;
  for (const Step& s : script.steps) {
    if (s.kind != StepKind::Tap && s.kind != StepKind::Drag) continue;
    for (size_t i = 0; i + 1 < s.nums.size(); i += 2)
      if (s.nums[i] < 0 || s.nums[i] >= w || s.nums[i + 1] < 0 || s.nums[i + 1] >= h)
        throw ScriptError(script.file.string() + ":" + std::to_string(s.line) + ": " + s.source + ": (" +
                          std::to_string(s.nums[i]) + ", " + std::to_string(s.nums[i + 1]) + ") is off the " +
                          std::to_string(w) + "x" + std::to_string(h) + " screen");
  }
}

// A key the image's key map has no name for, pressed or broken by a step, is a
// script mistake too.
void checkScriptAgainstKeyMap(const Script& script, const sim::ImageConfig& cfg) {
  for (const Step& s : script.steps) {
    std::string name;
    if (s.kind == StepKind::Key) name = s.text;
    if (s.kind == StepKind::Fault && s.text.rfind("key ", 0) == 0) name = s.text.substr(4, s.text.find(' ', 4) - 4);
    if (name.empty() || cfg.keys.count(name)) continue;
    std::string known;
    for (auto& [k, v] : cfg.keys) known += (known.empty() ? "" : ", ") + k;
    throw ScriptError(script.file.string() + ":" + std::to_string(s.line) + ": no key " + name +
                      " in the image's key map (" + (known.empty() ? "empty" : known) + ")");
  }
}

}  // namespace

int runSession(Options o) {
  // Finding the system font means reading fontconfig's whole configuration, and loading
  // it means hinting every letter for its metrics (several ms): done on the idle core
  // while the image is checked and copied and the device boots, so that the first text
  // drawn finds the fonts ready. A failure here is met again, and reported, by the first
  // drawing.
  std::jthread prepareFonts([] {
    try {
      sim::WindowSystem::prepareFonts();
    } catch (const std::exception&) {
    }
  });
  // Everything is checked before anything is written.
  std::optional<Script> script;
  try {
    if (o.script) script = loadScript(*o.script);
    if (o.state && within(*o.state, o.image))
      throw Refused(o.state->string() + ": the state folder would be made inside the image " + o.image.string());
    if (o.state && within(o.image, *o.state))
      throw Refused(o.image.string() + ": the image is inside the state folder " + o.state->string());
    checkOutputs(o);
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return kBadInput;
  } catch (const Refused& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return kBadInput;
  }
  try {
    WorkingCopy work(o.image, o.state);
    std::vector<fs::path> absent;  // volume folders of a kept state that its boot makes
    try {
      sim::ImageConfig cfg = checkImage(work.source(), work.kept());
      std::error_code ec;
      if (work.kept())
        for (const auto& f : volumeFolders(cfg))
          if (!fs::exists(f, ec)) absent.push_back(f);
      if (script) checkScriptAgainstScreen(*script, cfg);
      if (script) checkScriptAgainstKeyMap(*script, cfg);
      // The window is made before anything is written: a display that gives none makes
      // the run headless (and a recording impossible) here, never after the device is up.
      HostWindowPtr window;
      if (!o.headless) {
        std::string why;
        fs::path name = o.image.filename().empty() ? o.image.parent_path().filename() : o.image.filename();
        std::string title = "devemu - " + name.string() + " - " + firstProgram(o);
        window = makeWindow(cfg.screenWidth, cfg.screenHeight, o.scale, title, why);
        const char* x = std::getenv("DISPLAY");
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if (!window && ((x && *x) || (w && *w)))
          std::fprintf(stderr, "devemu: no window: %s; running headless\n", why.c_str());
      }
      if (window) o.realtime = true;
      if (o.record) {
        std::error_code ec;
        fs::path parent = o.record->parent_path();
        const char* why = o.headless ? "not with --headless"
                          : !window ? "there is no display here"
                          : !parent.empty() && !fs::is_directory(parent, ec) ? "no such folder"
                          : fs::is_directory(*o.record, ec) ? "that is a folder" : nullptr;
        if (why) {
          std::fprintf(stderr, "devemu: --record %s: records what is done in the window; %s\n", o.record->c_str(), why);
          return kBadInput;
        }
      }
      work.create(deviceRoom(cfg));
      // The working copy's device.toml is the one just read.
      cfg.dir = work.dir();
      Session s(o, work, std::move(script), std::move(cfg));
      if (!window) return s.run();
      std::optional<Recorder> rec;
      if (o.record) {
        try {
          rec.emplace(*o.record, Recorder::header(o.command == Options::Command::Run ? o.program : "", o.image));
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "devemu: %s\n", e.what());
          return kBadInput;
        }
      }
      return runInWindow(s, *window, rec ? &*rec : nullptr);
    } catch (const ImageProblem&) {
      // A state folder this run made goes with a run refused for its image, and so do
      // the empty volume folders the refused boot made in a kept one.
      work.abandon();
      for (auto it = absent.rbegin(); it != absent.rend(); ++it) ::rmdir(it->c_str());
      throw;
    }
  } catch (const ImageProblem& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return kBadInput;
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "devemu: %s\n", e.what());
    return kBadInput;
  }
}

}  // namespace emu
