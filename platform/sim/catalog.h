// The built-in images a device can load. An executable or library file on the
// device is a small text file that names one of these (see imagefile.h).
#pragma once
#include <map>
#include <string>
#include "platform/sim/resources.h"
#include "win/types.h"

namespace sim {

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

class Catalog {
 public:
  static Catalog& instance();
  void addProgram(ProgramImage p) { programs_[p.name] = std::move(p); }
  void addLibrary(LibraryImage l) { libraries_[l.name] = std::move(l); }
  const ProgramImage* program(const std::string& name) const;
  const LibraryImage* library(const std::string& name) const;
  const std::map<std::string, ProgramImage>& programs() const { return programs_; }

 private:
  std::map<std::string, ProgramImage> programs_;
  std::map<std::string, LibraryImage> libraries_;
};

// Registers an image at static initialisation: `static sim::RegisterProgram r{{"Selvix", &entry, &res}};`
struct RegisterProgram {
  explicit RegisterProgram(ProgramImage p) { Catalog::instance().addProgram(std::move(p)); }
};
struct RegisterLibrary {
  explicit RegisterLibrary(LibraryImage l) { Catalog::instance().addLibrary(std::move(l)); }
};

// The contents of an image file: "devemu-image program NAME" or "devemu-image library NAME".
std::string imageFileText(const std::string& kind, const std::string& name);
// Parses an image file; false when it is not one (a foreign file).
bool parseImageFile(const std::string& text, std::string& kind, std::string& name);

}  // namespace sim
