// The device's file system over host folders of the image.
//
// Volumes: the root from fs/, the card at \SDMMC from card/, and flash volumes
// (device.toml [[volumes]] and the stores' partitions) mounted in the root.
// Each volume keeps an index of its folders in memory (keyed by lower-cased
// name), built once from the host folder and kept up to date by our own calls,
// so a lookup never scans a folder. Attributes other than "normal/archive" live
// in a sidecar file ".devemu-attrs" in the volume's host folder; it and ".keep"
// files are invisible on the device. Listings come sorted by name, ignoring case.
//
// Every call returns a Win32 error code (0 on success); the API layer turns it
// into last-error values and trace records.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/kobject.h"
#include "win/types.h"

namespace sim {
class Device;

struct FsNode;
struct FsTree;
struct Volume;

// One entry of a listing, as FindFirstFileW reports it.
struct DirEntry {
  std::u16string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  int64_t created = 0, written = 0;  // FILETIME ticks (UTC)
};

// An open file (a CreateFileW handle).
struct OpenFile : KObject {
  std::u16string path;  // as opened, for the trace
  std::shared_ptr<FsTree> tree;
  FsNode* node = nullptr;
  Volume* vol = nullptr;
  int fd = -1;
  bool canRead = false, canWrite = false;
  uint32_t share = 0;
  uint64_t pos = 0;
  ~OpenFile() override;
  std::string describe() const override { return "file"; }
};

// A FindFirstFileW search: the listing taken when it started.
struct FileSearch : KObject {
  std::vector<DirEntry> entries;
  size_t next = 0;
  std::string describe() const override { return "file search"; }
};

struct VolumeInfo {
  std::u16string mount;  // u"\\" for the root
  uint64_t capacity = 0, used = 0;
  bool mounted = true, writeProtected = false;
};

class FileSystem {
 public:
  explicit FileSystem(Device& dev);
  ~FileSystem();

  // ---- used by the loader and the registry
  // Whole contents of a device file, or nothing when it is missing or a folder.
  std::optional<std::string> readFile(const std::u16string& path);
  bool exists(const std::u16string& path);
  // Replaces a file's contents at once (write a temporary file, then rename),
  // so a power cut leaves either the old or the new contents. On failure the old
  // contents stay, no temporary is left, and WHY gets the host file and error.
  uint32_t replaceFile(const std::u16string& path, const std::string& data, std::string* why = nullptr);
  // Host path of an existing device file or folder (diagnostics, tests).
  std::optional<std::filesystem::path> hostPath(const std::u16string& path);
  // Called when a file is deleted through the device's calls (the registry
  // watches its hive).
  std::function<void(const std::u16string& normalizedPath)> onDelete;

  // ---- Win32 semantics; each returns a Win32 error (0 = success)
  uint32_t open(const std::u16string& path, uint32_t access, uint32_t share, uint32_t disposition,
                uint32_t flagsAndAttributes, std::shared_ptr<OpenFile>& out, bool& existed);
  uint32_t read(OpenFile& f, void* buf, uint32_t n, uint32_t& got);
  uint32_t write(OpenFile& f, const void* buf, uint32_t n, uint32_t& put);
  uint32_t size(OpenFile& f, uint64_t& size);
  uint32_t seek(OpenFile& f, int64_t dist, uint32_t method, uint64_t& newPos);
  uint32_t setEnd(OpenFile& f);
  uint32_t remove(const std::u16string& path);
  uint32_t attributes(const std::u16string& path, uint32_t& attrs);
  uint32_t setAttributes(const std::u16string& path, uint32_t attrs);
  uint32_t makeDir(const std::u16string& path);
  uint32_t removeDir(const std::u16string& path);
  // A search: the folder's entries matching the last component of `pattern`.
  uint32_t find(const std::u16string& pattern, std::vector<DirEntry>& out);
  uint32_t diskFree(const std::u16string& path, uint64_t& freeToCaller, uint64_t& total, uint64_t& totalFree);
  // A whole file copied into `to` (created or overwritten), attributes kept.
  uint32_t copyFile(const std::u16string& from, const std::u16string& to);

  // The canonical form of a device path ("\Windows\Selvix.exe"), or an error:
  // a host path, ".." above a volume or an overlong path is refused.
  uint32_t normalize(const std::u16string& path, std::u16string& out);

  // ---- operator (devemu, tests): the card and the volumes
  void ejectCard();
  void insertCard();
  void protectCard(bool on);
  void fillCard();  // no free space left until the card is inserted again
  bool cardInserted() const;
  std::vector<VolumeInfo> volumes() const;
  std::optional<VolumeInfo> volumeOf(const std::u16string& path);
  // Re-reads every volume from its host folder (after a host-side change).
  void rescan();

 private:
  struct Loc;
  uint32_t locate(const std::u16string& path, Loc& loc, bool wildcardLast = false);
  uint32_t openAt(Loc& loc, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags,
                  std::shared_ptr<OpenFile>& out, bool& existed);
  uint32_t checkWritable(Volume& v) const;
  void mount(Volume& v);
  FsNode* child(FsNode& dir, const std::u16string& name);
  void loadDir(Volume& v, FsNode& dir);
  std::filesystem::path host(const Volume& v, const FsNode* n) const;
  void saveAttrs(Volume& v);
  int64_t nowTicks() const;

  Device& dev_;
  std::vector<std::unique_ptr<Volume>> vols_;  // [0] root, [1] card, then flash
};

// Case folding of device names (ASCII and Latin-1, as the device's FAT does).
std::u16string foldName(const std::u16string& s);
// Win32 wildcard match of one name ("*", "?", "*.*" also matching names without a dot).
bool matchWildcard(const std::u16string& pattern, const std::u16string& name);

// Writes DATA to a new host file at PATH (replacing one there): 0, or the errno of the
// step that failed, the close included.
int writeHostFile(const std::filesystem::path& path, const std::string& data);

}  // namespace sim
