/*
 * Maps the device's file namespace onto host folders. Each volume (the root flash at vols_[0], the
 * card at vols_[1], then extra flash volumes from the config) is a host directory read once into
 * an in-memory tree of FsNode keyed by case-folded names. Every operation first resolves a device
 * path through locate into a Loc (volume, parent folder, entry) and then changes both the host
 * file and the tree. Sizes and each volume's usage live in the tree, so space limits follow the
 * configured capacity rather than the host disk. Attribute bits are kept in a per-volume text
 * file, and open handles go stale once their volume is ejected or re-read.
 */
#include "platform/sim/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/sim/device.h"
#include "platform/sim/timeconv.h"
#include "win/files.h"

namespace sim {

namespace stdfs = std::filesystem;

namespace {
constexpr uint32_t kNegativeSeek = 131;  // ERROR_NEGATIVE_SEEK
// Only these four bits are stored per entry; any other bits passed in are dropped.
constexpr uint32_t kKeptAttrs = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE;
constexpr const char* kAttrFile = ".devemu-attrs";
// The count of 100 ns ticks from the Windows epoch (1601) to the Unix epoch (1970).
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;

// Host files that belong to the image's bookkeeping, not to the device.
bool hiddenOnDevice(const std::u16string& folded) {
  // Matches ".keep" exactly and any folded name starting with ".devemu", which covers the
  // attribute file, its ".tmp" and replaceFile's temporaries.
  return folded == u".keep" || folded.rfind(u".devemu", 0) == 0;
}

int64_t hostTimeTicks(const struct stat& st) {
  // Host mtime as 100 ns ticks: an mtime of 1 s and 500 ns gives the epoch offset plus 10000000
  // plus 5. The loader uses it for both created and written.
  return kUnixEpochTicks + static_cast<int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
}
}  // namespace

// One file or folder of a volume's index. The parent pointers and the owning kids maps form the
// tree, and handles lets remove refuse a file that is open.
struct FsNode {
  std::u16string name;
  bool dir = false;
  uint32_t attrs = 0;  // kKeptAttrs only; 0 reads as FILE_ATTRIBUTE_NORMAL
  uint64_t size = 0;
  int64_t created = 0, written = 0;
  FsNode* parent = nullptr;
  // Keyed by folded name so lookups ignore case, while name keeps the case the entry was created
  // with.
  std::unordered_map<std::u16string, std::unique_ptr<FsNode>> kids;  // by folded name
  // Not owned: each OpenFile takes itself out in its destructor.
  std::vector<OpenFile*> handles;
};

struct FsTree {
  // Shared so that a handle can hold the tree it was opened on and compare it with the volume's
  // current one.
  std::unique_ptr<FsNode> root;
};

struct Volume {
  std::u16string mount;      // u"\\", u"\\SDMMC", u"\\AppDisk"
  std::u16string mountKey;   // folded name in the root ("" for the root)
  stdfs::path dir;
  // fillCard lowers capacity and insertCard restores it from configCapacity. used is the sum of
  // the indexed file sizes.
  uint64_t capacity = 0, configCapacity = 0, used = 0;
  bool mounted = true, readOnly = false, writeProtected = false, card = false;
  std::shared_ptr<FsTree> tree;
  // Holds only entries with at least one kept bit set, so its size tracks the attribute file.
  std::map<std::u16string, std::pair<std::u16string, uint32_t>> attrMap;  // folded rel path -> (rel path, attrs)
};

struct FileSystem::Loc {
  Volume* vol = nullptr;
  FsNode* parent = nullptr;  // folder holding the last component (null for a volume root)
  FsNode* node = nullptr;    // the named entry, when it exists
  std::u16string name;       // last component
  std::u16string norm;       // canonical path
  bool volumeRoot = false;   // "\" or a mount point such as "\SDMMC"
  bool trailing = false;     // named with a trailing backslash
};

// The handle holds a share of its tree (set in openAt), so node stays valid here even after an
// eject or rescan replaced the volume's tree.
OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
  if (node) {
    auto& h = node->handles;
    h.erase(std::remove(h.begin(), h.end(), this), h.end());
  }
}

// ---------------------------------------------------------------- names

std::u16string foldName(const std::u16string& s) {
  std::u16string r = s;
  for (auto& c : r) {
    // Only ASCII A-Z and Latin-1 0xC0-0xDE (except the multiplication sign 0xD7) are lowered, by
    // adding 32. "ÄB" becomes "äb", and every other character is kept as it is.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 32);
  }
  return r;
}

