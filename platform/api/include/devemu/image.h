// What only an emulated device offers its built-in stand-ins of outside programs:
// the settings of the device image that take the place of hardware no platform
// call reaches, and a line in the trace for what such a program did.
#pragma once
#include <optional>

namespace devemu {

// The answer the vendor library's GotoCE gives on this device ([vendor] in
// device.toml); empty when the device's copy of the library has no GotoCE.
std::optional<int> VendorGotoCE();

// Records a call into an outside program's library, with its result.
void TraceCall(const char* call, int result);

}  // namespace devemu
