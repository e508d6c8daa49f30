// The device in an SDL window: the screen at an integer scale, mouse as pen,
// keyboard as hardware keys, hot keys for the operator, sound through SDL audio.
#pragma once
#include <string>

namespace emu {

class Session;
class Recorder;

// True when a display is set and SDL can open a window on it.
bool displayAvailable();

// Shows the session's device while it runs; returns the session's exit code.
// Throws when no window can be opened. A recorder, when given, writes down what the operator does.
int runInWindow(Session& s, int scale, Recorder* rec = nullptr);

// The keyboard table: key-map name -> host key name (documented in docs/devemu.md).
struct HostKey {
  const char* mapName;  // the image's key-map name, e.g. "VK_MENU"
  const char* hostKey;  // SDL key name, e.g. "F1"
};
extern const HostKey kKeyTable[];
extern const int kKeyTableSize;

}  // namespace emu
