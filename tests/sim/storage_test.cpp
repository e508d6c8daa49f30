// The storage manager over the image's stores and partitions.
#include <gtest/gtest.h>

#include <cstring>

#include "storemgr.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

// firstStoreError is set only when FindFirstStore fails, and in that case every other field keeps
// its default. Each entry in parts holds name, type, volume and sector count.
struct Seen {
  std::u16string device;
  std::vector<std::tuple<std::u16string, int, std::u16string, ULONGLONG>> parts;  // name, type, volume, sectors
  bool storeOpened = false, partitionOpened = false, secondStore = false;
  DWORD firstStoreError = 0;
};

// Only the first store is examined: it is opened, all its partitions are listed, the first one is
// opened by name, and then the enumeration checks whether a second store exists.
Seen enumerate(sim::Device& d) {
  Seen s;
  testimg::runOnDevice(d, [&] {
    STOREINFO si;
    std::memset(&si, 0, sizeof si);
    si.cbSize = sizeof si;
    HANDLE find = FindFirstStore(&si);
    if (find == INVALID_HANDLE_VALUE) {
      s.firstStoreError = GetLastError();
      return 0u;
    }
    s.device = si.szDeviceName;
    HANDLE store = OpenStore(si.szDeviceName);
    s.storeOpened = store != INVALID_HANDLE_VALUE;
    PARTINFO pi;
    pi.cbSize = sizeof pi;
    // If OpenStore failed, this passes INVALID_HANDLE_VALUE on, which NoStoreAndBadCalls shows is
    // rejected with ERROR_INVALID_HANDLE.
    HANDLE parts = FindFirstPartition(store, &pi);
    if (parts != INVALID_HANDLE_VALUE) {
      do {
        s.parts.emplace_back(pi.szPartitionName, pi.bPartType, pi.szVolumeName, pi.snNumSectors);
      } while (FindNextPartition(parts, &pi));
      FindClosePartition(parts);
      // s.parts[0] exists here because the do loop ran once before FindNextPartition was called.
      HANDLE part = OpenPartition(store, std::get<0>(s.parts[0]).c_str());
      s.partitionOpened = part != INVALID_HANDLE_VALUE;
      CloseHandle(part);
    }
    // si was filled by FindFirstStore, so cbSize is set again before it goes to FindNextStore.
    si.cbSize = sizeof si;
    s.secondStore = FindNextStore(find, &si);
    FindCloseStore(find);
    CloseHandle(store);
    return 0u;
  });
  return s;
}

// These sizes and offsets are the device's binary layout, so the structures must match them byte
// for byte.
TEST(Storage, RecordsHaveTheDeviceLayout) {
  EXPECT_EQ(sizeof(STOREINFO), 240u);
  EXPECT_EQ(sizeof(PARTINFO), 296u);
  EXPECT_EQ(offsetof(PARTINFO, szVolumeName), 132u);
  EXPECT_EQ(offsetof(PARTINFO, snNumSectors), 264u);
}

TEST(Storage, FactoryStoreHasTheRegistryAndApplicationPartitionsMountedWhereTheProfilesSay) {
  TestImage img;
  img.fromDefault();
  auto d = img.boot();
  Seen s = enumerate(*d);
  EXPECT_EQ(s.device, u"DSK1:");
  EXPECT_TRUE(s.storeOpened);
  EXPECT_TRUE(s.partitionOpened);
  EXPECT_FALSE(s.secondStore);
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts[0], std::make_tuple(std::u16string(u"Part00"), 0x40, std::u16string(u"\\RegDisk"), 8192ull));
  EXPECT_EQ(s.parts[1], std::make_tuple(std::u16string(u"Part01"), 0x41, std::u16string(u"\\AppDisk"), 131072ull));
  // The folders named by the mount profiles exist on the device.
  for (auto profile : {"REGFATFS", "APPFATFS"}) {
    auto folder = d->registry().getString(
        std::string("HKLM\\System\\StorageManager\\Profiles\\FlashDrv\\") + profile, "Folder");
    ASSERT_TRUE(folder);
    // The registry Folder value is checked with a leading and a trailing backslash added, so a
    // value X is checked as \X\.
    EXPECT_TRUE(d->fs().exists(u"\\" + *folder + u"\\")) << profile;
  }
}

// Stores are listed in the order the image declares them. A partition with no volume or sectors
// given reports an empty volume and 0 sectors. The volume \Hive is created as a folder, and the
// registry hive is kept there as registry.hv.
TEST(Storage, StoresFromTheImageInOrder) {
  TestImage img;
  img.toml(R"(
[[stores]]
device = "DSK2:"
[[stores.partitions]]
name = "Boot"
type = 0x0B
[[stores.partitions]]
name = "Reg"
type = 0x11
volume = "\\Hive"
sectors = 100
[[stores]]
device = "DSK3:"
)");
  auto d = img.boot();
  Seen s = enumerate(*d);
  EXPECT_EQ(s.device, u"DSK2:");
  EXPECT_TRUE(s.secondStore);
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts[0], std::make_tuple(std::u16string(u"Boot"), 0x0B, std::u16string(), 0ull));
  EXPECT_EQ(s.parts[1], std::make_tuple(std::u16string(u"Reg"), 0x11, std::u16string(u"\\Hive"), 100ull));
  EXPECT_TRUE(d->fs().exists(u"\\Hive\\"));
  EXPECT_EQ(d->registry().hivePath(), u"\\Hive\\registry.hv");
}

// An image with no stores makes FindFirstStore fail with ERROR_NO_MORE_ITEMS. The three bad calls
// then expect invalid parameter for a wrong cbSize, file not found for an unknown device name, and
// invalid handle for partition enumeration on INVALID_HANDLE_VALUE.
TEST(Storage, NoStoreAndBadCalls) {
  TestImage img;
  auto d = img.boot();
  Seen s = enumerate(*d);
  EXPECT_EQ(s.firstStoreError, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  std::vector<DWORD> errs;
  testimg::runOnDevice(*d, [&] {
    STOREINFO si{};
    si.cbSize = 100;  // wrong size
    FindFirstStore(&si);
    errs.push_back(GetLastError());
    HANDLE h = OpenStore(u"DSK9:");
    errs.push_back(h == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    PARTINFO pi{};
    pi.cbSize = sizeof pi;
    FindFirstPartition(INVALID_HANDLE_VALUE, &pi);
    errs.push_back(GetLastError());
    return 0u;
  });
  EXPECT_EQ(errs, (std::vector<DWORD>{ERROR_INVALID_PARAMETER, ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE}));
}

}  // namespace
