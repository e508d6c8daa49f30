// The device in an SDL window: the screen at an integer scale, mouse as pen,
// keyboard as hardware keys, hot keys for the operator, sound through SDL audio.
#pragma once
#include <memory>
#include <string>

namespace emu {

class Session;
class Recorder;

// True when a display is set and SDL reaches it with a driver that shows a window.
// SDL's video is started once for the process and kept for the window: a display given
// up between the check and the window (an X server resets when its last client leaves)
// could come back as a driver that shows nobody anything. WHY says why there is none.
bool displayAvailable(std::string* why = nullptr);

// A window on the display, made before the device boots.
class HostWindow;
struct HostWindowDeleter {
  void operator()(HostWindow* w) const;
};
using HostWindowPtr = std::unique_ptr<HostWindow, HostWindowDeleter>;

// The window for a W x H screen at SCALE titled TITLE; null, with WHY, when no window
// can be made or SDL's driver is not a real display's: the run is then headless.
HostWindowPtr makeWindow(int w, int h, int scale, const std::string& title, std::string& why);

// Shows the session's device in WIN while it runs; returns the session's exit code.
// A recorder, when given, writes down what the operator does.
int runInWindow(Session& s, HostWindow& win, Recorder* rec = nullptr);

// The keyboard table: key-map name -> host key name (documented in docs/devemu.md).
struct HostKey {
  const char* mapName;  // the image's key-map name, e.g. "VK_MENU"
  const char* hostKey;  // SDL key name, e.g. "F1"
};
extern const HostKey kKeyTable[];
extern const int kKeyTableSize;

}  // namespace emu
