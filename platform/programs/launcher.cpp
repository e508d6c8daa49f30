// The launcher as a program image of the device: its entry and the resources its
// script compiles to.
#include "devemu/program.h"
#include "launcher/launcher.h"
#include "platform/sim/resfile.h"

extern "C" const unsigned char devemu_resources_launcher[];
extern "C" const unsigned long devemu_resources_launcher_size;

namespace {

const devemu::ResourceTable& Resources() {
  static const devemu::ResourceTable table =
      sim::programResources("launcher", devemu_resources_launcher, devemu_resources_launcher_size);
  return table;
}

const devemu::RegisterProgram kLauncherImage{{"launcher", &LauncherMain, &Resources()}};

}  // namespace
