/*
 * Plays the operator of the device's hardware test station. run() loops: it lets the session
 * settle, and step() acts on whatever leads the screen, in this order: a message box, a
 * calibration cross, the main window, then a test's own window. Each handler records what it saw
 * with note() and what it did with did(); observations gather per test in tests_, in first-mention
 * order in order_, and a verdict prompt is answered Yes only when that test gathered no problem.
 * Progress is measured by counting the lines after the "Result" header in the main window's log
 * against the number of ticked tests. The loop ends when the run is over, the session stops, a
 * failure is set, the operator gives up or walks away, or the device time limit throws TimeUp;
 * report() turns what was gathered into JSON.
 */
#include "emulator/observer.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "emulator/session.h"
#include "platform/sim/device.h"
#include "platform/sim/hardware.h"
#include "platform/sim/winsys.h"

namespace emu {

namespace {

// Windows are recognised by this exact caption; its control 1012 holds the log that resultLines()
// counts.
constexpr char kMainCaption[] = "Hardware Test(Version :2.3)";
// Nothing to do for this long: the operator walks away. While a ticked test is
// under way with nothing on the screen (the card test on a slow card), it waits
// longer than any card delay the faults allow (600 s a write).
constexpr uint64_t kIdleLimitMs = 30000;
// Twenty minutes of device time; run() picks it only while a ticked test is pending and the
// foreground is not a screen already handled.
constexpr uint64_t kTestPatienceMs = 1200000;
// An action that changed nothing is tried again after a pause, a few times.
constexpr int kMaxFutile = 3;
// The pause between two tries of an action that changed nothing; kPollMs is the step of the idle
// loop.
constexpr uint64_t kRetryMs = 1000;
constexpr uint64_t kPollMs = 100;

// The verdict prompts and the test each one asks about.
const std::map<std::string, std::string>& questions() {
  // Keys must match the box text exactly; the value is the tests_ key that the answer is judged
  // from.
  static const std::map<std::string, std::string> q{
      {"Is calibration OK?", "Calibration"}, {"Is lcd bright ?", "Brightness"}, {"Are you look?", "Display"},
      {"Are all keys good  ?", "Key"},       {"Are you hear?", "Voice"},        {"Is gps oK ?", "GPS"},
      {"Is batttery Ok?", "Battery"}};
  return q;
}

// The result is cut at 511 characters, because vsnprintf writes into a 512-byte buffer and ends it
// with a NUL.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Linear search: returns the first control with that id, or nullptr when the window has none.
const ControlInfo* control(const WindowInfo& w, int id) {
  for (auto& c : w.controls)
    if (c.id == id) return &c;
  return nullptr;
}

// Which channels of a pixel a person sees lit.
int lit(uint32_t p) {
  // A bitmask of red 4, green 2 and blue 1, matching the lit values of displayTest's colours; e.g.
  // 0xFF1010 gives 4, since 0x10 is not above 24.
  constexpr uint32_t kDark = 24;
  return ((p >> 16 & 0xFF) > kDark ? 4 : 0) | ((p >> 8 & 0xFF) > kDark ? 2 : 0) | ((p & 0xFF) > kDark ? 1 : 0);
}

// Pixels of an area that stand out from its usual colour in clumps of five or
// more: the strokes of text a person reads, never scattered dots (dead pixels).
int strokePixels(const std::vector<uint32_t>& px, int W, int H, Rect r) {
  // Clips the area to the screen (right and bottom exclusive); an area that clipping empties
  // counts 0, which also keeps sorted[0] below from reading an empty vector.
  r.left = std::max(r.left, 0), r.top = std::max(r.top, 0);
  r.right = std::min(r.right, W), r.bottom = std::min(r.bottom, H);
  if (r.left >= r.right || r.top >= r.bottom) return 0;
  const int w = r.right - r.left, h = r.bottom - r.top;
  // Only the low 24 colour bits are kept, so the top byte never makes two pixels differ.
  std::vector<uint32_t> area;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) area.push_back(px[size_t(y) * W + x] & 0xFFFFFF);
  std::vector<uint32_t> sorted = area;
  std::sort(sorted.begin(), sorted.end());
  // The usual colour is the most frequent value; on a tie the smaller value stays, because the
  // sort is ascending and only a strictly larger count replaces it.
  uint32_t usual = sorted[0];
  for (size_t i = 0, best = 0; i < sorted.size();) {
    size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    if (j - i > best) best = j - i, usual = sorted[i];
    i = j;
  }
  auto channel = [](uint32_t p, int shift) { return int(p >> shift & 0xFF); };
  std::vector<char> out(area.size());
  for (size_t i = 0; i < area.size(); ++i) {
    int d = 0;
    // The largest difference of any one channel; e.g. against a usual 0x000000, a pixel 0x004100
    // differs by 65 in green and stands out.
    for (int sh : {0, 8, 16}) d = std::max(d, std::abs(channel(area[i], sh) - channel(usual, sh)));
    out[i] = d > 64;  // a difference a person sees at a glance
  }
  // out holds 0 for a pixel that does not stand out, 1 for one not yet visited and 2 for one taken
  // into a clump; the fill joins all eight neighbours.
  constexpr size_t kClump = 5;
  int n = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != 1) continue;
    std::vector<int> clump{int(i)};
    out[i] = 2;
    for (size_t k = 0; k < clump.size(); ++k) {
      const int x = clump[k] % w, y = clump[k] / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (nx < 0 || nx >= w || ny < 0 || ny >= h || out[size_t(ny) * w + nx] != 1) continue;
          out[size_t(ny) * w + nx] = 2;
          clump.push_back(ny * w + nx);
        }
    }
    // Clumps under five pixels add nothing and larger ones add every pixel they hold: clumps of 4
    // and 6 give 6.
    if (clump.size() >= kClump) n += int(clump.size());
  }
  return n;
}

double distanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // Projects the point onto the segment and clamps it to the ends; a zero-length segment measures
  // to A. E.g. (5,5) against (0,0)-(10,0) gives t 0.5 and distance 5.
  double t = len2 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

size_t resultLines(const std::string& log) {
  const std::string header = "Result\r\n\r\n";
  // A log that does not begin with the header counts 0, the empty string included; only lines that
  // end in CRLF count, so "Result\r\n\r\nA\r\nB\r\n" gives 2.
  if (log.rfind(header, 0) != 0) return 0;
  size_t n = 0;
  for (size_t at = header.size(); (at = log.find("\r\n", at)) != std::string::npos; at += 2) ++n;
  return n;
}

// The device time limit stopped the clock: the operator stops where it is.
struct TimeUp {};

}  // namespace

sim::Device& Observer::dev() { return s_.device(); }

// The earlier listener is kept and called after the sound is recorded, so hooking here does not
// take sounds from anything else.
void Observer::attach(sim::Device& d) {
  // The operator hears what leaves the speaker, over whatever else listens to it.
  auto before = d.hw().onSound;
  d.hw().onSound = [this, before, &d](const sim::WavSound& w) {
    Heard h;
    h.ms = w.durationMs();
    h.at = s_.deviceTime();
    const uint32_t bytes = w.bitsPerSample / 8;
    // Stops at the first loud sample; a sample width under 8 bits makes bytes 0, skips the scan
    // and leaves the sound silent.
    for (size_t i = 0; bytes && i + bytes <= w.pcm.size() && !h.sound; i += bytes) {
      int32_t v = 0;
      if (bytes == 1) {
        // 8-bit PCM is unsigned around 128; shifting by 8 puts it on the 16-bit scale, so byte 200
        // becomes 72, then 18432.
        v = int32_t(uint8_t(w.pcm[i])) - 128;
        v <<= 8;
      } else {
        // The top two bytes of a little-endian sample, as 16 bits.
        v = int16_t(uint16_t(uint8_t(w.pcm[i + bytes - 2])) | uint16_t(uint8_t(w.pcm[i + bytes - 1])) << 8);
      }
      h.sound = std::abs(v) > 64;  // well above a quiet room
    }
    // The start time and length let voiceTest tell when the last sound has finished playing.
    heard_.push_back(h);
    (void)d;
    if (before) before(w);
  };
}

// Looks in the first window with the main caption that has control 1012; an empty string when none
// does, which resultLines counts as 0.
std::string Observer::logText() {
  for (auto& w : s_.op().windows())
    if (w.text == kMainCaption)
      if (auto* c = control(w, 1012)) return c->text;
  return "";
}

// The first mention of a test fixes its place in the report; its first problem pins the latest
// screenshot, and later problems leave that screenshot as it is.
void Observer::note(const std::string& test, const std::string& what, bool healthy) {
  auto& t = tests_[test];
  if (std::find(order_.begin(), order_.end(), test) == order_.end()) order_.push_back(test);
  t.seen.push_back(what);
  if (!healthy) {
    if (t.problems.empty()) t.shot = lastShot_;
    t.problems.push_back(what);
  }
  dev().trace().record("Observe", sim::json{{"test", test}, {"saw", what}, {"healthy", healthy}}, nullptr);
}

void Observer::did(const std::string& what) {
  actions_.push_back(what);
  dev().trace().record("Observe", sim::json{{"did", what}}, nullptr);
}

void Observer::shot(const std::string& name) {
  // When no screenshot is made, lastShot_ keeps its earlier path.
  if (auto p = s_.screenshot("observe-" + name)) lastShot_ = p->string();
}

// The mean over all pixels of each pixel's channel average, from 0 to 255; an empty screen gives
// 0.
double Observer::brightness() {
  auto px = s_.op().screen();
  if (px.empty()) return 0;
  double sum = 0;
  for (uint32_t p : px) sum += double((p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF)) / 3;
  return sum / double(px.size());
}

// One sample per new frame, so the sweep shows how brightness changed from frame to frame and not
// how long each frame lasted.
void Observer::watchBrightness() {
  const uint64_t f = dev().windows().frameCounter();
  if (f == lastFrame_) return;
  lastFrame_ = f;
  sweep_.push_back(brightness());
}

// Advances device time in steps no later than the scheduler's next deadline, so device events up
// to END run in order; returns early when the session stops.
void Observer::wait(uint64_t ms) {
  const uint64_t end = s_.deviceTime() + ms;
  for (;;) {
    s_.settle();
    watchBrightness();
    const uint64_t now = s_.deviceTime();
    if (s_.limitReached()) throw TimeUp{};
    if (now >= end || s_.stopped()) return;
    // Converts the device's own clock to session time, so that the deadline can be compared with
    // now and end.
    const uint64_t offset = now - dev().now();
    uint64_t target = end;
    // The now + 1 floor makes each step move time on, even when the deadline has already passed.
    if (auto nd = dev().sched().nextDeadline()) target = std::min(target, std::max(offset + *nd, now + 1));
    if (!s_.advanceTo(target)) throw TimeUp{};
  }
}