// Greedy match that backtracks to the last star. For "a*c" against "abbc": 'a' matches, the star
// sets mark=1, then 'c' fails against 'b' twice, each time letting the star take one more
// character, and 'c' finally matches the last character.
static bool globMatch(const std::u16string& p, const std::u16string& n) {
  size_t pi = 0, ni = 0, star = std::u16string::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::u16string::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

// Both already folded.
static bool matchFolded(const std::u16string& p, const std::u16string& n) {
  if (globMatch(p, n)) return true;
  bool nameHasDot = n.find(u'.') != std::u16string::npos;
  // "X.*" also matches "X" without an extension, so "*.*" matches every name.
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && !nameHasDot)
    return globMatch(p.substr(0, p.size() - 2), n);
  // "X." matches "X" when it has no extension.
  if (p.size() >= 1 && p.back() == u'.' && !nameHasDot) return globMatch(p.substr(0, p.size() - 1), n);
  // For example "a." matches "a" but not "a.txt".
  return false;
}

bool matchWildcard(const std::u16string& pattern, const std::u16string& name) {
  // Folds both sides first, so matching ignores case the same way lookups do.
  return matchFolded(foldName(pattern), foldName(name));
}

static bool badNameChar(char16_t c, bool wildcardOk) {
  // Backslash is not checked because locate has already split the path on it.
  if (c < 32) return true;
  switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'|':
      return true;
    case u'*': case u'?':
      return !wildcardOk;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- volumes

FileSystem::FileSystem(Device& dev) : dev_(dev) {
  // The root is pushed first and the card second. ejectCard, insertCard, protectCard, fillCard and
  // cardInserted rely on those indices.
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

  // A mount whose folded name is already taken is skipped, so configured volumes win over
  // partitions and none can take "sdmmc". An empty dir means a folder named after the mount inside
  // the root's host folder.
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
    // Errors are ignored: a folder that cannot be created simply loads as empty, because loadDir
    // returns when it cannot open it.
    std::error_code ec;
    stdfs::create_directories(v->dir, ec);
  }
  // Only mounted volumes get a tree. An empty card slot has none, and locate refuses it before
  // touching the tree.
  for (auto& v : vols_)
    if (v->mounted) mount(*v);
}

FileSystem::~FileSystem() = default;

