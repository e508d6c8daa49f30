// devemu in a real window on an X server (Xvfb): a pen tap sent through the X
// server with xdotool toggles a check box, and the X server's own screenshot
// shows the screen devemu drew. Skipped where Xvfb or the X tools are missing.
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "emulator/devemu_support.h"

namespace emutest {
namespace {

bool onPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with its standard output (and error, when asked) on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffered;

  static Child start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     bool withErrors = false) {
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
      dup2(p[1], 1);
      if (withErrors) dup2(p[1], 2);
      close(p[0]);
      close(p[1]);
      for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(p[1]);
    c.out = p[0];
    return c;
  }
  // Reads until a line holding `what` arrives; false on end of output or when
  // nothing comes for `quietMs` (a hung child, not a pace the test relies on).
  bool readUntil(const std::string& what, int quietMs = 60000) {
    for (;;) {
      if (buffered.find(what) != std::string::npos) return true;
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, quietMs) <= 0) return false;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) return false;
      buffered.append(buf, size_t(n));
    }
  }
  int wait() {
    int st = 0;
    waitpid(pid, &st, 0);
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      wait();
    }
    if (out >= 0) close(out);
    out = -1;
  }
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> px;  // 0xRRGGBB
  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
};

uint32_t be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// An X window dump (ZPixmap, 24/32 bits per pixel) as xwd writes it.
Image readXwd(const std::string& d) {
  Image im;
  if (d.size() < 100) return im;
  uint32_t headerSize = be32(d, 0), format = be32(d, 8), w = be32(d, 16), h = be32(d, 20), byteOrder = be32(d, 28),
           bpp = be32(d, 44), stride = be32(d, 48), ncolors = be32(d, 76);
  uint32_t rmask = be32(d, 56), gmask = be32(d, 60), bmask = be32(d, 64);
  // Xvfb's 24-bit screens come as 3 bytes a pixel; others as 4.
  if (format != 2 || (bpp != 24 && bpp != 32)) return im;
  size_t bytes = bpp / 8;
  size_t base = headerSize + size_t(ncolors) * 12;
  if (d.size() < base + size_t(stride) * h) return im;
  auto shift = [](uint32_t m) { int s = 0; while (m && !(m & 1)) m >>= 1, ++s; return s; };
  im.width = int(w);
  im.height = int(h);
  im.px.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      size_t o = base + size_t(y) * stride + x * bytes;
      uint32_t v = 0;
      for (size_t i = 0; i < bytes; ++i)
        v |= byteOrder == 0 ? uint32_t(uint8_t(d[o + i])) << (8 * i) : uint32_t(uint8_t(d[o + i])) << (8 * (bytes - 1 - i));
      uint32_t r = (v & rmask) >> shift(rmask), g = (v & gmask) >> shift(gmask), b = (v & bmask) >> shift(bmask);
      im.px[size_t(y) * w + x] = r << 16 | g << 8 | b;
    }
  return im;
}

Image readPng(const fs::path& p) {
  Image im;
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, p.c_str())) return im;
  pi.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr)) return im;
  im.width = int(pi.width);
  im.height = int(pi.height);
  for (size_t i = 0; i + 2 < buf.size(); i += 3) im.px.push_back(uint32_t(buf[i]) << 16 | buf[i + 1] << 8 | buf[i + 2]);
  return im;
}

void writePng(const fs::path& p, const Image& im) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = uint32_t(im.width);
  pi.height = uint32_t(im.height);
  pi.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buf;
  for (uint32_t v : im.px) buf.insert(buf.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  png_image_write_to_file(&pi, p.c_str(), 0, buf.data(), 0, nullptr);
}

