// The steps of a scenario script, taken on the settled device.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "emulator/session.h"
#include "platform/sim/device.h"
#include "platform/sim/faults.h"
#include "platform/sim/fs.h"
#include "platform/sim/notify.h"
#include "platform/sim/timeconv.h"

namespace emu {

namespace {

// With contains the step text need only occur in the actual text, otherwise the two must be equal.
// Example: step text "Save" with contains matches "Save changes?", and without contains it does
// not.
bool matches(const Step& s, const std::string& actual) {
  return s.contains ? actual.find(s.text) != std::string::npos : actual == s.text;
}

// The first window, top of the z-order first, that holds the control.
std::optional<ControlInfo> findControl(Operator& op, int id) {
  // Returns a copy of the control, so a check made afterwards sees the state at the moment of this
  // call.
  for (auto& w : op.windows())
    for (auto& c : w.controls)
      if (c.id == id) return c;
  return std::nullopt;
}

}  // namespace

// The message reads FILE:LINE: STEP AS WRITTEN: WHAT, so every failure points back to the script
// line.
void Session::failStep(const Step& s, const std::string& what) {
  throw StepFailed(script_->file.string() + ":" + std::to_string(s.line) + ": " + s.source + ": " + what);
}

// While the power is off every step, and power cut/on at any time, go to powerStep. Other power
// actions made with power on (ac, battery, fail) go through op_->power below.
void Session::runStep(const Step& s) {
  if (off_ || (s.kind == StepKind::Power && (s.text == "cut" || s.text == "on"))) {
    powerStep(s);
    return;
  }
  // Operator errors from any case become step failures with the script location attached.
  try {
    switch (s.kind) {
      case StepKind::Answer: {
        // Waits up to stepLimitMs of device time for a message box to appear.
        if (!runUntil([&] { return op_->messageBox().has_value(); }, opt_.stepLimitMs))
          failStep(s, "no message box on screen after " + std::to_string(opt_.stepLimitMs) + " ms of device time");
        auto mb = op_->messageBox();
        // A step without quoted text answers whatever message box is showing.
        if (s.hasText && mb->text != s.text)
          failStep(s, "expected the message box " + scriptQuoted(s.text) + ", found " + scriptQuoted(mb->text));
        op_->answer(s.button);
        break;
      }
      // The parser bounded coordinates to 0..4095 and ids to 0..65535, so the int casts keep the
      // values.
      case StepKind::Tap: op_->tap(int(s.nums[0]), int(s.nums[1])); break;
      case StepKind::Drag: op_->drag(int(s.nums[0]), int(s.nums[1]), int(s.nums[2]), int(s.nums[3])); break;
      case StepKind::Key: op_->key(s.text); break;
      case StepKind::Click: op_->click(int(s.nums[0])); break;
      case StepKind::Close: op_->close(); break;
      case StepKind::Wait:
        // Moves the device clock N ms past now. False means the run's device time limit stopped it
        // first.
        if (!advanceTo(deviceTime() + uint64_t(s.nums[0]))) failStep(s, "the device time limit was reached");
        break;
      case StepKind::Card: op_->card(s.text); break;
      case StepKind::Power: op_->power(s.text); break;
      case StepKind::Battery: op_->battery(int(s.nums[0])); break;
      case StepKind::TimeZone: {
        // The bias is always replaced. Without a rule both biases are zeroed and both dates
        // cleared, so an earlier rule does not linger. Names change only when the step gives them.
        auto& tz = dev_->config().timeZone;
        tz.bias = s.bias;
        tz.standardBias = s.hasRule ? s.standardBias : 0;
        tz.daylightBias = s.hasRule ? s.daylightBias : 0;
        tz.standardDate = {};
        tz.daylightDate = {};
        if (s.standardName) tz.standardName = sim::utf16(*s.standardName);
        if (s.daylightName) tz.daylightName = sim::utf16(*s.daylightName);
        if (s.hasRule) {
          // Rule.week goes into wDay. For M.W.D rules this is the week of the month with wYear 0.
          // For an absolute rule it is the day of the month with a real year.
          auto put = [](SYSTEMTIME& st, const Step::Rule& r) {
            st.wYear = WORD(r.year);
            st.wMonth = WORD(r.month);
            st.wDay = WORD(r.week);
            st.wDayOfWeek = WORD(r.dow);
            st.wHour = WORD(r.hour);
            st.wMinute = WORD(r.minute);
          };
          put(tz.standardDate, s.standard);
          put(tz.daylightDate, s.daylight);
        } else {
          // With no rule the device is also told daylight time is not in effect.
          dev_->setDaylight(false);
        }
        dev_->trace().record("OperatorTimeZone",
                             sim::json{{"bias", s.bias},
                                       {"standardBias", tz.standardBias},
                                       {"daylightBias", tz.daylightBias},
                                       {"standardName", sim::utf8(tz.standardName)},
                                       {"daylightName", sim::utf8(tz.daylightName)}},
                             true);
        // Notification comes after config and daylight state are set, so whatever it reaches sees
        // the new zone.
        dev_->notifications().timeZoneChanged();
        break;
      }
      case StepKind::SetTime: {
        // The parser already bounded every field. systemTimeToTicks is still checked, and its
        // refusal becomes a step failure.
        SYSTEMTIME st{};
        st.wYear = WORD(s.year);
        st.wMonth = WORD(s.month);
        st.wDay = WORD(s.day);
        st.wHour = WORD(s.hour);
        st.wMinute = WORD(s.minute);
        st.wSecond = WORD(s.second);
        int64_t ticks = 0;
        if (!sim::systemTimeToTicks(st, ticks)) failStep(s, "no such date");
        // Records the step's own text after "settime" and its blank (7 letters + 1 = 8). Example:
        // "settime 2024-02-29 12:00" records "2024-02-29 12:00".
        dev_->trace().record("OperatorSetTime", sim::json{{"local", s.source.substr(s.source.find("settime") + 8)}}, true);
        dev_->setLocalTicks(ticks);
        break;
      }
      case StepKind::Calibrate: {
        // Taps each cross until the screen is done; a cross that stays is tapped again
        // a second later, and the step fails when the screen does not move on.
        std::optional<std::pair<int, int>> cross;
        // The lambda stores the cross it saw, so the loop below starts from the first cross
        // without reading it again.
        if (!runUntil([&] { return (cross = op_->calibrationCross()).has_value(); }, opt_.stepLimitMs))
          failStep(s, "no calibration cross on screen");
        // kTries counts taps in a row on an unchanged cross; kMaxTaps caps all taps of the step.
        constexpr int kTries = 3, kMaxTaps = 15;  // three rounds of five crosses
        // Ends when no cross is shown. A tap that leaves the same cross raises futile and waits
        // 1000 ms of device time; the third in a row fails. Any change of cross resets futile to
        // 0.
        for (int taps = 0, futile = 0; cross; ++taps) {
          if (taps == kMaxTaps)
            failStep(s, "the calibration screen still shows a cross after " + std::to_string(kMaxTaps) + " taps");
          op_->tap(cross->first, cross->second);
          settle();
          // Read after settle(), then compared with the cross just tapped to tell a futile tap
          // from progress.
          auto next = op_->calibrationCross();
          if (next && *next == *cross) {
            if (++futile == kTries)
              failStep(s, "the cross at " + std::to_string(cross->first) + "," + std::to_string(cross->second) +
                              " stayed after " + std::to_string(kTries) + " taps: the calibration cannot be finished");
            if (!advanceTo(deviceTime() + 1000)) failStep(s, "the device time limit was reached");
          } else {
            futile = 0;
          }
          cross = next;
        }
        break;
      }
      case StepKind::Screenshot: screenshot(s.text); break;
      case StepKind::Fault:
        try {
          // The parser checked the fault text already; a FaultError raised here on the live device
          // still becomes a step failure.
          sim::breakDevice(*dev_, s.text);
        } catch (const sim::FaultError& e) {
          failStep(s, e.what());
        }
        break;
      case StepKind::Expect: expect(s); break;
    }
  } catch (const OperatorError& e) {
    failStep(s, e.what());
  }
  // Reached only when the step succeeded; steps routed to powerStep return above without it.
  dev_->poke();
}

// Power cuts, and what can be done while the power is off: time passes, the card
// comes and goes, the stored files can be looked at.
void Session::powerStep(const Step& s) {
  // cut and on can only be Power steps with those texts. Every other step reaching here came
  // because the power is off.
  bool cut = s.kind == StepKind::Power && s.text == "cut", on = s.kind == StepKind::Power && s.text == "on";
  if (cut && off_) failStep(s, "the power is off already");
  if (on && !off_) failStep(s, "the power is on already");
  // "power cut at CALL N" only arms a cut for later and leaves the power on; cutting twice was
  // already refused above.
  if (cut && !s.name.empty()) {
    dev_->trace().record("OperatorPowerCutAt", sim::json{{"at", s.name}, {"n", s.nums[0]}}, nullptr);
    dev_->armPowerCut(s.name, int(s.nums[0]));
    return;
  }
  if (cut) return cutPower();
  if (on) return powerOn();
  // Without power only these may run: wait, card, power actions, battery, and expectations about
  // files or processes.
  bool offline = s.kind == StepKind::Wait || s.kind == StepKind::Card || s.kind == StepKind::Power ||
                 s.kind == StepKind::Battery ||
                 (s.kind == StepKind::Expect && (s.expect == ExpectKind::FileExists ||
                                                 s.expect == ExpectKind::FileContent ||
                                                 s.expect == ExpectKind::Process));
  if (!offline) failStep(s, "the power is off ('power on' first)");
  if (s.kind == StepKind::Wait) {
    // A wait without power only adds to offWait_; the device clock is not advanced here.
    offWait_ += uint64_t(s.nums[0]);
    return;
  }
  if (s.kind == StepKind::Expect) return expect(s);
  try {
    if (s.kind == StepKind::Card) op_->card(s.text);
    else if (s.kind == StepKind::Power) op_->power(s.text);
    else op_->battery(int(s.nums[0]));
  } catch (const OperatorError& e) {
    failStep(s, e.what());
  }
}

void Session::expect(const Step& s) {
  // Each check run overwrites actual, so a failure message shows the state seen last.
  std::string want, actual;
  // The checks capture locals by reference, so they must run before expect returns; runUntil at
  // the end does this.
  std::function<bool()> check;
  switch (s.expect) {
    case ExpectKind::MessageBox:
      want = (s.contains ? "a message box containing " : "the message box ") + scriptQuoted(s.text);
      check = [&] {
        auto mb = op_->messageBox();
        actual = mb ? "the message box " + scriptQuoted(mb->text) : "no message box";
        return mb && matches(s, mb->text);
      };
      break;
    case ExpectKind::NoMessageBox:
      want = "no message box";
      check = [&] {
        auto mb = op_->messageBox();
        actual = mb ? "the message box " + scriptQuoted(mb->text) : "no message box";
        return !mb;
      };
      break;
    case ExpectKind::Window:
      want = (s.contains ? "a window containing " : "a window ") + scriptQuoted(s.text);
      check = [&] {
        actual = "windows";
        bool found = false;
        for (auto& w : op_->windows()) {
          // Hidden windows neither match nor appear in the message. With none visible, actual
          // reads "no window".
          if (!w.visible) continue;
          actual += " " + scriptQuoted(w.text);
          found = found || matches(s, w.text);
        }
        if (actual == "windows") actual = "no window";
        return found;
      };
      break;
    case ExpectKind::Control:
      want = "control " + std::to_string(s.nums[0]) + (s.contains ? " containing " : " with ") + scriptQuoted(s.text);
      check = [&] {
        auto c = findControl(*op_, int(s.nums[0]));
        actual = c ? scriptQuoted(c->text) : "no control " + std::to_string(s.nums[0]);
        return c && matches(s, c->text);
      };
      break;
    case ExpectKind::Checked:
      want = "control " + std::to_string(s.nums[0]) + (s.positive ? " checked" : " unchecked");
      check = [&] {
        auto c = findControl(*op_, int(s.nums[0]));
        // check < 0 marks a control without a check state, which satisfies neither checked nor
        // unchecked.
        actual = !c ? "no control " + std::to_string(s.nums[0])
                    : c->check < 0 ? "a control without a check state"
                    : c->check ? "checked" : "unchecked";
        return c && c->check >= 0 && (c->check != 0) == s.positive;
      };
      break;
    case ExpectKind::FileExists:
      want = s.path + (s.positive ? " exists" : " missing");
      check = [&] {
        bool e = dev_->fs().exists(sim::utf16(s.path));
        actual = s.path + (e ? " exists" : " missing");
        return e == s.positive;
      };
      break;
    case ExpectKind::FileContent:
      want = s.path + (s.contains ? " containing " : " holding ") + scriptQuoted(s.text);
      check = [&] {
        auto c = dev_->fs().readFile(sim::utf16(s.path));
        actual = c ? scriptQuoted(*c) : s.path + " missing";
        return c && matches(s, *c);
      };
      break;
    case ExpectKind::Registry: {
      // Shows a found value as a script would write it: dword 5, a quoted string, or missing.
      auto show = [](const std::optional<Operator::RegValue>& v) -> std::string {
        if (!v) return "missing";
        return v->isDword ? "dword " + std::to_string(v->dword) : scriptQuoted(v->text);
      };
      want = s.path + " " + s.name + " = " +
             (s.reg.kind == RegExpect::Missing ? std::string("missing")
              : s.reg.kind == RegExpect::Dword ? "dword " + std::to_string(s.reg.number)
                                               : scriptQuoted(s.reg.text));
      check = [&, show] {
        auto v = op_->registryValue(s.path, s.name);
        actual = show(v);
        switch (s.reg.kind) {
          case RegExpect::Missing: return !v;
          case RegExpect::Dword: return v && v->isDword && v->dword == s.reg.number;
          // A string expectation; a dword value never matches it, even one with the same digits.
          default: return v && !v->isDword && v->text == s.reg.text;
        }
      };
      break;
    }
    case ExpectKind::Clock: {
      // The clock is read now: letting time run until it matched would prove nothing.
      auto fmt = [&](int y, int mo, int d, int h, int mi, int sec) {
        char b[96];
        // positive is set by the parser when the script gave seconds. Example: "expect clock
        // 2024-02-29 12:00" compares only up to the minute.
        if (s.positive) std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, sec);
        else std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", y, mo, d, h, mi);
        return std::string(b);
      };
      want = "the clock at " + fmt(s.year, s.month, s.day, s.hour, s.minute, s.second);
      SYSTEMTIME now{};
      sim::ticksToSystemTime(dev_->localTicks(), now);
      actual = "the clock at " + fmt(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
      // Compared as formatted text, once, without running the device.
      if (want != actual) failStep(s, "expected " + want + ", found " + actual);
      return;
    }
    case ExpectKind::Process:
      want = s.path + (s.positive ? " running" : " gone");
      check = [&] {
        bool r = dev_->findProcess(s.path) != nullptr;
        actual = s.path + (r ? " running" : " gone");
        return r == s.positive;
      };
      break;
  }
  // Every kind but Clock ends here: the check is retried while the device runs, up to stepLimitMs
  // of device time.
  if (!runUntil(check, opt_.stepLimitMs)) failStep(s, "expected " + want + ", found " + actual);
}

}  // namespace emu
