// The device's file system: name lookups against folder size, and copying and
// deleting a 5,000-file tree through the layer next to cp -r and rm -rf.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "windows.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds an empty image folder for one benchmark, named after this process and `tag`, with empty
// fs and card folders and a root capacity of 4294967296 bytes (4 GiB); removing the folder first
// means a leftover from a run with the same pid and tag cannot change the results.
stdfs::path freshImage(const std::string& tag) {
  stdfs::path dir = stdfs::temp_directory_path() / ("devemu-fsbench-" + std::to_string(::getpid()) + "-" + tag);
  stdfs::remove_all(dir);
  stdfs::create_directories(dir / "fs");
  stdfs::create_directories(dir / "card");
  std::ofstream(dir / "device.toml") << "[root]\ncapacity = 4294967296\n";
  return dir;
}

// Runs `body` on a simulated thread of the device and waits for it.
void onDevice(sim::Device& d, const std::function<void()>& body) {
  // The lambda holds `body` by reference, which holds because runUntil below waits for the process
  // before onDevice returns; 0u is the device process's exit code.
  sim::Process* p = d.spawnProcess("bench.exe", [&] {
    body();
    return 0u;
  });
  // Drives the device scheduler until the process has exited, with 1u << 30 (1,073,741,824) as the
  // bound passed for the wait.
  d.sched().runUntil([p] { return p->exited; }, 1u << 30);
}

// ---------------------------------------------------------------- lookups

void BM_LookupInFolder(benchmark::State& state) {
  // The folder size under test, taken from the Arg list below: 10, 1000 or 10000 files.
  const int n = static_cast<int>(state.range(0));
  stdfs::path img = freshImage("lookup" + std::to_string(n));
  stdfs::create_directories(img / "fs" / "Big");
  // Each file is created empty by a temporary ofstream; only the names matter for lookups and
  // listings.
  for (int i = 0; i < n; ++i) std::ofstream(img / "fs" / "Big" / ("file" + std::to_string(i) + ".dat"));
  {
    sim::Device d(img);
    d.trace().setKeep(false);
    onDevice(d, [&] {
      // Names spread over the folder, in another case than on the host.
      std::vector<std::u16string> names;
      // Spreads 64 names over the folder, e.g. with n = 1000 the last is i = 63 → 63 * 1000 / 64 =
      // 984 → \BIG\FILE984.DAT; with n = 10 several indices repeat because of integer division.
      for (int i = 0; i < 64; ++i) names.push_back(u"\\BIG\\FILE" + sim::utf16(std::to_string(i * n / 64)) + u".DAT");
      size_t k = 0;
      // The benchmark loop runs inside the device thread, so each timed iteration is one
      // GetFileAttributesW call made by device code; `k++ & 63` cycles through the 64 names.
      for (auto _ : state) {
        DWORD a = GetFileAttributesW(names[k++ & 63].c_str());
        benchmark::DoNotOptimize(a);
      }
    });
  }
  stdfs::remove_all(img);
}
// The timed loop runs on a device thread rather than the benchmark's own thread, so wall-clock
// time is the figure reported.
BENCHMARK(BM_LookupInFolder)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// A whole listing of the same folders, for scale.
void BM_ListFolder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  stdfs::path img = freshImage("list" + std::to_string(n));
  stdfs::create_directories(img / "fs" / "Big");
  for (int i = 0; i < n; ++i) std::ofstream(img / "fs" / "Big" / ("file" + std::to_string(i) + ".dat"));
  {
    sim::Device d(img);
    onDevice(d, [&] {
      for (auto _ : state) {
        WIN32_FIND_DATAW fd;
        // FindFirstFileW already fills `fd` with the first entry; the empty while loop fetches the
        // rest until FindNextFileW returns false.
        HANDLE h = FindFirstFileW(u"\\Big\\*.*", &fd);
        while (FindNextFileW(h, &fd)) {
        }
        FindClose(h);
      }
    });
  }
  stdfs::remove_all(img);
  // Entries listed per iteration times iterations, so the report shows entries per second and the
  // three folder sizes can be compared.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListFolder)->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime();

// ---------------------------------------------------------------- tree copy and delete

