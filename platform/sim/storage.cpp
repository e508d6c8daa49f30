/*
 * Maps "\StoreMgr\"-prefixed paths onto the stores in the device configuration and finds the
 * registry partition's mount folder. A store handle holds only the store's index in that
 * configuration.
 */
#include "platform/sim/storage.h"

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "win/kernel.h"

namespace sim {

namespace {
const std::u16string kPrefix = u"\\storemgr\\";
}

bool isStoreManagerPath(const std::u16string& path) {
  return path.size() >= kPrefix.size() && foldName(path.substr(0, kPrefix.size())) == kPrefix;
}

HANDLE openStoreByPath(const std::u16string& path, uint32_t& err) {
  Device& d = dev();
  // For "\StoreMgr\DSK1:" the name compared is "DSK1:". The first store whose device name matches
  // wins.
  std::u16string name = path.substr(kPrefix.size());
  auto& stores = d.config().stores;
  for (size_t i = 0; i < stores.size(); ++i)
    if (sameName(stores[i].deviceName, name)) {
      auto h = std::make_shared<StoreHandle>();
      h->store = i;
      return d.addHandle(h);
    }
  err = ERROR_FILE_NOT_FOUND;
  return INVALID_HANDLE_VALUE;
}

std::u16string registryVolume(const ImageConfig& cfg) {
  std::u16string v;
  if (cfg.stores.empty()) return v;
  for (auto& p : cfg.stores[0].partitions)
    if (isRegistryPartition(p.type) && !p.volume.empty()) v = p.volume;
  return v;
}

}  // namespace sim
