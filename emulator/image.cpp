#include "emulator/image.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/sim/image_config.h"
#include "platform/sim/registry.h"

namespace fs = std::filesystem;

namespace emu {

namespace {
// The temporary copy a signal must remove; empty when there is none.
std::mutex gTempMutex;
fs::path gTempDir;
}  // namespace

namespace {
std::atomic<int> gStopSignal{0};
std::atomic<bool> gRunEndsItself{false};
}  // namespace

int stopSignal() { return gStopSignal.load(std::memory_order_relaxed); }
void runEndsItselfOnSignals(bool on) { gRunEndsItself = on; }

void removeWorkingCopyOnSignals() {
  // Blocked in every thread, the signals reach only the waiting thread below,
  // where removing a folder is safe (a handler could not allocate).
  static sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    if (gRunEndsItself && sig != SIGHUP) {
      // A run writes its report, JUnit file and last screenshot and leaves by itself;
      // a second signal, or a run that has not left within ten seconds, ends it here.
      gStopSignal = sig;
      timespec limit{10, 0};
      int again = sigtimedwait(&set, nullptr, &limit);
      if (again > 0) sig = again;
    }
    std::lock_guard<std::mutex> lock(gTempMutex);
    std::error_code ec;
    if (!gTempDir.empty()) fs::remove_all(gTempDir, ec);
    std::fflush(nullptr);
    _exit(128 + sig);
  }).detach();
}

fs::path homeDir() {
  if (const char* h = std::getenv("DEVEMU_HOME"); h && *h) return h;
  // Installed: bin/devemu with its images and scenarios in share/devemu. From the build
  // tree there is no such folder beside it, and the source tree is home.
  std::error_code ec;
  fs::path installed = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "share" / "devemu";
  if (!ec && fs::is_directory(installed / "images", ec)) return installed;
  return DEVEMU_SOURCE_DIR;
}
fs::path defaultImage() { return homeDir() / "images" / "default"; }
fs::path shippedScenario(const std::string& name) { return homeDir() / "scenarios" / name; }

namespace {

// Only files and folders are part of a device: a link would let the device reach the
// host outside its image (and a link loop has no end), so the image is refused.
void refuseLinks(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st))
      throw ImageProblem(it->path().string() + ": a symbolic link; a device image holds only files and folders");
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
      throw ImageProblem(it->path().string() + ": neither a file nor a folder; a device image holds only those");
  }
  if (ec) throw ImageProblem(dir.string() + ": cannot read the image folder: " + ec.message());
}

}  // namespace

sim::ImageConfig checkImage(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ImageProblem(dir.string() + ": no such image folder");
  refuseLinks(dir);
  if (!fs::is_regular_file(dir / "device.toml", ec))
    throw ImageProblem((dir / "device.toml").string() + ": missing (an image folder holds device.toml)");
  sim::ImageConfig cfg;
  try {
    cfg = sim::loadImageConfig(dir);
  } catch (const sim::ImageError& e) {
    throw ImageProblem(e.what());
  } catch (const std::exception& e) {
    throw ImageProblem((dir / "device.toml").string() + ": " + e.what());
  }
  // A broken registry must stop the run before a working copy is made, naming this file.
  try {
    sim::Registry::checkFile(dir / "registry.reg");
  } catch (const sim::ImageError& e) {
    throw ImageProblem(e.what());
  }
  return cfg;
}

void copyImage(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  // Links are never followed: what one pointed at is not copied into the device.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    // Lexically: fs::relative resolves both paths through the host (a readlink per component).
    fs::path target = to / it->path().lexically_relative(from);
    fs::file_status st = it->symlink_status();
    if (fs::is_directory(st))
      fs::create_directory(target, it->path());
    else if (fs::is_regular_file(st))
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    else
      throw ImageProblem(it->path().string() + ": neither a file nor a folder; a device image holds only those");
  }
}

WorkingCopy::WorkingCopy(fs::path image, std::optional<fs::path> state)
    : image_(std::move(image)), state_(std::move(state)) {
  std::error_code ec;
  source_ = (state_ && fs::exists(*state_ / "device.toml", ec)) ? *state_ : image_;
  // A --state folder that is neither empty nor a working copy is someone else's: leave it be.
  if (state_ && source_ != *state_ && fs::exists(*state_, ec) &&
      (!fs::is_directory(*state_, ec) || !fs::is_empty(*state_, ec)))
    throw ImageProblem(state_->string() + ": exists and is not a device working copy (no device.toml)");
}

namespace {
uint64_t addCapped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What the files of an image folder hold now (it may already hold more than a volume's capacity).
uint64_t imageBytes(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n = addCapped(n, it->file_size(ec));
  return n;
}
}  // namespace

uint64_t deviceRoom(const sim::ImageConfig& cfg) {
  uint64_t room = addCapped(cfg.rootCapacity, cfg.cardCapacity);
  for (const auto& v : cfg.volumes) room = addCapped(room, v.capacity);
  // A partition the storage manager mounts may be a volume of its own (counted twice at worst).
  for (const auto& s : cfg.stores)
    for (const auto& p : s.partitions)
      if (!p.volume.empty())
        room = addCapped(room, p.sectors ? (p.sectors > UINT64_MAX / 512 ? UINT64_MAX : p.sectors * 512) : 16ull << 20);
  return room;
}

fs::path workingCopyParent(uint64_t room, const fs::path& shm) {
  // A user who names a temporary folder (as the C++ library reads them) gets it.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
    if (const char* t = std::getenv(name); t && *t) return fs::temp_directory_path();
  // Creating and removing the copy on a disk can cost as much as a short run; in memory it
  // is nearly free. Only where the device cannot outgrow what is free there, with as much
  // again to spare for runs started beside it.
  struct statvfs v{};
  if (::statvfs(shm.c_str(), &v) == 0 && ::access(shm.c_str(), W_OK | X_OK) == 0 && v.f_frsize > 0) {
    uint64_t free = v.f_bavail > UINT64_MAX / v.f_frsize ? UINT64_MAX : uint64_t(v.f_bavail) * v.f_frsize;
    if (free / 2 >= room) return shm;
  }
  return fs::temp_directory_path();
}

void WorkingCopy::create(uint64_t room) {
  if (state_) {
    dir_ = *state_;
    if (source_ != *state_) copyImage(image_, dir_);
    return;
  }
  fs::path parent = workingCopyParent(addCapped(room, imageBytes(image_)));
  std::string tmpl = (parent / "devemu-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw ImageProblem("cannot create a working folder in " + parent.string());
  dir_ = tmpl;
  temporary_ = true;
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    gTempDir = dir_;
  }
  copyImage(image_, dir_);
}

WorkingCopy::~WorkingCopy() { discard(); }

void WorkingCopy::discard() {
  if (temporary_) {
    std::lock_guard<std::mutex> lock(gTempMutex);
    gTempDir.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    temporary_ = false;
  }
}

}  // namespace emu
