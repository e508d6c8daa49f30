#include "platform/sim/notify.h"

namespace sim {
Notifications::Notifications(Device& dev) : dev_(dev) {}
Notifications::~Notifications() = default;
void Notifications::clockChanged() {}
void Notifications::timeZoneChanged() {}
}  // namespace sim