void FileSystem::mount(Volume& v) {
  // A fresh tree each time, so handles opened on the previous one become stale.
  v.tree = std::make_shared<FsTree>();
  v.tree->root = std::make_unique<FsNode>();
  v.tree->root->dir = true;
  v.used = 0;
  v.attrMap.clear();
  std::ifstream in(v.dir / kAttrFile);
  std::string line;
  // Each line is hex attributes, a space and the relative path, e.g. "00000001 Docs\a.txt". Lines
  // without a space and entries left with no kept bits are dropped.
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
  // closedir also closes fd, because fdopendir took it over, so fd is not closed separately.
  // fstatat below keeps using fd while d is still open.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(std::move(n));
  }
  // Sorted, so that of two host names differing only in case the same one wins every time.
  std::sort(entries.begin(), entries.end());
  std::u16string relBase;
  // The folder's relative path with a trailing backslash, e.g. "Docs\Sub\", so it matches the
  // attrMap keys.
  for (FsNode* p = &dir; p && p->parent; p = p->parent) relBase = p->name + u"\\" + relBase;
  for (auto& e : entries) {
    std::u16string name = utf16(e);
    std::u16string key = foldName(name);
    if (hiddenOnDevice(key) || dir.kids.count(key)) continue;
    // In the root, host folders named like mount points are left out. The extra flash volumes'
    // default folders live there, and they are reached through their own volume.
    if (&dir == v.tree->root.get() && v.mount == u"\\") {
      bool isMount = false;
      for (auto& o : vols_)
        if (!o->mountKey.empty() && o->mountKey == key) isMount = true;
      if (isMount) continue;
    }
    struct stat st {};
    // A symbolic link could lead out of the image: it is not part of the device.
    if (::fstatat(fd, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    auto n = std::make_unique<FsNode>();
    n->name = name;
    n->parent = &dir;
    n->dir = S_ISDIR(st.st_mode);
    n->created = n->written = hostTimeTicks(st);
    if (!n->dir) {
      n->size = static_cast<uint64_t>(st.st_size);
      // Only file sizes count toward used; folders take no space.
      v.used += n->size;
    }
    auto a = v.attrMap.find(foldName(relBase + name));
    if (a != v.attrMap.end()) n->attrs = a->second.second;
    FsNode* raw = n.get();
    dir.kids[key] = std::move(n);
    if (raw->dir) loadDir(v, *raw);
  }
}

// Built as one string: appending to a std::filesystem::path re-splits it every time,
// which dominated deleting a large tree.
static std::string hostString(const Volume& v, const FsNode* n) {
  std::vector<const FsNode*> chain;
  // Collects the entries from n up to the root (the root itself has no parent, so it maps to
  // v.dir), then appends their names from the top down.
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
  // Gives "Docs\a.txt" for a file in Docs and an empty string for the root, the same form mount
  // parses.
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
  // Written to a temporary file and renamed over the old one, so an interrupted write leaves the
  // previous file whole. Failures are ignored.
  stdfs::path tmp = v.dir / (std::string(kAttrFile) + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
  }
  std::error_code ec;
  stdfs::rename(tmp, v.dir / kAttrFile, ec);
}

// Changes the map only: the caller must call saveAttrs for the change to reach the host.
static void setNodeAttrs(Volume& v, FsNode& n, uint32_t attrs) {
  if ((attrs & kKeptAttrs) == n.attrs) return;
  n.attrs = attrs & kKeptAttrs;
  std::u16string rel = relPath(&n);
  if (n.attrs) v.attrMap[foldName(rel)] = {rel, n.attrs};
  else v.attrMap.erase(foldName(rel));
}

int64_t FileSystem::nowTicks() const {
  // Timestamps for the index: the device's local ticks shifted by its current bias, which is in
  // minutes.
  return dev_.localTicks() + static_cast<int64_t>(dev_.currentBias()) * kTicksPerMinute;
}

// ---------------------------------------------------------------- paths

uint32_t FileSystem::normalize(const std::u16string& path, std::u16string& out) {
  Loc loc;
  uint32_t e = locate(path, loc, true);
  // locate fills norm before it resolves any entry, so a path whose folders are missing still
  // normalizes: "\a\.\b\..\c" gives "\a\c". An empty norm means parsing failed, so the error is
  // returned instead.
  if (e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND || e == 0) {
    out = loc.norm;
    return loc.norm.empty() ? e : 0;
  }
  return e;
}

uint32_t FileSystem::locate(const std::u16string& path, Loc& loc, bool wildcardLast) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::vector<std::u16string> comps;
  size_t i = 0;
  // Empty and "." components are skipped, so "a", "\a" and "\\a\" all name "\a". A path without a
  // leading backslash is taken from the root.
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    std::u16string c = path.substr(i, j - i);
    bool last = j == path.size();
    i = j + 1;
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      // Leaving a volume (or the device) upwards is refused.
      if (comps.empty()) return ERROR_INVALID_NAME;
      // ".." right after a mount name would leave that volume, so "\SDMMC\..\x" is
      // ERROR_INVALID_NAME.
      if (comps.size() == 1)
        for (auto& v : vols_)
          if (!v->mountKey.empty() && v->mountKey == foldName(comps[0])) return ERROR_INVALID_NAME;
      comps.pop_back();
      continue;
    }
    if (c.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (char16_t ch : c)
      if (badNameChar(ch, wildcardLast && last)) return ERROR_INVALID_NAME;
    comps.push_back(std::move(c));
  }
  // "\" alone has no components and is not counted as trailing.
  loc.trailing = path.back() == u'\\' && !comps.empty();
  for (auto& c : comps) loc.norm += u"\\" + c;
  if (loc.norm.empty()) loc.norm = u"\\";

  Volume* vol = vols_[0].get();
  size_t first = 0;
  if (!comps.empty()) {
    std::u16string k = foldName(comps[0]);
    for (auto& v : vols_)
      if (!v->mountKey.empty() && v->mountKey == k) {
        // With the card out, "\SDMMC" is ERROR_FILE_NOT_FOUND and "\SDMMC\x" is
        // ERROR_PATH_NOT_FOUND.
        if (!v->mounted) return comps.size() == 1 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        vol = v.get();
        first = 1;
      }
  }
  loc.vol = vol;
  FsNode* cur = vol->tree->root.get();
  if (first == comps.size()) {
    // A volume root has no parent; its node is the tree root.
    loc.node = cur;
    loc.volumeRoot = true;
    loc.name = comps.empty() ? u"" : comps.back();
    return 0;
  }
  // Every component but the last must be an existing folder.
  for (size_t k = first; k + 1 < comps.size(); ++k) {
    FsNode* n = child(*cur, comps[k]);
    if (!n || !n->dir) return ERROR_PATH_NOT_FOUND;
    cur = n;
  }
  loc.parent = cur;
  loc.name = comps.back();
  // Null when the last component does not exist. That still returns 0: each caller decides whether
  // absence is an error.
  loc.node = child(*cur, loc.name);
  return 0;
}