// ---------------------------------------------------------------- the loop

Observer::Look Observer::look() {
  // The message box handle is 0 when none is up; run() compares two looks to find actions that
  // changed nothing.
  auto& op = s_.op();
  auto mb = op.messageBox();
  return Look{dev().windows().frameCounter(), s_.deviceTime(), mb ? mb->handle : 0, op.calibrationCross()};
}

void Observer::run() {
  // Windows up before the operator acts; the display and key tests use them to tell that they came
  // in part way through.
  for (auto& w : s_.op().windows()) foundAtStart_.insert(w.handle);
  try {
    if (s_.stationTicked()) takeOver();
    uint64_t idleSince = s_.deviceTime();
    while (!s_.stopped() && !over_ && !failure_) {
      if (s_.limitReached()) throw TimeUp{};
      s_.settle();
      watchBrightness();
      const Look before = look();
      // step() returning true means the operator acted; the idle clock then restarts, whether or
      // not the action changed anything.
      if (step()) {
        if (over_ || failure_) break;
        s_.settle();
        if (look() == before) {
          // The same screen at the same moment: a person waits, then tries again.
          if (++futile_ >= kMaxFutile) {
            giveUp();
            break;
          }
          wait(kRetryMs);
        } else {
          futile_ = 0;
        }
        idleSince = s_.deviceTime();
        continue;
      }
      if (runOver()) break;
      // Waiting on a test that shows nothing gets the long patience; a handled screen left up, or
      // no pending test, gets the short one.
      const uint64_t patience = pending() && !leftUp() ? kTestPatienceMs : kIdleLimitMs;
      if (s_.deviceTime() - idleSince >= patience) {
        walkAway(patience);
        break;
      }
      wait(kPollMs);
    }
    if (!over_ && !failure_ && !s_.stopped() && pending())
      leaveUnfinished("the station stopped before " + currentTest().value_or("its tests") + " logged its line");
  } catch (const TimeUp&) {
    // The final settle is skipped as well, so nothing runs past the limit.
    return;  // nothing acts after the limit
  }
  s_.settle();
}

std::vector<std::string> Observer::tickedNames() {
  // Empty when the script named no ticked tests, so currentTest() then finds nothing.
  if (auto& t = s_.stationTicked()) return *t;
  return {};
}

std::optional<std::string> Observer::currentTest() {
  const auto names = tickedNames();
  const size_t lines = resultLines(logText());
  // The test at the index of the lines already logged; e.g. three names and one line name the
  // second test.
  if (lines < names.size()) return names[lines];
  return std::nullopt;
}

bool Observer::pending() {
  // Also false before the run is started, whatever the log holds.
  return started_ && resultLines(logText()) < linesBefore_ + size_t(ticked_);
}

void Observer::leaveUnfinished(const std::string& why) {
  const auto names = tickedNames();
  const size_t lines = resultLines(logText());
  // Each ticked test not yet logged is listed once; only the current one gets WHY itself, and the
  // later ones are marked as stopped before.
  for (size_t i = lines; i < names.size(); ++i)
    if (std::none_of(unfinished_.begin(), unfinished_.end(), [&](const Unfinished& u) { return u.test == names[i]; }))
      unfinished_.push_back({names[i], "", i == lines ? why : "the run stopped before it: " + why});
  // Only the first reason is kept; setting failure_ also ends run()'s loop.
  if (!failure_) failure_ = why;
  did(why);
}

void Observer::walkAway(uint64_t patience) {
  const auto current = currentTest();
  // With no test pending this is only an action, and no failure is set.
  if (!pending()) {
    did(fmt("walked away: nothing on the screen asked for anything for %llu s", (unsigned long long)(patience / 1000)));
    return;
  }
  if (leftUp()) {
    const std::string test = current.value_or("last");
    leaveUnfinished(fmt("the operator walked away after %llu s: the %s test's screen stayed up after it was done "
                        "with it, and no %s line came",
                        (unsigned long long)(patience / 1000), test.c_str(), test.c_str()));
    return;
  }
  leaveUnfinished(fmt("the operator walked away after %llu s with nothing on the screen to act on, waiting for "
                      "the %s line",
                      (unsigned long long)(patience / 1000), current.value_or("next").c_str()));
}

// True when the foreground window is one step() already dispatched, that is, a test's screen left
// up after its handler finished.
bool Observer::leftUp() {
  auto fg = s_.op().foreground();
  return fg && handled_.count(fg->handle);
}

