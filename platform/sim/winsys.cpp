#include "platform/sim/winsys.h"

namespace sim {
WindowSystem::WindowSystem(Device& dev) : dev_(dev) {}
WindowSystem::~WindowSystem() = default;
void WindowSystem::boot() {}
}  // namespace sim
