#include "platform/sim/resfile.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace sim {
namespace {

// Resource types (the ordinals of winuser.h's RT_*).
constexpr uint16_t kBitmap = 2, kIcon = 3, kDialog = 5, kGroupIcon = 14;
constexpr uint32_t kSetFont = 0x40;  // DS_SETFONT: the template holds a font

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ResFileError(where + ": " + what);
}

// Bounds-checked little-endian reads within one span of the file.
struct Span {
  const uint8_t* p;
  size_t n;
  std::string where;

  void need(size_t at, size_t len) const {
    if (at > n || len > n - at) fail(where, "truncated (needs " + std::to_string(at + len) + " bytes, has " + std::to_string(n) + ")");
  }
  uint16_t u16(size_t at) const {
    need(at, 2);
    return uint16_t(p[at] | p[at + 1] << 8);
  }
  uint32_t u32(size_t at) const { return u16(at) | uint32_t(u16(at + 2)) << 16; }
  int16_t i16(size_t at) const { return int16_t(u16(at)); }
};

size_t align4(size_t at) { return (at + 3) & ~size_t(3); }

// A zero-terminated UTF-16 string at `at`; moves `at` past its terminator.
std::u16string readString(const Span& s, size_t& at) {
  std::u16string out;
  for (char16_t c; (c = char16_t(s.u16(at))) != 0; at += 2) out += c;
  at += 2;
  return out;
}

// A name or an ordinal (sz_Or_Ord): 0xFFFF then a number, or a string (empty: none).
struct NameOrId {
  bool isId = false;
  uint16_t id = 0;
  std::u16string name;
};
NameOrId readNameOrId(const Span& s, size_t& at) {
  NameOrId r;
  if (s.u16(at) == 0xFFFF) {
    r.isId = true;
    r.id = s.u16(at + 2);
    at += 4;
  } else {
    r.name = readString(s, at);
  }
  return r;
}

std::u16string controlClass(const Span& s, const NameOrId& c) {
  if (!c.isId) return c.name;
  switch (c.id) {
    case 0x80: return u"BUTTON";
    case 0x81: return u"EDIT";
    case 0x82: return u"STATIC";
    case 0x83: return u"LISTBOX";
    case 0x84: return u"SCROLLBAR";
    case 0x85: return u"COMBOBOX";
  }
  fail(s.where, "unknown control class " + std::to_string(c.id));
}

