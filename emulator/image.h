// Device images on the host: the shipped default, and the working copy a run changes.
#pragma once
#include <filesystem>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/image_config.h"

namespace emu {

struct ImageProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where devemu finds its shipped files (images/, scenarios/): $DEVEMU_HOME, else the source tree.
std::filesystem::path homeDir();
std::filesystem::path defaultImage();
std::filesystem::path shippedScenario(const std::string& name);

// Checks that DIR is a loadable image; throws ImageProblem naming the file. Returns what
// its device.toml says, so that the run need not read it again. KEPT: DIR is a state the
// device writes in place, where a file with a second name is refused too.
sim::ImageConfig checkImage(const std::filesystem::path& dir, bool kept = false);

// The folder a run works on. A temporary copy is removed at the end; a --state
// folder is made from the image when missing (beside its place, then renamed into it)
// and reused when present, by one run at a time (a lock on its .devemu-state).
class WorkingCopy {
 public:
  // Nothing is created until create(); an existing state is locked here (ImageProblem
  // when another run holds it, or when it is not a whole state).
  WorkingCopy(std::filesystem::path image, std::optional<std::filesystem::path> state);
  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  // The folder the device will boot from, checked before anything is written.
  const std::filesystem::path& source() const { return source_; }
  // ROOM: the most the device can hold (deviceRoom), for where a temporary copy may go
  // (workingCopyParent, with what the image holds now).
  void create(uint64_t room = UINT64_MAX);
  const std::filesystem::path& dir() const { return dir_; }
  bool temporary() const { return temporary_; }
  // Removes a temporary copy now, for a run that must leave without unwinding.
  void discard();
  // Removes a state this run made, for a run refused after create().
  void abandon();
  // True when the device boots from a kept state that existed before this run.
  bool kept() const { return state_ && source_ == *state_; }

 private:
  std::filesystem::path image_;
  std::optional<std::filesystem::path> state_;
  std::filesystem::path source_;
  std::filesystem::path dir_;
  bool temporary_ = false;
  bool stateWasEmpty_ = false;  // --state named an empty folder
  bool made_ = false;           // this run made the state
  int lockFd_ = -1;             // the state's .devemu-state, locked while the run lasts
  void lock(const std::filesystem::path& state);
  void makeState();
};

// Where a temporary working copy is made: the temporary folder the user names ($TMPDIR,
// $TMP, $TEMP, $TEMPDIR); otherwise /dev/shm when that memory-backed folder has twice ROOM
// bytes free, else the system's temporary folder. SHM names the memory-backed folder (a
// test's stand-in).
std::filesystem::path workingCopyParent(uint64_t room, const std::filesystem::path& shm = "/dev/shm");

// The host folders of the device's volumes (fs/, card/, each flash volume), made at boot
// when missing.
std::vector<std::filesystem::path> volumeFolders(const sim::ImageConfig& cfg);

// The most an image's device can store: root, flash volumes, partitions and card at capacity.
uint64_t deviceRoom(const sim::ImageConfig& cfg);

// Ctrl-C, a hang-up or a kill removes a temporary working copy before devemu
// leaves. Call first in main, before any thread starts.
void removeWorkingCopyOnSignals();

// A file being written beside its place that a signal removes too, until forgotten.
void removeOnSignals(const std::filesystem::path& file);
void forgetOnSignals(const std::filesystem::path& file);

// While a run says it ends itself, SIGINT and SIGTERM ask it to (stopSignal() names the
// signal, 0 before one came); a second signal, or ten seconds, end devemu as before.
void runEndsItselfOnSignals(bool on);
int stopSignal();

// Copies an image folder (files, folders, modes).
void copyImage(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace emu
