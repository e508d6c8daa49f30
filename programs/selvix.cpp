// Selvix's resources in its program image.
#include "devemu/program.h"

const devemu::ResourceTable& SelvixResources();

// What the loader asks the image for besides its WinMain (the framework's).
extern "C" const devemu::ResourceTable* devemu_program_resources() { return &SelvixResources(); }