class Window : public Devemu {
 protected:
  // An Xvfb with OPTIONS, its log in LOG; its pid, with its display in DISPLAY once it takes
  // clients (it writes the number on a pipe then); -1 with WHY when it did not start.
  pid_t startXvfb(const std::vector<std::string>& options, const std::string& log, std::string& display,
                  std::string& why) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      int fd = open((dir / log).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "800x600x24",
                                    "-nolisten", "tcp"};
      argv.insert(argv.end(), options.begin(), options.end());
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp("Xvfb", a.data());
      _exit(127);
    }
    close(p[1]);
    Child c;
    c.out = p[0];
    bool up = c.readUntil("\n", 30000);
    close(p[0]);
    if (!up) {
      why = "Xvfb did not start:\n" + slurp(dir / log);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    display = ":" + c.buffered.substr(0, c.buffered.find('\n'));
    return pid;
  }

  void SetUp() override {
    Devemu::SetUp();
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
      if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
    // -noreset: the server does not start over each time its last client leaves.
    std::string why;
    xvfb_ = startXvfb({"-noreset"}, "xvfb.log", display_, why);
    if (xvfb_ <= 0) GTEST_SKIP() << why;
    // Some sandboxes let an X server start but not take clients; that says
    // nothing of devemu, so only a server a plain X client reaches is used.
    if (std::system(x("xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "Xvfb on " << display_ << " takes no clients here:\n" << xDiagnostics();
  }
  // What a failed connection needs explained: the server's log, its sockets
  // and the environment the clients saw.
  std::string xDiagnostics() {
    fs::path f = dir / "xdiag.txt";
    std::system(("{ ls -la /tmp/.X11-unix; grep X11 /proc/net/unix; env | grep -E '^(DISPLAY|XAUTHORITY|HOME|LD_|SDL_)'; } > " +
                 shellQuote(f.string()) + " 2>&1")
                    .c_str());
    return "Xvfb said:\n" + slurp(dir / "xvfb.log") + "\n" + slurp(f);
  }
  // devemu in a window on this server, up once it says so. Empty when SDL cannot open
  // the display though a plain X client can: `why` then says what happened.
  Child launch(const std::vector<std::string>& args, std::string& why) {
    std::vector<std::string> argv{devemuBinary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child emu;
    for (int attempt = 0; attempt < 3; ++attempt) {
      emu = Child::start(argv,
                         {"DISPLAY=" + display_, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                          "ASAN_OPTIONS=detect_leaks=0"},
                         true);
      if (emu.readUntil("devemu: window ready")) return emu;
      why += emu.buffered + "\n";
      emu.kill();
      if (emu.buffered.find("x11 not available") == std::string::npos) break;
    }
    if (why.find("x11 not available") == std::string::npos) return emu;
    bool serverUp = std::system(x("xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0;
    why = "SDL could not open the X display " + display_ + " (X server " +
          (serverUp ? "still takes other clients" : "gone") + "):\n" + why + xDiagnostics();
    emu.pid = 0;
    return emu;
  }
  // Runs xdotool on the window; false when it failed.
  bool xdo(const std::string& wid, const std::string& cmds) {
    std::string c = cmds;
    for (size_t at = 0; (at = c.find("WIN", at)) != std::string::npos; at += wid.size()) c.replace(at, 3, wid);
    return std::system(x("xdotool " + c).c_str()) == 0;
  }
  std::string windowId() {
    fs::path f = dir / "wid.txt";
    if (std::system(x("timeout 60 xdotool search --sync --name '^devemu' > " + shellQuote(f.string())).c_str()) != 0)
      return "";
    std::string wid = slurp(f);
    return wid.substr(0, wid.find('\n'));
  }

  void TearDown() override {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    Devemu::TearDown();
  }
  std::string x(const std::string& cmd) {
    return "DISPLAY=" + display_ + " " + cmd;
  }
  Image grab(const std::string& name) {
    fs::path f = dir / (name + ".xwd");
    EXPECT_EQ(std::system(x("xwd -root -silent > " + shellQuote(f.string())).c_str()), 0);
    Image im = readXwd(slurp(f));
    writePng(dir / (name + ".png"), im);
    return im;
  }

  pid_t xvfb_ = -1;
  std::string display_;
};

// The centre of a control in a headless run's final report; message-box buttons are the box's controls.
std::pair<int, int> centreOf(const json& rep, int id, bool inMessageBox = false) {
  for (auto& w : rep["windows"]) {
    if (w.value("messageBox", false) != inMessageBox) continue;
    for (auto& c : w["controls"])
      if (c["id"] == id && c.value("visible", true))
        return {(c["rect"][0].get<int>() + c["rect"][2].get<int>()) / 2,
                (c["rect"][1].get<int>() + c["rect"][3].get<int>()) / 2};
  }
  ADD_FAILURE() << "no control " << id << " in " << rep["windows"].dump(1);
  return {0, 0};
}

std::vector<std::string> messageBoxes(const fs::path& trace) {
  std::vector<std::string> out;
  std::istringstream in(slurp(trace));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"MessageBoxW\"") == std::string::npos) continue;
    json r = json::parse(line);
    out.push_back(r["text"].get<std::string>() + " -> " + r.value("answer", json()).dump());
  }
  return out;
}

int countFiles(const fs::path& d, const std::string& tail) {
  int n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(d, ec)) {
    std::string f = e.path().filename().string();
    n += f.size() >= tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0;
  }
  return n;
}

TEST_F(Window, WhatTheOperatorDoesInTheWindowIsRecordedAndReplaysHeadlessToTheSameResults) {
  fs::path im = fs::path(DEVEMU_SOURCE_DIR) / "images" / "default";
  // Calibration, keys, voice and the card stay ticked; the card goes out before the start.
  const std::string untick = "click 1000\nclick 1001\nclick 1005\nclick 1030\n";
  // Where things are on screen, from headless runs that stop where the operator will be.
  auto probe = [&](const std::string& steps) {
    fs::path rep = dir / "probe.json";
    Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", script(steps).string(), "--report",
                       rep.string()});
    EXPECT_EQ(r.code, 0) << steps << r.err;
    return readJson(rep);
  };
  json main = probe(untick);
  std::string drawn = untick + "card eject\nclick 1007\ncalibrate\ndrag 60 60 160 150\ndrag 160 150 260 60\nwait 6000\n";
  json drawing = probe(drawn);
  json calOk = probe(drawn + "click 1014\n");
  std::string keys = drawn + "click 1014\nanswer yes\nkey VK_MENU\nkey VK_VOLUME_UP\nkey VK_VOLUME_DOWN\n";
  json keysGood = probe(keys);
  json voice = probe(keys + "answer yes\n");
  std::string heard = keys + "answer yes\nclick 1004\nclick 1004\nclose\n";
  json hear = probe(heard);
  json putCard = probe(heard + "answer yes\n");
  json cardFail = probe(heard + "answer yes\nanswer ok\n");

  fs::path rec = dir / "recorded.script", shots = dir / "shots", trace = dir / "window-trace.jsonl",
           report = dir / "window-report.json";
  std::string why;
  Child emu = launch({"boot", "--image", im.string(), "--record", rec.string(), "--screenshots", shots.string(),
                      "--trace", trace.string(), "--report", report.string()},
                     why);
  if (emu.pid == 0) GTEST_SKIP() << why;
  ASSERT_GT(emu.pid, 0) << why << xDiagnostics();
  std::string wid = windowId();
  ASSERT_FALSE(wid.empty()) << "no devemu window on " << display_;

  // The window takes its events a frame at a time and the device reacts in real time:
  // each action gets a moment before the next one.
  auto pace = [&] {
    usleep(400 * 1000);
    emu.readUntil("\x01", 0);  // keeps the pipe from filling with what the programs print
  };
  auto at = [](std::pair<int, int> p) { return std::to_string(p.first * 2 + 1) + " " + std::to_string(p.second * 2 + 1); };
  auto tap = [&](std::pair<int, int> p) {
    ASSERT_TRUE(xdo(wid, "mousemove --window WIN " + at(p) + " click 1"));
    pace();
  };
  auto key = [&](const std::string& k) {
    ASSERT_TRUE(xdo(wid, "key --clearmodifiers " + k));
    pace();
  };
  // Waits (up to a minute of host time) for the n-th message box: devemu shoots each one.
  auto box = [&](int n) {
    for (int i = 0; i < 600 && countFiles(shots, "-msgbox.png") < n; ++i) usleep(100 * 1000);
    ASSERT_GE(countFiles(shots, "-msgbox.png"), n) << "message box " << n << " never came";
    pace();
  };

  // Until it is calibrated the panel is off (the default image's [touch]: raw = screen * scale + offset):
  // a hand aims for the box it means.
  auto aimed = [](std::pair<int, int> p) {
    return std::pair{int(std::lround((p.first - 6) / 1.03)), int(std::lround((p.second + 4) / 0.97))};
  };
  for (int id : {1000, 1001, 1005, 1030}) tap(aimed(centreOf(main, id)));
  key("ctrl+e");
  tap(aimed(centreOf(main, 1007)));
  const int w = 320, h = 240;  // the default image's screen; crosses: centre, then the corners an eighth in
  for (auto p : {std::pair{w / 2, h / 2}, {w / 8, h / 8}, {w / 8, h - h / 8}, {w - w / 8, h - h / 8}, {w - w / 8, h / 8}})
    tap(p);
  // One bent stroke: down, right and down, right and up, lifted.
  std::string stroke = "mousemove --window WIN " + at({60, 60}) + " mousedown 1";
  for (int i = 1; i <= 10; ++i) stroke += " mousemove --window WIN " + at({60 + i * 10, 60 + i * 9}) + " sleep 0.03";
  for (int i = 1; i <= 10; ++i) stroke += " mousemove --window WIN " + at({160 + i * 10, 150 - i * 9}) + " sleep 0.03";
  stroke += " mouseup 1";
  ASSERT_TRUE(xdo(wid, stroke));
  sleep(3);  // the trail catches up in real time
  tap(centreOf(drawing, 1014));
  box(1);
  tap(centreOf(calOk, 6, true));  // "Is calibration OK?" yes
  for (const char* k : {"F1", "Prior", "Next"}) key(k);
  box(2);
  tap(centreOf(keysGood, 6, true));  // "Are all keys good  ?" yes
  tap(centreOf(voice, 1004));         // Play, twice
  tap(centreOf(voice, 1004));
  {
    // The caption's close button: the top right corner of the voice dialog, the topmost window.
    auto& r = voice["windows"][0]["rect"];
    ASSERT_EQ(voice["windows"][0]["text"], "Test voice");
    tap({r[2].get<int>() - 12, r[1].get<int>() + 11});
  }
  box(3);
  tap(centreOf(hear, 6, true));  // "Are you hear?" yes
  box(4);
  tap(centreOf(putCard, 1, true));  // "Please put the SD card in the socket" ok
  box(5);
  tap(centreOf(cardFail, 1, true));  // "SD/MMC:FAIL" ok
  tap({304, 10});                     // the station's OK caption button: it ends
  key("ctrl+q");
  ASSERT_EQ(emu.wait(), 0) << emu.buffered;
  json windowReport = readJson(report);
  ASSERT_TRUE(windowReport["resultLog"].is_string()) << emu.buffered;

  std::string recorded = slurp(rec);
  for (const char* line :
       {"click 1000\n", "card eject\n", "click 1007\n", "tap 160 120\n", "tap 40 30\n", "drag 60 60 ", "click 1014\n",
        "answer \"Is calibration OK?\" yes\n", "key VK_MENU\n", "key VK_VOLUME_UP\n", "click 1004\n", "close\n",
        "answer \"Are you hear?\" yes\n", "answer \"SD/MMC:FAIL\" ok\n", "expect control 1012 \"Result\\r\\n"})
    EXPECT_NE(recorded.find(line), std::string::npos) << line << " not in\n" << recorded;
  // No wait where the step needs none: the box came with the tap or the key, and a key's
  // release is part of its step.
  for (const char* steps : {"click 1014\nanswer \"Is calibration OK?\" yes\n",
                            "key VK_MENU\nkey VK_VOLUME_UP\nkey VK_VOLUME_DOWN\nanswer \"Are all keys good  ?\" yes\n"})
    EXPECT_NE(recorded.find(steps), std::string::npos) << steps << " not in\n" << recorded;
  // The station had gone when the run ended: its log is checked where it was last on screen.
  EXPECT_NE(recorded.find("\\r\\nSD/MMC:FAIL\\r\\n\"\nclose\n"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.rfind("# ", 0), 0u) << recorded;
  EXPECT_NE(recorded.find("# image: " + im.string() + "\n"), std::string::npos) << recorded;

  fs::path replayTrace = dir / "replay-trace.jsonl", replayReport = dir / "replay-report.json";
  Result r = devemu({"boot", "--headless", "--image", im.string(), "--script", rec.string(), "--trace",
                     replayTrace.string(), "--report", replayReport.string()});
  ASSERT_EQ(r.code, 0) << r.err << "\n" << recorded;
  EXPECT_EQ(readJson(replayReport)["resultLog"], windowReport["resultLog"]) << recorded;
  std::vector<std::string> seen = messageBoxes(trace), replayed = messageBoxes(replayTrace);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(replayed, seen) << recorded;
}

