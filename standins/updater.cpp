// The updater stand-in "ZORaveze": command line "CARDFILE,APPFOLDER". The card
// file is a zip archive; its entries are unpacked into the application folder
// through the device's own file calls. The archive is read and checked whole
// before anything is written, and a file that cannot be written whole (a full
// volume) is removed again, so no half-written file is left behind.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

#include "devemu/program.h"
#include "platform/sim/trace.h"
#include "windows.h"

namespace {

enum ExitCode : int { kOk = 0, kBadCommandLine = 1, kNoCardFile = 2, kBadArchive = 3, kWriteFailed = 4 };

struct Entry {
  std::u16string path;  // relative, backslash-separated
  bool dir = false;
  std::string data;
};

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
      rel += sim::utf16(part);
    }
    start = end + 1;
  }
  if (rel.empty()) return false;
  out = rel;
  return true;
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

// Every entry, read and checked; false on a corrupt or truncated archive.
bool ReadArchive(const std::string& bytes, std::vector<Entry>& entries) {
  archive* a = archive_read_new();
  // The central directory is read first, so a cut-off archive is found out.
  archive_read_support_format_zip_seekable(a);
  bool ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  archive_entry* e = nullptr;
  while (ok) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname(e);
    Entry entry;
    entry.dir = archive_entry_filetype(e) == AE_IFDIR;
    std::string data;
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (!ok) break;
    if (!name || !SafeRelative(name, entry.path)) {
      Debug(u"entry outside the folder refused: " + sim::utf16(name ? name : ""));
      continue;
    }
    entry.data = std::move(data);
    entries.push_back(std::move(entry));
  }
  if (!ok) Debug(sim::utf16(archive_error_string(a) ? archive_error_string(a) : "corrupt archive"));
  archive_read_free(a);
  return ok;
}

void MakeFolders(const std::u16string& folder, const std::u16string& rel) {
  size_t pos = 0;
  while ((pos = rel.find(u'\\', pos)) != std::u16string::npos) {
    CreateDirectoryW((folder + rel.substr(0, pos)).c_str(), nullptr);
    ++pos;
  }
}

bool WriteEntry(const std::u16string& folder, const Entry& e) {
  std::u16string target = folder + e.path;
  // Every level above the entry; a folder entry is itself the last level.
  MakeFolders(folder, e.dir ? e.path + u"\\" : e.path);
  if (e.dir) return GetFileAttributesW(target.c_str()) != 0xFFFFFFFF;
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs != 0xFFFFFFFF && (attrs & FILE_ATTRIBUTE_READONLY)) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = e.data.empty() ||
            (WriteFile(h, e.data.data(), static_cast<DWORD>(e.data.size()), &written, nullptr) &&
             written == e.data.size());
  CloseHandle(h);
  // A file that could not be written whole is not left behind.
  if (!ok) DeleteFileW(target.c_str());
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
  std::vector<Entry> entries;
  if (!ReadArchive(bytes, entries)) return kBadArchive;

  CreateDirectoryW(folder.substr(0, folder.size() - 1).c_str(), nullptr);
  for (const Entry& e : entries) {
    if (!WriteEntry(folder, e)) {
      Debug(u"cannot write " + folder + e.path + u", error " + sim::utf16(std::to_string(GetLastError())));
      return kWriteFailed;
    }
  }
  return kOk;
}

const devemu::RegisterProgram kUpdater{{"ZORaveze", &UpdaterMain, nullptr}};

}  // namespace
