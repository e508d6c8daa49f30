/*
 * Operator controls for the card volume (vols_[1]), plus read-only reports on every volume.
 * Ejecting drops the card's tree, so handles opened on it fail from then on. Inserting restores
 * the configured capacity and mounts the card again. Each card change is written to the device
 * trace.
 */
#include "platform/sim/fs/fs_impl.h"

#include <nlohmann/json.hpp>

#include "platform/sim/device.h"

namespace sim {

void FileSystem::ejectCard() {
  Volume& c = *vols_[1];
  c.mounted = false;
  // Dropping the tree leaves every open handle on the card stale, because its saved tree no longer
  // matches the volume's.
  c.tree.reset();
  dev_.trace().record("CardEject", json::object(), nullptr);
  dev_.poke();
}

void FileSystem::insertCard() {
  Volume& c = *vols_[1];
  c.capacity = c.configCapacity;
  c.mounted = true;
  mount(c);
  dev_.trace().record("CardInsert", json::object(), nullptr);
  dev_.poke();
}

void FileSystem::protectCard(bool on) {
  vols_[1]->writeProtected = on;
  dev_.trace().record("CardProtect", json{{"on", on}}, nullptr);
}

void FileSystem::fillCard() {
  Volume& c = *vols_[1];
  // Free space is capacity minus used, so it is now zero even though no file has changed. Deleting
  // or shrinking a file makes room again.
  c.capacity = c.used;
  dev_.trace().record("CardFill", json::object(), nullptr);
}

bool FileSystem::cardInserted() const { return vols_[1]->mounted; }

std::vector<VolumeInfo> FileSystem::volumes() const {
  std::vector<VolumeInfo> r;
  // A volume shows as write-protected when the operator protected it or when it is read-only by
  // its own setting.
  for (auto& v : vols_) r.push_back({v->mount, v->capacity, v->used, v->mounted, v->writeProtected || v->readOnly});
  return r;
}

std::optional<VolumeInfo> FileSystem::volumeOf(const std::u16string& path) {
  Loc loc;
  if (locate(path, loc)) return std::nullopt;
  Volume& v = *loc.vol;
  return VolumeInfo{v.mount, v.capacity, v.used, v.mounted, v.writeProtected || v.readOnly};
}

// Each mount builds a new tree, so handles opened before a rescan become stale even if nothing on
// the host changed.
void FileSystem::rescan() {
  for (auto& v : vols_)
    if (v->mounted) mount(*v);
}

}  // namespace sim
