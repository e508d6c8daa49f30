// The speed goals, measured side by side in one run and printed as one table:
//   factory   the shipped factory scenario, whole headless devemu processes:
//             device time / host time (goal: 1000x at the median)
//   timers    a day of 1 s window-timer ticks (86,400 events), whole process
//   sleeps    a day of 1 s Sleeps, whole process (goal: 500,000x; < 1 us an event)
//   copy/del  the file layer on 5,000 files / 200 MiB against cp -r / rm -rf on
//             the same tree, alternated run by run (goal: <= 1.1x)
//   mount     indexing a folder of 100,000 entries when the device starts (< 0.3 s)
// Usage: bench_goals [--runs N] [--only NAME[,NAME...]] [--devemu PATH]  (bench/run.sh runs it)
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "windows.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Stats {
  double min = 0, median = 0;
};

Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

stdfs::path scratch(const std::string& tag) {
  stdfs::path p = stdfs::temp_directory_path() / ("devemu-goals-" + std::to_string(::getpid()) + "-" + tag);
  stdfs::remove_all(p);
  stdfs::create_directories(p);
  return p;
}

void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Runs devemu to its end; host seconds, or a negative value when it failed.
// `switches` gets the host context switches the process made (voluntary and forced).
std::string devemuPath = (stdfs::path(DEVEMU_BINARY_DIR) / "emulator" / "devemu").string();

double runDevemu(const std::vector<std::string>& args, long* switches = nullptr) {
  std::vector<char*> argv;
  std::string bin = devemuPath;
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  auto t1 = Clock::now();
  if (switches) *switches = ru.ru_nvcsw + ru.ru_nivcsw;
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return seconds(t0, t1);
}

// The report's deviceTimeMs, read without a JSON library (this file stays light).
double deviceMs(const stdfs::path& report) {
  std::ifstream in(report);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto at = s.find("\"deviceTimeMs\"");
  if (at == std::string::npos) return -1;
  at = s.find(':', at);
  return std::strtod(s.c_str() + at + 1, nullptr);
}

struct Row {
  std::string name, unit;
  Stats value;
  std::string note;
};

// Device time over host time of whole devemu processes.
Row wholeProcess(const std::string& name, std::vector<std::string> args, int runs, double events) {
  stdfs::path dir = scratch(name);
  stdfs::path report = dir / "report.json";
  args.insert(args.end(), {"--report", report.string()});
  std::vector<double> ratios, perEvent, switches;
  double dev = 0;
  for (int i = 0; i < runs; ++i) {
    long sw = 0;
    double host = runDevemu(args, &sw);
    switches.push_back(double(sw));
    dev = deviceMs(report);
    if (host <= 0 || dev <= 0) {
      std::cerr << name << ": devemu failed\n";
      return {name, "x real time", {}, "FAILED"};
    }
    ratios.push_back(dev / 1000.0 / host);
    if (events > 0) perEvent.push_back(host / events * 1e6);
  }
  stdfs::remove_all(dir);
  Row r{name, "x real time", {}, ""};
  // Higher is better: the "min" column shows the slowest run, the median the middle one.
  Stats s = stats(ratios);
  r.value = s;
  std::ostringstream note;
  note.precision(3);
  note << dev / 1000.0 << " s device, " << stats(switches).median << " host switches";
  if (events > 0) {
    Stats e = stats(perEvent);
    note << ", " << e.min << " / " << e.median << " us an event";
  }
  r.note = note.str();
  return r;
}

// A small image whose programs are the probe acting out `actions`.
stdfs::path probeImage(const std::string& name, const std::string& actions) {
  stdfs::path im = scratch("image-" + name);
  put(im / "device.toml", "name = \"bench\"\n[screen]\nwidth = 320\nheight = 240\n");
  put(im / "registry.reg", "REGEDIT4\n\n");
  put(im / "fs" / "Windows" / "launcher.exe", "devemu-image program devemu-probe\n");
  put(im / "fs" / "Windows" / "Selvix.exe", "devemu-image program devemu-probe\n");
  put(im / "fs" / "Windows" / "probe.txt", actions);
  stdfs::create_directories(im / "card");
  return im;
}

// ---------------------------------------------------------------- file layer

constexpr int kFolders = 50, kFilesPerFolder = 100, kFileSize = 40 * 1024 + 967;  // 5,000 files, 200 MiB

void makeTree(const stdfs::path& root) {
  std::string data(kFileSize, 'd');
  for (int f = 0; f < kFolders; ++f) {
    stdfs::path dir = root / ("Folder" + std::to_string(f));
    stdfs::create_directories(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      data[i % data.size()] = char('a' + i % 26);
      std::ofstream(dir / ("rec" + std::to_string(i) + ".db"), std::ios::binary) << data;
    }
  }
}