void Observer::giveUp() {
  auto& op = s_.op();
  // A cross still showing after the futile taps fails Calibration outright, with an answer and a
  // FAIL verdict, before the run is left unfinished.
  if (auto cross = op.calibrationCross()) {
    const std::string why = fmt("the calibration cross at %d,%d stayed where it was after %d taps, a second apart: "
                                "the calibration cannot be finished",
                                cross->first, cross->second, kMaxFutile);
    note("Calibration", why, false);
    auto& t = tests_["Calibration"];
    t.answer = "No";  // what it would answer, were it asked
    t.why = why;
    unfinished_.push_back({"Calibration", "FAIL", why});
    leaveUnfinished("the operator gave up on Calibration: " + why);
    return;
  }
  auto fg = op.foreground();
  // A message box is described before the foreground window.
  const std::string screen = op.messageBox() ? "the message box \"" + op.messageBox()->text + "\""
                             : fg              ? "the window \"" + fg->text + "\""
                                               : "the screen";
  leaveUnfinished(fmt("the operator gave up: its action on %s changed nothing %d times, a second apart",
                      screen.c_str(), kMaxFutile));
}

void Observer::takeOver() {
  // The script pressed Start: the run is under way, and the operator follows it.
  if (!followRun()) return;
  const auto current = currentTest();
  const auto& times = s_.stationLineTimes();
  // The test began at the last logged line's time, or at the station's start when none is logged
  // yet.
  const uint64_t began = times.empty() ? s_.stationStartedMs() : times.back();
  // midway_ tells the handlers that the start of this test was not watched.
  if (current && s_.deviceTime() > began) {
    midway_ = *current;
    did(fmt("came in %llu ms into the %s test", (unsigned long long)(s_.deviceTime() - began), current->c_str()));
  }
}

bool Observer::runOver() {
  if (!started_) return false;
  // A box still up may be the last verdict prompt, so the run is not over until it is answered.
  if (s_.op().messageBox()) return false;
  const size_t lines = resultLines(logText());
  if (lines < linesBefore_ + size_t(ticked_)) return false;
  over_ = true;
  did(fmt("the run is over: %zu result lines", lines - linesBefore_));
  return true;
}

bool Observer::step() {
  auto& op = s_.op();
  if (op.messageBox()) {
    // Any screen but the main window restarts the one-second grace before Start is pressed.
    mainSince_.reset();
    handleMessageBox();
    return true;
  }
  if (auto cross = op.calibrationCross()) {
    followRun();
    // followRun() is called first so that a run the script started is marked started before the
    // tap.
    calibrationCross(*cross);
    return true;
  }
  auto fg = op.foreground();
  if (!fg) return false;
  if (fg->text != kMainCaption) mainSince_.reset();
  if (fg->text == kMainCaption) {
    if (started_) return false;
    // A run the script started shows its first test at once: give it a moment.
    if (!mainSince_) mainSince_ = s_.deviceTime();
    if (s_.deviceTime() - *mainSince_ < 1000) return false;
    startRun(*fg);
    return true;
  }
  // The tests' own screens, only while the station is up, and each once: a screen
  // that stays after the operator is done with it is left alone.
  if (!followRun() || handled_.count(fg->handle)) return false;
  // Marked before dispatch, so that a handler that returns early still leaves its screen alone
  // afterwards.
  handled_.insert(fg->handle);
  // A window holding both controls 1027 and 1014 is taken for the drawing check, whatever its
  // caption.
  if (control(*fg, 1027) && control(*fg, 1014)) {
    drawingCheck(*fg);
    return true;
  }
  if (fg->text == "KeyDlg") {
    keyTest();
    return true;
  }
  if (fg->text == "Test voice" && control(*fg, 1004)) {
    voiceTest();
    return true;
  }
  if (fg->text == "Orbilux") {
    gpsViewer(*fg);
    return true;
  }
  if (fg->text == "Battery test") {
    batteryTest();
    return true;
  }
  // Covers the whole screen when its edges reach or pass the screen's edges.
  const bool fullScreen = fg->rect.left <= 0 && fg->rect.top <= 0 && fg->rect.right >= op.screenWidth() &&
                          fg->rect.bottom >= op.screenHeight();
  // A full-screen picture without controls: the colour test (the calibration screen
  // between two crosses looks the same, but it is the platform's own).
  if (fullScreen && fg->controls.empty() && fg->cls != "CalibrationScreen") {
    displayTest(*fg);
    return true;
  }
  // Nothing to act on: run() then polls, and the idle clock keeps running.
  return false;
}

// ---------------------------------------------------------------- the station

bool Observer::followRun() {
  // False when no main window exists, so the test screens are not handled unless the station is
  // up.
  for (auto& w : s_.op().windows()) {
    if (w.text != kMainCaption) continue;
    if (started_) return true;
    // A run under way that the script started: the operator takes it over.
    started_ = true;
    ticked_ = 0;
    // Counts the script's ticked list when there is one, else the ticked boxes among the eight
    // check controls.
    if (auto& t = s_.stationTicked()) ticked_ = int(t->size());
    else
      for (int id : {1002, 1000, 1001, 1003, 1004, 1005, 1020, 1030})
        if (auto* c = control(w, id); c && c->check == 1) ++ticked_;
    linesBefore_ = 0;
    did(fmt("took over the run under way with %d tests ticked", ticked_));
    return true;
  }
  return false;
}

void Observer::startRun(const WindowInfo& main) {
  const std::string log = control(main, 1012) ? control(main, 1012)->text : "";
  ticked_ = 0;
  for (int id : {1002, 1000, 1001, 1003, 1004, 1005, 1020, 1030})
    if (auto* c = control(main, id); c && c->check == 1) ++ticked_;
  started_ = true;
  // Result lines already logged mean a run began without this operator, so control 1007 is not
  // clicked.
  if (resultLines(log)) {
    // A test has run already (the script started the run): the operator follows that one.
    did("found a run under way or done; pressed nothing");
    linesBefore_ = 0;
    return;
  }
  linesBefore_ = 0;
  shot("main-dialog");
  did(fmt("pressed Start test with %d tests ticked", ticked_));
  s_.beforeClick(1007);
  s_.op().click(1007);
  // The brightness sweep starts from the moment the run begins.
  sweep_.clear();
}