TEST_F(Window, ATapThroughTheXServerTicksACheckBoxAndTheWindowShowsIt) {
  fs::path im = image("checkbox\n");
  // Where the check box is, from a headless run of the same image.
  fs::path report = dir / "report.json";
  ASSERT_EQ(devemu({"boot", "--headless", "--image", im.string(), "--report", report.string()}).code, 0);
  json box, rep0 = readJson(report);
  for (auto& w : rep0["windows"])
    for (auto& c : w["controls"])
      if (c["id"] == 100) box = c;
  ASSERT_FALSE(box.is_null());
  int cx = (box["rect"][0].get<int>() + box["rect"][2].get<int>()) / 2;
  int cy = (box["rect"][1].get<int>() + box["rect"][3].get<int>()) / 2;

  // The script waits (in real time, as a window runs) until the operator ticks the box.
  fs::path s = script("expect checked 100\nscreenshot ticked\n");
  fs::path shots = dir / "shots", report2 = dir / "window-report.json";
  Child emu;
  std::string attempts;
  // A server that now and then turns a client away (seen once on a loaded CI
  // machine) says nothing of devemu: a few tries before it counts.
  for (int attempt = 0; attempt < 3; ++attempt) {
    emu = Child::start({devemuBinary().string(), "boot", "--image", im.string(), "--script", s.string(),
                        "--screenshots", shots.string(), "--report", report2.string(), "--step-limit", "30000"},
                       // The X and GL libraries a real window loads leak at exit; that is not ours to judge.
                       {"DISPLAY=" + display_, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                        "ASAN_OPTIONS=detect_leaks=0"},
                       true);
    if (emu.readUntil("devemu: window ready")) break;
    attempts += emu.buffered + "\n";
    emu.kill();
    if (emu.buffered.find("x11 not available") == std::string::npos) break;
  }
  if (emu.pid <= 0 && attempts.find("x11 not available") != std::string::npos) {
    // SDL's X connection failing where xdotool's succeeded has been seen only on one CI
    // machine and never explained; the log below is what it needs. Anything else fails.
    bool serverUp = std::system(x("xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0;
    GTEST_SKIP() << "SDL could not open the X display " << display_ << " (X server "
                 << (serverUp ? "still takes other clients" : "gone") << "):\n"
                 << attempts << xDiagnostics();
  }
  ASSERT_GT(emu.pid, 0) << attempts << xDiagnostics();
  std::string wid;
  {
    fs::path f = dir / "wid.txt";
    if (std::system(x("timeout 60 xdotool search --sync --name '^devemu' > " + shellQuote(f.string())).c_str()) != 0) {
      std::system(x("xwininfo -root -tree > " + shellQuote((dir / "tree.txt").string()) + " 2>&1").c_str());
      FAIL() << "no devemu window on " << display_ << ":\n" << slurp(dir / "tree.txt");
    }
    wid = slurp(f);
    wid = wid.substr(0, wid.find('\n'));
  }
  int wx = 0, wy = 0;
  {
    fs::path f = dir / "geometry.txt";
    ASSERT_EQ(std::system(x("xdotool getwindowgeometry --shell " + wid + " > " + shellQuote(f.string())).c_str()), 0);
    std::istringstream in(slurp(f));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("X=", 0) == 0) wx = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) wy = std::stoi(line.substr(2));
    }
  }
  Image before = grab("before");
  ASSERT_EQ(std::system(x("xdotool mousemove --window " + wid + " " + std::to_string(cx * 2 + 1) + " " +
                          std::to_string(cy * 2 + 1) + " click 1")
                            .c_str()),
            0);
  ASSERT_TRUE(emu.readUntil("devemu: script done")) << emu.buffered;

  // The X server shows devemu's own picture of the ticked screen, pixel for pixel at scale 2.
  // The window presents its next frame on its own time (slow under the sanitizers): look again
  // for a few seconds before calling it wrong.
  Image ticked = readPng(shots / "0001-ticked.png");
  ASSERT_EQ(ticked.width, 320);
  int differ = 0, changed = 0;
  for (int look = 0; look < 50; ++look) {
    if (look) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Image after = grab("after");
    ASSERT_EQ(after.width, 800);
    differ = changed = 0;
    for (int y = 0; y < ticked.height; ++y)
      for (int xx = 0; xx < ticked.width; ++xx) {
        differ += after.at(wx + xx * 2, wy + y * 2) != ticked.at(xx, y);
        differ += after.at(wx + xx * 2 + 1, wy + y * 2 + 1) != ticked.at(xx, y);
        changed += after.at(wx + xx * 2, wy + y * 2) != before.at(wx + xx * 2, wy + y * 2);
      }
    if (differ == 0 && changed > 0) break;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(changed, 0) << "the tap changed nothing on the X server's screen";

  ASSERT_EQ(std::system(x("xdotool key --clearmodifiers ctrl+q").c_str()), 0);
  EXPECT_EQ(emu.wait(), 0);
  json rep = readJson(report2);
  EXPECT_EQ(rep["ended"], "powered off");
}

