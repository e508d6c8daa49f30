// Installing an application update from the card: the question, the database
// backup, emptying both partitions, the updater, the restore, the room check and
// the reboot.
#include "launcher/launcher.h"

namespace {

const TCHAR kUpdater[] = _T("\\windows\\ZORaveze.exe");
const TCHAR kBackupRoot[] = _T("\\Windows\\");
const TCHAR kDatabase[] = _T("DataBase\\");
const TCHAR kCaption[] = _T("Application update");
const TCHAR kQuestion1[] =
    _T("The application update file is found. \n Do you want update application ?\n\n Warning:\n  If upgrade is ")
    _T("interrupted abnormal, database will lost!");
const TCHAR kQuestion2[] =
    _T("The application update file is found. \n After upgrade, the update file will be deleted. \n Do you want ")
    _T("update application ?\n\n Warning:\n  If upgrade is interrupted abnormal, database will lost!");

const UINT kTopmost = 0x40000;
const UINT kTopmostYesNo = 0x40004;
const ULONGLONG kRoomNeeded = 0x200000;

const TCHAR kSystemFolder[] = _T("\\Windows");

// The folder as the file system resolves it: empty and "." components dropped,
// ".." applied, no trailing backslash ("" for the root). False when it does not fit.
bool ResolveFolder(const WCHAR* folder, WCHAR (&out)[260]) {
  size_t len = 0;
  out[0] = 0;
  const WCHAR* p = folder;
  while (*p) {
    while (*p == _T('\\')) ++p;
    const WCHAR* name = p;
    while (*p && *p != _T('\\')) ++p;
    size_t n = static_cast<size_t>(p - name);
    if (n == 0 || (n == 1 && name[0] == _T('.'))) continue;
    if (n == 2 && name[0] == _T('.') && name[1] == _T('.')) {
      while (len > 0 && out[len - 1] != _T('\\')) --len;
      if (len > 0) --len;
      out[len] = 0;
      continue;
    }
    if (len + 1 + n >= 260) return false;
    out[len++] = _T('\\');
    for (size_t i = 0; i < n; ++i) out[len++] = name[i];
    out[len] = 0;
  }
  return true;
}

// True when `inner` is `outer` or lies inside it (both resolved).
bool Within(const WCHAR* inner, const WCHAR* outer) {
  size_t n = wcslen(outer);
  if (wcslen(inner) < n || (inner[n] != 0 && inner[n] != _T('\\'))) return false;
  WCHAR head[260];
  memcpy(head, inner, n * sizeof(WCHAR));
  head[n] = 0;
  return _wcsicmp(head, outer) == 0;
}

// Emptying a folder that holds the running system, or contains it, would leave a
// device that cannot start: the root, \Windows, the launcher's own folder, or an
// ancestor of these. A misconfigured profile can name such a folder.
bool HoldsSystem(const WCHAR* folder) {
  WCHAR target[260], system[260], own[260];
  bool holds = !ResolveFolder(folder, target) || (ResolveFolder(kSystemFolder, system) && Within(system, target));
  WCHAR module[260];
  memset(module, 0, sizeof(module));
  if (!holds && GetModuleFileNameW(NULL, module, 260) > 0) {
    WCHAR* cut = wcsrchr(module, _T('\\'));
    if (cut != NULL) *cut = 0;
    holds = ResolveFolder(module, own) && Within(own, target);
  }
  if (holds) NKDbgPrintfW(_T("Folder %s holds the system, not emptied\r\n"), folder);
  return holds;
}

void RunUpdater(LPWSTR cmdLine) {
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof(pi));
  if (CreateProcessW(kUpdater, cmdLine, NULL, NULL, FALSE, CREATE_NEW_CONSOLE, NULL, NULL, NULL,
                     &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

void ApplyCardUpdate(LPCWSTR cardFile, int kind) {
  StorageState& storage = Storage();

  // A command line that does not fit is not cut (the updater would unpack into a folder
  // that is not the application's), and the update is not offered at all: emptying the
  // partitions without an updater to fill them again would leave no application.
  WCHAR cmdLine[256];
  if (wcslen(cardFile) + 1 + wcslen(storage.appFolder) >= 256) {
    NKDbgPrintfW(_T("Updater command line too long, update not offered\r\n"));
    return;
  }
  wsprintfW(cmdLine, _T("%s,%s"), cardFile, storage.appFolder);

  if (MessageBoxW(NULL, kind == 2 ? kQuestion2 : kQuestion1, kCaption, kTopmostYesNo) != IDYES) return;

  bool backedUp = false;
  WCHAR database[256];
  if (wcslen(storage.appFolder) + wcslen(kDatabase) >= 256) {
    NKDbgPrintfW(_T("Database path too long\r\n"));
    MessageBoxW(NULL, _T("Fail to backup database!"), kCaption, kTopmost);
    return;
  }
  wsprintfW(database, _T("%s%s"), storage.appFolder, kDatabase);
  if (PathExists(database)) {
    if (!CopyDatabaseFolder(storage.appFolder, kBackupRoot)) {
      MessageBoxW(NULL, _T("Fail to backup database!"), kCaption, kTopmost);
      return;
    }
    backedUp = true;
  }

  // A folder that holds the system is passed over as if it did not exist.
  if (PathExists(storage.regFolder) && !HoldsSystem(storage.regFolder)) DeleteFolderTree(storage.regFolder);
  if (PathExists(storage.appFolder) && !HoldsSystem(storage.appFolder)) DeleteFolderTree(storage.appFolder);

  RunUpdater(cmdLine);

  if (backedUp) CopyDatabaseFolder(kBackupRoot, storage.appFolder);

  for (;;) {
    ULARGE_INTEGER available, total;
    available.QuadPart = 0;
    total.QuadPart = 0;
    if (GetDiskFreeSpaceExW(storage.appPartition.szVolumeName, &available, &total, NULL) &&
        available.QuadPart >= kRoomNeeded)
      break;
    MessageBoxW(NULL, _T("The APP is too large for the device!\nPlease check the error!"), _T("Error"), kTopmost);
  }

  if (kind == 2) {
    DeleteFileW(cardFile);
  } else {
    CloseStorageHandles();
    MessageBoxW(NULL, _T("The system will reboot! \n Please POP the SD/MMC Card and press OK!"), _T("Success"),
                kTopmost);
  }

  SetCleanRebootFlag();
  KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, NULL);
  for (;;) Sleep(INFINITE);
}

int CopyDatabaseFolder(LPCWSTR source, LPCWSTR destination) {
  // Both lists end in two NULs, so a path must leave room for both.
  if (wcslen(source) + wcslen(kDatabase) + 1 + 2 > 256 || wcslen(destination) + wcslen(kDatabase) + 2 > 256) {
    NKDbgPrintfW(_T("Database copy from %s to %s: path too long\r\n"), source, destination);
    return 0;
  }
  WCHAR from[256];
  WCHAR to[256];
  memset(from, 0, sizeof(from));
  memset(to, 0, sizeof(to));
  wsprintfW(from, _T("%s%s*"), source, kDatabase);
  wsprintfW(to, _T("%s%s"), destination, kDatabase);

  if (!PathExists(to) && !CreateDirectoryW(to, NULL)) return 0;

  SHFILEOPSTRUCT op;
  memset(&op, 0, sizeof(op));
  op.hwnd = NULL;
  op.wFunc = FO_COPY;
  op.pFrom = from;
  op.pTo = to;
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO;
  op.hNameMappings = NULL;
  op.lpszProgressTitle = NULL;
  return SHFileOperationW(&op) == 0 ? 1 : 0;
}

void DeleteFolderTree(LPCWSTR folder) {
  WCHAR path[260];
  size_t len = wcslen(folder);
  // Every path is formed whole or not at all: a cut path names another file.
  if (len >= 260) {
    NKDbgPrintfW(_T("Folder path too long, left in place\r\n"));
    return;
  }
  if (len + 4 < 260) {
    wsprintfW(path, _T("%s\\*.*"), folder);
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(path, &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
      do {
        if (len + 1 + wcslen(fd.cFileName) >= 260) {
          NKDbgPrintfW(_T("%s\\%s: path too long, left in place\r\n"), folder, fd.cFileName);
          continue;
        }
        wsprintfW(path, _T("%s\\%s"), folder, fd.cFileName);
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (wcscmp(fd.cFileName, _T(".")) == 0 || wcscmp(fd.cFileName, _T("..")) == 0) continue;
          DeleteFolderTree(path);
        } else {
          bool readOnly = (fd.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
          if (readOnly) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
          if (!DeleteFileW(path) && readOnly) SetFileAttributesW(path, FILE_ATTRIBUTE_READONLY);
        }
      } while (FindNextFileW(hFind, &fd));
      FindClose(hFind);
    }
  } else {
    NKDbgPrintfW(_T("%s: path too long to search, left in place\r\n"), folder);
  }
  wsprintfW(path, _T("%s"), folder);
  RemoveDirectoryW(path);
}