FsNode* FileSystem::child(FsNode& dir, const std::u16string& name) {
  auto it = dir.kids.find(foldName(name));
  return it == dir.kids.end() ? nullptr : it->second.get();
}

uint32_t FileSystem::checkWritable(Volume& v) const {
  // Without power nothing more reaches the flash or the card.
  if (dev_.powerCut()) return ERROR_NOT_READY;
  // readOnly comes from the config and writeProtected from the card's switch; either one refuses
  // writes.
  return (v.writeProtected || v.readOnly) ? ERROR_WRITE_PROTECT : 0;
}

static bool hasWildcard(const std::u16string& s) { return s.find_first_of(u"*?") != std::u16string::npos; }

// ---------------------------------------------------------------- loader, registry

std::optional<std::string> FileSystem::readFile(const std::u16string& path) {
  Loc loc;
  // Returns the whole file as bytes, or nothing for a missing entry, a folder or a name with
  // wildcards.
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
  // Only a power cut is checked here; the volume's write protection and capacity are not
  // consulted.
  if (dev_.powerCut()) return ERROR_NOT_READY;
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (loc.volumeRoot || hasWildcard(loc.name) || hiddenOnDevice(foldName(loc.name))) return ERROR_INVALID_NAME;
  if (loc.node && loc.node->dir) return ERROR_ACCESS_DENIED;
  stdfs::path target = host(*loc.vol, loc.parent) / utf8(loc.name);
  // The temporary name starts with ".devemu", so it never shows up in the index. The rename then
  // replaces the target in one step.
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
  // For example, used 100, old size 30 and new data of 50 bytes give 120. A new entry starts at
  // size 0, so its full size is added.
  loc.vol->used = loc.vol->used - n->size + data.size();
  n->size = data.size();
  n->written = nowTicks();
  return 0;
}

// ---------------------------------------------------------------- files

uint32_t FileSystem::open(const std::u16string& path, uint32_t access, uint32_t share, uint32_t disposition,
                          uint32_t flags, std::shared_ptr<OpenFile>& out, bool& existed) {
  existed = false;
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  return openAt(loc, access, share, disposition, flags, out, existed);
}