// Depth first through the file calls, as device code empties a folder.
void deleteTree(const std::u16string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + u"\\*.*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::u16string p = dir + u"\\" + fd.cFileName;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) deleteTree(p);
      else DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

int copyTree(const char16_t* from, const char16_t* to) {
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_COPY;
  op.pFrom = from;
  op.pTo = to;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO;
  return SHFileOperationW(&op);
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Copy and delete through the layer and through coreutils, alternated so that
// both meet the same disk and the same load; ratios per pair.
std::vector<Row> fileLayer(int runs) {
  stdfs::path img = scratch("tree");
  stdfs::create_directories(img / "card");
  put(img / "device.toml", "[root]\ncapacity = 4294967296\n");
  makeTree(img / "fs" / "Src");
  std::string src = (img / "fs" / "Src").string(), dst = (img / "fs" / "Dst").string();
  std::vector<double> copyRatio, delRatio, layerCopy, layerDel;
  bool failed = false;
  {
    sim::Device d(img);
    d.trace().setKeep(false);
    d.sched().setWatchdogMs(3600 * 1000);  // one thread works for minutes without waiting
    sim::Process* p = d.spawnProcess("bench.exe", [&] {
      for (int i = 0; i < runs && !failed; ++i) {
        shell("sync");
        auto t0 = Clock::now();
        failed |= copyTree(u"\\Src\\*\0", u"\\Dst\0") != 0;
        auto t1 = Clock::now();
        shell("sync");
        auto t2 = Clock::now();
        deleteTree(u"\\Dst");
        auto t3 = Clock::now();
        shell("sync");
        // Coreutils on the host tree the device does not see: the layer's index is not touched.
        auto t4 = Clock::now();
        failed |= shell("cp -r '" + src + "' '" + dst + "-host'") != 0;
        auto t5 = Clock::now();
        shell("sync");
        auto t6 = Clock::now();
        failed |= shell("rm -rf '" + dst + "-host'") != 0;
        auto t7 = Clock::now();
        layerCopy.push_back(seconds(t0, t1));
        layerDel.push_back(seconds(t2, t3));
        copyRatio.push_back(seconds(t0, t1) / seconds(t4, t5));
        delRatio.push_back(seconds(t2, t3) / seconds(t6, t7));
      }
      return 0u;
    });
    d.sched().runUntil([p] { return p->exited; }, 1u << 30);
  }
  stdfs::remove_all(img);
  if (failed) return {{"copy", "x cp -r", {}, "FAILED"}, {"delete", "x rm -rf", {}, "FAILED"}};
  auto ms = [](const std::vector<double>& v) {
    std::ostringstream o;
    o.precision(3);
    o << "layer " << stats(v).min * 1000 << " / " << stats(v).median * 1000 << " ms";
    return o.str();
  };
  return {{"copy", "x cp -r", stats(copyRatio), ms(layerCopy) + " (lower is better)"},
          {"delete", "x rm -rf", stats(delRatio), ms(layerDel) + " (lower is better)"}};
}

Row mount(int runs) {
  stdfs::path img = scratch("mount");
  stdfs::create_directories(img / "card");
  put(img / "device.toml", "[root]\ncapacity = 4294967296\n");
  stdfs::create_directories(img / "fs" / "Big");
  for (int i = 0; i < 100000; ++i) std::ofstream(img / "fs" / "Big" / ("entry" + std::to_string(i) + ".dat"));
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    sim::Device d(img);
    t.push_back(seconds(t0, Clock::now()));
  }
  stdfs::remove_all(img);
  return {"mount", "s", stats(t), "100,000 entries in one folder (lower is better)"};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--devemu" && i + 1 < argc) devemuPath = argv[++i];  // another build, to compare
    else {
      std::cerr << "usage: bench_goals [--runs N] [--only factory,timers,sleeps,files,mount] [--devemu PATH]\n";
      return 2;
    }
  }
  auto wanted = [&](const std::string& n) { return only.empty() || ("," + only + ",").find("," + n + ",") != std::string::npos; };
  std::string src = DEVEMU_SOURCE_DIR;
  std::vector<Row> rows;
  if (wanted("factory"))
    rows.push_back(wholeProcess("factory",
                                {"boot", "--headless", "--image", src + "/images/default", "--script",
                                 src + "/scenarios/factory-all-yes.script"},
                                runs, 0));
  if (wanted("timers")) {
    stdfs::path im = probeImage("timers", "timers 86400 1000\n");
    rows.push_back(wholeProcess("timers", {"boot", "--headless", "--image", im.string()}, runs, 86400));
    stdfs::remove_all(im);
  }
  if (wanted("sleeps")) {
    stdfs::path im = probeImage("sleeps", "sleeps 86400 1000\n");
    rows.push_back(wholeProcess("sleeps", {"boot", "--headless", "--image", im.string()}, runs, 86400));
    stdfs::remove_all(im);
  }
  if (wanted("files"))
    for (auto& r : fileLayer(std::max(1, runs / 2))) rows.push_back(r);
  if (wanted("mount")) rows.push_back(mount(std::max(1, runs / 3)));

  std::printf("%-8s %14s %14s  %-12s %s\n", "goal", "min", "median", "unit", "note");
  for (auto& r : rows)
    std::printf("%-8s %14.4g %14.4g  %-12s %s\n", r.name.c_str(), r.value.min, r.value.median, r.unit.c_str(),
                r.note.c_str());
  for (auto& r : rows)
    if (r.note == "FAILED") return 1;
  return 0;
}
