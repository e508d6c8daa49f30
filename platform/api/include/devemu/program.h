// What a program image gives the device: its entry point and its resources (dialog
// templates, bitmaps, icons, read from its compiled resource script by
// platform/sim/resfile.h), and the libraries' exports. Programs register their image
// here at static initialisation; the simulated device's loader finds them by name
// (platform/sim/catalog.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"

namespace devemu {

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
  std::map<int, std::vector<uint8_t>> icons;    // by group id: its image nearest 32x32 (BMP file contents)
};

using ProgramEntry = int (*)(HINSTANCE hInstance, HINSTANCE hPrev, LPWSTR cmdLine, int nShow);

struct ProgramImage {
  std::string name;
  ProgramEntry entry = nullptr;
  const ResourceTable* resources = nullptr;
};

struct LibraryImage {
  std::string name;
  std::map<std::string, void*> exports;
  // The running device's copy may lack an export its image describes; null: all present.
  bool (*hasExport)(const std::string& name) = nullptr;
};

void registerProgram(ProgramImage p);
void registerLibrary(LibraryImage l);

// Registers an image at static initialisation: `const devemu::RegisterProgram r{{"Selvix", &entry, &res}};`
struct RegisterProgram {
  explicit RegisterProgram(ProgramImage p) { registerProgram(std::move(p)); }
};
struct RegisterLibrary {
  explicit RegisterLibrary(LibraryImage l) { registerLibrary(std::move(l)); }
};

}  // namespace devemu
