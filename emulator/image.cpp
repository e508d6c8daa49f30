#include "emulator/image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/sim/fs.h"
#include "platform/sim/image_config.h"
#include "platform/sim/registry.h"
#include "platform/sim/storage.h"
#include "platform/sim/trace.h"

namespace fs = std::filesystem;

namespace emu {

namespace {
// The temporary copy a signal must remove; empty when there is none.
std::mutex gTempMutex;
fs::path gTempDir;
std::vector<fs::path> gTempFiles;  // outputs being written beside their place
}  // namespace

void removeOnSignals(const fs::path& file) {
  std::lock_guard<std::mutex> lock(gTempMutex);
  gTempFiles.push_back(file);
}

void forgetOnSignals(const fs::path& file) {
  std::lock_guard<std::mutex> lock(gTempMutex);
  std::erase(gTempFiles, file);
}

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
      // An interrupted wait (a sanitizer stopping the threads to check for leaks as the
      // run exits) is no second signal: wait on for what is left of the ten seconds.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timespec limit{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        int again = sigtimedwait(&set, nullptr, &limit);
        if (again > 0) {
          sig = again;
          break;
        }
        if (errno != EINTR) break;
      }
    }
    std::lock_guard<std::mutex> lock(gTempMutex);
    std::error_code ec;
    if (!gTempDir.empty()) fs::remove_all(gTempDir, ec);
    for (const auto& f : gTempFiles) ::unlink(f.c_str());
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
// host outside its image (and a link loop has no end), so the image is refused. In a
// kept state, which the device writes in place, a file with a second name (a hard link)
// would carry the device's writes to that other name, so it is refused too.
void refuseLinks(const fs::path& dir, bool kept) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  // Device names ignore case: two host names that fold to one would be one file there.
  std::unordered_map<std::string, fs::path> folded;
  for (; !ec && it != end; it.increment(ec)) {
    std::u16string name = sim::foldName(sim::utf16(it->path().filename().string()));
    if (name != u".keep" && name.rfind(u".devemu", 0) != 0) {  // not on the device
      auto [at, fresh] = folded.emplace(it->path().parent_path().string() + '/' + sim::utf8(name), it->path());
      if (!fresh)
        throw ImageProblem(at->second.string() + " and " + it->path().filename().string() +
                           ": two names the device cannot tell apart (its names ignore case)");
    }
    // The kind comes with the listing; only a kept state needs a stat, for the link count.
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st))
      throw ImageProblem(it->path().string() + ": a symbolic link; a device image holds only files and folders");
    if (!fs::is_regular_file(st) && !fs::is_directory(st))
      throw ImageProblem(it->path().string() + ": neither a file nor a folder; a device image holds only those");
    struct stat ls {};
    if (kept && fs::is_regular_file(st) && ::lstat(it->path().c_str(), &ls) == 0 && ls.st_nlink > 1)
      throw ImageProblem(it->path().string() + ": a file with " + std::to_string(ls.st_nlink) +
                         " names (a hard link); the device would write its other names too");
  }
  if (ec) throw ImageProblem(dir.string() + ": cannot read the image folder: " + ec.message());
}

// The host folder of the volume mounted at MOUNT, as the device's file system finds it.
fs::path volumeFolder(const sim::ImageConfig& cfg, const std::u16string& mount) {
  for (const auto& v : cfg.volumes)
    if (sim::sameName(v.mount, mount) && !v.dir.empty()) return cfg.dir / v.dir;
  return cfg.dir / "fs" / sim::utf8(mount.substr(1));
}

}  // namespace

std::vector<fs::path> volumeFolders(const sim::ImageConfig& cfg) {
  std::vector<fs::path> folders{cfg.dir / "fs", cfg.dir / "card"};
  for (const auto& v : cfg.volumes) folders.push_back(volumeFolder(cfg, v.mount));
  for (const auto& st : cfg.stores)
    for (const auto& p : st.partitions)
      if (!p.volume.empty()) folders.push_back(volumeFolder(cfg, p.volume));
  return folders;
}

namespace {

// What device.toml names must be there as it says: every volume's folder a folder (or
// missing, made empty at boot), the GPS log a file.
void checkFolders(const sim::ImageConfig& cfg) {
  std::error_code ec;
  for (const auto& f : volumeFolders(cfg))
    if (fs::exists(fs::symlink_status(f, ec)) && !fs::is_directory(fs::symlink_status(f, ec)))
      throw ImageProblem(f.string() + ": a file where the device has a volume's folder");
  if (!cfg.gpsSource.empty() && !fs::is_regular_file(cfg.dir / cfg.gpsSource, ec))
    throw ImageProblem((cfg.dir / "device.toml").string() + ": gps.source: " + (cfg.dir / cfg.gpsSource).string() +
                       ": no such file");
}

}  // namespace

