// The device's file system over host folders of the image.
#pragma once
#include <optional>
#include <string>

namespace sim {
class Device;

class FileSystem {
 public:
  explicit FileSystem(Device& dev);
  ~FileSystem();
  // Whole contents of a device file, or nothing when it is missing or a folder.
  std::optional<std::string> readFile(const std::u16string& path);
  bool exists(const std::u16string& path);

 private:
  Device& dev_;
};
}  // namespace sim
