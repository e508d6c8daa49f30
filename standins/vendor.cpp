// The vendor library "Korvane": GotoCE answers whether the device boots to the
// desktop, as the image says.
#include "devemu/program.h"
#include "platform/sim/device.h"

namespace {

int GotoCE() {
  auto& d = sim::dev();
  int answer = d.config().vendorGotoCE.value_or(0);
  d.trace().record("GotoCE", sim::json::object(), answer);
  return answer;
}

// Images whose vendor library predates GotoCE say so in device.toml.
bool HasExport(const std::string&) { return sim::dev().config().vendorGotoCE.has_value(); }

const devemu::RegisterLibrary kKorvane{{"Korvane", {{"GotoCE", reinterpret_cast<void*>(&GotoCE)}}, &HasExport}};

}  // namespace
