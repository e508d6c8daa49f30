#include "platform/sim/fs/fs_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/sim/device.h"
#include "platform/sim/timeconv.h"

namespace sim {

namespace {
constexpr const char* kAttrFile = ".devemu-attrs";
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

int64_t hostTimeTicks(const struct stat& st) {
  return kUnixEpochTicks + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
}

// What the device keeps of a host entry; none for a link (it could lead out of the image)
// or an entry that is gone.
struct HostEntry {
  bool present = false, dir = false;
  uint64_t size = 0;
  int64_t ticks = 0;
};

// A stat per entry is most of mounting a large folder, and the kernel answers two threads
// at once: a large folder is stat'ed in halves, one on a helper thread.
constexpr size_t kStatInHalves = 4096;

std::vector<HostEntry> statEntries(int dirFd, const std::vector<std::string>& names) {
  std::vector<HostEntry> out(names.size());
  auto statRange = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      struct stat st {};
      if (::fstatat(dirFd, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      out[i] = HostEntry{true, S_ISDIR(st.st_mode), S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size),
                         hostTimeTicks(st)};
    }
  };
  if (names.size() < kStatInHalves) {
    statRange(0, names.size());
    return out;
  }
  const size_t half = names.size() / 2;
  std::thread helper;
  try {
    helper = std::thread(statRange, half, names.size());
  } catch (const std::system_error&) {  // no thread to be had: this one does it all
    statRange(0, names.size());
    return out;
  }
  statRange(0, half);
  helper.join();
  return out;
}
}  // namespace

FileSystem::FileSystem(Device& dev) : dev_(dev) {
  const ImageConfig& c = dev.config();
  auto root = std::make_unique<Volume>();
  root->mount = u"\\";
  root->dir = c.dir / "fs";
  root->capacity = root->configCapacity = c.rootCapacity;
  root->readOnly = c.rootReadOnly;
  vols_.push_back(std::move(root));

  auto card = std::make_unique<Volume>();
  card->mount = u"\\SDMMC";
  card->mountKey = u"sdmmc";
  card->dir = c.dir / "card";
  card->capacity = card->configCapacity = c.cardCapacity;
  card->card = true;
  card->mounted = c.cardInserted;
  card->writeProtected = c.cardWriteProtected;
  vols_.push_back(std::move(card));

  auto addFlash = [&](const std::u16string& mount, const std::string& dir, uint64_t capacity, bool readOnly) {
    for (auto& v : vols_)
      if (v->mountKey == foldName(mount.substr(1))) return;
    auto v = std::make_unique<Volume>();
    v->mount = mount;
    v->mountKey = foldName(mount.substr(1));
    v->dir = dir.empty() ? c.dir / "fs" / utf8(mount.substr(1)) : c.dir / dir;
    v->capacity = v->configCapacity = capacity;
    v->readOnly = readOnly;
    vols_.push_back(std::move(v));
  };
  for (auto& v : c.volumes) addFlash(v.mount, v.dir, v.capacity, v.readOnly);
  // Partitions the storage manager mounts without a volume of their own in device.toml.
  for (auto& s : c.stores)
    for (auto& p : s.partitions)
      if (!p.volume.empty()) addFlash(p.volume, "", p.sectors ? p.sectors * 512 : 16ull << 20, false);

  for (auto& v : vols_) {
    std::error_code ec;
    stdfs::create_directories(v->dir, ec);
  }
  for (auto& v : vols_)
    if (v->mounted) mount(*v);
}

FileSystem::~FileSystem() = default;

void FileSystem::mount(Volume& v) {
  v.tree = std::make_shared<FsTree>();
  v.tree->root = std::make_unique<FsNode>();
  v.tree->root->dir = true;
  v.used = 0;
  v.attrMap.clear();
  std::ifstream in(v.dir / kAttrFile);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    uint32_t a = static_cast<uint32_t>(std::strtoul(line.substr(0, sp).c_str(), nullptr, 16)) & kKeptAttrs;
    std::u16string rel = utf16(line.substr(sp + 1));
    if (a) v.attrMap[foldName(rel)] = {rel, a};
  }
  loadDir(v, *v.tree->root);
}

