// The launcher's costs: device time from boot to the start of its target (with
// and without the card), and the database backup and the emptying of a folder
// tree beside cp -r and rm -rf on the same tree.
//
//   bench_launcher_bench [--db-files=5000] [--db-mb=200] [benchmark flags]
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "launcher/launcher.h"
#include "platform/sim/device.h"
#include "tests/support/test_image.h"

namespace {

namespace stdfs = std::filesystem;

// Defaults for the database tree; main overwrites them from --db-files and --db-mb before any
// benchmark runs.
int gFiles = 5000;
int gMegabytes = 200;

// The root and the \AppFlash volume each get 1099511627776 bytes (2^40), and store DSK1: gets a
// partition named App of type 0x41 placed on that volume.
const char* kStores = R"(
[root]
capacity = 1099511627776

[[volumes]]
mount = "\\AppFlash"
capacity = 1099511627776

[[stores]]
device = "DSK1:"
[[stores.partitions]]
name = "App"
type = 0x41
volume = "\\AppFlash"
)";

// The registry profile's Folder value matches the volume's mount name in kStores.
const char* kProfiles =
    "[HKEY_LOCAL_MACHINE\\System\\StorageManager\\Profiles\\FlashDrv\\APPFATFS]\n\"Folder\"=\"AppFlash\"\n\n";

// Device milliseconds from the launcher's start to the start of its target.
void BM_BootToTarget(benchmark::State& state) {
  // Comes from the Arg list below: 1 boots with the card, 0 appends a [card] section that marks it
  // not inserted.
  bool card = state.range(0) != 0;
  testimg::TestImage img;
  img.toml(std::string(kStores) + (card ? "" : "\n[card]\ninserted = false\n")).reg(kProfiles);
  // The launcher and its target are both given programs; the target is the one under
  // \AppFlash\KVAP01.
  img.program("\\Windows\\launcher.exe", "launcher").program("\\AppFlash\\KVAP01\\Shell.exe", "navapp");
  uint64_t deviceMs = 0;
  for (auto _ : state) {
    auto d = img.boot();
    // Clearing the trace after boot means the CreateProcessW entry found below is the launcher's
    // call, not one made during boot.
    d->trace().clear();
    uint32_t err = 0;
    d->startProcess(u"\\Windows\\launcher.exe", u"", err);
    // Runs until a CreateProcessW entry shows up in the trace, passing 10000 as the bound.
    d->sched().runUntil([&] { return !d->trace().find("CreateProcessW").empty(); }, 10000);
    // The "t" field of the first such entry is taken as the device time; at(0) throws when none
    // appeared. Only the last iteration's value reaches the counter.
    deviceMs = d->trace().find("CreateProcessW").at(0)["t"].get<uint64_t>();
  }
  state.counters["device_ms"] = static_cast<double>(deviceMs);
}
BENCHMARK(BM_BootToTarget)->ArgName("card")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A database tree of gFiles files and gMegabytes in 20 folders.
void MakeDatabase(const stdfs::path& root) {
  stdfs::create_directories(root);
  // Bytes per file = MiB * 1048576 / files, e.g. 200 * 1048576 / 5000 = 41943 after integer
  // division; --db-mb=0 gives empty files.
  size_t size = static_cast<size_t>(gMegabytes) * 1024 * 1024 / static_cast<size_t>(gFiles);
  std::string data(size, 'd');
  for (int i = 0; i < gFiles; ++i) {
    // Files go round-robin into sub0..sub19, and the first 20 indices create those folders, so
    // fewer than 20 files means fewer folders.
    stdfs::path dir = root / ("sub" + std::to_string(i % 20));
    if (i < 20) stdfs::create_directories(dir);
    std::ofstream(dir / ("rec" + std::to_string(i) + ".db"), std::ios::binary) << data;
  }
}

