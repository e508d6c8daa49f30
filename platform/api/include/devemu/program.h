// What a program image gives the device: its entry point and its resources (dialog
// templates, bitmaps, icons, as the resource compiler lays them out), and the
// libraries' exports. Programs register their image here at static initialisation;
// the simulated device's loader finds them by name (platform/sim/catalog.h).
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
  std::map<int, std::vector<uint8_t>> icons;    // icon image (BMP file contents)
};

// A file the build embedded from a program's resource list (cmake/EmbedResources.cmake);
// a list of them ends with an entry whose kind is null.
struct EmbeddedResource {
  const char* kind;  // "bitmap" or "icon"
  int id;
  const unsigned char* data;
  size_t size;
};

// Adds embedded files to a table by kind and id.
inline void addEmbedded(ResourceTable& t, const EmbeddedResource* r) {
  for (; r->kind; ++r) {
    auto& into = std::string(r->kind) == "icon" ? t.icons : t.bitmaps;
    into[r->id].assign(r->data, r->data + r->size);
  }
}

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
