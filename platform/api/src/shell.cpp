// The shell library: ShellExecuteEx over the program loader, SHFileOperationW
// over the file system's own calls.
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "windows.h"

using sim::dev;
using sim::json;
using sim::utf8;

namespace {

std::u16string str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

bool endsWithExe(const std::u16string& p) {
  // The last four characters are folded before they are compared with ".exe", and names shorter
  // than four characters never match.
  return p.size() >= 4 && sim::foldName(p.substr(p.size() - 4)) == u".exe";
}

// Splits a list of strings, each ended by a NUL, with the list ended by an empty string:
// "a\0b\0\0" gives {"a", "b"}, and a null pointer gives an empty list.
std::vector<std::u16string> doubleNulList(LPCWSTR p) {
  std::vector<std::u16string> v;
  if (!p) return v;
  while (*p) {
    std::u16string s(p);
    p += s.size() + 1;
    v.push_back(std::move(s));
  }
  return v;
}

json listJson(const std::vector<std::u16string>& v) {
  json a = json::array();
  for (auto& s : v) a.push_back(utf8(s));
  return a;
}

bool hasWildcard(const std::u16string& s) {
  // Only the last path component is searched: in \a*\b the search starts at the last backslash, so
  // the path has no wildcard.
  size_t cut = s.rfind(u'\\');
  return s.find_first_of(u"*?", cut == std::u16string::npos ? 0 : cut) != std::u16string::npos;
}

std::u16string parentOf(const std::u16string& p) {
  // A path without a backslash, or with its only one at the start, has the root as parent: \a
  // gives \, and \a\b gives \a.
  size_t cut = p.rfind(u'\\');
  return cut == std::u16string::npos || cut == 0 ? u"\\" : p.substr(0, cut);
}

std::u16string join(const std::u16string& dir, const std::u16string& name) {
  return dir.size() && dir.back() == u'\\' ? dir + name : dir + u"\\" + name;
}

// Carries out the copy and delete steps of one SHFileOperationW call; of the caller's flags, only
// FOF_FILESONLY is consulted.
class FileOp {
 public:
  FileOp(sim::FileSystem& fs, WORD flags) : fs_(fs), flags_(flags) {}