// Reads a host folder into the index, recursively (once per mount): one read of
// the folder, and each entry looked at relative to it rather than by full path.
void FileSystem::loadDir(Volume& v, FsNode& dir) {
  stdfs::path hp = host(v, &dir);
  int fd = ::open(hp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  const std::vector<HostEntry> found = statEntries(fd, entries);
  const bool isRoot = &dir == v.tree->root.get() && v.mount == u"\\";
  // Of two host names differing only in case, the one first in byte order wins every
  // time, whatever order the host lists them in. made[i] is the node entries[i] became.
  std::vector<FsNode*> made(entries.size(), nullptr);
  dir.kids.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    std::u16string name = utf16(e);
    std::u16string key = foldName(name);
    if (hiddenOnDevice(key)) continue;
    if (isRoot) {
      bool isMount = false;
      for (auto& o : vols_)
        if (!o->mountKey.empty() && o->mountKey == key) isMount = true;
      if (isMount) continue;
    }
    const HostEntry& st = found[i];
    if (!st.present) continue;
    auto [slot, fresh] = dir.kids.try_emplace(std::move(key));
    if (!fresh) {  // rare: a linear look for the entry that holds the name
      size_t j = size_t(std::find(made.begin(), made.end(), slot->second.get()) - made.begin());
      if (entries[j] < e) continue;
      made[j] = nullptr;
    }
    auto n = std::make_unique<FsNode>();
    n->name = std::move(name);
    n->parent = &dir;
    n->dir = st.dir;
    n->created = n->written = st.ticks;
    n->size = st.size;
    made[i] = n.get();
    slot->second = std::move(n);
  }
  std::u16string relBase;
  if (!v.attrMap.empty())
    for (FsNode* p = &dir; p && p->parent; p = p->parent) relBase = p->name + u"\\" + relBase;
  for (auto& [key, n] : dir.kids) {
    v.used += n->size;
    if (!v.attrMap.empty()) {
      auto a = v.attrMap.find(foldName(relBase + n->name));
      if (a != v.attrMap.end()) n->attrs = a->second.second;
    }
    if (n->dir) loadDir(v, *n);
  }
}

// Built as one string: appending to a std::filesystem::path re-splits it every time,
// which dominated deleting a large tree.
std::string hostString(const Volume& v, const FsNode* n) {
  std::vector<const FsNode*> chain;
  for (; n && n->parent; n = n->parent) chain.push_back(n);
  std::string p = v.dir.native();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    p += '/';
    p += utf8((*it)->name);
  }
  return p;
}

stdfs::path FileSystem::host(const Volume& v, const FsNode* n) const { return stdfs::path(hostString(v, n)); }

static std::u16string relPath(const FsNode* n) {
  std::u16string r;
  for (; n && n->parent; n = n->parent) r = r.empty() ? n->name : n->name + u"\\" + r;
  return r;
}

void FileSystem::saveAttrs(Volume& v) {
  std::ostringstream out;
  for (auto& [k, e] : v.attrMap) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", e.second);
    out << hex << ' ' << utf8(e.first) << '\n';
  }
  stdfs::path tmp = v.dir / (std::string(kAttrFile) + ".tmp"), file = v.dir / kAttrFile;
  // Renamed over the last copy only when written whole; a failed save fails the run.
  int err = writeHostFile(tmp, out.str());
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    dev_.problem("file attributes not saved: " + file.string() + ": " + std::strerror(err));
  }
}

void setNodeAttrs(Volume& v, FsNode& n, uint32_t attrs) {
  if ((attrs & kKeptAttrs) == n.attrs) return;
  n.attrs = attrs & kKeptAttrs;
  std::u16string rel = relPath(&n);
  if (n.attrs) v.attrMap[foldName(rel)] = {rel, n.attrs};
  else v.attrMap.erase(foldName(rel));
}

int64_t FileSystem::nowTicks() const {
  return dev_.localTicks() + static_cast<int64_t>(dev_.currentBias()) * kTicksPerMinute;
}

}  // namespace sim
