// The storage manager over the stores and partitions of the device image.
#include <algorithm>
#include <cstring>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/storage.h"
#include "windows.h"
#include "storemgr.h"

#include <cstddef>

// The records' layout on the device, which programs rely on.
static_assert(sizeof(STOREINFO) == 240);
static_assert(sizeof(PARTINFO) == 296);
static_assert(offsetof(PARTINFO, bPartType) == 292);

using sim::dev;

namespace {

// Zero-fills the fixed array and copies at most N - 1 characters, so the name is always terminated
// and longer names are cut: 40 characters into 32 slots keep 31.
template <size_t N>
void copyName(WCHAR (&dst)[N], const std::u16string& src) {
  std::memset(dst, 0, sizeof dst);
  size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n * sizeof(WCHAR));
}

// A configured sector count wins; otherwise the mounted volume's capacity is counted in 512-byte
// sectors, so 1048576 bytes give 2048, and no volume, or none found, gives 0.
uint64_t partitionSectors(const sim::PartitionConfig& p) {
  if (p.sectors) return p.sectors;
  if (p.volume.empty()) return 0;
  auto v = dev().fs().volumeOf(p.volume);
  return v ? v->capacity / 512 : 0;
}

// Builds a store record from the configuration; the record is zeroed first so any field not set
// here reads as 0.
void fillStore(size_t i, STOREINFO& si) {
  const auto& s = dev().config().stores[i];
  std::memset(&si, 0, sizeof si);
  si.cbSize = sizeof si;
  copyName(si.szDeviceName, s.deviceName);
  copyName(si.szStoreName, s.storeName);
  si.dwDeviceClass = STORAGE_DEVICE_CLASS_BLOCK;
  si.dwDeviceType = STORAGE_DEVICE_TYPE_FLASH;
  si.sdi.cbSize = sizeof si.sdi;
  copyName(si.sdi.szProfile, u"FlashDrv");
  si.sdi.dwDeviceClass = si.dwDeviceClass;
  si.sdi.dwDeviceType = si.dwDeviceType;
  si.dwBytesPerSector = 512;
  // The store's size is the sum of its partitions, and only partitions with a volume count as
  // mounted.
  for (auto& p : s.partitions) {
    si.snNumSectors += partitionSectors(p);
    if (!p.volume.empty()) ++si.dwMountCount;
  }
  si.dwPartitionCount = static_cast<DWORD>(s.partitions.size());
}

void fillPartition(size_t store, size_t part, PARTINFO& pi) {
  const auto& p = dev().config().stores[store].partitions[part];
  std::memset(&pi, 0, sizeof pi);
  pi.cbSize = sizeof pi;
  copyName(pi.szPartitionName, p.name);
  // Only partitions with a volume report a file system and the mounted attribute; the others show
  // an empty name and no attributes.
  copyName(pi.szFileSys, p.volume.empty() ? u"" : u"FATFS");
  copyName(pi.szVolumeName, p.volume);
  pi.snNumSectors = partitionSectors(p);
  pi.dwAttributes = p.volume.empty() ? 0 : PARTITION_ATTRIBUTE_MOUNTED;
  pi.bPartType = p.type;
}

}  // namespace

HANDLE FindFirstStore(PSTOREINFO si) {
  auto& d = dev();
  d.sched().checkKilled();
  // cbSize must match exactly, so a smaller or larger record is refused.
  if (!si || si->cbSize != sizeof(STOREINFO)) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (d.config().stores.empty()) return sim::fail(ERROR_NO_MORE_ITEMS, INVALID_HANDLE_VALUE);
  // This call returns the first store itself, so the search starts its cursor at 1.
  fillStore(0, *si);
  auto s = std::make_shared<sim::StoreSearch>();
  s->next = 1;
  return d.addHandle(s);
}

BOOL FindNextStore(HANDLE h, PSTOREINFO si) {
  auto& d = dev();
  d.sched().checkKilled();
  auto s = d.handle<sim::StoreSearch>(h);
  if (!s) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!si || si->cbSize != sizeof(STOREINFO)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  if (s->next >= d.config().stores.size()) return sim::fail(ERROR_NO_MORE_ITEMS, FALSE);
  // The cursor moves only on success; after the last store, every further call fails with
  // ERROR_NO_MORE_ITEMS.
  fillStore(s->next++, *si);
  return TRUE;
}