// DLGTEMPLATE or DLGTEMPLATEEX with their items, each item on a 4-byte boundary.
DialogTemplate readDialog(const Span& s) {
  DialogTemplate d;
  size_t at = 0;
  const bool ex = s.u16(0) == 1 && s.u16(2) == 0xFFFF;
  unsigned count;
  if (ex) {
    d.exStyle = s.u32(8);
    d.style = s.u32(12);
    count = s.u16(16);
    at = 18;
  } else {
    d.style = s.u32(0);
    d.exStyle = s.u32(4);
    count = s.u16(8);
    at = 10;
  }
  at += 4;  // the dialog's own x and y: the device places it by its style
  d.cx = s.i16(at);
  d.cy = s.i16(at + 2);
  at += 4;
  readNameOrId(s, at);  // menu and window class: the platform's dialogs have neither
  readNameOrId(s, at);
  d.caption = readString(s, at);
  if (d.style & kSetFont) {
    const uint16_t points = s.u16(at);
    at += 2;
    if (points != 0x7FFF) {  // 0x7FFF: the system's message font, and no more font fields
      d.pointSize = points;
      at += ex ? 4 : 0;  // DIALOGEX adds weight, italic and character set
      d.font = readString(s, at);
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    Span item{s.p, s.n, s.where + ", item " + std::to_string(i + 1)};
    at = align4(at);
    DialogItemTemplate it;
    uint32_t id;
    if (ex) {
      it.exStyle = item.u32(at + 4);
      it.style = item.u32(at + 8);
      at += 12;
    } else {
      it.style = item.u32(at);
      it.exStyle = item.u32(at + 4);
      at += 8;
    }
    it.x = item.i16(at);
    it.y = item.i16(at + 2);
    it.cx = item.i16(at + 4);
    it.cy = item.i16(at + 6);
    at += 8;
    id = ex ? item.u32(at) : item.u16(at);
    at += ex ? 4 : 2;
    it.id = int(id & 0xFFFF);  // a control's id is a WORD to the dialog manager
    it.cls = controlClass(item, readNameOrId(item, at));
    // An ordinal title names a resource (a static control's icon): no text.
    it.text = readNameOrId(item, at).name;
    const uint16_t extra = item.u16(at);  // creation data, which no class here takes
    item.need(at + 2, extra);
    at += 2 + extra;
    d.items.push_back(std::move(it));
  }
  return d;
}

// Where a DIB's pixels start, counted from its header: the header, any channel masks
// after a 40-byte one, and the colour table.
size_t dibBitsOffset(const Span& s) {
  const uint32_t hdr = s.u32(0);
  size_t bits = hdr;
  unsigned bpp;
  uint32_t clrUsed = 0, compression = 0;
  size_t entry = 4;
  if (hdr == 12) {  // BITMAPCOREHEADER
    bpp = s.u16(10);
    entry = 3;
  } else if (hdr >= 40) {
    bpp = s.u16(14);
    compression = s.u32(16);
    clrUsed = s.u32(32);
  } else {
    fail(s.where, "bitmap header of " + std::to_string(hdr) + " bytes");
  }
  if (compression == 3 && hdr == 40) bits += 12;  // BI_BITFIELDS
  if (bpp <= 8) {
    if (clrUsed > 256) fail(s.where, std::to_string(clrUsed) + " colours in the colour table");
    bits += (clrUsed ? clrUsed : 1u << bpp) * entry;
  }
  s.need(0, bits);
  return bits;
}

std::vector<uint8_t> withFileHeader(const uint8_t* dib, size_t size, size_t bitsOffset) {
  std::vector<uint8_t> out{'B', 'M'};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put32(uint32_t(14 + size));
  put32(0);
  put32(uint32_t(14 + bitsOffset));
  out.insert(out.end(), dib, dib + size);
  return out;
}

// RT_BITMAP holds the file without its 14-byte header.
std::vector<uint8_t> readBitmap(const Span& s) {
  return withFileHeader(s.p, s.n, dibBitsOffset(s));
}

// An RT_ICON image: a DIB whose height counts the colour rows and the mask's rows.
// The table keeps the colour rows as a BMP file.
std::vector<uint8_t> readIconImage(const Span& s) {
  if (s.n >= 4 && s.p[0] == 0x89 && s.p[1] == 'P') fail(s.where, "PNG icon images are not read");
  const size_t bits = dibBitsOffset(s);
  const uint32_t hdr = s.u32(0);
  if (hdr < 40) fail(s.where, "icon image with a " + std::to_string(hdr) + "-byte header");
  const int32_t w = int32_t(s.u32(4)), h2 = int32_t(s.u32(8));
  const unsigned bpp = s.u16(14);
  if (w <= 0 || w > 256 || h2 <= 0 || h2 > 512 || h2 % 2) fail(s.where, "icon of " + std::to_string(w) + "x" + std::to_string(h2) + " (height with mask)");
  const int32_t h = h2 / 2;
  const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
  s.need(bits, stride * h);
  std::vector<uint8_t> dib(s.p, s.p + bits + stride * h);
  auto set32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = uint8_t(v >> (8 * i));
  };
  set32(8, uint32_t(h));
  set32(20, uint32_t(stride * h));
  return withFileHeader(dib.data(), dib.size(), bits);
}

struct GroupEntry {
  int w, h, bpp;
  uint16_t id;
};