// Built once per benchmark: the database is written on the host under the image's
// \AppFlash\DataBase, and backup() is where the copy is expected to land.
struct DbImage {
  testimg::TestImage img;
  DbImage() {
    img.toml(kStores).reg(kProfiles);
    MakeDatabase(img.host("\\AppFlash\\DataBase"));
  }
  stdfs::path source() { return img.host("\\AppFlash\\DataBase"); }
  stdfs::path backup() { return img.host("\\Windows\\DataBase"); }
};

int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string Quote(const stdfs::path& p) { return "'" + p.string() + "'"; }

void BM_CopyDatabaseFolder(benchmark::State& state) {
  DbImage db;
  for (auto _ : state) {
    // Removing the previous backup and booting a fresh device are kept out of the timed span.
    state.PauseTiming();
    stdfs::remove_all(db.backup());
    auto d = db.img.boot();
    d->trace().setKeep(false);  // as in devemu's long runs: the trace goes to its file only
    state.ResumeTiming();
    int ok = 0;
    testimg::runOnDevice(*d, [&] {
      // A nonzero result counts as success; the roots are passed with trailing backslashes.
      ok = CopyDatabaseFolder(u"\\AppFlash\\", u"\\Windows\\");
      return 0u;
    });
    state.PauseTiming();
    if (!ok) state.SkipWithError("copy failed");
    // The device is torn down with timing paused, so shutdown cost is not counted.
    d.reset();
    state.ResumeTiming();
  }
  // Bytes per second are reported against the configured size, not against what was actually
  // copied.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gMegabytes) * 1024 * 1024);
}
BENCHMARK(BM_CopyDatabaseFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CpR(benchmark::State& state) {
  DbImage db;
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(db.backup());
    state.ResumeTiming();
    // The backup folder was removed above, so cp -r creates it as a copy of DataBase, matching the
    // layer's result.
    if (Shell("cp -r " + Quote(db.source()) + " " + Quote(db.backup())) != 0) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gMegabytes) * 1024 * 1024);
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DeleteFolderTree(benchmark::State& state) {
  DbImage db;
  // A pristine copy of the tree, made once, from which the source is restored before every
  // iteration.
  stdfs::path spare = db.img.path() / "spare";
  stdfs::copy(db.source(), spare, stdfs::copy_options::recursive);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(db.source());
    stdfs::copy(spare, db.source(), stdfs::copy_options::recursive);
    auto d = db.img.boot();
    d->trace().setKeep(false);  // as in devemu's long runs: the trace goes to its file only
    state.ResumeTiming();
    testimg::runOnDevice(*d, [&] {
      DeleteFolderTree(u"\\AppFlash\\DataBase");
      return 0u;
    });
    state.PauseTiming();
    // Success is judged on the host side: the source folder must be gone after the device run.
    if (stdfs::exists(db.source())) state.SkipWithError("tree not deleted");
    d.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeleteFolderTree)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RmRf(benchmark::State& state) {
  DbImage db;
  stdfs::path spare = db.img.path() / "spare";
  stdfs::copy(db.source(), spare, stdfs::copy_options::recursive);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(db.source());
    stdfs::copy(spare, db.source(), stdfs::copy_options::recursive);
    state.ResumeTiming();
    // The source was rebuilt from the spare with timing paused, so only rm -rf is measured.
    if (Shell("rm -rf " + Quote(db.source())) != 0) state.SkipWithError("rm failed");
  }
}
BENCHMARK(BM_RmRf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest goes to the benchmark library.
  int kept = 1;
  // Removes this program's own flags and packs every other argument toward the front of argv, so
  // `kept` ends as the count the benchmark library sees; --db-files is clamped to at least 1, so
  // MakeDatabase never divides by zero, and a non-number reads as 0.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--db-files=", 11) == 0)
      gFiles = std::max(1, std::atoi(argv[i] + 11));
    else if (std::strncmp(argv[i], "--db-mb=", 8) == 0)
      gMegabytes = std::max(0, std::atoi(argv[i] + 8));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  // Initialize only sees the arguments left after the --db- flags were taken out.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
