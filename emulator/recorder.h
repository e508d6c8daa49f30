// What the operator does in the window, written down as a scenario script that a
// headless run replays: taps on controls become clicks, taps on message-box
// buttons answers, strokes drags, hardware and hot keys their steps.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace emu {

class Session;

class Recorder {
 public:
  // Opens (truncates) the file at once: a recording that cannot be written is
  // known before the window opens. Throws std::runtime_error.
  Recorder(std::filesystem::path file, const std::string& header);

  // The window calls these as the operator acts, before the device sees the action.
  void observe(Session& s);  // every frame, the device settled
  void penDown(Session& s, int x, int y);
  void penMove(Session& s, int x, int y);
  void penUp(Session& s, int x, int y);
  void key(Session& s, const std::string& mapName);
  void keyUp(Session& s);
  void hotKey(Session& s, const std::string& step);  // "card eject", "battery 40", ...
  // The operator ends the run: adds the check of the result log.
  void end(Session& s);

  const std::filesystem::path& file() const { return file_; }

  // The header comment of a recording: of a boot, or of a run of `program`.
  static std::string header(const std::string& program, const std::filesystem::path& image);

 private:
  struct Target {
    enum Kind { Tap, Click, Close, Answer } kind = Tap;
    int id = 0;
    std::string text, button;
  };
  Target targetAt(Session& s, int x, int y);
  // The device time since the last step becomes a wait when the device did
  // something meanwhile; `covered` when the step waits for it itself.
  void syncTime(Session& s, bool covered);
  void write(const std::string& line);
  void noteResultLog(Session& s);
  uint64_t activity(Session& s);
  void follow(Session& s);

  std::filesystem::path file_;
  std::ofstream out_;
  std::vector<std::string> lines_;
  bool ended_ = false;

  // Device time: where a replay stands (rt_) and the recording's last step (last_).
  uint64_t rt_ = 0, last_ = 0;
  int boots_ = 1;
  // The message box last seen on screen and the device's activity when it came.
  uintptr_t box_ = 0;
  std::string boxText_;
  uint64_t boxMark_ = 0;

  // The stroke being drawn.
  bool down_ = false;
  Target downTarget_;
  uint64_t downTime_ = 0;
  std::vector<std::pair<int, int>> stroke_;

  // The result log as last seen before a step, and where that step's line is.
  std::optional<std::string> log_;
  size_t logAt_ = 0;
};

}  // namespace emu
