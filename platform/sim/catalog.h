// The built-in images a device can load. An executable or library file on the
// device is a small text file that names one of these (see imagefile.h).
#pragma once
#include <map>
#include <string>
#include "devemu/program.h"
#include "platform/sim/resources.h"

namespace sim {

using devemu::LibraryImage;
using devemu::ProgramEntry;
using devemu::ProgramImage;
using devemu::RegisterLibrary;
using devemu::RegisterProgram;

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

// The contents of an image file: "devemu-image program NAME" or "devemu-image library NAME".
std::string imageFileText(const std::string& kind, const std::string& name);
// Parses an image file; false when it is not one (a foreign file).
bool parseImageFile(const std::string& text, std::string& kind, std::string& name);

}  // namespace sim