void Observer::handleMessageBox() {
  auto& op = s_.op();
  auto mb = op.messageBox();
  auto q = questions().find(mb->text);
  if (q != questions().end()) {
    followRun();
    const std::string& test = q->second;
    auto& t = tests_[test];
    if (test == "Brightness") {
      // The sweep ran with no window of its own: judge the brightness seen since the last answer.
      if (sweep_.size() < 3) {
        note(test, "the screen's brightness did not change before the question", false);
      } else if (midway_ == test) {
        // Come in mid-sweep: only the rest of it was watched, which must still swing by half.
        const double low = *std::min_element(sweep_.begin(), sweep_.end());
        const double high = *std::max_element(sweep_.begin(), sweep_.end());
        note(test,
             fmt("came in mid-sweep: the screen's brightness went between %.0f and %.0f over the %zu changes watched",
                 low, high, sweep_.size() - 1),
             high > 8 && low <= high * 0.5);
      } else {
        const double first = sweep_.front(), last = sweep_.back();
        const auto lo = std::min_element(sweep_.begin(), sweep_.end());
        const double low = *lo;
        // The high point is taken only up to the lowest frame, so the recovery after the dip
        // cannot raise it; e.g. 100 dipping to 40 and back to 90: dimmed, since 40 <= 50, and
        // back, since 90 >= max(80, 60).
        const double high = std::max(first, *std::max_element(sweep_.begin(), lo + 1));
        const bool dimmed = high > 8 && low <= high * 0.5;
        const bool back = last >= std::max(low * 2, high * 0.6);
        note(test,
             fmt("the screen's brightness went from %.0f down to %.0f and back to %.0f over %zu changes", first, low,
                 last, sweep_.size() - 1),
             dimmed && back);
      }
    }
    // A test that reached its question with nothing observed is answered No.
    if (t.seen.empty()) note(test, "nothing to judge: the test showed nothing that could be checked", false);
    const bool yes = t.problems.empty();
    t.answer = yes ? "Yes" : "No";
    t.why = yes ? "everything observed was right" : t.problems.front();
    dev().trace().record("Observe", sim::json{{"test", test}, {"answer", *t.answer}, {"why", t.why}}, nullptr);
    op.answer(yes ? Button::Yes : Button::No);
    s_.settle();
    // Clearing the sweep and setting lastFrame_ to all ones makes the next frame, even an
    // unchanged one, the first sample for the next question.
    sweep_.clear();
    lastShot_.clear();
    lastFrame_ = ~uint64_t(0);
    watchBrightness();
    return;
  }
  if (mb->text == "Please put the SD card in the socket") {
    followRun();
    // The card is inserted only when missing, so the request always ends confirmed.
    if (!op.cardInserted()) {
      did("inserted the card");
      op.card("insert");
    }
    note("SD/MMC", "asked for the card, which is in the socket");
    did("confirmed the card request");
    // The request time lets the result box report how long the card test took.
    cardAsked_ = s_.deviceTime();
    op.answer(Button::Ok);
    return;
  }
  if (mb->text == "SD/MMC:OK" || mb->text == "SD/MMC:FAIL") {
    const bool ok = mb->text == "SD/MMC:OK";
    std::string took;
    if (cardAsked_) took = fmt(" %llu ms after the request", (unsigned long long)(s_.deviceTime() - *cardAsked_));
    note("SD/MMC", "the station reported " + mb->text + took, ok);
    auto& t = tests_["SD/MMC"];
    // "OK" records that the box was confirmed; the health of SD/MMC comes from the box's text
    // alone.
    t.answer = "OK";
    t.why = "the station decides the card test itself";
    did("confirmed " + mb->text);
    op.answer(Button::Ok);
    return;
  }
  // A box the factory procedure does not know: agree to nothing.
  const bool yesNo = (mb->flags & 0xF) == 4 || (mb->flags & 0xF) == 3;
  did("answered an unexpected message box \"" + mb->text + "\" with " + (yesNo ? "No" : "OK"));
  op.answer(yesNo ? Button::No : Button::Ok);
}

// ---------------------------------------------------------------- 1. calibration

void Observer::calibrationCross(std::pair<int, int> cross) {
  // Noted once per run, on the first cross; later crosses are only tapped.
  if (!tests_.count("Calibration") || tests_["Calibration"].seen.empty())
    note("Calibration", "the calibration screen showed its crosses");
  did(fmt("tapped the calibration cross at %d,%d", cross.first, cross.second));
  s_.op().tap(cross.first, cross.second);
  s_.settle();
}

