// Where a run's temporary working copy goes: the user's TMPDIR when named, else memory
// when it can hold all the device may store, else the system's temporary folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "emulator/image.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears TMPDIR for one case, and puts it back.
class TmpdirAs {
 public:
  explicit TmpdirAs(const char* value) {
    if (const char* v = std::getenv("TMPDIR")) saved_ = v;
    if (value)
      setenv("TMPDIR", value, 1);
    else
      unsetenv("TMPDIR");
  }
  ~TmpdirAs() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(WorkingCopyParent, MemoryOnlyWhenNoTmpdirIsNamedAndTheDeviceCannotOutgrowIt) {
  const fs::path base = fs::temp_directory_path() / ("devemu-wcp-" + std::to_string(::getpid()));
  const fs::path shm = base / "shm", user = base / "user";
  fs::create_directories(shm);
  fs::create_directories(user);
  struct Case {
    const char* tmpdir;
    fs::path shm;
    uint64_t room;
    fs::path want;  // empty: the system's temporary folder
  };
  const Case cases[] = {
      {nullptr, shm, 1 << 20, shm},
      {nullptr, shm, UINT64_MAX, {}},         // more than any disk: the device could fill memory
      {nullptr, base / "missing", 1, {}},     // no memory-backed folder here
      {user.c_str(), shm, 1, user},           // the user's choice wins
      {"", shm, 1, shm},                      // an empty TMPDIR names nothing
  };
  for (const Case& c : cases) {
    TmpdirAs env(c.tmpdir);
    fs::path want = c.want.empty() ? fs::temp_directory_path() : c.want;
    EXPECT_EQ(emu::workingCopyParent(c.room, c.shm), want) << (c.tmpdir ? c.tmpdir : "(unset)") << " " << c.room;
  }
  fs::remove_all(base);
}

TEST(WorkingCopyParent, RoomCountsEveryVolumeAndTheCardWithoutOverflowing) {
  sim::ImageConfig cfg;
  cfg.rootCapacity = 32 << 20;
  cfg.cardCapacity = 128 << 20;
  cfg.volumes = {{u"\\A", "a", 4 << 20, false}, {u"\\B", "b", 64 << 20, false}};
  EXPECT_EQ(emu::deviceRoom(cfg), uint64_t(228) << 20);
  cfg.cardCapacity = UINT64_MAX - 1;
  EXPECT_EQ(emu::deviceRoom(cfg), UINT64_MAX);
}

}  // namespace