// GRPICONDIR: the images of one icon, by size and depth, each an RT_ICON id.
std::vector<GroupEntry> readIconGroup(const Span& s) {
  if (s.u16(2) != 1) fail(s.where, "not an icon group");
  const unsigned count = s.u16(4);
  if (count == 0) fail(s.where, "an icon group without images");
  std::vector<GroupEntry> out;
  for (unsigned i = 0; i < count; ++i) {
    const size_t at = 6 + 14 * i;
    s.need(at, 14);
    // A width or height of 0 stands for 256.
    out.push_back({s.p[at] ? s.p[at] : 256, s.p[at + 1] ? s.p[at + 1] : 256, s.u16(at + 6), s.u16(at + 12)});
  }
  return out;
}

std::string describe(const NameOrId& type, const NameOrId& name) {
  auto text = [](const NameOrId& n) {
    if (n.isId) return std::to_string(n.id);
    std::string s = "\"";
    for (char16_t c : n.name) s += c < 0x80 ? char(c) : '?';
    return s + "\"";
  };
  static const std::map<int, std::string> kinds = {{kBitmap, "bitmap"}, {kIcon, "icon image"},
                                                   {kDialog, "dialog"}, {kGroupIcon, "icon"}};
  auto k = type.isId ? kinds.find(type.id) : kinds.end();
  return (k == kinds.end() ? "resource of type " + text(type) : k->second) + " " + text(name);
}

}  // namespace

ResourceTable readResFile(const uint8_t* data, size_t size) {
  ResourceTable t;
  std::map<uint16_t, Span> iconImages;
  std::map<uint16_t, Span> groups;
  size_t at = 0;
  while (at < size) {
    Span file{data, size, "resource file at byte " + std::to_string(at)};
    const uint32_t dataSize = file.u32(at), headerSize = file.u32(at + 4);
    if (headerSize < 32) fail(file.where, "header of " + std::to_string(headerSize) + " bytes");
    file.need(at, headerSize);
    Span header{data + at, headerSize, file.where};
    size_t h = 8;
    const NameOrId type = readNameOrId(header, h);
    const NameOrId name = readNameOrId(header, h);
    header.need(align4(h), 16);  // version, flags, language, version, characteristics
    const std::string what = describe(type, name);
    Span body{data + at + headerSize, dataSize, what};
    file.where = what;
    file.need(at + headerSize, dataSize);
    at = align4(at + headerSize + dataSize);

    if (!type.isId || type.id == 0) continue;  // the empty first entry, or a type we keep none of
    if (type.id != kBitmap && type.id != kIcon && type.id != kDialog && type.id != kGroupIcon) continue;
    if (!name.isId) fail(what, "resources are named by number here");
    const int id = name.id;
    auto once = [&](bool fresh) {
      if (!fresh) fail(what, "appears twice");
    };
    switch (type.id) {
      case kDialog: once(t.dialogs.emplace(id, readDialog(body)).second); break;
      case kBitmap: once(t.bitmaps.emplace(id, readBitmap(body)).second); break;
      case kIcon: once(iconImages.emplace(name.id, body).second); break;
      case kGroupIcon: once(groups.emplace(name.id, body).second); break;
    }
  }
  for (const auto& [id, group] : groups) {
    // LoadIcon's choice: the size nearest the system's 32x32, then the most colours.
    const GroupEntry* best = nullptr;
    auto distance = [](const GroupEntry& e) { return std::abs(e.w - 32) + std::abs(e.h - 32); };
    const auto entries = readIconGroup(group);
    for (const auto& e : entries)
      if (!best || distance(e) < distance(*best) || (distance(e) == distance(*best) && e.bpp > best->bpp)) best = &e;
    auto image = iconImages.find(best->id);
    if (image == iconImages.end()) fail(group.where, "its image " + std::to_string(best->id) + " is missing");
    t.icons[id] = readIconImage(image->second);
  }
  return t;
}

ResourceTable programResources(const char* program, const unsigned char* data, unsigned long size) {
  try {
    return readResFile(data, size);
  } catch (const ResFileError& e) {
    std::fprintf(stderr, "devemu: the resources built into %s: %s\n", program, e.what());
    std::abort();
  }
}

}  // namespace sim
