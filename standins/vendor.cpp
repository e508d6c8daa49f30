// The vendor library "Korvane": GotoCE answers whether the device boots to the
// desktop, as the image says.
#include <string>

#include "devemu/image.h"
#include "devemu/program.h"

namespace {

int GotoCE() {
  int answer = devemu::VendorGotoCE().value_or(0);
  devemu::TraceCall("GotoCE", answer);
  return answer;
}

// Images whose vendor library predates GotoCE say so in device.toml.
bool HasExport(const std::string&) { return devemu::VendorGotoCE().has_value(); }

const devemu::RegisterLibrary kKorvane{{"Korvane", {{"GotoCE", reinterpret_cast<void*>(&GotoCE)}}, &HasExport}};

}  // namespace
