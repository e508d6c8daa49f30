// The updater stand-in "ZORaveze": command line "CARDFILE,APPFOLDER". The card
// file is a zip archive; its entries are unpacked into the application folder
// through the device's own file calls. The archive is read and checked whole
// before anything is written (every name, every entry's data, and the room the
// entries need on the target volume); each file is then streamed in blocks beside
// its place and copied into it whole, so no half-written file is ever left under
// its name.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "devemu/program.h"
#include "windows.h"

namespace {

enum ExitCode : int { kOk = 0, kBadCommandLine = 1, kNoCardFile = 2, kBadArchive = 3, kWriteFailed = 4 };

constexpr size_t kBlock = 65536;

struct Entry {
  std::u16string path;  // relative, backslash-separated
  bool dir = false;
};

// The zip reader is the host's archive library, opened when an update is first
// read: a device that never updates does not load it (nor the dozen libraries it
// brings) at every start.
struct ZipLibrary {
#define UPDATER_ZIP_CALLS(X)                                                                                      \
  X(archive_entry_filetype) X(archive_entry_pathname) X(archive_error_string) X(archive_read_data)               \
  X(archive_read_free) X(archive_read_new) X(archive_read_next_header) X(archive_read_open_memory)               \
  X(archive_read_support_format_zip_seekable)
#define UPDATER_ZIP_MEMBER(name) decltype(&::name) name = nullptr;
  UPDATER_ZIP_CALLS(UPDATER_ZIP_MEMBER)
#undef UPDATER_ZIP_MEMBER
  bool loaded = false;
  std::string failure;

  ZipLibrary() {
    void* lib = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      failure = e ? e : "libarchive.so.13 not found";
      return;
    }
#define UPDATER_ZIP_RESOLVE(name)                                    \
  name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));       \
  if (!name) {                                                      \
    failure = "libarchive.so.13 lacks " #name;                      \
    return;                                                         \
  }
    UPDATER_ZIP_CALLS(UPDATER_ZIP_RESOLVE)
#undef UPDATER_ZIP_RESOLVE
    loaded = true;
  }
};

const ZipLibrary& Zip() {
  static const ZipLibrary lib;  // loaded once per host process, never unloaded
  return lib;
}

// Names in the archive are UTF-8.
std::u16string Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void Debug(const std::u16string& s) { NKDbgPrintfW(u"ZORaveze: %s\r\n", s.c_str()); }

// Relative, no drive, no "..": otherwise the entry would land outside the folder.
bool SafeRelative(const std::string& name, std::u16string& out) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;
  std::u16string rel;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!rel.empty()) rel += u'\\';
      rel += Wide(part);
    }
    start = end + 1;
  }
  if (rel.empty()) return false;
  out = rel;
  return true;
}

// A name the device's file system takes: found before anything is written, so that
// no entry is refused halfway through the install.
bool DeviceName(const std::u16string& folder, const std::u16string& rel) {
  if (folder.size() + rel.size() >= MAX_PATH) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find(u'\\', start);
    if (end == std::u16string::npos) end = rel.size();
    if (end - start > 255) return false;
    for (size_t i = start; i < end; ++i) {
      char16_t c = rel[i];
      if (c < 32 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'*' || c == u'?')
        return false;
    }
    start = end + 1;
  }
  return true;
}

std::u16string Folded(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

bool ReadWhole(const std::u16string& path, std::string& out) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD size = GetFileSize(h, nullptr);
  bool ok = size != 0xFFFFFFFF;
  if (ok) {
    out.resize(size);
    DWORD got = 0;
    ok = size == 0 || (ReadFile(h, out.data(), size, &got, nullptr) && got == size);
  }
  CloseHandle(h);
  return ok;
}

