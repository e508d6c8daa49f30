// The launcher's image as devemu loads it: the resources its script compiles to.
#include "devemu/program.h"
#include "platform/sim/resfile.h"

extern "C" const unsigned char devemu_resources_launcher[];
extern "C" const unsigned long devemu_resources_launcher_size;

// What the loader asks the image for besides its WinMain.
extern "C" const devemu::ResourceTable* devemu_program_resources() {
  static const devemu::ResourceTable table =
      sim::programResources("launcher", devemu_resources_launcher, devemu_resources_launcher_size);
  return &table;
}
