// Inside the file system: the in-memory index of each volume and the
// helpers its rooms share (platform/sim/fs/: names, volumes, paths, the
// loader's calls, files, the operator's card). Only one simulated thread runs
// at a time, so the index needs no locks.
#pragma once
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/fs.h"
#include "win/files.h"

namespace sim {

namespace stdfs = std::filesystem;

constexpr uint32_t kKeptAttrs = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE;

struct FsNode {
  std::u16string name;
  bool dir = false;
  uint32_t attrs = 0;  // kKeptAttrs only; 0 reads as FILE_ATTRIBUTE_NORMAL
  uint64_t size = 0;
  int64_t created = 0, written = 0;
  FsNode* parent = nullptr;
  std::unordered_map<std::u16string, std::unique_ptr<FsNode>> kids;  // by folded name
  std::vector<OpenFile*> handles;
};

struct FsTree {
  std::unique_ptr<FsNode> root;
};

struct Volume {
  std::u16string mount;      // u"\\", u"\\SDMMC", u"\\AppDisk"
  std::u16string mountKey;   // folded name in the root ("" for the root)
  stdfs::path dir;
  uint64_t capacity = 0, configCapacity = 0, used = 0;
  bool mounted = true, readOnly = false, writeProtected = false, card = false;
  std::shared_ptr<FsTree> tree;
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

// ---- names (names.cpp)
// Host files that belong to the image's bookkeeping, not to the device.
bool hiddenOnDevice(const std::u16string& folded);
// Win32 wildcard match of two already folded names.
bool matchFolded(const std::u16string& pattern, const std::u16string& name);
bool badNameChar(char16_t c, bool wildcardOk);
inline bool hasWildcard(const std::u16string& s) { return s.find_first_of(u"*?") != std::u16string::npos; }

// ---- volumes (volumes.cpp)
// Host path of a node, built as one string.
std::string hostString(const Volume& v, const FsNode* n);
// Sets a node's kept attributes in the volume's sidecar map (saved by saveAttrs).
void setNodeAttrs(Volume& v, FsNode& n, uint32_t attrs);

}  // namespace sim
