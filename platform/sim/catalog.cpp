/*
 * Keeps one process-wide catalog of built-in program and library images, keyed by name and filled
 * by devemu's register calls. It also writes and parses the one-line text files that point at
 * those images from a device's file system.
 */
#include "platform/sim/catalog.h"

#include <sstream>

namespace sim {

Catalog& Catalog::instance() {
  static Catalog c;
  return c;
}

const ProgramImage* Catalog::program(const std::string& name) const {
  auto it = programs_.find(name);
  return it == programs_.end() ? nullptr : &it->second;
}

const LibraryImage* Catalog::library(const std::string& name) const {
  auto it = libraries_.find(name);
  return it == libraries_.end() ? nullptr : &it->second;
}

std::string imageFileText(const std::string& kind, const std::string& name) {
  return "devemu-image " + kind + " " + name + "\n";
}

bool parseImageFile(const std::string& text, std::string& kind, std::string& name) {
  std::istringstream in(text);
  std::string magic;
  // Words after the name are not read. A valid header whose kind is neither program nor library is
  // still rejected.
  if (!(in >> magic >> kind >> name) || magic != "devemu-image") return false;
  return kind == "program" || kind == "library";
}

}  // namespace sim

namespace devemu {

void registerProgram(ProgramImage p) { sim::Catalog::instance().addProgram(std::move(p)); }
void registerLibrary(LibraryImage l) { sim::Catalog::instance().addLibrary(std::move(l)); }

}  // namespace devemu