// Walks the archive's entries in order; `each` gets the entry and the archive
// positioned at its data, and returns false to stop. False on a corrupt archive.
template <class Each>
bool WalkArchive(const std::string& bytes, Each each) {
  if (!Zip().loaded) {
    Debug(Wide("cannot read zip archives: " + Zip().failure));
    return false;
  }
  archive* a = Zip().archive_read_new();
  // The central directory is read first, so a cut-off archive is found out.
  Zip().archive_read_support_format_zip_seekable(a);
  bool ok = Zip().archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  archive_entry* e = nullptr;
  bool stopped = false;
  while (ok && !stopped) {
    int r = Zip().archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ok = false;
      break;
    }
    const char* name = Zip().archive_entry_pathname(e);
    Entry entry;
    entry.dir = Zip().archive_entry_filetype(e) == AE_IFDIR;
    bool safe = name && SafeRelative(name, entry.path);
    if (!each(a, safe ? &entry : nullptr, name ? name : "", ok)) stopped = true;
  }
  if (!ok && !stopped) Debug(Wide(Zip().archive_error_string(a) ? Zip().archive_error_string(a) : "corrupt archive"));
  Zip().archive_read_free(a);
  return ok;
}

// Bytes of an entry's data, read in blocks and dropped; -1 on corrupt data. Stops
// counting past `limit`.
int64_t DataSize(archive* a, uint64_t limit) {
  std::vector<char> buf(kBlock);
  uint64_t total = 0;
  for (;;) {
    la_ssize_t n = Zip().archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return -1;
    if (n == 0) return static_cast<int64_t>(total);
    total += static_cast<uint64_t>(n);
    if (total > limit) return static_cast<int64_t>(total);
  }
}