void Observer::drawingCheck(const WindowInfo& w) {
  auto& op = s_.op();
  const std::string test = "Calibration";
  // The 200 ms pause lets the surface finish drawing before the screen to compare with is taken.
  wait(200);
  const int W = op.screenWidth();
  const auto before = op.screen();
  // A stroke across the free part of the surface, clear of the buttons on the right.
  const int x1 = w.rect.left + 20, y1 = w.rect.top + 20;
  // E.g. a window at 0,0-240,320 gives a stroke from 20,20 to 132,300.
  const int x2 = w.rect.left + (w.rect.right - w.rect.left) * 55 / 100, y2 = w.rect.bottom - 20;
  did(fmt("drew a stroke from %d,%d to %d,%d", x1, y1, x2, y2));
  op.drag(x1, y1, x2, y2);
  // Each move message ends in a short pause: wait until the trail stops growing.
  uint64_t frame = dev().windows().frameCounter();
  // Stops after two 500 ms waits in a row with no new frame, or after 40 waits (20 s) in all.
  for (int quiet = 0, i = 0; quiet < 2 && i < 40; ++i) {
    wait(500);
    const uint64_t f = dev().windows().frameCounter();
    quiet = f == frame ? quiet + 1 : 0;
    frame = f;
  }
  shot("drawing-check");
  const auto after = op.screen();
  std::vector<std::pair<int, int>> marks;
  // Only the left 70% of the window is compared (x below 168 for a 240-wide window), so that
  // changes on the buttons do not count as trail.
  const int right = w.rect.left + (w.rect.right - w.rect.left) * 70 / 100;
  for (int y = std::max(0, w.rect.top); y < std::min(op.screenHeight(), w.rect.bottom); ++y)
    for (int x = std::max(0, w.rect.left); x < std::min(W, right); ++x)
      if (before[size_t(y) * W + x] != after[size_t(y) * W + x]) marks.emplace_back(x, y);
  // Judged between pixel centres: the pen's path runs through the centres of the
  // pixels it touched. The trail as a whole may sit at most kShift px from the
  // path, in whatever direction (its centre of mass against the path's middle);
  // no mark may lie farther than kStray px from the path; and it covers the path.
  constexpr double kShift = 3.0, kStray = 5.0, kCover = 4.0;
  const double ax = x1 + 0.5, ay = y1 + 0.5, bx = x2 + 0.5, by = y2 + 0.5;
  size_t off = 0;
  double worst = 0, cx = 0, cy = 0;
  for (auto [x, y] : marks) {
    const double d = distanceToSegment(x + 0.5, y + 0.5, ax, ay, bx, by);
    worst = std::max(worst, d);
    if (d > kStray) ++off;
    cx += x + 0.5, cy += y + 0.5;
  }
  const double shift =
      marks.empty() ? 0 : std::hypot(cx / double(marks.size()) - (ax + bx) / 2, cy / double(marks.size()) - (ay + by) / 2);
  // How much of the pen's path the trail covers.
  const int samples = 40;
  int covered = 0;
  for (int i = 0; i <= samples; ++i) {
    const double px = ax + (bx - ax) * double(i) / samples, py = ay + (by - ay) * double(i) / samples;
    bool hit = false;
    for (auto [x, y] : marks)
      if (std::hypot(x + 0.5 - px, y + 0.5 - py) <= kCover) {
        hit = true;
        break;
      }
    covered += hit;
  }
  // The 41 path points are checked within 4 px; e.g. 37 covered gives 90%, the lowest that passes.
  const int pct = covered * 100 / (samples + 1);
  if (marks.empty()) {
    note(test, "the stroke left no trail on the screen", false);
  } else {
    note(test,
         fmt("the trail has %zu marked pixels, %.1f px from the pen's path as a whole (at most %.1f), %zu of them "
             "more than %.0f px off it (the farthest %.1f px); it covers %d%% of the path",
             marks.size(), shift, kShift, off, kStray, worst, pct),
         off == 0 && shift <= kShift && pct >= 90);
  }
  did("tapped Exit");
  op.click(1014);
}

// ---------------------------------------------------------------- 3. display

void Observer::displayTest(const WindowInfo& w) {
  auto& op = s_.op();
  const std::string test = "Display";
  struct Colour {
    const char* name;
    int lit;
  };
  // The lit masks follow lit(): black 0, white 7, green 2, blue 1, red 4, in the order the test
  // shows them.
  static const Colour seq[] = {{"black", 0}, {"white", 7}, {"green", 2}, {"blue", 1}, {"red", 4}};
  const uintptr_t dialog = w.handle;
  const int cx = op.screenWidth() / 2, cy = op.screenHeight() / 2;
  size_t first = 0;
  // Only when the operator came in during this test and the window was up before it acted.
  if (midway_ == test && foundAtStart_.count(dialog)) {
    // Come in after some colours were shown: start from the colour most of the screen shows.
    wait(200);
    const auto px = op.screen();
    size_t best = 0;
    for (size_t k = 0; k < std::size(seq); ++k) {
      const size_t n = size_t(std::count_if(px.begin(), px.end(), [&](uint32_t p) { return lit(p) == seq[k].lit; }));
      // On a tie the earlier colour stays, since only a larger count replaces it.
      if (n > best) best = n, first = k;
    }
    did(fmt("came in on the %s screen", seq[first].name));
  }
  for (size_t k = first; k < std::size(seq); ++k) {
    const Colour& c = seq[k];
    wait(200);
    auto fg = op.foreground();
    // A window that closes or loses the foreground ends the check with a problem, and no further
    // taps are made.
    if (!fg || fg->handle != dialog) {
      note(test, std::string("the screen closed before showing ") + c.name, false);
      return;
    }
    shot(std::string("display-") + c.name);
    const auto px = op.screen();
    const int W = op.screenWidth();
    size_t wrong = 0;
    int fx = -1, fy = -1;
    for (size_t i = 0; i < px.size(); ++i)
      if (lit(px[i]) != c.lit) {
        if (!wrong) fx = int(i % W), fy = int(i / W);
        ++wrong;
      }
    if (!wrong)
      note(test, fmt("the %s screen: every pixel %s", c.name, c.name));
    else
      note(test,
           fmt("the %s screen: %zu of %zu pixels were not %s (the first at %d,%d shows #%06X)", c.name, wrong,
               px.size(), c.name, fx, fy, unsigned(px[size_t(fy) * W + fx])),
           false);
    did("tapped the screen");
    op.tap(cx, cy);
    s_.settle();
  }
  wait(200);
  auto fg = op.foreground();
  // Five colours take five taps; a window still up after them is a problem.
  if (fg && fg->handle == dialog) note(test, "the screen stayed up after the fifth tap", false);
}

