// The boot sequence: taskbar, desktop decision, storage, update offer, the
// application search, and the start of and wait for the chosen program.
#include <cstdio>

#include "launcher/launcher.h"

namespace {

const WCHAR kCardFolder[] = u"\\SDMMC\\";
const WCHAR kDesktopMarker[] = u"\\SDMMC\\KVGo2CE.bld";
const WCHAR kUpdateKind1[] = u"\\SDMMC\\VIZAV.wzp";
const WCHAR kUpdateKind2[] = u"\\SDMMC\\KVONEUPD.wzp";
const WCHAR kTestStation[] = u"\\Windows\\Selvix.exe";
const WCHAR kDesktopShell[] = u"\\windows\\explorer.exe";

const UINT kTopmost = 0x40000;  // MB_TOPMOST, OK button only

// During the search the pattern, afterwards the program found.
struct LaunchPath {
  WCHAR path[128]{};
};

typedef int (*GotoCEProc)();

void StartDesktop(SHELLEXECUTEINFO& info, HWND taskbar) {
  if (taskbar == nullptr) ShellExecuteEx(&info);
}

// The name in shell.cfg must end within the buffer, leaving room for its terminator.
bool ConfiguredName(const BYTE (&raw)[520], const WCHAR*& name) {
  name = reinterpret_cast<const WCHAR*>(raw);
  for (size_t i = 0; i < sizeof(raw) / sizeof(WCHAR); ++i)
    if (name[i] == 0) return true;
  return false;
}

// Picks the first application directory the file system lists and forms the
// path of its program in the launch path; false when nothing was chosen.
bool SearchApplication(const WCHAR* appFolder, WCHAR (&launch)[128]) {
  wsprintfW(launch, u"%s*", appFolder);
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW(launch, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return false;

  bool chosen = false;
  do {
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && wcsncmp(fd.cFileName, u"KVAP", 4) == 0) {
      chosen = true;
      break;
    }
  } while (FindNextFileW(hFind, &fd));

  if (chosen) {
    // Names that do not fit are refused: a cut name could start another program.
    size_t folderLen = wcslen(appFolder), dirLen = wcslen(fd.cFileName);
    WCHAR cfgPath[260];
    memset(cfgPath, 0, sizeof(cfgPath));
    FILE* cfg = nullptr;
    if (folderLen + dirLen + wcslen(u"\\shell.cfg") < 260) {
      wsprintfW(cfgPath, u"%s%s\\shell.cfg", appFolder, fd.cFileName);
      cfg = _wfopen(cfgPath, u"r");
    } else {
      NKDbgPrintfW(u"Application directory %s: path too long, refused\r\n", fd.cFileName);
      chosen = false;
    }
    if (cfg != nullptr) {
      alignas(WCHAR) BYTE raw[520];  // read as UTF-16 below
      memset(raw, 0, sizeof(raw));
      fread(raw, 520, 1, cfg);
      fclose(cfg);
      const WCHAR* name = nullptr;
      if (!ConfiguredName(raw, name)) {
        NKDbgPrintfW(u"shell.cfg of %s: name too long, refused\r\n", fd.cFileName);
        chosen = false;
      } else if (folderLen + dirLen + 1 + wcslen(name) >= 128) {
        NKDbgPrintfW(u"Program %s of %s: path too long, refused\r\n", name, fd.cFileName);
        chosen = false;
      } else {
        wsprintfW(launch, u"%s%s\\%s", appFolder, fd.cFileName, name);
      }
    } else if (chosen) {
      if (folderLen + dirLen + wcslen(u"\\Shell.exe") >= 128) {
        NKDbgPrintfW(u"Application directory %s: path too long, refused\r\n", fd.cFileName);
        chosen = false;
      } else {
        wsprintfW(launch, u"%s%s\\Shell.exe", appFolder, fd.cFileName);
      }
    }
  }
  FindClose(hFind);
  return chosen;
}

}  // namespace

int WaitForCard(DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    if (PathExists(kCardFolder)) return 1;
    DWORD now = GetTickCount();
    if (now < start || now - start >= timeoutMs) return 0;
    Sleep(20);
  }
}

int LauncherMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  SHELLEXECUTEINFO desktop;
  memset(&desktop, 0, sizeof(desktop));
  desktop.cbSize = SHELLEXECUTEINFO_DEVICE_SIZE;  // sizeof on the device
  desktop.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  desktop.lpVerb = u"open";
  desktop.lpFile = kDesktopShell;

  HWND taskbar = FindWindowW(u"HHTaskBar", nullptr);
  if (taskbar != nullptr) ShowWindow(taskbar, SW_HIDE);

  HMODULE vendor = LoadLibraryW(u"Korvane.dll");
  if (vendor != nullptr) {
    GotoCEProc gotoCE = reinterpret_cast<GotoCEProc>(GetProcAddressW(vendor, u"GotoCE"));
    if (gotoCE != nullptr && gotoCE() != 0) {
      FreeLibrary(vendor);
      StartDesktop(desktop, taskbar);
      return 0;
    }
    FreeLibrary(vendor);
  }

  WaitForCard(1000);

  if (PathExists(kDesktopMarker)) {
    HANDLE hMarker = CreateFileW(kDesktopMarker, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD size = GetFileSize(hMarker, nullptr);
    CloseHandle(hMarker);
    if (size != 0) {
      StartDesktop(desktop, taskbar);
      return 0;
    }
  }

  DiscoverStorage();
  ResolveStorageFolders();
  StorageState& storage = Storage();

  WCHAR(&launch)[128] = ProcessState<LaunchPath>().path;
  const WCHAR* target = nullptr;
  for (;;) {
    if (WaitForCard(1000)) {
      if (PathExists(kUpdateKind1))
        ApplyCardUpdate(kUpdateKind1, 1);
      else if (PathExists(kUpdateKind2))
        ApplyCardUpdate(kUpdateKind2, 2);
    }
    if (!PathExists(storage.appFolder)) {
      for (;;) MessageBoxW(nullptr, u"Not found valid application path!", u"Error", kTopmost);
    }
    if (SearchApplication(storage.appFolder, launch) && PathExists(launch)) {
      target = launch;
      break;
    }
    if (PathExists(kTestStation)) {
      target = kTestStation;
      break;
    }
    MessageBoxW(nullptr, u"Not found Application! \n Please install it from SD/MMC.", u"Application Error",
                kTopmost);
  }

  CloseStorageHandles();

  if (taskbar == nullptr) {
    HANDLE hThread = CreateThread(nullptr, 0, DstThreadProc, nullptr, 0, nullptr);
    if (hThread != nullptr) CloseHandle(hThread);
  }

  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof(pi));
  if (CreateProcessW(target, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, nullptr,
                     &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

  if (taskbar != nullptr) ShowWindow(taskbar, SW_SHOW);
  return 0;
}
