// The boot launcher: what the device runs first. Internal interfaces shared by
// its units; the program's entry is LauncherMain.
#pragma once
#include <cstring>

#include "windows.h"

// ---- storage (partitions of the first store and the folders they are mounted at)
struct StorageState {
  HANDLE hStore = INVALID_HANDLE_VALUE;
  HANDLE hRegPartition = INVALID_HANDLE_VALUE;
  HANDLE hAppPartition = INVALID_HANDLE_VALUE;
  PARTINFO regPartition{};
  PARTINFO appPartition{};
  WCHAR regFolder[128]{};  // ends in one backslash
  WCHAR appFolder[128]{};  // ends in one backslash
};
StorageState& Storage();

DWORD DiscoverStorage();
int FindProfileFolder(WCHAR* baseName, LPCWSTR profile);
void ResolveStorageFolders();
DWORD CloseStorageHandles();

// ---- main sequence
int LauncherMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
int WaitForCard(DWORD timeoutMs);

// ---- card update
void ApplyCardUpdate(LPCWSTR cardFile, int kind);
int CopyDatabaseFolder(LPCWSTR source, LPCWSTR destination);
void DeleteFolderTree(LPCWSTR folder);

// ---- daylight-saving service
struct DstState {
  LONG state = 1;  // 1 standard time, 2 daylight time
  int resolving = 0;  // guards the roll-over into the next year
};
DstState& Dst();

DWORD DstThreadProc(LPVOID);
void EvaluateDstState();
HANDLE ArmTransitionEvent();
void WaitAndApply(HANDLE handles[3]);
DWORD ReadAutoDst();
int ResolveTransitionDate(SYSTEMTIME* date);
int DayOfWeek(int year, int month, int day);
int IsLeapYear(int year);

// Helper: true when a file or folder exists.
inline bool PathExists(LPCWSTR path) { return GetFileAttributesW(path) != 0xFFFFFFFF; }