// ---------------------------------------------------------------- 4. keys

void Observer::keyTest() {
  auto& op = s_.op();
  const std::string test = "Key";
  static const char* const keys[] = {"VK_MENU", "VK_VOLUME_UP", "VK_VOLUME_DOWN"};
  static const char* const where[] = {"the button the picture points at", "the upper end of the rocker",
                                      "the lower end of the rocker"};
  // Come in after some keys were pressed, the operator does not know which picture
  // is up: a key that does nothing before any key moved the screen on is not judged.
  const bool joined = midway_ == test && std::any_of(foundAtStart_.begin(), foundAtStart_.end(), [&](uintptr_t h) {
    auto fg = op.foreground();
    return fg && fg->handle == h;
  });
  bool moved = false;
  wait(200);
  for (int stage = 0; stage < 3; ++stage) {
    auto fg = op.foreground();
    if (!fg || fg->text != "KeyDlg") {
      note(test, fmt("the key screen closed before %s was asked for", keys[stage]), false);
      return;
    }
    shot(fmt("keypad-%d", stage));
    const auto before = op.screen();
    bool pressed = true;
    try {
      did(fmt("pressed %s (%s)", keys[stage], where[stage]));
      // An OperatorError means the unit has no such key; it is noted as its own problem.
      op.key(keys[stage]);
    } catch (const OperatorError&) {
      pressed = false;
    }
    wait(300);
    fg = op.foreground();
    const bool open = fg && fg->text == "KeyDlg";
    // The first two keys must change the picture with the window still up; the last must close it.
    const bool answered = stage == 2 ? !open : open && op.screen() != before;
    if (answered) {
      note(test, fmt("%s: the screen moved on", keys[stage]));
      moved = true;
      if (!open) return;
      continue;
    }
    // Until some key has moved the picture, a key that does nothing is not judged, because the
    // picture up may ask for a later key.
    if (joined && !moved && open) {
      note(test, fmt("%s: nothing happened; the picture up when the operator came asks for a later key", keys[stage]));
      continue;
    }
    note(test,
         pressed ? fmt("%s: nothing happened on the screen", keys[stage])
                 : fmt("%s: the unit has no such key", keys[stage]),
         false);
    if (!open) return;
    // The pen moves the test on where a key does not.
    did("tapped the screen to move on");
    op.tap(op.screenWidth() / 2, op.screenHeight() / 2);
    wait(300);
  }
  // When joined and no key ever moved the screen, up to three taps clear the window so that the
  // run can go on.
  if (joined && !moved) {
    note(test, "no key moved the screen on", false);
    for (int i = 0; i < 3; ++i) {
      auto fg = op.foreground();
      if (!fg || fg->text != "KeyDlg") break;
      did("tapped the screen to move on");
      op.tap(op.screenWidth() / 2, op.screenHeight() / 2);
      wait(300);
    }
  }
}

// ---------------------------------------------------------------- 5. voice

void Observer::voiceTest() {
  auto& op = s_.op();
  const std::string test = "Voice";
  shot("voice");
  for (int i = 1; i <= 2; ++i) {
    const size_t before = heard_.size();
    did(fmt("pressed Play (%d)", i));
    op.click(1004);
    // Listen until the sound has ended, or for three seconds when none comes.
    const uint64_t clicked = s_.deviceTime();
    // At most 600 waits of 100 ms (60 s); stops once the last heard sound has played out, or after
    // 3 s when no sound came.
    for (int t = 0; t < 600; ++t) {
      wait(100);
      const uint64_t now = s_.deviceTime();
      if (heard_.size() > before ? now >= heard_.back().at + heard_.back().ms : now - clicked >= 3000) break;
    }
    bool sound = false;
    uint64_t ms = 0;
    // Every sound heard since the click counts: one loud one is enough, and the lengths are
    // summed.
    for (size_t k = before; k < heard_.size(); ++k) sound = sound || heard_[k].sound, ms += heard_[k].ms;
    if (heard_.size() == before)
      note(test, fmt("Play %d: nothing came from the speaker", i), false);
    else if (!sound)
      note(test, fmt("Play %d: the speaker stayed silent for %llu ms", i, (unsigned long long)ms), false);
    else
      note(test, fmt("Play %d: heard %llu ms of sound", i, (unsigned long long)ms));
  }
  did("closed the sound dialog");
  op.close();
}