uint32_t FileSystem::openAt(Loc& loc, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                            std::shared_ptr<OpenFile>& out, bool& existed) {
  existed = false;
  // The five dispositions form one contiguous range from CREATE_NEW to TRUNCATE_EXISTING.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  // GENERIC_ALL grants both read and write.
  bool wantRead = access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL);
  bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL);
  if (disposition == TRUNCATE_EXISTING && !wantWrite) return ERROR_INVALID_PARAMETER;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot || (loc.node && loc.node->dir)) return ERROR_ACCESS_DENIED;
  if (loc.trailing) return ERROR_INVALID_NAME;
  Volume& v = *loc.vol;
  FsNode* n = loc.node;
  std::u16string key = foldName(loc.name);
  if (hiddenOnDevice(key)) {
    // The index's own files look missing to open calls and cannot be created.
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
    return ERROR_ACCESS_DENIED;
  }
  if (n) {
    existed = true;
    if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if ((n->attrs & FILE_ATTRIBUTE_READONLY) && (wantWrite || truncate)) return ERROR_ACCESS_DENIED;
    for (OpenFile* h : n->handles) {
      // Checked both ways, as in Win32 share modes. If a handle is open for write sharing only
      // read, a new reader that shares read and write passes, but a new writer fails.
      if ((h->canRead && !(share & FILE_SHARE_READ)) || (h->canWrite && !(share & FILE_SHARE_WRITE)) ||
          (wantRead && !(h->share & FILE_SHARE_READ)) || (wantWrite && !(h->share & FILE_SHARE_WRITE)))
        return ERROR_SHARING_VIOLATION;
    }
    if (truncate) {
      // Write protection is checked here only when truncating. Opening for write alone succeeds,
      // and each write is checked on its own.
      if (uint32_t e = checkWritable(v)) return e;
    }
    // A handle with no read or write access, e.g. access 0, still gets a read-only descriptor.
    int fd = ::open(host(v, n).c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    // An empty file is not truncated, so its write time stays as it was.
    if (truncate && n->size) {
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
      }
      v.used -= n->size;
      n->size = 0;
      n->written = nowTicks();
    }
    // CREATE_ALWAYS adds the new attribute bits to the existing ones and never clears any: HIDDEN
    // plus an ARCHIVE flag gives HIDDEN|ARCHIVE.
    if (disposition == CREATE_ALWAYS && ((n->attrs | flags) & kKeptAttrs) != n->attrs) {
      setNodeAttrs(v, *n, (n->attrs | flags) & kKeptAttrs);
      saveAttrs(v);
    }
    out = std::make_shared<OpenFile>();
    out->fd = fd;
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
    if (uint32_t e = checkWritable(v)) return e;
    if (loc.parent == vols_[0]->tree->root.get())
      for (auto& o : vols_)
        if (!o->mountKey.empty() && o->mountKey == key) return ERROR_ACCESS_DENIED;  // an empty card slot
    // O_TRUNC empties any host file of that name the index did not hold, such as a case variant
    // that loadDir skipped.
    int fd = ::open((host(v, loc.parent) / utf8(loc.name)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    auto fresh = std::make_unique<FsNode>();
    fresh->name = loc.name;
    fresh->parent = loc.parent;
    fresh->created = fresh->written = nowTicks();
    n = fresh.get();
    loc.parent->kids[key] = std::move(fresh);
    if (flags & kKeptAttrs) {
      setNodeAttrs(v, *n, flags & kKeptAttrs);
      saveAttrs(v);
    }
    out = std::make_shared<OpenFile>();
    out->fd = fd;
  }
  out->path = loc.norm;
  // This share of the tree keeps node alive for as long as the handle lives.
  out->tree = v.tree;
  out->vol = &v;
  out->node = n;
  out->canRead = wantRead;
  out->canWrite = wantWrite;
  out->share = share;
  n->handles.push_back(out.get());
  return 0;
}

// True after an eject (the volume is unmounted) or after a remount or rescan (the volume has a new
// tree).
static bool stale(const OpenFile& f) { return !f.vol->mounted || f.vol->tree != f.tree; }

uint32_t FileSystem::read(OpenFile& f, void* buf, uint32_t n, uint32_t& got) {
  got = 0;
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  if (!f.canRead) return ERROR_ACCESS_DENIED;
  // A position at or past the end reads zero bytes and still succeeds.
  if (f.pos >= f.node->size || n == 0) return 0;
  // Bounded by the indexed size, not the host file: with size 10, pos 8 and n 5, two bytes are
  // read.
  uint64_t want = std::min<uint64_t>(n, f.node->size - f.pos);
  ssize_t r = ::pread(f.fd, buf, want, static_cast<off_t>(f.pos));
  if (r < 0) return ERROR_INVALID_DATA;
  got = static_cast<uint32_t>(r);
  f.pos += got;
  return 0;
}

uint32_t FileSystem::write(OpenFile& f, const void* buf, uint32_t n, uint32_t& put) {
  put = 0;
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  if (!f.canWrite) return ERROR_ACCESS_DENIED;
  Volume& v = *f.vol;
  if (uint32_t e = checkWritable(v)) return e;
  if (n == 0) return 0;
  FsNode& node = *f.node;
  uint64_t free = v.capacity > v.used ? v.capacity - v.used : 0;
  // The file may grow only into the volume's free space. With capacity 100, used 90, size 20, pos
  // 25 and n 10: free is 10 and maxEnd is 30, so 5 bytes are written and ERROR_DISK_FULL comes
  // back with put 5.
  uint64_t maxEnd = node.size + free;
  uint64_t fits = f.pos + n <= maxEnd ? n : (maxEnd > f.pos ? maxEnd - f.pos : 0);
  if (fits) {
    ssize_t w = ::pwrite(f.fd, buf, fits, static_cast<off_t>(f.pos));
    if (w < 0) return ERROR_DISK_FULL;
    put = static_cast<uint32_t>(w);
    f.pos += put;
    if (f.pos > node.size) {
      // Writing past the end also counts the gap before pos as used space.
      v.used += f.pos - node.size;
      node.size = f.pos;
    }
    node.written = nowTicks();
  }
  // A short write, whether from the capacity limit or from pwrite, is reported as ERROR_DISK_FULL
  // even though put bytes landed.
  return put < n ? ERROR_DISK_FULL : 0;
}

uint32_t FileSystem::size(OpenFile& f, uint64_t& size) {
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  size = f.node->size;
  return 0;
}

uint32_t FileSystem::seek(OpenFile& f, int64_t dist, uint32_t method, uint64_t& newPos) {
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  int64_t base = 0;
  switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = static_cast<int64_t>(f.pos); break;
    case FILE_END: base = static_cast<int64_t>(f.node->size); break;
    default: return ERROR_INVALID_PARAMETER;
  }
  int64_t p = base + dist;
  // A position past the end is allowed; only a negative one is refused, and newPos is then left
  // unset.
  if (p < 0) return kNegativeSeek;
  f.pos = static_cast<uint64_t>(p);
  newPos = f.pos;
  return 0;
}

