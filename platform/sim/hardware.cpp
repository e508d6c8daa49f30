#include "platform/sim/hardware.h"

namespace sim {
Hardware::Hardware(Device& dev) : dev_(dev) {}
Hardware::~Hardware() = default;
void Hardware::boot() {}
}  // namespace sim
