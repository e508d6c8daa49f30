#include "platform/sim/registry.h"

namespace sim {
Registry::Registry(Device& dev) : dev_(dev) {}
Registry::~Registry() = default;
void Registry::load() {}
void Registry::save() {}
}  // namespace sim
