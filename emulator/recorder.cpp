#include "emulator/recorder.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <tuple>

#include "emulator/session.h"
#include "platform/sim/device.h"
#include "platform/sim/sched.h"
#include "platform/sim/touch.h"
#include "platform/sim/trace.h"
#include "platform/sim/winsys.h"

#ifndef DEVEMU_VERSION
#define DEVEMU_VERSION "unknown"
#endif

namespace emu {

namespace {

bool inside(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

std::string upper(std::u16string s) {
  std::string o;
  for (char16_t c : s) o += c < 128 ? char(std::toupper(int(c))) : '?';
  return o;
}

// The caption button the `close` step aims at (OK before close), as the window system draws it.
std::optional<RECT> closeButton(const sim::WindowInfo& w) {
  constexpr uint32_t kCaption = 0x00C00000, kSysMenu = 0x00080000, kOkButton = 0x80000000;
  if ((w.style & kCaption) != kCaption) return std::nullopt;
  int insetRight = w.rect.right - w.client.right, insetTop = w.client.top - w.rect.top;
  int right = w.rect.right - insetRight - 2;
  int top = w.rect.top + insetRight + 2, bottom = w.rect.top + insetTop - 2;
  bool close = w.style & kSysMenu, ok = w.exStyle & kOkButton;
  if (ok) return RECT{right - (close ? 20 : 0) - 26, top, right - (close ? 20 : 0), bottom};
  if (close) return RECT{right - 18, top, right, bottom};
  return std::nullopt;
}

// Distance of p from the line through a and b.
double offLine(std::pair<int, int> p, std::pair<int, int> a, std::pair<int, int> b) {
  double dx = b.first - a.first, dy = b.second - a.second;
  double len = std::hypot(dx, dy);
  if (len == 0) return std::hypot(p.first - a.first, p.second - a.second);
  return std::abs(dy * (p.first - a.first) - dx * (p.second - a.second)) / len;
}

// The corners of a stroke: the points it cannot lose without leaving its path by more than eps.
void corners(const std::vector<std::pair<int, int>>& pts, size_t a, size_t b, double eps, std::vector<size_t>& keep) {
  double worst = 0;
  size_t at = a;
  for (size_t i = a + 1; i < b; ++i) {
    double d = offLine(pts[i], pts[a], pts[b]);
    if (d > worst) worst = d, at = i;
  }
  if (worst <= eps) return;
  corners(pts, a, at, eps, keep);
  keep.push_back(at);
  corners(pts, at, b, eps, keep);
}

// Where the system sees a touch at screen pixel (x, y): the panel's error and the
// calibration in force move it, so the control it lands on may not be the one under it.
std::pair<int, int> seenAt(sim::TouchPanel& tp, int x, int y) {
  // The panel's mapping is affine: read it back from where an aimed touch must go.
  POINT o = tp.aim({0, 0}), ax = tp.aim({4096, 0}), ay = tp.aim({0, 4096});
  double m00 = (ax.x - o.x) / 4096.0, m10 = (ax.y - o.y) / 4096.0;
  double m01 = (ay.x - o.x) / 4096.0, m11 = (ay.y - o.y) / 4096.0;
  double det = m00 * m11 - m01 * m10;
  if (det == 0) return {x, y};
  double px = x * 4.0 - o.x, py = y * 4.0 - o.y;
  auto quarter = [](double v) { return int(std::floor(std::lround(v) / 4.0)); };
  return {quarter((m11 * px - m01 * py) / det), quarter((m00 * py - m10 * px) / det)};
}

}  // namespace

Recorder::Recorder(std::filesystem::path file, const std::string& header) : file_(std::move(file)) {
  out_.open(file_, std::ios::binary | std::ios::trunc);
  if (!out_) throw std::runtime_error(file_.string() + ": cannot write the recording");
  std::string h = header;
  while (!h.empty() && h.back() == '\n') h.pop_back();
  size_t from = 0;
  while (from <= h.size()) {
    size_t nl = h.find('\n', from);
    if (nl == std::string::npos) nl = h.size();
    write(h.substr(from, nl - from));
    from = nl + 1;
  }
}

namespace {
// A path as a shell takes it.
std::string shellWord(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t'\"\\$`*?;&|<>()#~") == std::string::npos) return s;
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}
}  // namespace

std::string Recorder::header(const std::string& program, const std::filesystem::path& image) {
  std::string command = program.empty() ? "boot" : "run " + shellWord(program);
  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  std::string im = shellWord(image.string());
  return "# Recorded in devemu's window: devemu " + command + " --image " + im + "\n# image: " + image.string() +
         "\n# date: " + date + "\n# devemu: " + DEVEMU_VERSION + "\n# Replay: devemu " + command +
         " --headless --image " + im + " --script THIS_FILE\n";
}

void Recorder::write(const std::string& line) {
  lines_.push_back(line);
  out_ << line << '\n';
  out_.flush();
}

uint64_t Recorder::activity(Session& s) {
  // A thread that ran blocked again afterwards: the latest such moment is when the device last did something.
  uint64_t offset = s.deviceTime() - s.device().now(), mark = 0;
  for (sim::SimThread* t : s.device().sched().threads())
    if (t->state == sim::SimThread::State::Blocked) mark = std::max(mark, offset + t->blockedSince);
  return mark;
}

void Recorder::observe(Session& s) {
  auto mb = s.device().windows().messageBox();
  uintptr_t h = mb ? reinterpret_cast<uintptr_t>(mb->hwnd) : 0;
  // A box may take the handle of the one it follows: its text tells them apart.
  std::string text = mb ? sim::utf8(mb->text) + '\0' + sim::utf8(mb->caption) : "";
  if (h != box_ || text != boxText_) {
    box_ = h;
    boxText_ = text;
    boxMark_ = activity(s);
  }
}

void Recorder::syncTime(Session& s, bool covered) {
  uint64_t t = s.deviceTime();
  bool busy = activity(s) > last_ || s.boots() != boots_;
  if (busy) {
    if (covered) {
      // The step waits for the message box itself, and finds it where the recording did.
      rt_ = std::max(rt_, boxMark_);
    } else {
      if (t > rt_) write("wait " + std::to_string(t - rt_));
      rt_ = std::max(rt_, t);
    }
  }
  last_ = t;
  boots_ = s.boots();
}

void Recorder::noteResultLog(Session& s) {
  for (auto& w : s.op().windows())
    for (auto& c : w.controls)
      if (c.id == 1012 && c.multiline()) {
        log_ = c.text;
        logAt_ = lines_.size();
        return;
      }
}

Recorder::Target Recorder::targetAt(Session& s, int x, int y) {
  Target t;
  auto& ws = s.device().windows();
  // Calibration crosses are places on the panel, not controls.
  if (s.device().touch().activeCross()) return t;
  std::tie(x, y) = seenAt(s.device().touch(), x, y);
  if (auto mb = ws.messageBox()) {
    for (size_t i = 0; i < mb->buttons.size() && i < mb->buttonRects.size(); ++i) {
      if (!inside(mb->buttonRects[i], x, y)) continue;
      int b = mb->buttons[i];
      if (b == 1 || b == 6 || b == 7) {  // IDOK, IDYES, IDNO
        t.kind = Target::Answer;
        t.text = sim::utf8(mb->text);
        t.button = b == 1 ? "ok" : b == 6 ? "yes" : "no";
      }
      return t;
    }
  }
  auto fg = ws.foreground();
  if (!fg || !inside(fg->rect, x, y)) return t;
  if (auto r = closeButton(*fg); r && inside(*r, x, y)) {
    t.kind = Target::Close;
    return t;
  }
  // The smallest control under the pen; group boxes let taps through to what they frame.
  const sim::ControlInfo* hit = nullptr;
  auto area = [](const RECT& r) { return int64_t(r.right - r.left) * (r.bottom - r.top); };
  for (auto& c : fg->controls) {
    if (!c.visible || !inside(c.rect, x, y)) continue;
    if (upper(c.cls) == "BUTTON" && (c.style & 0x0F) == 7 /*BS_GROUPBOX*/) continue;
    if (!hit || area(c.rect) < area(hit->rect)) hit = &c;
  }
  if (!hit) return t;
  int id = hit->id & 0xFFFF;
  if (id == 0 || id == 0xFFFF) return t;
  // `click` takes the first visible control with the id: it must be this one.
  for (auto& c : fg->controls)
    if (c.visible && (c.id & 0xFFFF) == id) {
      if (c.hwnd != hit->hwnd) return t;
      break;
    }
  t.kind = Target::Click;
  t.id = id;
  return t;
}

void Recorder::penDown(Session& s, int x, int y) {
  if (ended_) return;
  observe(s);
  downTarget_ = targetAt(s, x, y);
  bool covered = downTarget_.kind == Target::Answer && box_ && boxMark_ > last_ && activity(s) == boxMark_;
  syncTime(s, covered);
  noteResultLog(s);
  down_ = true;
  downTime_ = s.deviceTime();
  stroke_.assign(1, {x, y});
}

void Recorder::follow(Session& s) {
  // Input that belongs to the last step (a release, the pen's small moves) is part of
  // it in a replay too: its reactions are no reason to wait, unless something else ran first.
  if (activity(s) <= last_) last_ = std::max(last_, s.deviceTime());
}

void Recorder::penMove(Session& s, int x, int y) {
  if (!down_) return;
  follow(s);
  if (stroke_.back() != std::make_pair(x, y)) stroke_.emplace_back(x, y);
}

void Recorder::keyUp(Session& s) {
  if (!ended_) follow(s);
}

void Recorder::penUp(Session& s, int x, int y) {
  if (!down_ || ended_) return;
  follow(s);
  if (stroke_.back() != std::make_pair(x, y)) stroke_.emplace_back(x, y);
  down_ = false;
  int far = 0;
  for (auto& p : stroke_)
    far = std::max({far, std::abs(p.first - stroke_[0].first), std::abs(p.second - stroke_[0].second)});
  // A pen that wandered no more than this still taps: a hand is not a script.
  if (far <= 2) {
    auto [tx, ty] = stroke_[0];
    switch (downTarget_.kind) {
      case Target::Click: write("click " + std::to_string(downTarget_.id)); break;
      case Target::Close: write("close"); break;
      case Target::Answer: write("answer " + scriptQuoted(downTarget_.text) + " " + downTarget_.button); break;
      case Target::Tap: write("tap " + std::to_string(tx) + " " + std::to_string(ty)); break;
    }
    return;
  }
  std::vector<size_t> keep{0};
  corners(stroke_, 0, stroke_.size() - 1, 1.5, keep);
  keep.push_back(stroke_.size() - 1);
  for (size_t i = 1; i < keep.size(); ++i) {
    auto a = stroke_[keep[i - 1]], b = stroke_[keep[i]];
    write("drag " + std::to_string(a.first) + " " + std::to_string(a.second) + " " + std::to_string(b.first) + " " +
          std::to_string(b.second));
  }
  // What the device did with the stroke as it was drawn took device time: the next step waits for it.
  last_ = downTime_;
}

void Recorder::key(Session& s, const std::string& mapName) {
  if (ended_) return;
  syncTime(s, false);
  noteResultLog(s);
  write("key " + mapName);
}

void Recorder::hotKey(Session& s, const std::string& step) {
  if (ended_) return;
  syncTime(s, false);
  noteResultLog(s);
  write(step);
}

void Recorder::end(Session& s) {
  if (ended_) return;
  ended_ = true;
  std::optional<std::string> before = log_;
  size_t at = logAt_;
  log_.reset();
  noteResultLog(s);
  if (log_) {
    write("expect control 1012 " + scriptQuoted(*log_));
  } else if (before) {
    // The station's dialog is gone: the log is checked where it was last on screen.
    lines_.insert(lines_.begin() + long(at), "expect control 1012 " + scriptQuoted(*before));
    out_.close();
    out_.open(file_, std::ios::binary | std::ios::trunc);
    for (auto& l : lines_) out_ << l << '\n';
    out_.flush();
  }
}

}  // namespace emu