uint32_t FileSystem::setEnd(OpenFile& f) {
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  if (!f.canWrite) return ERROR_ACCESS_DENIED;
  Volume& v = *f.vol;
  if (uint32_t e = checkWritable(v)) return e;
  FsNode& node = *f.node;
  // Growth is limited by free space: size 10, pos 50 and free 30 need 40 more bytes, so the result
  // is ERROR_DISK_FULL.
  if (f.pos > node.size && f.pos - node.size > (v.capacity > v.used ? v.capacity - v.used : 0)) return ERROR_DISK_FULL;
  if (::ftruncate(f.fd, static_cast<off_t>(f.pos)) != 0) return ERROR_ACCESS_DENIED;
  v.used = v.used - node.size + f.pos;
  node.size = f.pos;
  return 0;
}

uint32_t FileSystem::remove(const std::u16string& path) {
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot) return ERROR_ACCESS_DENIED;
  FsNode* n = loc.node;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (n->dir) return ERROR_ACCESS_DENIED;
  if (loc.trailing) return ERROR_INVALID_NAME;
  Volume& v = *loc.vol;
  if (uint32_t e = checkWritable(v)) return e;
  if (n->attrs & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  // A file that is open is refused rather than deleted under its handles.
  if (!n->handles.empty()) return ERROR_SHARING_VIOLATION;
  // A host file that is already gone still lets the index entry be removed.
  if (::unlink(hostString(v, n).c_str()) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
  v.used -= n->size;
  if (n->attrs) {
    setNodeAttrs(v, *n, 0);
    saveAttrs(v);
  }
  loc.parent->kids.erase(foldName(loc.name));
  // Called with the canonical path, only after the entry has left the index.
  if (onDelete) onDelete(loc.norm);
  return 0;
}

uint32_t FileSystem::attributes(const std::u16string& path, uint32_t& attrs) {
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot) {
    // The device root is a plain folder; mount points also carry FILE_ATTRIBUTE_TEMPORARY.
    attrs = loc.vol->mount == u"\\" ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    return 0;
  }
  FsNode* n = loc.node;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (n->dir) {
    attrs = FILE_ATTRIBUTE_DIRECTORY | n->attrs;
    return 0;
  }
  // A trailing backslash is accepted for folders but refused for files.
  if (loc.trailing) return ERROR_INVALID_NAME;
  attrs = n->attrs ? n->attrs : FILE_ATTRIBUTE_NORMAL;
  return 0;
}

uint32_t FileSystem::setAttributes(const std::u16string& path, uint32_t attrs) {
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot) return ERROR_ACCESS_DENIED;
  FsNode* n = loc.node;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!n->dir && loc.trailing) return ERROR_INVALID_NAME;
  Volume& v = *loc.vol;
  if (uint32_t e = checkWritable(v)) return e;
  uint32_t before = n->attrs;
  // Bits outside kKeptAttrs, FILE_ATTRIBUTE_DIRECTORY among them, are dropped, and the file is
  // saved only when the stored bits changed.
  setNodeAttrs(v, *n, attrs);
  if (n->attrs != before) saveAttrs(v);
  return 0;
}

uint32_t FileSystem::makeDir(const std::u16string& path) {
  Loc loc;
  // Only an empty card slot is "not found" at the top: its name is not free.
  if (uint32_t e = locate(path, loc)) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot || loc.node) return ERROR_ALREADY_EXISTS;
  std::u16string key = foldName(loc.name);
  if (hiddenOnDevice(key)) return ERROR_ACCESS_DENIED;
  if (loc.parent == vols_[0]->tree->root.get())
    for (auto& o : vols_)
      if (!o->mountKey.empty() && o->mountKey == key) return ERROR_ACCESS_DENIED;  // an empty card slot
  Volume& v = *loc.vol;
  if (uint32_t e = checkWritable(v)) return e;
  std::error_code ec;
  stdfs::path hp = host(v, loc.parent) / utf8(loc.name);
  // A host folder that already exists but was not in the index, e.g. one that loadDir skipped, is
  // taken over.
  if (!stdfs::create_directory(hp, ec) && !stdfs::is_directory(hp)) return ERROR_ACCESS_DENIED;
  auto fresh = std::make_unique<FsNode>();
  fresh->name = loc.name;
  fresh->dir = true;
  fresh->parent = loc.parent;
  fresh->created = fresh->written = nowTicks();
  loc.parent->kids[key] = std::move(fresh);
  return 0;
}

