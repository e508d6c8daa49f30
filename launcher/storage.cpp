// Which flash partitions hold the registry and the application, and where they
// are mounted.
#include "launcher/launcher.h"

namespace {

// Partition types taken as the registry partition (either of the first two) and as the application
// partition.
const BYTE kPartRegFat = 0x40;
const BYTE kPartRegFatOld = 0x11;
const BYTE kPartAppFat = 0x41;

// Tried in order by FindProfileFolder; %s receives the profile name.
const TCHAR* const kProfileKeys[] = {
    _T("System\\StorageManager\\Profiles\\FlashDrv\\%s"),
    _T("System\\StorageManager\\Profiles\\SDMLC\\%s"),
    _T("System\\StorageManager\\Profiles\\INAND\\%s"),
};

// Both handles are reset first, so with no store both stay invalid. When several partitions share
// a class, the last one listed wins.
void EnumeratePartitions(StorageState& s) {
  s.hRegPartition = INVALID_HANDLE_VALUE;
  s.hAppPartition = INVALID_HANDLE_VALUE;
  if (s.hStore == INVALID_HANDLE_VALUE) return;

  PARTINFO info;
  info.cbSize = sizeof(PARTINFO);
  HANDLE hSearch = FindFirstPartition(s.hStore, &info);
  if (hSearch == INVALID_HANDLE_VALUE) return;

  int index = 0;
  do {
    if (info.bPartType == kPartRegFat || info.bPartType == kPartRegFatOld) {
      NKDbgPrintfW(_T("Found PART_REG_FAT -> %s, index %d\r\n"), info.szPartitionName, index);
      // The earlier partition of the class is replaced: its handle would otherwise leak.
      if (s.hRegPartition != INVALID_HANDLE_VALUE && s.hRegPartition != NULL) CloseHandle(s.hRegPartition);
      s.hRegPartition = OpenPartition(s.hStore, info.szPartitionName);
      s.regPartition = info;
    } else if (info.bPartType == kPartAppFat) {
      NKDbgPrintfW(_T("Found PART_APP_FAT -> %s, index %d\r\n"), info.szPartitionName, index);
      if (s.hAppPartition != INVALID_HANDLE_VALUE && s.hAppPartition != NULL) CloseHandle(s.hAppPartition);
      s.hAppPartition = OpenPartition(s.hStore, info.szPartitionName);
      s.appPartition = info;
    }
    ++index;
    // The size field is set again before each FindNextPartition call.
    info.cbSize = sizeof(PARTINFO);
  } while (FindNextPartition(hSearch, &info));

  FindClosePartition(hSearch);
}

// NULL and INVALID_HANDLE_VALUE both count as no handle.
bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != NULL; }

}  // namespace

StorageState::StorageState()
    : hStore(INVALID_HANDLE_VALUE), hRegPartition(INVALID_HANDLE_VALUE), hAppPartition(INVALID_HANDLE_VALUE) {
  memset(&regPartition, 0, sizeof(regPartition));
  memset(&appPartition, 0, sizeof(appPartition));
  memset(regFolder, 0, sizeof(regFolder));
  memset(appFolder, 0, sizeof(appFolder));
}

namespace {
StorageState g_storage;
}

StorageState& Storage() { return g_storage; }

// Only the first store listed is opened; the result is 0 in every case, so callers cannot tell
// whether a store was found.
DWORD DiscoverStorage() {
  StorageState& s = Storage();
  STOREINFO store;
  memset(&store, 0, sizeof(store));
  store.cbSize = sizeof(STOREINFO);
  HANDLE hSearch = FindFirstStore(&store);
  if (hSearch == INVALID_HANDLE_VALUE) return 0;

  s.hStore = OpenStore(store.szDeviceName);
  EnumeratePartitions(s);
  FindCloseStore(hSearch);
  return 0;
}

int FindProfileFolder(WCHAR* baseName, LPCWSTR profile) {
  HKEY hKey = NULL;
  bool opened = false;
  for (size_t i = 0; i < sizeof(kProfileKeys) / sizeof(kProfileKeys[0]); ++i) {
    const TCHAR* tmpl = kProfileKeys[i];
    WCHAR keyPath[128];
    // A profile name too long for the key buffer names no key.
    if (wcslen(tmpl) - 2 + wcslen(profile) >= 128) {
      NKDbgPrintfW(_T("Profile name %s too long, ignored\r\n"), profile);
      return 0;
    }
    wsprintfW(keyPath, tmpl, profile);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &hKey) == ERROR_SUCCESS) {
      opened = true;
      break;
    }
  }
  if (!opened) return 0;

  int found = 0;
  WCHAR folder[128];
  memset(folder, 0, sizeof(folder));
  // The size is in bytes, so the query can fill at most 128 characters.
  DWORD size = sizeof(folder);
  if (RegQueryValueExW(hKey, _T("Folder"), NULL, NULL, reinterpret_cast<LPBYTE>(folder), &size) ==
      ERROR_SUCCESS) {
    // The base name holds 64 characters with its terminator, one of them the
    // leading backslash: a longer value is refused rather than cut, since a cut
    // folder name would point at another folder.
    size_t len = 0;
    while (len < 128 && folder[len] != 0) ++len;
    // The length scan stops at the buffer's end since a stored value need not be terminated.
    // Example: a 62-character folder takes a backslash, 62 characters and the terminator, exactly
    // 64 slots.
    if (len > 62) {
      NKDbgPrintfW(_T("Folder of profile %s too long, ignored\r\n"), profile);
    } else {
      wsprintfW(baseName, _T("\\%s"), folder);
      found = 1;
    }
  }
  RegCloseKey(hKey);
  return found;
}

// Each volume name comes from the first profile found, falling back to the second; szVolumeName of
// the partition info is overwritten, and when neither profile exists it keeps what it held. Both
// folders then get a trailing backslash.
void ResolveStorageFolders() {
  StorageState& s = Storage();
  if (!FindProfileFolder(s.regPartition.szVolumeName, _T("REGFATFS")))
    FindProfileFolder(s.regPartition.szVolumeName, _T("HIVEREG"));
  if (!FindProfileFolder(s.appPartition.szVolumeName, _T("APPFATFS")))
    FindProfileFolder(s.appPartition.szVolumeName, _T("MYFATFS"));
  wsprintfW(s.appFolder, _T("%s\\"), s.appPartition.szVolumeName);
  wsprintfW(s.regFolder, _T("%s\\"), s.regPartition.szVolumeName);
}

DWORD CloseStorageHandles() {
  StorageState& s = Storage();
  if (IsValid(s.hRegPartition)) CloseHandle(s.hRegPartition);
  if (IsValid(s.hAppPartition)) CloseHandle(s.hAppPartition);
  if (IsValid(s.hStore)) CloseHandle(s.hStore);
  // The handles are marked invalid, so a second call closes nothing.
  s.hRegPartition = s.hAppPartition = s.hStore = INVALID_HANDLE_VALUE;
  return 0;
}
