// The boot launcher: what the device runs first. Internal interfaces shared by
// its units; the program's entry is WinMain (main.cpp).
#pragma once
#include <string.h>

#include <windows.h>
#include <tchar.h>
#include <notify.h>
#include <pkfuncs.h>
#include <storemgr.h>

// ---- storage (partitions of the first store and the folders they are mounted at)
struct StorageState {
  StorageState();
  HANDLE hStore;
  HANDLE hRegPartition;
  HANDLE hAppPartition;
  PARTINFO regPartition;
  PARTINFO appPartition;
  WCHAR regFolder[128];  // ends in one backslash
  WCHAR appFolder[128];  // ends in one backslash
};
StorageState& Storage();

DWORD DiscoverStorage();
int FindProfileFolder(WCHAR* baseName, LPCWSTR profile);
void ResolveStorageFolders();
DWORD CloseStorageHandles();

// ---- main sequence
int WaitForCard(DWORD timeoutMs);

// ---- card update
void ApplyCardUpdate(LPCWSTR cardFile, int kind);
int CopyDatabaseFolder(LPCWSTR source, LPCWSTR destination);
void DeleteFolderTree(LPCWSTR folder);

// ---- daylight-saving service
struct DstState {
  DstState() : state(1), resolving(0) {}
  LONG state;  // 1 standard time, 2 daylight time
  int resolving;  // guards the roll-over into the next year
};
DstState& Dst();

DWORD WINAPI DstThreadProc(LPVOID);
void EvaluateDstState();
HANDLE ArmTransitionEvent();
void WaitAndApply(HANDLE handles[3]);
DWORD ReadAutoDst();
int ResolveTransitionDate(SYSTEMTIME* date);
int DayOfWeek(int year, int month, int day);
int IsLeapYear(int year);

// Helper: true when a file or folder exists.
inline bool PathExists(LPCWSTR path) { return GetFileAttributesW(path) != 0xFFFFFFFF; }
