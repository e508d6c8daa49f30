#include "platform/sim/fs.h"

#include <fstream>
#include <sstream>

#include "platform/sim/device.h"

namespace sim {

FileSystem::FileSystem(Device& dev) : dev_(dev) {}
FileSystem::~FileSystem() = default;

static std::filesystem::path hostPath(Device& dev, const std::u16string& p) {
  std::string s = utf8(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s[0] == '/') s.erase(0, 1);
  return dev.config().dir / "fs" / s;
}

std::optional<std::string> FileSystem::readFile(const std::u16string& path) {
  std::ifstream in(hostPath(dev_, path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileSystem::exists(const std::u16string& path) { return std::filesystem::exists(hostPath(dev_, path)); }

}  // namespace sim