uint32_t FileSystem::removeDir(const std::u16string& path) {
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot) return ERROR_ACCESS_DENIED;
  FsNode* n = loc.node;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (!n->dir) return ERROR_DIRECTORY;
  Volume& v = *loc.vol;
  if (uint32_t e = checkWritable(v)) return e;
  if (n->attrs & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  // Only the index is checked. Host-only entries are deleted below, but a non-empty host-only
  // subfolder makes rmdir fail with ERROR_ACCESS_DENIED.
  if (!n->kids.empty()) return ERROR_DIR_NOT_EMPTY;
  stdfs::path hp = host(v, n);
  std::error_code ec;
  // Bookkeeping files the device does not see go with the folder.
  for (auto it = stdfs::directory_iterator(hp, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    stdfs::remove(it->path(), ec);
  if (::rmdir(hp.c_str()) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
  if (n->attrs) {
    setNodeAttrs(v, *n, 0);
    saveAttrs(v);
  }
  loc.parent->kids.erase(foldName(loc.name));
  return 0;
}

static DirEntry entryOf(const FsNode& n) {
  DirEntry e;
  e.name = n.name;
  e.attributes = n.dir ? (FILE_ATTRIBUTE_DIRECTORY | n.attrs) : (n.attrs ? n.attrs : FILE_ATTRIBUTE_NORMAL);
  e.size = n.size;
  e.created = n.created;
  e.written = n.written;
  return e;
}

uint32_t FileSystem::find(const std::u16string& pattern, std::vector<DirEntry>& out) {
  out.clear();
  Loc loc;
  if (uint32_t e = locate(pattern, loc, true)) return e;
  // "\" and "\SDMMC\" name no entry to list, so they find nothing.
  if (loc.trailing || loc.name.empty()) return ERROR_FILE_NOT_FOUND;
  FsNode* dir = loc.parent;
  bool inRoot = false;
  if (loc.volumeRoot) {
    // "\SDMMC" names the mount point itself, found in the root.
    if (hasWildcard(loc.name)) return ERROR_FILE_NOT_FOUND;
    DirEntry e;
    e.name = loc.vol->mount.substr(1);
    e.attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    out.push_back(e);
    return 0;
  }
  inRoot = dir == vols_[0]->tree->root.get();
  // Sorted by the folded names the index already holds (no folding per comparison).
  std::vector<std::pair<const std::u16string*, DirEntry>> found;
  if (hasWildcard(loc.name)) {
    std::u16string pat = foldName(loc.name);
    for (auto& [k, n] : dir->kids)
      if (matchFolded(pat, k)) found.emplace_back(&k, entryOf(*n));
    if (inRoot) {
      for (auto& v : vols_)
        if (!v->mountKey.empty() && v->mounted && matchFolded(pat, v->mountKey)) {
          DirEntry e;
          e.name = v->mount.substr(1);
          e.attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
          found.emplace_back(&v->mountKey, e);
        }
    }
  } else if (loc.node) {
    out.push_back(entryOf(*loc.node));
    return 0;
  }
  if (found.empty()) return ERROR_FILE_NOT_FOUND;
  // Sorted by folded name, so "a.txt" comes before "B.txt".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return 0;
}

uint32_t FileSystem::diskFree(const std::u16string& path, uint64_t& freeToCaller, uint64_t& total,
                              uint64_t& totalFree) {
  Loc loc;
  if (uint32_t e = locate(path.empty() ? u"\\" : path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (!loc.node) return ERROR_PATH_NOT_FOUND;
  if (!loc.node->dir) return ERROR_DIRECTORY;
  Volume& v = *loc.vol;
  total = v.capacity;
  // Any folder on a volume reports that volume's numbers, and both free values are the same.
  totalFree = freeToCaller = v.capacity > v.used ? v.capacity - v.used : 0;
  return 0;
}

uint32_t FileSystem::copyFile(const std::u16string& from, const std::u16string& to) {
  std::shared_ptr<OpenFile> src, dst;
  bool existed = false;
  // Sharing read only means the copy is refused while a writer holds the source open. It also
  // makes copying a file onto itself fail later in openAt with a sharing violation.
  if (uint32_t e = open(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, src, existed)) return e;
  uint32_t attrs = src->node->attrs;
  Loc loc;
  if (uint32_t e = locate(to, loc)) return e;
  if (!loc.volumeRoot) {
    // A copy that cannot fit is refused before the older copy is touched.
    uint64_t room = loc.vol->capacity > loc.vol->used ? loc.vol->capacity - loc.vol->used : 0;
    // The old destination's size counts as room: free 5, destination 10 and source 12 give room
    // 15, so the copy goes ahead.
    if (loc.node && !loc.node->dir) room += loc.node->size;
    if (src->node->size > room) return ERROR_DISK_FULL;
    // An older copy that is read-only is replaced all the same.
    if (loc.node && !loc.node->dir && (loc.node->attrs & FILE_ATTRIBUTE_READONLY)) {
      if (uint32_t e = checkWritable(*loc.vol)) return e;
      setNodeAttrs(*loc.vol, *loc.node, loc.node->attrs & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  // Share 0 makes this fail while any handle is open on the destination; opening it also truncates
  // the file and frees its space.
  if (uint32_t e = openAt(loc, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, dst, existed)) return e;
  uint32_t err = 0;
  uint64_t left = src->node->size;
  Volume& v = *dst->vol;
  // Taken after the truncation, so the copy is bounded by the space left once the old copy is
  // gone.
  uint64_t free = v.capacity > v.used ? v.capacity - v.used : 0;
  if (uint32_t e = checkWritable(v)) err = e;
  uint64_t n = std::min(left, free);
  off_t inOff = 0, outOff = 0;
  while (!err && n > 0) {
    // copy_file_range advances both offsets by itself; the fallback below advances them by hand.
    ssize_t c = ::copy_file_range(src->fd, &inOff, dst->fd, &outOff, n, 0);
    if (c <= 0) {
      // Fall back to plain reads and writes (file systems without the call).
      char buf[65536];
      ssize_t r = ::pread(src->fd, buf, std::min<uint64_t>(n, sizeof buf), inOff);
      if (r <= 0) break;
      ssize_t w = ::pwrite(dst->fd, buf, static_cast<size_t>(r), outOff);
      if (w <= 0) break;
      c = w;
      inOff += w;
      outOff += w;
    }
    n -= static_cast<uint64_t>(c);
  }
  if (!err) {
    uint64_t written = static_cast<uint64_t>(outOff);
    // The destination was emptied when it was opened, so used grows by exactly the bytes copied. A
    // partial copy stays on disk and is reported as ERROR_DISK_FULL.
    dst->node->size = written;
    v.used += written;
    dst->node->written = nowTicks();
    if (written < left) err = ERROR_DISK_FULL;
  }
  if (attrs != dst->node->attrs) {
    // The destination ends with the source's attribute bits, read-only included.
    setNodeAttrs(v, *dst->node, attrs);
    saveAttrs(v);
  }
  return err;
}

// ---------------------------------------------------------------- operator

void FileSystem::ejectCard() {
  Volume& c = *vols_[1];
  c.mounted = false;
  // Open handles keep their own share of the tree, so their nodes stay valid, but stale reports
  // them as unavailable.
  c.tree.reset();
  dev_.trace().record("CardEject", json::object(), nullptr);
  dev_.poke();
}

void FileSystem::insertCard() {
  Volume& c = *vols_[1];
  // Undoes fillCard, and re-reading the host folder picks up whatever changed there while the card
  // was out.
  c.capacity = c.configCapacity;
  c.mounted = true;
  mount(c);
  dev_.trace().record("CardInsert", json::object(), nullptr);
  dev_.poke();
}

void FileSystem::protectCard(bool on) {
  vols_[1]->writeProtected = on;
  dev_.trace().record("CardProtect", json{{"on", on}}, nullptr);
}

void FileSystem::fillCard() {
  Volume& c = *vols_[1];
  // Leaves no free space, so any write that grows a file fails with ERROR_DISK_FULL. Deleting a
  // file lowers used and frees that much again: with used 40, deleting 10 bytes leaves 10 free.
  c.capacity = c.used;
  dev_.trace().record("CardFill", json::object(), nullptr);
}

bool FileSystem::cardInserted() const { return vols_[1]->mounted; }

std::vector<VolumeInfo> FileSystem::volumes() const {
  std::vector<VolumeInfo> r;
  // Reported read-only when either writeProtected or readOnly is set.
  for (auto& v : vols_) r.push_back({v->mount, v->capacity, v->used, v->mounted, v->writeProtected || v->readOnly});
  return r;
}

std::optional<VolumeInfo> FileSystem::volumeOf(const std::u16string& path) {
  Loc loc;
  // A path on an ejected card fails in locate and gives nothing.
  if (locate(path, loc)) return std::nullopt;
  Volume& v = *loc.vol;
  return VolumeInfo{v.mount, v.capacity, v.used, v.mounted, v.writeProtected || v.readOnly};
}

void FileSystem::rescan() {
  // Rebuilds every mounted tree from the host folders; every handle open on those volumes becomes
  // stale.
  for (auto& v : vols_)
    if (v->mounted) mount(*v);
}

}  // namespace sim
