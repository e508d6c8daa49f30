// `devemu demo`: the window where a display is available, else the headless factory run.
#pragma once

namespace emu {
int runDemo(bool headless);
}
