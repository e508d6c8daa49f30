// Where a run's temporary working copy goes: the temporary folder the user names, else
// memory when it can hold all the device may store, else the system's temporary folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/image.h"

namespace {

namespace fs = std::filesystem;

// For one case: the temporary-folder variables cleared but one, and put back after.
class TempVars {
 public:
  TempVars(const char* name, const char* value) {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
    if (name) setenv(name, value, 1);
  }
  ~TempVars() {
    for (const char* n : kNames) unsetenv(n);
    for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(WorkingCopyParent, MemoryOnlyWhenNoTmpdirIsNamedAndTheDeviceCannotOutgrowIt) {
  const fs::path base = fs::temp_directory_path() / ("devemu-wcp-" + std::to_string(::getpid()));
  const fs::path shm = base / "shm", user = base / "user";
  fs::create_directories(shm);
  fs::create_directories(user);
  struct Case {
    const char* var;  // the one temporary-folder variable set, if any
    const char* value;
    fs::path shm;
    uint64_t room;
    fs::path want;  // empty: the system's temporary folder
  };
  const std::string u = user.string();
  const Case cases[] = {
      {nullptr, nullptr, shm, 1 << 20, shm},
      {nullptr, nullptr, shm, UINT64_MAX / 2, {}},  // more than any disk: the device could fill memory
      {nullptr, nullptr, base / "missing", 1, {}},  // no memory-backed folder here
      {"TMPDIR", u.c_str(), shm, 1, user},          // the user's choice wins
      {"TMP", u.c_str(), shm, 1, user},
      {"TMPDIR", "", shm, 1, shm},                  // an empty one names nothing
  };
  for (const Case& c : cases) {
    TempVars env(c.var, c.value);
    fs::path want = c.want.empty() ? fs::temp_directory_path() : c.want;
    EXPECT_EQ(emu::workingCopyParent(c.room, c.shm), want) << (c.var ? c.var : "(none)") << " " << c.room;
  }
  fs::remove_all(base);
}

TEST(WorkingCopyParent, RoomCountsEveryVolumePartitionAndTheCardWithoutOverflowing) {
  sim::ImageConfig cfg;
  cfg.rootCapacity = 32 << 20;
  cfg.cardCapacity = 128 << 20;
  cfg.volumes = {{u"\\A", "a", 4 << 20, false}, {u"\\B", "b", 64 << 20, false}};
  EXPECT_EQ(emu::deviceRoom(cfg), uint64_t(228) << 20);
  sim::StoreConfig store;
  store.partitions = {{u"P1", 0x40, u"\\C", 0}, {u"P2", 0x41, u"\\D", 2048}, {u"P3", 0x41, u"", 0}};
  cfg.stores = {store};
  EXPECT_EQ(emu::deviceRoom(cfg), (uint64_t(228 + 16 + 1)) << 20);  // 16 MiB unless sized; none without a volume
  cfg.cardCapacity = UINT64_MAX - 1;
  EXPECT_EQ(emu::deviceRoom(cfg), UINT64_MAX);
}

}  // namespace
