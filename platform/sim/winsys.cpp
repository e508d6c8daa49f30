/*
 * Builds the window system around an empty per-device state; boot() does nothing.
 */
#include "platform/sim/winsys.h"

namespace sim {
struct WinState {};
WindowSystem::WindowSystem(Device& dev) : dev_(dev), st_(std::make_unique<WinState>()) {}
WindowSystem::~WindowSystem() = default;
void WindowSystem::boot() {}
}  // namespace sim
