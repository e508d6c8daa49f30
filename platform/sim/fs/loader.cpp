/*
 * Gives callers outside the simulated device direct access to files on its volumes: reading a
 * whole file, testing that a path exists, mapping a device path to its host path, and replacing a
 * file's contents. Each call first resolves the device path with locate, which fills a Loc with
 * the volume, the parent folder and the node. replaceFile writes the new bytes to a temporary file
 * beside the target and renames it over the target. Only after that does it bring the index's
 * node, write time and volume usage in line with the host.
 */
#include "platform/sim/fs/fs_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/sim/device.h"

namespace sim {

std::optional<std::string> FileSystem::readFile(const std::u16string& path) {
  Loc loc;
  // Also refused when the last component holds * or ?, so a pattern never reads some matching
  // file.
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

// Writes DATA to a new file at PATH; 0, or the errno of the step that failed (the close too).
int writeHostFile(const stdfs::path& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write interrupted by a signal is retried. A write that returns 0 bytes would loop forever,
    // so it counts as EIO.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    at += size_t(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

uint32_t FileSystem::replaceFile(const std::u16string& path, const std::string& data, std::string* why) {
  if (dev_.powerCut()) return ERROR_NOT_READY;
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  // hiddenOnDevice keeps a caller from writing over the volume's own bookkeeping files.
  if (loc.volumeRoot || hasWildcard(loc.name) || hiddenOnDevice(foldName(loc.name))) return ERROR_INVALID_NAME;
  if (loc.node && loc.node->dir) return ERROR_ACCESS_DENIED;
  stdfs::path target = host(*loc.vol, loc.parent) / utf8(loc.name);
  // The temporary's name begins with .devemu, so listings hide it. Being in the target's own
  // folder lets rename replace the target in one step.
  stdfs::path tmp = host(*loc.vol, loc.parent) / (".devemu-tmp-" + utf8(loc.name));
  if (int err = writeHostFile(tmp, data)) {
    // The old contents stay, and no part-written temporary beside them.
    ::unlink(tmp.c_str());
    if (why) *why = target.string() + ": " + std::strerror(err);
    // Only a full disk or quota becomes ERROR_DISK_FULL; every other host error reads as access
    // denied.
    return err == ENOSPC || err == EFBIG || err == EDQUOT ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    if (why) *why = target.string() + ": " + std::strerror(err);
    return ERROR_ACCESS_DENIED;
  }
  FsNode* n = loc.node;
  if (!n) {
    auto fresh = std::make_unique<FsNode>();
    fresh->name = loc.name;
    fresh->parent = loc.parent;
    fresh->created = nowTicks();
    n = fresh.get();
    loc.parent->kids[foldName(loc.name)] = std::move(fresh);
  }
  // Usage moves by the change in size. A fresh node starts at 0, and writing 300 bytes over a
  // 100-byte file adds 200.
  loc.vol->used = loc.vol->used - n->size + data.size();
  n->size = data.size();
  n->written = nowTicks();
  return 0;
}

}  // namespace sim
