// What each fuzzer checks on one input, shared with the regression test that runs
// every corpus file in the normal suite. A check throws Finding when the input
// shows a fault; refusing bad input with a clear error is no finding.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace fuzzcheck {

struct Finding : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Registry text: what loads saves, and the saved text loads back the same.
void registryText(const std::string& input);
// A scenario script parses or is refused naming its file and line.
void script(const std::string& input);
// device.toml: every configuration the image check accepts boots a device.
void deviceToml(const std::string& input);
// shell.cfg in the application folder: the launcher copes on a device.
void shellCfg(const std::string& input);
// An update archive on the card: the updater writes nothing outside its folder.
void updater(const std::string& input);
// A compiled resource file: read or refused with a reason, and every picture it gives
// decodes or is refused.
void resFile(const std::string& input);

// Runs `check` on the input; a Finding or any other exception is printed and aborts.
int runOne(void (*check)(const std::string&), const uint8_t* data, size_t size);

}  // namespace fuzzcheck
