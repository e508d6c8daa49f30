#include "emulator/image.h"

#include <cstdlib>
#include <unistd.h>

#include "platform/sim/image_config.h"

namespace fs = std::filesystem;

namespace emu {

fs::path homeDir() {
  if (const char* h = std::getenv("DEVEMU_HOME"); h && *h) return h;
  return DEVEMU_SOURCE_DIR;
}
fs::path defaultImage() { return homeDir() / "images" / "default"; }
fs::path shippedScenario(const std::string& name) { return homeDir() / "scenarios" / name; }

void checkImage(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ImageProblem(dir.string() + ": no such image folder");
  if (!fs::is_regular_file(dir / "device.toml", ec))
    throw ImageProblem((dir / "device.toml").string() + ": missing (an image folder holds device.toml)");
  try {
    sim::loadImageConfig(dir);
  } catch (const sim::ImageError& e) {
    throw ImageProblem(e.what());
  } catch (const std::exception& e) {
    throw ImageProblem((dir / "device.toml").string() + ": " + e.what());
  }
}

void copyImage(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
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

void WorkingCopy::create() {
  if (state_) {
    dir_ = *state_;
    if (source_ != *state_) copyImage(image_, dir_);
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "devemu-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw ImageProblem("cannot create a working folder in " + fs::temp_directory_path().string());
  dir_ = tmpl;
  temporary_ = true;
  copyImage(image_, dir_);
}

WorkingCopy::~WorkingCopy() {
  if (temporary_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace emu