constexpr int kFolders = 50, kFilesPerFolder = 100, kFileSize = 8192;

// 50 folders of 100 files of 8192 bytes: 5,000 files and 40,960,000 bytes in all, each file filled
// with 'd'.
void makeTree(const stdfs::path& root) {
  std::string data(kFileSize, 'd');
  for (int f = 0; f < kFolders; ++f) {
    stdfs::path dir = root / ("Folder" + std::to_string(f));
    stdfs::create_directories(dir);
    for (int i = 0; i < kFilesPerFolder; ++i) std::ofstream(dir / ("rec" + std::to_string(i) + ".db")) << data;
  }
}

// Depth first through the file calls, as device code empties a folder.
void deleteTree(const std::u16string& dir) {
  // Files are deleted while the folder is still being enumerated, and subfolders are emptied
  // before the parent; RemoveDirectoryW runs after FindClose, and also when the folder could not
  // be listed.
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

// pFrom and pTo are lists ended by two null characters, which is why callers pass literals with an
// explicit \0 before the implicit one; returns SHFileOperationW's result, 0 on success.
int copyTree(const char16_t* from, const char16_t* to) {
  SHFILEOPSTRUCTW op = {};
  op.wFunc = FO_COPY;
  op.pFrom = from;
  op.pTo = to;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO;
  return SHFileOperationW(&op);
}

// Builds the source tree on construction and removes the whole image folder on destruction,
// including when a benchmark stops through SkipWithError.
struct TreeImage {
  stdfs::path dir;
  TreeImage() : dir(freshImage("tree")) { makeTree(dir / "fs" / "Src"); }
  ~TreeImage() { stdfs::remove_all(dir); }
};

void BM_TreeCopy_Layer(benchmark::State& state) {
  TreeImage img;
  sim::Device d(img.dir);
  d.trace().setKeep(false);
  onDevice(d, [&] {
    for (auto _ : state) {
      auto t0 = Clock::now();
      // The "\Src\*" pattern copies the contents of Src, so Dst ends up holding Folder0..Folder49
      // directly, the same layout cp -r produces below.
      int rc = copyTree(u"\\Src\\*\0", u"\\Dst\0");
      // Manual time covers only the copy; the deleteTree that follows is untimed and empties Dst
      // again for the next iteration.
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      if (rc) state.SkipWithError("copy failed");
      deleteTree(u"\\Dst");
    }
  });
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_TreeCopy_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TreeCopy_CpR(benchmark::State& state) {
  TreeImage img;
  std::string src = (img.dir / "fs" / "Src").string(), dst = (img.dir / "fs" / "Dst").string();
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Dst does not exist at this point, so cp -r creates it as a copy of Src rather than nesting
    // Src inside it.
    int rc = std::system(("cp -r '" + src + "' '" + dst + "'").c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (rc) state.SkipWithError("cp failed");
    // Without this removal the next cp -r would copy into Dst/Src and time a different layout.
    stdfs::remove_all(dst);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_TreeCopy_CpR)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TreeDelete_Layer(benchmark::State& state) {
  TreeImage img;
  sim::Device d(img.dir);
  d.trace().setKeep(false);
  onDevice(d, [&] {
    for (auto _ : state) {
      // The copy only restores Dst for the delete and stays outside the timed span.
      if (copyTree(u"\\Src\\*\0", u"\\Dst\0")) state.SkipWithError("copy failed");
      auto t0 = Clock::now();
      deleteTree(u"\\Dst");
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  });
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_TreeDelete_Layer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TreeDelete_RmRf(benchmark::State& state) {
  TreeImage img;
  std::string src = (img.dir / "fs" / "Src").string(), dst = (img.dir / "fs" / "Dst").string();
  for (auto _ : state) {
    // As in the layer variant, the copy is setup and untimed; only rm -rf is measured.
    if (std::system(("cp -r '" + src + "' '" + dst + "'").c_str())) state.SkipWithError("cp failed");
    auto t0 = Clock::now();
    int rc = std::system(("rm -rf '" + dst + "'").c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (rc) state.SkipWithError("rm failed");
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_TreeDelete_RmRf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