// devemu in a window on the X server, once it has drawn its first frame; the
// test is skipped where SDL cannot reach a server that other X clients reach.
Child openWindow(const std::string& display, const std::vector<std::string>& args, const std::string& audio,
                 std::string& failure) {
  std::vector<std::string> argv = {devemuBinary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child emu = Child::start(argv,
                           {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=" + audio,
                            "ASAN_OPTIONS=detect_leaks=0"},
                           true);
  if (!emu.readUntil("devemu: window ready")) {
    failure = emu.buffered;
    emu.kill();
  }
  return emu;
}

// Once every program has ended the screen shows the empty desktop and the legend
// changes to say so; Ctrl+S still takes a screenshot without --screenshots.
TEST_F(Window, WhenEveryProgramHasEndedTheScreenSaysSoAndCtrlSStillWorks) {
  fs::path im = image("msgbox Ready?\n");
  std::string failure;
  Child emu = openWindow(display_, {"boot", "--image", im.string(), "--script",
                                    script("wait 4000\nanswer yes\nwait 200\n").string()},
                         "dummy", failure);
  if (emu.pid <= 0 && failure.find("x11 not available") != std::string::npos)
    GTEST_SKIP() << "SDL could not open the X display:\n" << failure;
  ASSERT_GT(emu.pid, 0) << failure;
  std::string wid;
  {
    fs::path f = dir / "wid.txt";
    ASSERT_EQ(std::system(x("timeout 60 xdotool search --sync --name '^devemu' > " + shellQuote(f.string())).c_str()), 0);
    wid = slurp(f);
    wid = wid.substr(0, wid.find('\n'));
  }
  Image before = grab("running");
  ASSERT_TRUE(emu.readUntil("devemu: script done")) << emu.buffered;
  // The window shows each frame as it is drawn; a moment for the last one to reach the server.
  Image after;
  int wx = 0, wy = 0;
  {
    fs::path f = dir / "geometry.txt";
    ASSERT_EQ(std::system(x("xdotool getwindowgeometry --shell " + wid + " > " + shellQuote(f.string())).c_str()), 0);
    std::istringstream in(slurp(f));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("X=", 0) == 0) wx = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) wy = std::stoi(line.substr(2));
    }
  }
  int notDesktop = 0;
  for (int tries = 0; tries < 100; ++tries) {
    after = grab("ended");
    notDesktop = 0;
    for (int y = 0; y < 240 * 2; ++y)
      for (int xx = 0; xx < 320 * 2; ++xx) notDesktop += after.at(wx + xx, wy + y) != 0x008080;
    if (notDesktop == 0) break;
    usleep(50000);
  }
  EXPECT_EQ(notDesktop, 0) << "the screen after every program ended is not the empty desktop";
  // The legend's second line says the programs ended.
  int legendChanged = 0;
  for (int y = 240 * 2 + 15; y < 240 * 2 + 30; ++y)
    for (int xx = 0; xx < 320 * 2; ++xx) legendChanged += after.at(wx + xx, wy + y) != before.at(wx + xx, wy + y);
  EXPECT_GT(legendChanged, 0);

  // Keys go where the pointer is: the X server has no window manager to give focus.
  ASSERT_EQ(std::system(x("xdotool mousemove --window " + wid + " 5 5").c_str()), 0);
  ASSERT_EQ(std::system(x("xdotool key --clearmodifiers ctrl+s").c_str()), 0);
  ASSERT_TRUE(emu.readUntil("-hotkey.png\n")) << emu.buffered;
  auto at = emu.buffered.find("devemu: screenshot ");
  ASSERT_NE(at, std::string::npos) << emu.buffered;
  std::string shot = emu.buffered.substr(at + 19, emu.buffered.find('\n', at) - at - 19);
  EXPECT_NE(emu.buffered.find("devemu: screenshots go to "), std::string::npos) << emu.buffered;
  EXPECT_TRUE(fs::exists(shot)) << shot;
  fs::remove_all(fs::path(shot).parent_path());
  ASSERT_EQ(std::system(x("xdotool key --clearmodifiers ctrl+q").c_str()), 0);
  EXPECT_EQ(emu.wait(), 0);
}

