// A program's compiled resources: the standard .res format (what `windres -O res`
// and the device's resource compiler write from a .rc script), read into the table the
// device's calls use (devemu/program.h).
//
// Read: dialog templates (DIALOG and DIALOGEX, with their items, styles, font and
// dialog units), bitmaps (RT_BITMAP, given back as BMP file contents) and icons
// (RT_GROUP_ICON with its RT_ICON images: the image nearest 32x32, the deepest first,
// as BMP file contents without its mask). Other types are skipped; names must be numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/sim/resources.h"

namespace sim {

struct ResFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ResFileError naming the resource and what is wrong with it; never reads
// outside [data, data + size).
ResourceTable readResFile(const uint8_t* data, size_t size);

// A program image's resources, compiled into it by the build: a fault there is the
// build's, so it stops devemu with the reason and the program's name.
ResourceTable programResources(const char* program, const unsigned char* data, unsigned long size);

}  // namespace sim
