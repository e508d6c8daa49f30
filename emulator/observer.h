// The observing operator (--operator observe): wherever the script does not act,
// devemu runs the factory test as a careful person at the unit would. It starts
// the run, follows each test's screen, and answers each question from what it
// saw and heard: the pixels as the backlight shows them, the sound that leaves
// the speaker, the keys it pressed, the charger it plugged in and the charge it
// knows the battery holds. It never looks at fault settings or program memory.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/trace.h"

namespace sim {
class Device;
struct WavSound;
}

namespace emu {

class Session;
struct WindowInfo;

class Observer {
 public:
  explicit Observer(Session& s) : s_(s) {}
  // Every device that boots: the operator listens to its speaker.
  void attach(sim::Device& d);
  // Acts until the station's run is over or nothing is left to do.
  void run();
  // A section per test: what was observed, the answer and why.
  sim::json report() const;
  // Why the operator could not finish the factory test (gave up, walked away
  // with tests still to come); nothing when it finished or was never asked.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct TestNotes {
    std::vector<std::string> seen;      // what it observed, in order
    std::vector<std::string> problems;  // the unhealthy part of it
    std::optional<std::string> answer;  // "Yes", "No", "OK"
    std::string why;
    std::string shot;  // the picture the first problem was seen in
  };
  struct Heard {
    uint64_t at = 0;  // device time it began
    uint64_t ms = 0;
    bool sound = false;  // any sample above the noise floor
  };

  // What tells the operator its action did something: the screen, the clock, the box.
  struct Look {
    uint64_t frame = 0, time = 0;
    uintptr_t box = 0;
    std::optional<std::pair<int, int>> cross;
    bool operator==(const Look&) const = default;
  };
  struct Unfinished {
    std::string test, verdict, why;  // verdict "FAIL" or "" (not run)
  };
  Look look();
  bool step();  // looks once and does what the screen asks; false when nothing
  void takeOver();
  void giveUp();
  void walkAway(uint64_t patience);
  void leaveUnfinished(const std::string& why);
  std::vector<std::string> tickedNames();
  std::optional<std::string> currentTest();
  bool pending();
  // A test's screen is still up after the operator was done with it.
  bool leftUp();
  void handleMessageBox();
  void startRun(const WindowInfo& main);
  void calibrationCross(std::pair<int, int> cross);
  void drawingCheck(const WindowInfo& w);
  void displayTest(const WindowInfo& w);
  void keyTest();
  void voiceTest();
  void gpsViewer(const WindowInfo& w);
  void batteryTest();
  bool runOver();
  // Marks a run of the station as under way; false when the station is not up.
  bool followRun();

  // Lets device time run, deadline by deadline, watching the screen's brightness.
  void wait(uint64_t ms);
  void watchBrightness();
  double brightness();  // mean of the screen as it shows, 0..255
  void note(const std::string& test, const std::string& what, bool healthy = true);
  void did(const std::string& what);
  void shot(const std::string& name);
  sim::Device& dev();
  std::string logText();

  Session& s_;
  std::map<std::string, TestNotes> tests_;
  std::vector<std::string> order_;  // tests in the order they were met
  std::vector<std::string> actions_;
  std::vector<Heard> heard_;
  // Brightness seen since the last verdict: the backlight test has no window.
  std::vector<double> sweep_;
  uint64_t lastFrame_ = ~uint64_t(0);
  std::string lastShot_;  // the operator's last picture since the last verdict
  bool started_ = false;
  int ticked_ = 0;
  size_t linesBefore_ = 0;
  bool over_ = false;
  std::optional<uint64_t> cardAsked_;
  std::optional<uint64_t> mainSince_;
  std::set<uintptr_t> handled_;  // test windows already gone through
  std::set<uintptr_t> foundAtStart_;  // windows up when the operator took over
  std::string midway_;  // the test under way when the operator took over
  int futile_ = 0;      // actions in a row that changed nothing
  std::optional<std::string> failure_;
  std::vector<Unfinished> unfinished_;
};

}  // namespace emu
