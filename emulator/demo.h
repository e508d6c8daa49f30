#pragma once
#include <string>

namespace emu {

// What `devemu demo` takes; empty strings mean the shipped defaults.
struct DemoOptions {
  bool headless = false;
  std::string image, script, out, screenshots;
};

int runDemo(const DemoOptions& d);

}  // namespace emu
