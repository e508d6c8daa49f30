// Device images on the host: the shipped default, and the working copy a run changes.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace emu {

struct ImageProblem : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where devemu finds its shipped files (images/, scenarios/): $DEVEMU_HOME, else the source tree.
std::filesystem::path homeDir();
std::filesystem::path defaultImage();
std::filesystem::path shippedScenario(const std::string& name);

// Checks that DIR is a loadable image; throws ImageProblem naming the file.
void checkImage(const std::filesystem::path& dir);

// The folder a run works on. A temporary copy is removed at the end; a --state
// folder is made from the image when missing and reused when present.
class WorkingCopy {
 public:
  // Nothing is created until create().
  WorkingCopy(std::filesystem::path image, std::optional<std::filesystem::path> state);
  ~WorkingCopy();
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;

  // The folder the device will boot from, checked before anything is written.
  const std::filesystem::path& source() const { return source_; }
  void create();
  const std::filesystem::path& dir() const { return dir_; }
  bool temporary() const { return temporary_; }
  // Removes a temporary copy now, for a run that must leave without unwinding.
  void discard();

 private:
  std::filesystem::path image_;
  std::optional<std::filesystem::path> state_;
  std::filesystem::path source_;
  std::filesystem::path dir_;
  bool temporary_ = false;
};

// Ctrl-C, a hang-up or a kill removes a temporary working copy before devemu
// leaves. Call first in main, before any thread starts.
void removeWorkingCopyOnSignals();

// Copies an image folder (files, folders, modes).
void copyImage(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace emu
