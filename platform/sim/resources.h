// A program image's resources: dialog templates, bitmaps and icons, as the
// resource compiler would have laid them out for the device.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim {

struct DialogItemTemplate {
  int id = 0;                  // 0xFFFF (-1) for static items without an id
  std::u16string cls;          // "BUTTON", "EDIT", "STATIC", "msctls_progress32"
  std::u16string text;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

struct DialogTemplate {
  std::u16string caption;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  std::u16string font = u"System";
  int pointSize = 8;
  int cx = 0, cy = 0;  // dialog units
  std::vector<DialogItemTemplate> items;
};

struct ResourceTable {
  std::map<int, DialogTemplate> dialogs;
  std::map<int, std::vector<uint8_t>> bitmaps;  // BMP file contents
  std::map<int, std::vector<uint8_t>> icons;    // icon image (BMP file contents)
};

}  // namespace sim
