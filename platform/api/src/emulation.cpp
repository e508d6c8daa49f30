// The emulator-only calls of devemu/image.h.
#include "devemu/image.h"

#include <nlohmann/json.hpp>

#include "platform/sim/device.h"

namespace devemu {

std::optional<int> VendorGotoCE() { return sim::dev().config().vendorGotoCE; }

void TraceCall(const char* call, int result) { sim::dev().trace().record(call, sim::json::object(), result); }

}  // namespace devemu