// The legend under the screen wraps into as many lines as the window's width needs:
// nothing of it is cut at the right edge, at the smallest scale or the default one.
TEST_F(Window, TheLegendFitsTheWindowAtEveryScale) {
  fs::path im = image("msgbox Ready?\n");
  for (int scale : {1, 2}) {
    std::string failure;
    Child emu = openWindow(display_, {"boot", "--image", im.string(), "--scale", std::to_string(scale)}, "dummy", failure);
    if (emu.pid <= 0 && failure.find("x11 not available") != std::string::npos)
      GTEST_SKIP() << "SDL could not open the X display:\n" << failure;
    ASSERT_GT(emu.pid, 0) << failure;
    fs::path f = dir / "geometry.txt";
    ASSERT_EQ(std::system(x("timeout 60 xdotool search --sync --name '^devemu' getwindowgeometry --shell %1 > " +
                            shellQuote(f.string()))
                              .c_str()),
              0);
    std::map<std::string, int> g;
    std::istringstream in(slurp(f));
    for (std::string line; std::getline(in, line);)
      if (size_t eq = line.find('='); eq != std::string::npos && line.substr(0, eq) != "WINDOW")
        g[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    ASSERT_EQ(g["WIDTH"], 320 * scale);
    int top = 240 * scale, bottom = g["HEIGHT"];
    ASSERT_GT(bottom - top, 30) << "no legend";
    // Drawn once the first frame is presented: look until the legend has text.
    int text = 0, atEdge = 0;
    for (int look = 0; look < 50 && text == 0; ++look) {
      if (look) usleep(100 * 1000);
      Image shot = grab("legend-" + std::to_string(scale));
      text = atEdge = 0;
      for (int y = top; y < bottom; ++y)
        for (int xx = 0; xx < g["WIDTH"]; ++xx) {
          bool ink = shot.at(g["X"] + xx, g["Y"] + y) != 0x202830;
          text += ink;
          atEdge += ink && xx >= g["WIDTH"] - 3;
        }
    }
    EXPECT_GT(text, 0) << "scale " << scale;
    EXPECT_EQ(atEdge, 0) << "the legend runs into the window's right edge at scale " << scale;
    // Keys go where the pointer is: the X server has no window manager to give focus.
    ASSERT_EQ(std::system(x("xdotool search --name '^devemu' mousemove --window %1 5 5").c_str()), 0);
    ASSERT_EQ(std::system(x("xdotool key --clearmodifiers ctrl+q").c_str()), 0);
    EXPECT_EQ(emu.wait(), 0);
  }
}

// A host without a sound device: the station's voice test plays three sounds and
// devemu says once that it plays none, with no lines of the sound library's own.
TEST_F(Window, NoSoundDeviceIsSaidOnceWithoutTheSoundLibrarysNoise) {
  fs::path s = script(
      "expect window contains \"Hardware Test\"\n"
      "click 1002\nclick 1000\nclick 1001\nclick 1003\nclick 1005\nclick 1020\nclick 1030\n"
      "click 1007\n"
      "expect control 1004 \"Play\"\n"
      "click 1004\nclick 1004\nclick 1004\nkey VK_ESC\n"
      "answer \"Are you hear?\" yes\n");
  std::string failure;
  Child emu = openWindow(display_, {"boot", "--script", s.string()}, "alsa", failure);
  if (emu.pid <= 0 && failure.find("x11 not available") != std::string::npos)
    GTEST_SKIP() << "SDL could not open the X display:\n" << failure;
  ASSERT_GT(emu.pid, 0) << failure;
  ASSERT_TRUE(emu.readUntil("devemu: script done")) << emu.buffered;
  ASSERT_EQ(std::system(x("xdotool search --name '^devemu' mousemove --window %1 5 5").c_str()), 0);
  ASSERT_EQ(std::system(x("xdotool key --clearmodifiers ctrl+q").c_str()), 0);
  emu.readUntil("devemu: ended:");
  EXPECT_EQ(emu.wait(), 0) << emu.buffered;
  EXPECT_EQ(emu.buffered.find("ALSA lib"), std::string::npos) << emu.buffered;
  size_t said = 0;
  for (size_t at = emu.buffered.find("no sound device"); at != std::string::npos;
       at = emu.buffered.find("no sound device", at + 1))
    ++said;
  EXPECT_LE(said, 1u) << emu.buffered;
}


// A second X server for one test, ended with it.
struct OtherXvfb {
  pid_t pid = -1;
  ~OtherXvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// devemu as a user starts it on DISPLAY (SDL picks its own driver): either it says its
// window is ready and the window is on the display, or it says it runs headless and ends
// by itself. Quits the window with Ctrl+Q. Returns devemu's pid.
pid_t windowOrHeadless(const std::string& display, const std::vector<std::string>& args,
                       std::string& said) {
  std::vector<std::string> argv{devemuBinary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child emu = Child::start(argv, {"DISPLAY=" + display, "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0"}, true);
  pid_t pid = emu.pid;
  bool window = emu.readUntil("devemu: window ready");
  if (!window) {
    said = emu.buffered;
    EXPECT_NE(said.find("running headless"), std::string::npos) << said;
    EXPECT_EQ(emu.wait(), 0) << said;
    return pid;
  }
  std::string d = "DISPLAY=" + display + " ";
  // The window's own connection keeps the server up: a client of ours cannot reset it now.
  EXPECT_EQ(std::system((d + "timeout 10 xdotool search --sync --name '^devemu - image - ' "
                             "mousemove --window %1 5 5 >/dev/null 2>&1").c_str()),
            0)
      << "devemu said its window was ready, but there is none on " << display << ":\n" << emu.buffered;
  std::system((d + "xdotool key --clearmodifiers ctrl+q >/dev/null 2>&1").c_str());
  if (!emu.readUntil("devemu: exit code", 10000)) {
    // No window took the key: the run would go on in real time where nobody sees it.
    ADD_FAILURE() << "Ctrl+Q did not end the run:\n" << emu.buffered;
    kill(emu.pid, SIGKILL);
  }
  EXPECT_EQ(emu.wait(), 0) << emu.buffered;
  said = emu.buffered;
  return pid;
}

// An Xvfb with its default options starts over when its last client leaves. A display
// check that gave the display up before the window took it again let the window's
// connection land in that reset, where SDL falls back to a driver that shows nothing.
// The server's audit log shows devemu's connections: all made before any is closed.
TEST_F(Window, UnderAnXvfbThatResetsTheWindowTakesTheDisplayOnce) {
  OtherXvfb server;
  std::string display, why;
  server.pid = startXvfb({"-audit", "4"}, "resetting.log", display, why);
  ASSERT_GT(server.pid, 0) << why;
  std::string said;
  pid_t pid = windowOrHeadless(display, {"boot", "--image", image("msgbox Ready?\n").string()}, said);
  // Audit lines: "client N connected from local host ( ... pid=P )", "client N disconnected".
  std::string tag = "pid=" + std::to_string(pid) + " )";
  std::vector<std::string> events;
  for (int look = 0; look < 50; ++look) {
    events.clear();
    std::set<std::string> ours, open;
    std::istringstream in(slurp(dir / "resetting.log"));
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(": client ");
      if (at == std::string::npos) continue;
      std::string client = line.substr(at + 9, line.find(' ', at + 9) - at - 9);
      if (line.find(tag) != std::string::npos) {
        ours.insert(client);
        open.insert(client);
        events.push_back("connect");
      } else if (line.find("disconnected") != std::string::npos && open.erase(client)) {
        events.push_back("disconnect");
      }
    }
    if (open.empty() && !ours.empty()) break;
    usleep(100 * 1000);
  }
  if (said.find("running headless") != std::string::npos) return;  // SDL never reached the server
  ASSERT_FALSE(events.empty()) << slurp(dir / "resetting.log");
  auto firstClose = std::find(events.begin(), events.end(), "disconnect");
  EXPECT_TRUE(std::find(firstClose, events.end(), "connect") == events.end())
      << "devemu gave the display up and took it again:\n" << slurp(dir / "resetting.log");
}

// A display whose server is gone once its first client leaves (Xvfb -terminate) takes one
// connection only: the window must be the display check's own, or the run headless.
TEST_F(Window, OnADisplayThatTakesOneClientOnlyTheWindowIsThereOrTheRunIsHeadless) {
  OtherXvfb server;
  std::string display, why;
  server.pid = startXvfb({"-terminate"}, "terminating.log", display, why);
  ASSERT_GT(server.pid, 0) << why;
  std::string said;
  windowOrHeadless(display, {"boot", "--image", image("msgbox Ready?\n").string()}, said);
}

}  // namespace
}  // namespace emutest