sim::ImageConfig checkImage(const fs::path& dir, bool kept) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ImageProblem(dir.string() + ": no such image folder");
  refuseLinks(dir, kept);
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
  checkFolders(cfg);
  // A broken registry must stop the run before a working copy is made, naming this file
  // (the image's registry.reg, and the hive a device saved there).
  try {
    sim::Registry::checkFile(dir / "registry.reg");
    if (std::u16string vol = sim::registryVolume(cfg); !vol.empty()) {
      fs::path hive = volumeFolder(cfg, vol) / "registry.hv";
      if (fs::exists(hive, ec)) sim::Registry::checkFile(hive);
    }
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

namespace {
constexpr const char* kStateMark = ".devemu-state";
}

WorkingCopy::WorkingCopy(fs::path image, std::optional<fs::path> state)
    : image_(std::move(image)), state_(std::move(state)) {
  source_ = image_;
  if (!state_) return;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(*state_, ec);
  if (!fs::exists(st)) return;
  if (fs::is_directory(st) && fs::is_empty(*state_, ec)) {
    stateWasEmpty_ = true;
    return;
  }
  // A --state folder that is neither empty nor a working copy is someone else's: leave it be.
  if (!fs::is_directory(st) || !fs::exists(*state_ / "device.toml", ec))
    throw ImageProblem(state_->string() + ": exists and is not a device working copy (no device.toml)");
  // Older versions copied the image into the state in place, and a run stopped during the
  // copy left a state that looks whole.
  if (!fs::exists(*state_ / kStateMark, ec))
    throw ImageProblem(state_->string() + ": kept by an older devemu, which may have left it half made (it has no " +
                       kStateMark + "); delete it to make it again from the image, or, if you know it is whole, " +
                       "create the empty file " + (*state_ / kStateMark).string() + " to keep it");
  lock(*state_);
  source_ = *state_;
}

void WorkingCopy::lock(const fs::path& state) {
  fs::path mark = state / kStateMark;
  lockFd_ = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd_ < 0) throw ImageProblem(mark.string() + ": cannot open: " + std::strerror(errno));
  // An advisory lock, which the system drops with the process however it ends.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[64] = {};
    ssize_t n = ::pread(lockFd_, buf, sizeof buf - 1, 0);
    ::close(lockFd_);
    lockFd_ = -1;
    if (err != EWOULDBLOCK) throw ImageProblem(mark.string() + ": cannot lock: " + std::strerror(err));
    long pid = 0;
    if (n > 0) std::sscanf(buf, "devemu pid %ld", &pid);
    throw ImageProblem(state.string() + ": in use by another devemu run (" +
                       (pid > 0 ? "process " + std::to_string(pid) : std::string("process unknown")) +
                       "); a kept device takes one run at a time");
  }
  std::string who = "devemu pid " + std::to_string(::getpid()) + "\n";
  // Written over the last holder's, then cut: never empty for a run that reads it now.
  if (::pwrite(lockFd_, who.data(), who.size(), 0) != ssize_t(who.size()) || ::ftruncate(lockFd_, off_t(who.size())) != 0)
    throw ImageProblem(mark.string() + ": cannot write: " + std::strerror(errno));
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
    if (source_ != *state_) makeState();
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

void WorkingCopy::makeState() {
  // Made beside its place and renamed into it: a state is whole or absent, whatever stops
  // the copy (a signal, a full disk).
  fs::path abs = fs::absolute(*state_).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();
  fs::path parent = abs.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::string leaf = abs.filename().string();
  leaf.insert(0, 1, '.');
  leaf += ".devemu-new-XXXXXX";
  std::string tmpl = (parent / leaf).string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error(state_->string() + ": cannot make the state folder beside it: " + std::strerror(errno));
  fs::path making = tmpl;
  {
    std::lock_guard<std::mutex> lock(gTempMutex);
    gTempDir = making;
  }
  auto drop = [&] {
    std::lock_guard<std::mutex> lock(gTempMutex);
    gTempDir.clear();
    std::error_code ignored;
    fs::remove_all(making, ignored);
  };
  try {
    copyImage(image_, making);
    fs::path mark = making / kStateMark;
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(mark.string() + ": " + std::strerror(errno));
    ::close(fd);
    lock(making);
  } catch (const fs::filesystem_error& e) {
    drop();
    throw std::runtime_error(state_->string() + ": the state could not be made (nothing was kept): " +
                             e.code().message() + ": " + e.path1().string());
  } catch (...) {
    drop();
    throw;
  }
  std::lock_guard<std::mutex> guard(gTempMutex);
  if (stateWasEmpty_) ::rmdir(abs.c_str());
  if (::rename(making.c_str(), abs.c_str()) != 0) {
    int err = errno;
    gTempDir.clear();
    std::error_code ignored;
    fs::remove_all(making, ignored);
    ::close(lockFd_);
    lockFd_ = -1;
    if (stateWasEmpty_) fs::create_directory(abs, ignored);
    if (err == ENOTEMPTY || err == EEXIST) {
      lock(abs);  // says which run holds it
      ::close(lockFd_);
      lockFd_ = -1;
      throw ImageProblem(state_->string() + ": made by another devemu run meanwhile; a kept device takes one run at a time");
    }
    throw std::runtime_error(state_->string() + ": cannot put the state in place: " + std::strerror(err));
  }
  gTempDir.clear();
  made_ = true;
}

void WorkingCopy::abandon() {
  if (!made_) return;
  std::error_code ec;
  fs::remove_all(*state_, ec);
  if (stateWasEmpty_) fs::create_directory(*state_, ec);
  made_ = false;
}

WorkingCopy::~WorkingCopy() {
  discard();
  if (lockFd_ >= 0) ::close(lockFd_);
}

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
