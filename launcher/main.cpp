// The boot sequence: taskbar, desktop decision, storage, update offer, the
// application search, and the start of and wait for the chosen program.
#include <stdio.h>

#include "launcher/launcher.h"

namespace {

// The card counts as present once this folder exists; WaitForCard polls it, and the marker and
// both update files lie beneath it.
const TCHAR kCardFolder[] = _T("\\SDMMC\\");
const TCHAR kDesktopMarker[] = _T("\\SDMMC\\KVGo2CE.bld");
const TCHAR kUpdateKind1[] = _T("\\SDMMC\\VIZAV.wzp");
const TCHAR kUpdateKind2[] = _T("\\SDMMC\\KVONEUPD.wzp");
const TCHAR kTestStation[] = _T("\\Windows\\Selvix.exe");
const TCHAR kDesktopShell[] = _T("\\windows\\explorer.exe");

const UINT kTopmost = 0x40000;  // MB_TOPMOST, OK button only

// During the search the pattern, afterwards the program found.
WCHAR g_launchPath[128];

// Looked up by name in the vendor library; a nonzero result sends the device to the desktop
// instead of the application.
typedef int (*GotoCEProc)();

// The shell is started only when no taskbar window was found at boot; with a taskbar present the
// call does nothing.
void StartDesktop(SHELLEXECUTEINFO& info, HWND taskbar) {
  if (taskbar == NULL) ShellExecuteEx(&info);
}

// The name in shell.cfg must end within the buffer, leaving room for its terminator.
bool ConfiguredName(const WCHAR (&raw)[260], const WCHAR*& name) {
  name = raw;
  // Every slot of the buffer is searched for a terminator. The reader zeroes the buffer and reads
  // at most 520 bytes, so a file of 520 bytes or more with no NUL in its first 260 characters is
  // refused.
  for (size_t i = 0; i < sizeof(raw) / sizeof(WCHAR); ++i)
    if (name[i] == 0) return true;
  return false;
}

// Picks the first application directory the file system lists and forms the
// path of its program in the launch path; false when nothing was chosen.
bool SearchApplication(const WCHAR* appFolder, WCHAR (&launch)[128]) {
  // The launch buffer first holds the search pattern, e.g. "\App\" becomes "\App\*".
  wsprintfW(launch, _T("%s*"), appFolder);
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW(launch, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return false;

  bool chosen = false;
  do {
    // The first directory in enumeration order whose name starts with KVAP, compared
    // case-sensitively, is chosen; later ones are not looked at.
    if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && wcsncmp(fd.cFileName, _T("KVAP"), 4) == 0) {
      chosen = true;
      break;
    }
  } while (FindNextFileW(hFind, &fd));

  if (chosen) {
    // Names that do not fit are refused: a cut name could start another program.
    size_t folderLen = wcslen(appFolder), dirLen = wcslen(fd.cFileName);
    WCHAR cfgPath[260];
    memset(cfgPath, 0, sizeof(cfgPath));
    FILE* cfg = NULL;
    if (folderLen + dirLen + wcslen(_T("\\shell.cfg")) < 260) {
      wsprintfW(cfgPath, _T("%s%s\\shell.cfg"), appFolder, fd.cFileName);
      cfg = _wfopen(cfgPath, _T("r"));
    } else {
      NKDbgPrintfW(_T("Application directory %s: path too long, refused\r\n"), fd.cFileName);
      chosen = false;
    }
    if (cfg != NULL) {
      WCHAR raw[260];  // the file's first 520 bytes, UTF-16
      memset(raw, 0, sizeof(raw));
      fread(raw, 520, 1, cfg);
      fclose(cfg);
      const WCHAR* name = NULL;
      if (!ConfiguredName(raw, name)) {
        NKDbgPrintfW(_T("shell.cfg of %s: name too long, refused\r\n"), fd.cFileName);
        chosen = false;
      } else if (folderLen + dirLen + 1 + wcslen(name) >= 128) {
        NKDbgPrintfW(_T("Program %s of %s: path too long, refused\r\n"), name, fd.cFileName);
        chosen = false;
      } else {
        wsprintfW(launch, _T("%s%s\\%s"), appFolder, fd.cFileName, name);
      }
    } else if (chosen) {
      if (folderLen + dirLen + wcslen(_T("\\Shell.exe")) >= 128) {
        NKDbgPrintfW(_T("Application directory %s: path too long, refused\r\n"), fd.cFileName);
        chosen = false;
      } else {
        wsprintfW(launch, _T("%s%s\\Shell.exe"), appFolder, fd.cFileName);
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
    // A tick count below the start, as after the counter wraps, ends the wait as a timeout.
    if (now < start || now - start >= timeoutMs) return 0;
    Sleep(20);
  }
}

int WINAPI _tWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPTSTR lpCmdLine, int nShowCmd) {
  SHELLEXECUTEINFO desktop;
  memset(&desktop, 0, sizeof(desktop));
  desktop.cbSize = sizeof(desktop);
  desktop.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  desktop.lpVerb = _T("open");
  desktop.lpFile = kDesktopShell;

  HWND taskbar = FindWindowW(_T("HHTaskBar"), NULL);
  // Whether a taskbar was found also decides later whether the desktop shell may start and whether
  // the daylight-saving thread runs.
  if (taskbar != NULL) ShowWindow(taskbar, SW_HIDE);

  HMODULE vendor = LoadLibraryW(_T("Korvane.dll"));
  if (vendor != NULL) {
    GotoCEProc gotoCE = reinterpret_cast<GotoCEProc>(GetProcAddressW(vendor, _T("GotoCE")));
    if (gotoCE != NULL && gotoCE() != 0) {
      FreeLibrary(vendor);
      StartDesktop(desktop, taskbar);
      return 0;
    }
    FreeLibrary(vendor);
  }

  // The result is ignored: the wait only gives the card time to appear before the marker check.
  WaitForCard(1000);

  if (PathExists(kDesktopMarker)) {
    HANDLE hMarker = CreateFileW(kDesktopMarker, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD size = GetFileSize(hMarker, NULL);
    CloseHandle(hMarker);
    // Only a marker file with content selects the desktop; an empty one is passed over.
    if (size != 0) {
      StartDesktop(desktop, taskbar);
      return 0;
    }
  }

  DiscoverStorage();
  ResolveStorageFolders();
  StorageState& storage = Storage();

  WCHAR(&launch)[128] = g_launchPath;
  const WCHAR* target = NULL;
  // Each pass offers a card update first, then looks for the application and then the test
  // station; a message box precedes the next pass.
  for (;;) {
    if (WaitForCard(1000)) {
      if (PathExists(kUpdateKind1))
        ApplyCardUpdate(kUpdateKind1, 1);
      else if (PathExists(kUpdateKind2))
        ApplyCardUpdate(kUpdateKind2, 2);
    }
    if (!PathExists(storage.appFolder)) {
      // Without the application folder the message box is shown again forever and the launcher
      // goes no further.
      for (;;) MessageBoxW(NULL, _T("Not found valid application path!"), _T("Error"), kTopmost);
    }
    if (SearchApplication(storage.appFolder, launch) && PathExists(launch)) {
      target = launch;
      break;
    }
    if (PathExists(kTestStation)) {
      target = kTestStation;
      break;
    }
    MessageBoxW(NULL, _T("Not found Application! \n Please install it from SD/MMC."), _T("Application Error"),
                kTopmost);
  }

  CloseStorageHandles();

  if (taskbar == NULL) {
    // The thread is not waited on, so its handle is closed at once.
    HANDLE hThread = CreateThread(NULL, 0, DstThreadProc, NULL, 0, NULL);
    if (hThread != NULL) CloseHandle(hThread);
  }

  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof(pi));
  if (CreateProcessW(target, NULL, NULL, NULL, FALSE, CREATE_NEW_CONSOLE, NULL, NULL, NULL,
                     &pi)) {
    // The launcher blocks until the program exits and only then shows the taskbar again.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

  if (taskbar != NULL) ShowWindow(taskbar, SW_SHOW);
  return 0;
}
