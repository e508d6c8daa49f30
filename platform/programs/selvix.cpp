// The test station as devemu knows it: the resources its script compiles to. The
// station names its image itself (AFX_PROGRAM_IMAGE in station/selvix.cpp).
#include "devemu/program.h"
#include "platform/sim/resfile.h"

extern "C" const unsigned char devemu_resources_Selvix[];
extern "C" const unsigned long devemu_resources_Selvix_size;

const devemu::ResourceTable& SelvixResources() {
  static const devemu::ResourceTable table =
      sim::programResources("Selvix", devemu_resources_Selvix, devemu_resources_Selvix_size);
  return table;
}
