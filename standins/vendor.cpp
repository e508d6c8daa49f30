// The vendor library "Korvane": GotoCE answers whether the device boots to the
// desktop, as the image says.
#include "platform/sim/catalog.h"
#include "platform/sim/device.h"

namespace {

int GotoCE() {
  auto& d = sim::dev();
  int answer = d.config().vendorGotoCE.value_or(0);
  d.trace().record("GotoCE", sim::json::object(), answer);
  return answer;
}

const sim::RegisterLibrary kKorvane{{"Korvane", {{"GotoCE", reinterpret_cast<void*>(&GotoCE)}}}};

}  // namespace