// Bytes the file an entry replaces holds now: they are freed when it is written.
uint64_t ExistingSize(const std::u16string& path) {
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(path.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  return (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
}

// The name a file is written under beside its place: NAME.part, or NAME.partN when
// the archive holds a file of that name too (FILES: every file's folded path).
std::u16string PartName(const std::u16string& rel, const std::set<std::u16string>& files) {
  std::u16string part = rel + u".part";
  for (int n = 2; files.count(Folded(part)); ++n) part = rel + u".part" + Wide(std::to_string(n));
  return part;
}

// Every entry's name and data checked, and the room they need on the target;
// kOk or the exit code to end with. Nothing is written. FILES gets every file's
// folded path.
int CheckArchive(const std::string& bytes, const std::u16string& folder, std::set<std::u16string>& files) {
  ULARGE_INTEGER free{};
  uint64_t room = ~0ull;
  if (GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr)) room = free.QuadPart;
  std::set<std::u16string> dirs;
  // Each file is written beside its place before it is copied in, so the largest
  // one needs its room twice while it lands.
  uint64_t need = 0, freed = 0, largest = 0;
  int result = kOk;
  bool ok = WalkArchive(bytes, [&](archive* a, const Entry* e, const std::string& name, bool& good) {
    if (!e) {
      Debug(u"entry outside the folder refused: " + Wide(name));
      return true;
    }
    if (!DeviceName(folder, e->path)) {
      Debug(u"entry with a name the device cannot hold: " + Wide(name));
      result = kBadArchive;
      return false;
    }
    // A file where another entry needs a folder (or the other way round) cannot both land.
    std::u16string key = Folded(e->path);
    for (size_t cut = key.find(u'\\'); cut != std::u16string::npos; cut = key.find(u'\\', cut + 1)) {
      if (files.count(key.substr(0, cut))) good = false;
      dirs.insert(key.substr(0, cut));
    }
    if (e->dir ? files.count(key) != 0 : dirs.count(key) != 0) good = false;
    (e->dir ? dirs : files).insert(key);
    if (!good) {
      Debug(u"entry is both a file and a folder: " + Wide(name));
      result = kBadArchive;
      return false;
    }
    if (e->dir) return true;
    freed += ExistingSize(folder + e->path);
    uint64_t avail = room > ~0ull - freed ? ~0ull : room + freed;
    int64_t size = DataSize(a, avail - std::min(need, avail));
    if (size < 0) {
      Debug(u"corrupt entry: " + Wide(name) + u": " +
            Wide(Zip().archive_error_string(a) ? Zip().archive_error_string(a) : "bad data"));
      good = false;
      return false;
    }
    need += static_cast<uint64_t>(size);
    largest = std::max(largest, static_cast<uint64_t>(size));
    if (need + largest > avail) {
      Debug(u"the update does not fit: " + Wide(std::to_string(room)) + u" bytes free on the target");
      result = kWriteFailed;
      return false;
    }
    return true;
  });
  if (!ok && result == kOk) result = kBadArchive;
  // The name each file is first written under must be one the device holds too.
  for (auto it = files.begin(); result == kOk && it != files.end(); ++it)
    if (!DeviceName(folder, PartName(*it, files))) {
      Debug(u"entry with a name the device cannot hold while it is written: " + *it);
      result = kBadArchive;
    }
  return result;
}

void MakeFolders(const std::u16string& folder, const std::u16string& rel) {
  size_t pos = 0;
  while ((pos = rel.find(u'\\', pos)) != std::u16string::npos) {
    CreateDirectoryW((folder + rel.substr(0, pos)).c_str(), nullptr);
    ++pos;
  }
}

// Streams the entry's data into its file, block by block.
bool WriteEntry(const std::u16string& folder, const Entry& e, archive* a, const std::set<std::u16string>& files) {
  std::u16string target = folder + e.path;
  // Every level above the entry; a folder entry is itself the last level.
  MakeFolders(folder, e.dir ? e.path + u"\\" : e.path);
  if (e.dir) return GetFileAttributesW(target.c_str()) != 0xFFFFFFFF;
  // The file is written beside its place and copied into it whole, so a power cut
  // never leaves a half-written file under the entry's name (an empty program the
  // launcher would pick and fail to start).
  std::u16string part = folder + PartName(e.path, files);
  HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buf(kBlock);
  bool ok = true;
  for (;;) {
    la_ssize_t n = Zip().archive_read_data(a, buf.data(), buf.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    DWORD written = 0;
    if (!WriteFile(h, buf.data(), static_cast<DWORD>(n), &written, nullptr) || written != static_cast<DWORD>(n)) {
      ok = false;
      break;
    }
  }
  CloseHandle(h);
  if (ok) {
    DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != 0xFFFFFFFF && (attrs & FILE_ATTRIBUTE_READONLY))
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    ok = CopyFileW(part.c_str(), target.c_str(), FALSE) != 0;
  }
  // Nothing half-written is left behind.
  DeleteFileW(part.c_str());
  return ok;
}

int UpdaterMain(HINSTANCE, HINSTANCE, LPWSTR cmdLine, int) {
  std::u16string cmd = cmdLine ? cmdLine : u"";
  size_t comma = cmd.find(u',');
  if (comma == std::u16string::npos || comma == 0 || comma + 1 == cmd.size()) {
    Debug(u"usage: CARDFILE,APPFOLDER");
    return kBadCommandLine;
  }
  std::u16string card = cmd.substr(0, comma);
  std::u16string folder = cmd.substr(comma + 1);
  if (folder.back() != u'\\') folder += u'\\';

  std::string bytes;
  if (!ReadWhole(card, bytes)) {
    Debug(u"cannot read " + card);
    return kNoCardFile;
  }
  std::set<std::u16string> files;
  if (int r = CheckArchive(bytes, folder, files); r != kOk) return r;

  CreateDirectoryW(folder.substr(0, folder.size() - 1).c_str(), nullptr);
  int result = kOk;
  WalkArchive(bytes, [&](archive* a, const Entry* e, const std::string&, bool&) {
    if (!e) return true;
    if (!WriteEntry(folder, *e, a, files)) {
      Debug(u"cannot write " + folder + e->path + u", error " + Wide(std::to_string(GetLastError())));
      result = kWriteFailed;
      return false;
    }
    return true;
  });
  if (result != kOk) return result;
  return kOk;
}

const devemu::RegisterProgram kUpdater{{"ZORaveze", &UpdaterMain, nullptr}};

}  // namespace
