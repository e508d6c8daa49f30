#include "platform/sim/fs/fs_impl.h"

#include <fstream>
#include <sstream>

#include "platform/sim/device.h"

namespace sim {

std::optional<std::string> FileSystem::readFile(const std::u16string& path) {
  Loc loc;
  if (locate(path, loc) || !loc.node || loc.node->dir || hasWildcard(loc.name)) return std::nullopt;
  std::ifstream in(host(*loc.vol, loc.node), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool FileSystem::exists(const std::u16string& path) {
  Loc loc;
  return locate(path, loc) == 0 && loc.node && !hasWildcard(loc.name);
}

std::optional<stdfs::path> FileSystem::hostPath(const std::u16string& path) {
  Loc loc;
  if (locate(path, loc) || !loc.node) return std::nullopt;
  return host(*loc.vol, loc.node);
}

uint32_t FileSystem::replaceFile(const std::u16string& path, const std::string& data) {
  if (dev_.powerCut()) return ERROR_NOT_READY;
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (loc.volumeRoot || hasWildcard(loc.name) || hiddenOnDevice(foldName(loc.name))) return ERROR_INVALID_NAME;
  if (loc.node && loc.node->dir) return ERROR_ACCESS_DENIED;
  stdfs::path target = host(*loc.vol, loc.parent) / utf8(loc.name);
  stdfs::path tmp = host(*loc.vol, loc.parent) / (".devemu-tmp-" + utf8(loc.name));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.flush();
    if (!f) return ERROR_DISK_FULL;
  }
  std::error_code ec;
  stdfs::rename(tmp, target, ec);
  if (ec) return ERROR_ACCESS_DENIED;
  FsNode* n = loc.node;
  if (!n) {
    auto fresh = std::make_unique<FsNode>();
    fresh->name = loc.name;
    fresh->parent = loc.parent;
    fresh->created = nowTicks();
    n = fresh.get();
    loc.parent->kids[foldName(loc.name)] = std::move(fresh);
  }
  loc.vol->used = loc.vol->used - n->size + data.size();
  n->size = data.size();
  n->written = nowTicks();
  return 0;
}

}  // namespace sim
