// The storage manager's stores and partitions, as device.toml describes them.
// A store is reached through the "\StoreMgr" name space (CreateFileW on
// "\StoreMgr\" + its device name); each partition is mounted at its volume name.
#pragma once
#include <cstddef>
#include <string>

#include "platform/sim/image_config.h"
#include "platform/sim/kobject.h"

namespace sim {

struct StoreHandle : KObject {
  size_t store = 0;
  std::string describe() const override { return "store"; }
};
struct PartitionHandle : KObject {
  size_t store = 0, part = 0;
  std::string describe() const override { return "partition"; }
};
struct StoreSearch : KObject {
  size_t next = 0;
  std::string describe() const override { return "store search"; }
};
struct PartitionSearch : KObject {
  size_t store = 0, next = 0;
  std::string describe() const override { return "partition search"; }
};

// "\StoreMgr\DSK1:" and the like (case-insensitive).
bool isStoreManagerPath(const std::u16string& path);
// Opens a store by its name-space path; INVALID_HANDLE_VALUE with `err` set when unknown.
HANDLE openStoreByPath(const std::u16string& path, uint32_t& err);

// Partition types that hold the registry hive.
inline bool isRegistryPartition(uint8_t type) { return type == 0x40 || type == 0x11; }
// Mount folder of the registry partition (the last of its class on the first
// store, as the boot loader picks it), or empty when there is none.
std::u16string registryVolume(const ImageConfig& cfg);

}  // namespace sim
