/*
 * Resolves a device path to a Loc. It splits the path at backslashes, drops empty and "."
 * components, applies "..", checks each name, picks the volume from the first component, and walks
 * the index down to the parent folder. normalize uses the same walk only for the canonical text,
 * and checkWritable gates writes on power and protection.
 */
#include "platform/sim/fs/fs_impl.h"

#include "platform/sim/device.h"

namespace sim {

uint32_t FileSystem::normalize(const std::u16string& path, std::u16string& out) {
  Loc loc;
  uint32_t e = locate(path, loc, true);
  if (e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND || e == 0) {
    out = loc.norm;
    // A missing file or folder still yields its canonical text and 0. norm stays empty only when
    // locate stopped before building it, as for an empty path, and then the error passes through.
    return loc.norm.empty() ? e : 0;
  }
  return e;
}

uint32_t FileSystem::locate(const std::u16string& path, Loc& loc, bool wildcardLast) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  std::vector<std::u16string> comps;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string::npos) j = path.size();
    std::u16string c = path.substr(i, j - i);
    bool last = j == path.size();
    i = j + 1;
    if (c.empty() || c == u".") continue;
    if (c == u"..") {
      // Leaving a volume (or the device) upwards is refused.
      if (comps.empty()) return ERROR_INVALID_NAME;
      // ".." just after a mount name would climb from a volume's root into the device root, so
      // "\SDMMC\.." is refused while "\A\.." gives "\".
      if (comps.size() == 1)
        for (auto& v : vols_)
          if (!v->mountKey.empty() && v->mountKey == foldName(comps[0])) return ERROR_INVALID_NAME;
      comps.pop_back();
      continue;
    }
    if (c.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (char16_t ch : c)
      if (badNameChar(ch, wildcardLast && last)) return ERROR_INVALID_NAME;
    comps.push_back(std::move(c));
  }
  // "\" alone has no components, so it never counts as trailing.
  loc.trailing = path.back() == u'\\' && !comps.empty();
  for (auto& c : comps) loc.norm += u"\\" + c;
  if (loc.norm.empty()) loc.norm = u"\\";

  Volume* vol = vols_[0].get();
  size_t first = 0;
  if (!comps.empty()) {
    std::u16string k = foldName(comps[0]);
    for (auto& v : vols_)
      if (!v->mountKey.empty() && v->mountKey == k) {
        // With the card out, its mount name itself is reported as a missing file, and anything
        // below it as a missing path.
        if (!v->mounted) return comps.size() == 1 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        vol = v.get();
        first = 1;
      }
  }
  loc.vol = vol;
  FsNode* cur = vol->tree->root.get();
  // A path that names only a volume stops here. Its name is the mount name, or empty for "\".
  if (first == comps.size()) {
    loc.node = cur;
    loc.volumeRoot = true;
    loc.name = comps.empty() ? u"" : comps.back();
    return 0;
  }
  // Every component but the last must be an existing folder; the last may be missing, which leaves
  // node null.
  for (size_t k = first; k + 1 < comps.size(); ++k) {
    FsNode* n = child(*cur, comps[k]);
    if (!n || !n->dir) return ERROR_PATH_NOT_FOUND;
    cur = n;
  }
  loc.parent = cur;
  loc.name = comps.back();
  loc.node = child(*cur, loc.name);
  return 0;
}

FsNode* FileSystem::child(FsNode& dir, const std::u16string& name) {
  auto it = dir.kids.find(foldName(name));
  return it == dir.kids.end() ? nullptr : it->second.get();
}

uint32_t FileSystem::checkWritable(Volume& v) const {
  // Without power nothing more reaches the flash or the card.
  if (dev_.powerCut()) return ERROR_NOT_READY;
  return (v.writeProtected || v.readOnly) ? ERROR_WRITE_PROTECT : 0;
}

}  // namespace sim
