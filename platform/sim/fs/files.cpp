/*
 * Win32 file calls run over each volume's in-memory node index. Each call resolves its path with
 * locate, checks names, attributes and whether the volume is writable, then acts on the host file.
 * It then updates the node's size and times and the volume's used count, so free space never needs
 * a host query. Every open handle is listed on its node: openAt's sharing checks and remove's
 * refusal depend on that list, and the destructor takes the handle off it. A handle keeps the tree
 * it was opened on, so after an eject, insert or rescan every call on it reports the device as not
 * available.
 */
#include "platform/sim/fs/fs_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/device.h"

namespace sim {

namespace {
constexpr uint32_t kNegativeSeek = 131;  // ERROR_NEGATIVE_SEEK
}  // namespace

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
  // The node is still valid here even after its volume drops the tree, because the handle's own
  // share of that tree is released only after this body runs.
  if (node) {
    auto& h = node->handles;
    h.erase(std::remove(h.begin(), h.end(), this), h.end());
  }
}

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
  // A disposition outside CREATE_NEW..TRUNCATE_EXISTING is refused before the path's state is
  // checked.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  // GENERIC_ALL grants both reading and writing, and GENERIC_EXECUTE counts as reading.
  bool wantRead = access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL);
  bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL);
  if (disposition == TRUNCATE_EXISTING && !wantWrite) return ERROR_INVALID_PARAMETER;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  // Folders and volume roots can never be opened as files.
  if (loc.volumeRoot || (loc.node && loc.node->dir)) return ERROR_ACCESS_DENIED;
  if (loc.trailing) return ERROR_INVALID_NAME;
  Volume& v = *loc.vol;
  FsNode* n = loc.node;
  std::u16string key = foldName(loc.name);
  // Bookkeeping names behave as absent when opened and as forbidden when created, so a program can
  // never reach the sidecar or .keep files.
  if (hiddenOnDevice(key)) {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
    return ERROR_ACCESS_DENIED;
  }
  if (n) {
    existed = true;
    if (disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if ((n->attrs & FILE_ATTRIBUTE_READONLY) && (wantWrite || truncate)) return ERROR_ACCESS_DENIED;
    // Sharing is checked both ways. The new request must share whatever each existing handle does,
    // and each existing handle must share whatever the new one wants. For example, an existing
    // reader opened with share 0 blocks even a second read-only open.
    for (OpenFile* h : n->handles) {
      if ((h->canRead && !(share & FILE_SHARE_READ)) || (h->canWrite && !(share & FILE_SHARE_WRITE)) ||
          (wantRead && !(h->share & FILE_SHARE_READ)) || (wantWrite && !(h->share & FILE_SHARE_WRITE)))
        return ERROR_SHARING_VIOLATION;
    }
    // Only truncation checks the volume here. Opening for write on a protected volume succeeds,
    // and the later write or setEnd call refuses.
    if (truncate) {
      if (uint32_t e = checkWritable(v)) return e;
    }
    int fd = ::open(host(v, n).c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    // An empty file is not touched on the host. Otherwise used drops by the old size and the write
    // time moves.
    if (truncate && n->size) {
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
      }
      v.used -= n->size;
      n->size = 0;
      n->written = nowTicks();
    }
    // CREATE_ALWAYS adds the kept attribute bits from the flags to those already stored and never
    // clears any. The sidecar is rewritten only when the bits change.
    if (disposition == CREATE_ALWAYS && ((n->attrs | flags) & kKeptAttrs) != n->attrs) {
      setNodeAttrs(v, *n, (n->attrs | flags) & kKeptAttrs);
      saveAttrs(v);
    }
    out = std::make_shared<OpenFile>();
    out->fd = fd;
  } else {
    if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) return ERROR_FILE_NOT_FOUND;
    if (uint32_t e = checkWritable(v)) return e;
    // In the root, a name equal to another volume's mount key cannot be created as a file.
    if (loc.parent == vols_[0]->tree->root.get())
      for (auto& o : vols_)
        if (!o->mountKey.empty() && o->mountKey == key) return ERROR_ACCESS_DENIED;  // an empty card slot
    // O_TRUNC also empties any host file of that name that the index did not hold.
    int fd = ::open((host(v, loc.parent) / utf8(loc.name)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    auto fresh = std::make_unique<FsNode>();
    fresh->name = loc.name;
    fresh->parent = loc.parent;
    fresh->created = fresh->written = nowTicks();
    n = fresh.get();
    // The node is filed under its folded key, so later lookups ignore case, while the node's name
    // keeps the caller's spelling.
    loc.parent->kids[key] = std::move(fresh);
    if (flags & kKeptAttrs) {
      setNodeAttrs(v, *n, flags & kKeptAttrs);
      saveAttrs(v);
    }
    out = std::make_shared<OpenFile>();
    out->fd = fd;
  }
  out->path = loc.norm;
  // The tree saved here is what stale compares against later.
  out->tree = v.tree;
  out->vol = &v;
  out->node = n;
  out->canRead = wantRead;
  out->canWrite = wantWrite;
  out->share = share;
  // Registering the handle here is what later sharing checks and remove see. The destructor undoes
  // it.
  n->handles.push_back(out.get());
  return 0;
}

static bool stale(const OpenFile& f) { return !f.vol->mounted || f.vol->tree != f.tree; }

uint32_t FileSystem::read(OpenFile& f, void* buf, uint32_t n, uint32_t& got) {
  got = 0;
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  if (!f.canRead) return ERROR_ACCESS_DENIED;
  // Reads stop at the indexed size, not the host file's. For example, with size 10, pos 8 and n 5,
  // want is 2.
  if (f.pos >= f.node->size || n == 0) return 0;
  uint64_t want = std::min<uint64_t>(n, f.node->size - f.pos);
  // pread leaves the descriptor's own offset unused, because the position lives only in pos.
  ssize_t r = ::pread(f.fd, buf, want, static_cast<off_t>(f.pos));
  if (r < 0) return ERROR_INVALID_DATA;
  got = static_cast<uint32_t>(r);
  f.pos += got;
  return 0;
}

namespace {
// The host refused bytes the device's volume had room for (the working copy's disk is
// full): the program meets a full disk as on a device, and the run fails naming the file,
// so that the host's fault is never taken for the unit's.
void hostRefused(Device& dev, const std::string& file, int err) {
  std::string what = "the host cannot write the working copy: " + file + ": " + std::strerror(err);
  // Each distinct message is raised once, so repeated failing writes to one file add a single
  // problem.
  if (std::find(dev.problems.begin(), dev.problems.end(), what) == dev.problems.end()) dev.problem(what);
}
}  // namespace

uint32_t FileSystem::write(OpenFile& f, const void* buf, uint32_t n, uint32_t& put) {
  put = 0;
  if (stale(f)) return ERROR_DEVICE_NOT_AVAILABLE;
  if (!f.canWrite) return ERROR_ACCESS_DENIED;
  Volume& v = *f.vol;
  if (uint32_t e = checkWritable(v)) return e;
  if (n == 0) return 0;
  FsNode& node = *f.node;
  // Free space comes from the index and is clamped at zero when used has reached capacity.
  uint64_t free = v.capacity > v.used ? v.capacity - v.used : 0;
  uint64_t maxEnd = node.size + free;
  // Overwriting existing bytes needs no room, and only growth past the size uses free space. For
  // example, with size 100, free 20, pos 90 and n 50, maxEnd is 120 and 30 bytes fit.
  uint64_t fits = f.pos + n <= maxEnd ? n : (maxEnd > f.pos ? maxEnd - f.pos : 0);
  if (fits) {
    ssize_t w = ::pwrite(f.fd, buf, fits, static_cast<off_t>(f.pos));
    // A short host write is the host's fault, since the device had room. It is reported as such
    // and still counts the bytes written.
    if (w < 0 || uint64_t(w) < fits) hostRefused(dev_, hostString(v, &node), w < 0 ? errno : ENOSPC);
    if (w < 0) return ERROR_DISK_FULL;
    put = static_cast<uint32_t>(w);
    f.pos += put;
    // Used grows only by how far the file now reaches past its old size, including any gap left by
    // a seek past the end.
    if (f.pos > node.size) {
      v.used += f.pos - node.size;
      node.size = f.pos;
    }
    node.written = nowTicks();
  }
  // Any shortfall, whether the volume is full or the host refused, reports ERROR_DISK_FULL, with
  // put holding the bytes that were written.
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
  // A position past the end is allowed. A later write or setEnd grows the file up to it.
  int64_t p = base + dist;
  // A negative result leaves pos and newPos untouched.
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
  // Only growth has to fit in free space, so shrinking is never refused here. For example, with
  // size 10, pos 50 and free 30, the call is refused.
  if (f.pos > node.size && f.pos - node.size > (v.capacity > v.used ? v.capacity - v.used : 0)) return ERROR_DISK_FULL;
  if (::ftruncate(f.fd, static_cast<off_t>(f.pos)) != 0) return ERROR_ACCESS_DENIED;
  // Used moves by the difference between the new and old ends. It can go up or down.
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
  // Any open handle blocks deletion, whatever share mode it was opened with.
  if (!n->handles.empty()) return ERROR_SHARING_VIOLATION;
  // A host file that is already gone still counts as deleted, so the index stays in step with the
  // host.
  if (::unlink(hostString(v, n).c_str()) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
  v.used -= n->size;
  // Clearing the stored attributes drops the file's entry from the sidecar.
  if (n->attrs) {
    setNodeAttrs(v, *n, 0);
    saveAttrs(v);
  }
  loc.parent->kids.erase(foldName(loc.name));
  // The hook runs after the index forgets the file, with the normalized path.
  if (onDelete) onDelete(loc.norm);
  return 0;
}

uint32_t FileSystem::attributes(const std::u16string& path, uint32_t& attrs) {
  Loc loc;
  if (uint32_t e = locate(path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (loc.volumeRoot) {
    // The root is a plain directory, and every other volume root also carries TEMPORARY, as a
    // mount point.
    attrs = loc.vol->mount == u"\\" ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
    return 0;
  }
  FsNode* n = loc.node;
  if (!n) return ERROR_FILE_NOT_FOUND;
  if (n->dir) {
    attrs = FILE_ATTRIBUTE_DIRECTORY | n->attrs;
    return 0;
  }
  if (loc.trailing) return ERROR_INVALID_NAME;
  // A file with no stored bits reports FILE_ATTRIBUTE_NORMAL, the same as in listings.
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
  setNodeAttrs(v, *n, attrs);
  // The stored result is compared after setNodeAttrs, so the sidecar is written only when the
  // stored value really changed.
  if (n->attrs != before) saveAttrs(v);
  return 0;
}

uint32_t FileSystem::makeDir(const std::u16string& path) {
  Loc loc;
  // Only an empty card slot is "not found" at the top: its name is not free.
  if (uint32_t e = locate(path, loc)) return e == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  // An existing file or folder of that name gives ERROR_ALREADY_EXISTS.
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
  // A host folder of that name that the index did not hold is taken over instead of failing.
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
  // Emptiness is judged by the index, which leaves out hidden bookkeeping files, so those are
  // removed on the host below.
  if (!n->kids.empty()) return ERROR_DIR_NOT_EMPTY;
  stdfs::path hp = host(v, n);
  std::error_code ec;
  // Bookkeeping files the device does not see go with the folder.
  for (auto it = stdfs::directory_iterator(hp, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
    stdfs::remove(it->path(), ec);
  // A folder already gone on the host still counts as removed.
  if (::rmdir(hp.c_str()) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
  if (n->attrs) {
    setNodeAttrs(v, *n, 0);
    saveAttrs(v);
  }
  loc.parent->kids.erase(foldName(loc.name));
  return 0;
}

// Uses the same attribute rule as attributes: folders get DIRECTORY plus their stored bits, and
// files get NORMAL when they have no stored bits.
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
  // A pattern ending in a separator, or one with no last name, finds nothing.
  if (loc.trailing || loc.name.empty()) return ERROR_FILE_NOT_FOUND;
  FsNode* dir = loc.parent;
  bool inRoot = false;
  if (loc.volumeRoot) {
    // "\SDMMC" names the mount point itself, found in the root.
    if (hasWildcard(loc.name)) return ERROR_FILE_NOT_FOUND;
    DirEntry e;
    // The mount's leading backslash is dropped, so "\SDMMC" is listed as "SDMMC".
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
    // Mounted volumes appear as folders in a root listing when their key matches. An ejected card
    // is left out.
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
  // The keys point into the index and the volume list, which stay alive for this call. For
  // example, B.txt and a.txt are listed as a.txt, then B.txt.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return 0;
}

uint32_t FileSystem::diskFree(const std::u16string& path, uint64_t& freeToCaller, uint64_t& total,
                              uint64_t& totalFree) {
  Loc loc;
  // An empty path asks about the root.
  if (uint32_t e = locate(path.empty() ? u"\\" : path, loc)) return e;
  if (hasWildcard(loc.name)) return ERROR_INVALID_NAME;
  if (!loc.node) return ERROR_PATH_NOT_FOUND;
  if (!loc.node->dir) return ERROR_DIRECTORY;
  Volume& v = *loc.vol;
  total = v.capacity;
  // There are no per-caller quotas, so both free counts are equal.
  totalFree = freeToCaller = v.capacity > v.used ? v.capacity - v.used : 0;
  return 0;
}

uint32_t FileSystem::copyFile(const std::u16string& from, const std::u16string& to) {
  std::shared_ptr<OpenFile> src, dst;
  bool existed = false;
  // Only read sharing is offered, so any handle holding the source open for writing makes the copy
  // fail with a sharing violation.
  if (uint32_t e = open(from, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, src, existed)) return e;
  uint32_t attrs = src->node->attrs;
  Loc loc;
  if (uint32_t e = locate(to, loc)) return e;
  if (!loc.volumeRoot) {
    // A copy that cannot fit is refused before the older copy is touched.
    uint64_t room = loc.vol->capacity > loc.vol->used ? loc.vol->capacity - loc.vol->used : 0;
    // The old copy's size counts as room because it is about to be truncated. For example, with
    // free 10, an old copy of 50 and a source of 55, room is 60 and the copy goes ahead.
    if (loc.node && !loc.node->dir) room += loc.node->size;
    if (src->node->size > room) return ERROR_DISK_FULL;
    // An older copy that is read-only is replaced all the same.
    if (loc.node && !loc.node->dir && (loc.node->attrs & FILE_ATTRIBUTE_READONLY)) {
      if (uint32_t e = checkWritable(*loc.vol)) return e;
      // Clearing the read-only bit lets openAt truncate the old copy. The source's attributes are
      // applied after the copy.
      setNodeAttrs(*loc.vol, *loc.node, loc.node->attrs & ~FILE_ATTRIBUTE_READONLY);
    }
  }
  // Share 0 makes the destination exclusive, so another open handle on it makes the copy fail.
  if (uint32_t e = openAt(loc, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, dst, existed)) return e;
  uint32_t err = 0;
  uint64_t left = src->node->size;
  Volume& v = *dst->vol;
  // Free space is measured after openAt has truncated the old copy and returned its bytes to used.
  uint64_t free = v.capacity > v.used ? v.capacity - v.used : 0;
  if (uint32_t e = checkWritable(v)) err = e;
  // At most the free bytes are copied. A shortfall shows up as ERROR_DISK_FULL below.
  uint64_t n = std::min(left, free);
  off_t inOff = 0, outOff = 0;
  while (!err && n > 0) {
    errno = 0;
    // copy_file_range advances inOff and outOff itself, and the fallback path below advances them
    // by hand.
    ssize_t c = ::copy_file_range(src->fd, &inOff, dst->fd, &outOff, n, 0);
    if (c <= 0) {
      // Fall back to plain reads and writes (file systems without the call).
      char buf[65536];
      ssize_t r = ::pread(src->fd, buf, std::min<uint64_t>(n, sizeof buf), inOff);
      // A source read that ends or fails stops the loop, and outOff then holds what was written.
      if (r <= 0) break;
      ssize_t w = ::pwrite(dst->fd, buf, static_cast<size_t>(r), outOff);
      if (w <= 0) {
        hostRefused(dev_, hostString(v, dst->node), w < 0 ? errno : ENOSPC);
        break;
      }
      c = w;
      inOff += w;
      outOff += w;
    }
    n -= static_cast<uint64_t>(c);
  }
  if (!err) {
    // Size and used are taken from outOff, the bytes actually written.
    uint64_t written = static_cast<uint64_t>(outOff);
    dst->node->size = written;
    v.used += written;
    dst->node->written = nowTicks();
    if (written < left) err = ERROR_DISK_FULL;
  }
  // The destination takes the source's attributes even when the copy fell short.
  if (attrs != dst->node->attrs) {
    setNodeAttrs(v, *dst->node, attrs);
    saveAttrs(v);
  }
  return err;
}

}  // namespace sim
