// The launcher's resources in its program image: its icon 101.
#include <cstdint>
#include <vector>

#include "devemu/program.h"

namespace {

const int IDI_LAUNCHER = 101;

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// 32x32, 24 bits: a dark blue tile with a white arrow pointing right (the boot goes on).
std::vector<uint8_t> LauncherIcon() {
  const int w = 32, h = 32, stride = w * 3;
  std::vector<uint8_t> b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 54 + stride * h);
  Put32(b, 0);
  Put32(b, 54);
  Put32(b, 40);
  Put32(b, w);
  Put32(b, h);
  Put16(b, 1);
  Put16(b, 24);
  Put32(b, 0);
  Put32(b, stride * h);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (int row = h - 1; row >= 0; --row) {  // bottom-up
    for (int x = 0; x < w; ++x) {
      int dy = row < 16 ? 15 - row : row - 16;  // distance from the middle line
      bool shaft = x >= 6 && x < 18 && dy < 3;
      bool head = x >= 18 && x < 28 && dy <= 27 - x;
      bool edge = x == 0 || row == 0 || x == w - 1 || row == h - 1;
      uint8_t r = 0x20, g = 0x40, bl = 0x90;
      if (shaft || head) r = g = bl = 0xFF;
      if (edge) r = 0x10, g = 0x20, bl = 0x50;
      b.push_back(bl);
      b.push_back(g);
      b.push_back(r);
    }
  }
  return b;
}

const devemu::ResourceTable& Resources() {
  static const devemu::ResourceTable table = [] {
    devemu::ResourceTable t;
    t.icons[IDI_LAUNCHER] = LauncherIcon();
    return t;
  }();
  return table;
}

}  // namespace

// What the loader asks the image for besides its WinMain.
extern "C" const devemu::ResourceTable* devemu_program_resources() { return &Resources(); }