// ---------------------------------------------------------------- 6. GPS

void Observer::gpsViewer(const WindowInfo& w) {
  auto& op = s_.op();
  const std::string test = "GPS";
  // The viewer shows the position on its third line, under the fix and the time.
  int shown = 0, looks = 0;
  // Up to six looks a second apart; the loop ends early when the viewer closes.
  for (int i = 0; i < 6; ++i) {
    wait(1000);
    auto fg = op.foreground();
    if (!fg || fg->text != "Orbilux") break;
    ++looks;
    const auto px = op.screen();
    const int W = op.screenWidth();
    // A 16-pixel-high band starting 60 px below the window's top.
    const Rect line{w.rect.left + 6, w.rect.top + 60, w.rect.right - 12, w.rect.top + 76};
    const int ink = strokePixels(px, W, op.screenHeight(), line);
    // At least 20 stroke pixels count as a shown position.
    if (ink >= 20) ++shown;
  }
  shot("gps-viewer");
  if (!looks)
    note(test, "the viewer closed by itself", false);
  else if (shown)
    note(test, fmt("the viewer showed a position in %d of %d looks, a second apart", shown, looks));
  else
    note(test, fmt("the viewer showed no position in %d looks, a second apart", looks), false);
  auto fg = op.foreground();
  if (fg && fg->text == "Orbilux") {
    did("tapped Close in the viewer");
    // Clicks control 1 only when the viewer is still in front.
    op.click(1);
  }
}

// ---------------------------------------------------------------- 8. battery

void Observer::batteryTest() {
  auto& op = s_.op();
  const std::string test = "Battery";
  const std::string original = op.powerSource();
  // The charge is read once, before any switch, and every later reading is compared with it.
  const int charge = op.batteryPercent();
  // Returns false when the dialog is gone, which ends the reading loops; a reading that was
  // judged, even a failed one, returns true.
  auto reading = [&](const char* when) {
    auto fg = op.foreground();
    if (!fg || fg->text != "Battery test") return false;
    // The text is taken only where the screen shows it: strokes a person can read.
    const auto px = op.screen();
    std::string unread;
    for (int id : {1015, 1040})
      if (auto* c = control(*fg, id); c && strokePixels(px, op.screenWidth(), op.screenHeight(), c->rect) < 6)
        unread += unread.empty() ? (id == 1015 ? "the power source" : "the level") : " nor the level";
    if (!unread.empty()) {
      note(test, fmt("%s: the dialog shows no text a person can read for %s", when, unread.c_str()), false);
      return true;
    }
    const std::string source = control(*fg, 1015) ? control(*fg, 1015)->text : "";
    const std::string level = control(*fg, 1040) ? control(*fg, 1040)->text : "";
    const bool plugged = op.powerSource() == "online";
    if (plugged) {
      note(test, fmt("%s, charger plugged in: it reads \"%s\" %s", when, source.c_str(), level.c_str()),
           source == "AC");
    } else {
      const int shownLevel = std::atoi(level.c_str());
      // atoi reads the leading digits, so "62%" gives 62; with 55% held that is within 10 and
      // passes.
      const bool near = !level.empty() && std::abs(shownLevel - charge) <= 10;
      note(test,
           fmt("%s, on battery holding %d%%: it reads \"%s\" %s", when, charge, source.c_str(), level.c_str()),
           source == "BATTERY" && near);
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    wait(1000);
    if (!reading("a reading")) return;
  }
  // Both sources: the dialog must follow the charger either way.
  const bool canSwitch = original == "online" || original == "offline";
  if (canSwitch) {
    const bool unplug = original == "online";
    did(unplug ? "unplugged the charger" : "plugged the charger in");
    op.power(unplug ? "battery" : "ac");
    for (int i = 0; i < 2; ++i) {
      wait(1000);
      if (!reading(unplug ? "after unplugging" : "after plugging in")) break;
    }
    did(unplug ? "plugged the charger back in" : "unplugged the charger again");
    op.power(unplug ? "ac" : "battery");
    wait(1000);
  }
  shot("battery");
  auto fg = op.foreground();
  if (fg && fg->text == "Battery test") {
    did("closed the battery dialog");
    op.close();
  }
}

// ---------------------------------------------------------------- report

sim::json Observer::report() const {
  sim::json tests = sim::json::array();
  for (const auto& name : order_) {
    // at() always finds the entry, because each name in order_ was added by note() together with
    // its tests_ entry.
    const auto& t = tests_.at(name);
    sim::json j{{"test", name}, {"observed", t.seen}, {"healthy", t.problems.empty()}};
    // null when the test was never answered; the screenshot only appears when a problem pinned
    // one.
    j["answer"] = t.answer ? sim::json(*t.answer) : sim::json(nullptr);
    j["why"] = t.why;
    if (!t.shot.empty()) j["screenshot"] = t.shot;
    tests.push_back(j);
  }
  sim::json unfinished = sim::json::array();
  for (const auto& u : unfinished_)
    unfinished.push_back(
        sim::json{{"test", u.test}, {"verdict", u.verdict.empty() ? sim::json(nullptr) : sim::json(u.verdict)},
                  {"why", u.why}});
  return sim::json{{"tests", tests}, {"actions", actions_}, {"unfinished", unfinished}};
}

}  // namespace emu