BOOL FindCloseStore(HANDLE h) {
  auto& d = dev();
  // Only store-search handles are closed here; partition searches and other handles are refused.
  if (!d.handle<sim::StoreSearch>(h)) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  d.closeHandle(h);
  return TRUE;
}

HANDLE OpenStore(LPCWSTR deviceName) {
  if (!deviceName) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // The store is a node of the storage manager's name space.
  WCHAR path[MAX_PATH] = u"\\StoreMgr\\";
  size_t base = wcslen(path);
  size_t n = std::min<size_t>(wcslen(deviceName), 245);
  std::memcpy(path + base, deviceName, n * sizeof(WCHAR));
  path[base + n] = 0;
  // The handle comes from CreateFileW; GetStoreInfo and the partition calls accept it only if it
  // resolves to a StoreHandle.
  return CreateFileW(path, 0, 0, nullptr, 0, 0, nullptr);
}

BOOL GetStoreInfo(HANDLE h, PSTOREINFO si) {
  auto& d = dev();
  auto s = d.handle<sim::StoreHandle>(h);
  if (!s) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!si || si->cbSize != sizeof(STOREINFO)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  fillStore(s->store, *si);
  return TRUE;
}

HANDLE FindFirstPartition(HANDLE hStore, PPARTINFO pi) {
  auto& d = dev();
  d.sched().checkKilled();
  auto st = d.handle<sim::StoreHandle>(hStore);
  if (!st) return sim::fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  if (!pi || pi->cbSize != sizeof(PARTINFO)) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // A store without partitions gives no search handle, just as an empty store list does in
  // FindFirstStore.
  if (d.config().stores[st->store].partitions.empty()) return sim::fail(ERROR_NO_MORE_ITEMS, INVALID_HANDLE_VALUE);
  fillPartition(st->store, 0, *pi);
  auto s = std::make_shared<sim::PartitionSearch>();
  // The search records the store index so that FindNextPartition walks the same store's list.
  s->store = st->store;
  s->next = 1;
  return d.addHandle(s);
}

BOOL FindNextPartition(HANDLE h, PPARTINFO pi) {
  auto& d = dev();
  d.sched().checkKilled();
  auto s = d.handle<sim::PartitionSearch>(h);
  if (!s) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!pi || pi->cbSize != sizeof(PARTINFO)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  // Partitions are read by index from the configuration on each call.
  if (s->next >= d.config().stores[s->store].partitions.size()) return sim::fail(ERROR_NO_MORE_ITEMS, FALSE);
  fillPartition(s->store, s->next++, *pi);
  return TRUE;
}

BOOL FindClosePartition(HANDLE h) {
  auto& d = dev();
  if (!d.handle<sim::PartitionSearch>(h)) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  d.closeHandle(h);
  return TRUE;
}

HANDLE OpenPartition(HANDLE hStore, LPCWSTR name) {
  auto& d = dev();
  d.sched().checkKilled();
  auto st = d.handle<sim::StoreHandle>(hStore);
  if (!st) return sim::fail(ERROR_INVALID_HANDLE, INVALID_HANDLE_VALUE);
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  auto& parts = d.config().stores[st->store].partitions;
  // The first partition whose name matches by sameName is opened; the handle keeps the store and
  // partition indices, not a copy of the record.
  for (size_t i = 0; i < parts.size(); ++i)
    if (sim::sameName(parts[i].name, name)) {
      auto p = std::make_shared<sim::PartitionHandle>();
      p->store = st->store;
      p->part = i;
      return d.addHandle(p);
    }
  return sim::fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

BOOL GetPartitionInfo(HANDLE h, PPARTINFO pi) {
  auto& d = dev();
  auto p = d.handle<sim::PartitionHandle>(h);
  if (!p) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!pi || pi->cbSize != sizeof(PARTINFO)) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  fillPartition(p->store, p->part, *pi);
  return TRUE;
}
