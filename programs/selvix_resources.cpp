// The test station's resources as its script compiles them (station/selvix.rc); its
// image hands them to the loader (programs/selvix.cpp).
#include "devemu/program.h"
#include "platform/sim/resfile.h"

extern "C" const unsigned char devemu_resources_Selvix[];
extern "C" const unsigned long devemu_resources_Selvix_size;

const devemu::ResourceTable& SelvixResources() {
  static const devemu::ResourceTable table =
      sim::programResources("Selvix", devemu_resources_Selvix, devemu_resources_Selvix_size);
  return table;
}
