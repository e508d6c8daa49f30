// GPS receiver test: the operator judges the receiver in the outside viewer.
#include "station/selvix.h"

// Cuts the program's own path after its last backslash, keeping the directory and trailing slash;
// returns that slash's position, or NULL if there is none. The buffer must hold MAX_PATH
// characters.
LPWSTR GetModuleDirectory(LPWSTR buffer) {
  GetModuleFileNameW(NULL, buffer, MAX_PATH);
  LPWSTR lastSlash = wcsrchr(buffer, _T('\\'));
  if (lastSlash) lastSlash[1] = 0;
  return lastSlash;
}

// Returns the started process's handle for the caller to close, or NULL when the launch fails;
// NO_UI keeps the shell from showing its own error box.
HANDLE LaunchProgram(LPCWSTR path, LPCWSTR parameters) {
  SHELLEXECUTEINFO info;
  memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  CWnd* owner = AfxGetMainWnd();
  info.hwnd = owner ? owner->GetSafeHwnd() : NULL;
  info.lpVerb = _T("Open");
  info.lpFile = path;
  info.lpParameters = parameters;
  info.lpDirectory = NULL;
  if (!ShellExecuteEx(&info)) return NULL;
  return info.hProcess;
}

void LaunchViewerAndWait() {
  WCHAR path[512];
  memset(path, 0, sizeof path);
  GetModuleDirectory(path);
  WCHAR viewer[512];
  memset(viewer, 0, sizeof viewer);
  wsprintfW(viewer, _T("%sOrbilux.4.0.2.exe"), path);
  HANDLE process = LaunchProgram(viewer, _T(""));
  if (process) {
    // Blocks the calling thread until the viewer exits.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
}

void TestGps(CHardwareTestDlg* pDlg) {
  LaunchViewerAndWait();
  AskVerdict(pDlg, _T("Is gps oK ?"), _T("GPS"), "GPS:OK\r\n", "GPS:FAIL\r\n");
}
