// devemu's speed and size: device time over host time for a run dominated by
// sleeps and timers (goal: at least 1000x real time), and the peak resident
// size of a headless devemu run (goal: under 50 MB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "emulator/image.h"
#include "emulator/session.h"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A small image whose first program is the probe acting out `actions`.
fs::path probeImage(const std::string& name, const std::string& actions) {
  fs::path im = fs::temp_directory_path() / ("devemu-bench-" + name);
  fs::remove_all(im);
  put(im / "device.toml", "name = \"bench\"\n[screen]\nwidth = 320\nheight = 240\n");
  put(im / "registry.reg", "REGEDIT4\n\n");
  put(im / "fs" / "Windows" / "launcher.exe", "devemu-image program devemu-probe\n");
  put(im / "fs" / "Windows" / "Selvix.exe", "devemu-image program devemu-probe\n");
  put(im / "fs" / "Windows" / "probe.txt", actions);
  fs::create_directories(im / "card");
  return im;
}

// 600 ticks of a 100 ms window timer, then 1,000 sleeps of 50 ms: 110 s of device time.
void BM_SleepsAndTimers(benchmark::State& state) {
  fs::path im = probeImage("timers", "timers 600 100\nsleeps 1000 50\n");
  double deviceMs = 0, hostMs = 0;
  for (auto _ : state) {
    emu::Options o;
    o.headless = true;
    o.image = im;
    emu::WorkingCopy work(im, std::nullopt);
    work.create();
    emu::Session s(o, work, std::nullopt);
    auto t0 = std::chrono::steady_clock::now();
    int rc = s.run();
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) state.SkipWithError("the run failed");
    deviceMs += s.report().value("deviceTimeMs", 0.0);
    hostMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  state.counters["device_ms"] = deviceMs / double(state.iterations());
  state.counters["x_real_time"] = hostMs > 0 ? deviceMs / hostMs : 0;
  fs::remove_all(im);
}
BENCHMARK(BM_SleepsAndTimers)->Unit(benchmark::kMillisecond)->Iterations(5);

// Peak resident size of a headless devemu run of the shipped factory scenario.
void BM_HeadlessRunPeakRss(benchmark::State& state) {
  fs::path bin = fs::path(DEVEMU_BINARY_DIR) / "emulator" / "devemu";
  fs::path script = fs::path(DEVEMU_SOURCE_DIR) / "scenarios" / "factory-all-yes.script";
  long peakKb = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      execl(bin.c_str(), "devemu", "boot", "--headless", "--script", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) state.SkipWithError("devemu did not run");
    peakKb = std::max(peakKb, ru.ru_maxrss);
  }
  state.counters["peak_rss_MB"] = double(peakKb) / 1024.0;
}
BENCHMARK(BM_HeadlessRunPeakRss)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