  // Every folder on the way to `dir` (the shell creates missing destination folders).
  uint32_t makeDirs(const std::u16string& dir) {
    uint32_t a = 0;
    // An existing folder ends the recursion; an existing file with that name blocks the folder and
    // returns ERROR_ALREADY_EXISTS.
    if (fs_.attributes(dir, a) == 0) return (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
    std::u16string up = parentOf(dir);
    if (up != dir)
      if (uint32_t e = makeDirs(up)) return e;
    uint32_t e = fs_.makeDir(dir);
    return e == ERROR_ALREADY_EXISTS ? 0 : e;
  }

  // `known` is the source's attributes when a listing already gave them.
  uint32_t copy(const std::u16string& from, const std::u16string& to, uint32_t known = INVALID_FILE_ATTRIBUTES) {
    uint32_t a = known;
    if (a == INVALID_FILE_ATTRIBUTES)
      if (uint32_t e = fs_.attributes(from, a)) return e;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return fs_.copyFile(from, to);
    // A folder copied into itself would never end.
    std::u16string f = sim::foldName(from), t = sim::foldName(to);
    // A target equal to the source or under it is refused: copying \a to \a\b would meet \a\b
    // again while listing \a.
    if (t == f || t.rfind(f + u"\\", 0) == 0) return ERROR_INVALID_PARAMETER;
    uint32_t ta = 0;
    // An existing destination folder is merged into, an existing file blocks the copy, and a
    // missing folder is created.
    if (fs_.attributes(to, ta) == 0) {
      if (!(ta & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_ALREADY_EXISTS;
    } else if (uint32_t e = fs_.makeDir(to)) {
      return e;
    }
    std::vector<sim::DirEntry> entries;
    uint32_t e = fs_.find(join(from, u"*"), entries);
    if (e == ERROR_FILE_NOT_FOUND) return 0;
    if (e) return e;
    for (auto& en : entries)
      if (uint32_t err = copy(join(from, en.name), join(to, en.name), en.attributes)) return err;
    return 0;
  }

  // One source entry of the list: a name, or a folder and a wildcard.
  uint32_t copySource(const std::u16string& src, const std::u16string& dst, bool many) {
    if (hasWildcard(src)) {
      std::vector<sim::DirEntry> entries;
      uint32_t e = fs_.find(src, entries);
      if (e == ERROR_FILE_NOT_FOUND) return 0;  // nothing matches: nothing to do
      if (e) return e;
      // The destination folder is made only once something matches, and each match keeps its name
      // inside it.
      if (uint32_t err = makeDirs(dst)) return err;
      std::u16string dir = parentOf(src);
      for (auto& en : entries) {
        if ((flags_ & FOF_FILESONLY) && (en.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (uint32_t err = copy(join(dir, en.name), join(dst, en.name), en.attributes)) return err;
      }
      return 0;
    }
    uint32_t a = 0;
    if (uint32_t e = fs_.attributes(src, a)) return e;
    uint32_t da = 0;
    bool dstIsDir = fs_.attributes(dst, da) == 0 && (da & FILE_ATTRIBUTE_DIRECTORY);
    // With no backslash, rfind gives npos and npos + 1 wraps to 0, so the whole string is the
    // name.
    std::u16string name = src.substr(src.rfind(u'\\') + 1);
    // When copying into an existing folder, or several sources into one destination, the source
    // keeps its name under dst; otherwise dst becomes the copy's new name.
    if (dstIsDir || many) {
      if (uint32_t err = makeDirs(dst)) return err;
      return copy(src, join(dst, name));
    }
    return copy(src, dst);
  }

  uint32_t remove(const std::u16string& path) {
    uint32_t a = 0;
    if (uint32_t e = fs_.attributes(path, a)) return e;
    // Folders are emptied depth first before removeDir, since each level's contents must go before
    // the folder itself.
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      std::vector<sim::DirEntry> entries;
      uint32_t e = fs_.find(join(path, u"*"), entries);
      if (e && e != ERROR_FILE_NOT_FOUND) return e;
      for (auto& en : entries)
        if (uint32_t err = remove(join(path, en.name))) return err;
      if (a & FILE_ATTRIBUTE_READONLY) fs_.setAttributes(path, a & ~FILE_ATTRIBUTE_READONLY);
      return fs_.removeDir(path);
    }
    // The read-only bit is cleared first so that read-only files and folders are deleted too.
    if (a & FILE_ATTRIBUTE_READONLY) fs_.setAttributes(path, a & ~FILE_ATTRIBUTE_READONLY);
    return fs_.remove(path);
  }

  uint32_t removeSource(const std::u16string& src) {
    if (!hasWildcard(src)) return remove(src);
    std::vector<sim::DirEntry> entries;
    uint32_t e = fs_.find(src, entries);
    if (e == ERROR_FILE_NOT_FOUND) return 0;
    if (e) return e;
    for (auto& en : entries) {
      if ((flags_ & FOF_FILESONLY) && (en.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      // Matches are removed from the pattern's folder, and folders are skipped when FOF_FILESONLY
      // is set.
      if (uint32_t err = remove(join(parentOf(src), en.name))) return err;
    }
    return 0;
  }

 private:
  sim::FileSystem& fs_;
  WORD flags_;
};

}  // namespace

BOOL ShellExecuteEx(LPSHELLEXECUTEINFO info) {
  sim::dev().powerPoint("ShellExecuteEx");
  auto& d = dev();
  d.sched().checkKilled();
  if (!info || (info->cbSize != sizeof(SHELLEXECUTEINFO) && info->cbSize != SHELLEXECUTEINFO_DEVICE_SIZE))
    return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  std::u16string file = str(info->lpFile);
  std::u16string verb = str(info->lpVerb);
  std::u16string params = str(info->lpParameters);
  std::u16string path = file;
  // A bare name is looked for in the given folder, else in \Windows.
  if (!path.empty() && path[0] != u'\\')
    path = join(info->lpDirectory && *info->lpDirectory ? str(info->lpDirectory) : u"\\Windows", path);
  json args{{"path", utf8(file)}, {"verb", info->lpVerb ? json(utf8(verb)) : json(nullptr)},
            {"params", info->lpParameters ? json(utf8(params)) : json(nullptr)}, {"mask", info->fMask}};
  if (info->lpDirectory) args["directory"] = utf8(info->lpDirectory);
  uint32_t err = 0;
  sim::Process* p = nullptr;
  std::u16string v = sim::foldName(verb);
  // Checks run in order: no file, then a verb other than open, then an existing path that does not
  // end in .exe; a missing non-.exe path still goes to startProcess, which reports its own error.
  if (file.empty()) err = ERROR_FILE_NOT_FOUND;
  else if (!verb.empty() && v != u"open") err = ERROR_NO_ASSOCIATION;
  else if (!endsWithExe(path) && d.fs().exists(path)) err = ERROR_NO_ASSOCIATION;
  else p = d.startProcess(path, params, err);
  info->hProcess = nullptr;
  if (!p) {
    // Any error other than file, path or association failures maps to SE_ERR_ACCESSDENIED.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(
        err == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF
        : err == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF
        : err == ERROR_NO_ASSOCIATION ? SE_ERR_NOASSOC
                                      : SE_ERR_ACCESSDENIED));
    d.trace().record("ShellExecuteEx", args, json{{"ok", false}, {"error", err}});
    if (!(info->fMask & SEE_MASK_FLAG_NO_UI)) {
      // The shell tells the user itself unless asked not to.
      std::u16string name = file.substr(file.rfind(u'\\') == std::u16string::npos ? 0 : file.rfind(u'\\') + 1);
      std::u16string text = err == ERROR_NO_ASSOCIATION
                                ? u"There is no application associated with '" + name + u"'."
                                : u"Cannot find '" + name +
                                      u"' (or one of its components). Make sure the path and filename are correct.";
      MessageBoxW(info->hwnd, text.c_str(), name.c_str(), MB_OK | MB_ICONERROR);
    }
    return sim::fail(err, FALSE);
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(33));
  // hProcess stays null unless SEE_MASK_NOCLOSEPROCESS asks for it.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    // The process object lives in the device's list; the handle shares it without owning it.
    info->hProcess = d.addHandle(std::shared_ptr<sim::Process>(std::shared_ptr<sim::Process>{}, p));
  }
  d.trace().record("ShellExecuteEx", args, json{{"ok", true}, {"pid", p->pid}});
  return TRUE;
}

int SHFileOperationW(LPSHFILEOPSTRUCTW op) {
  sim::dev().powerPoint("SHFileOperationW");
  auto& d = dev();
  d.sched().checkKilled();
  if (!op) return ERROR_INVALID_PARAMETER;
  // pTo is parsed even for deletes so the trace shows it; only FO_COPY uses it.
  auto from = doubleNulList(op->pFrom);
  auto to = doubleNulList(op->pTo);
  op->fAnyOperationsAborted = FALSE;
  FileOp f(d.fs(), op->fFlags);
  uint32_t err = 0;
  if (from.empty()) {
    err = ERROR_INVALID_PARAMETER;
  } else if (op->wFunc == FO_COPY) {
    bool multiDest = op->fFlags & FOF_MULTIDESTFILES;
    // With FOF_MULTIDESTFILES each source pairs with the destination at its index, so the two
    // lists must be the same length; otherwise every source goes to the first destination.
    if (to.empty() || (multiDest && to.size() != from.size())) err = ERROR_INVALID_PARAMETER;
    for (size_t i = 0; !err && i < from.size(); ++i)
      err = f.copySource(from[i], multiDest ? to[i] : to[0], !multiDest && from.size() > 1);
  } else if (op->wFunc == FO_DELETE) {
    // The loop stops at the first error; sources already handled stay done, and
    // fAnyOperationsAborted is raised below.
    for (size_t i = 0; !err && i < from.size(); ++i) err = f.removeSource(from[i]);
  } else {
    err = ERROR_NOT_SUPPORTED;
  }
  if (err) op->fAnyOperationsAborted = TRUE;
  d.trace().record("SHFileOperationW",
                   json{{"func", op->wFunc}, {"from", listJson(from)}, {"to", listJson(to)}, {"flags", op->fFlags}},
                   err);
  // The result is the error code itself, 0 on success, and it is not passed through sim::fail.
  return static_cast<int>(err);
}
