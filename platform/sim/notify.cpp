/*
 * Keeps two kinds of registrations. Event registrations are (app, event) pairs in a set, and each
 * app has at most one time registration in timed_, backed by a scheduler alarm. runAtTime cancels
 * an app's alarms before it arms a new one, and clockChanged re-arms every alarm against the moved
 * clock. fire sets a named event when the app carries the named-event prefix and starts the app as
 * a process otherwise, then traces the result and pokes the device.
 */
#include "platform/sim/notify.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/timeconv.h"

namespace sim {

namespace {
// Lengths must match; only ASCII A-Z are folded, so u"App" equals u"aPP", but other letters must
// match exactly.
bool sameApp(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
           return low(x) == low(y);
         });
}
}  // namespace

Notifications::Notifications(Device& dev) : dev_(dev) {}

Notifications::~Notifications() {
  // Each alarm callback captures this, so every pending alarm is cancelled before the object goes.
  for (auto& t : timed_) dev_.sched().cancelAlarm(t.alarm);
}

bool Notifications::runAtEvent(const std::u16string& app, int32_t event) {
  if (refuse_) return false;
  if (event == 0) {
    std::erase_if(events_, [&](const auto& r) { return sameApp(r.first, app); });
    return true;
  }
  events_.insert({app, event});
  return true;
}

bool Notifications::runAtTime(const std::u16string& app, std::optional<int64_t> localTicks) {
  if (refuse_) return false;
  for (auto it = timed_.begin(); it != timed_.end();) {
    if (sameApp(it->app, app)) {
      dev_.sched().cancelAlarm(it->alarm);
      it = timed_.erase(it);
    } else {
      ++it;
    }
  }
  if (!localTicks) return true;
  timed_.push_back({app, *localTicks, 0});
  arm(timed_.back());
  return true;
}

// The event is delivered on the first device millisecond after the local clock
// reached the registered time, as a delivery takes its moment on the device: the
// woken program finds the time passed. A time already passed falls due at once.
void Notifications::arm(Timed& t) {
  int64_t ahead = t.localTicks - dev_.localTicks();
  uint64_t at = dev_.now();
  // Rounds down to whole ms and adds one: ticks worth 2.5 ms ahead give now + 3. A negative ahead
  // leaves at = now.
  if (ahead >= 0) at += static_cast<uint64_t>(ahead / kTicksPerMs) + 1;
  std::u16string app = t.app;
  int64_t when = t.localTicks;
  t.alarm = dev_.sched().addAlarm(at, [this, app, when] {
    // Looks the entry up by app and time rather than by reference, since timed_ may have been
    // erased or reallocated since arming; no match means the registration was replaced or cleared.
    auto it = std::find_if(timed_.begin(), timed_.end(),
                           [&](const Timed& x) { return sameApp(x.app, app) && x.localTicks == when; });
    if (it == timed_.end()) return;
    timed_.erase(it);
    fire(app, "time");
  });
}

void Notifications::clockChanged() {
  // Registered times are wall-clock times: a moved clock moves their alarms.
  for (auto& t : timed_) {
    dev_.sched().cancelAlarm(t.alarm);
    arm(t);
  }
  fireEvent(1, "time change");
}

void Notifications::timeZoneChanged() { fireEvent(12, "time zone change"); }

void Notifications::fireEvent(int32_t event, const char* why) {
  // Collected first so the loop does not walk events_ while fire runs.
  std::vector<std::u16string> apps;
  for (auto& r : events_)
    if (r.second == event) apps.push_back(r.first);
  for (auto& a : apps) fire(a, why);
}

void Notifications::fire(const std::u16string& app, const char* why) {
  const std::u16string prefix = kNamedEventPrefix;
  // Must be strictly longer than the prefix, so a bare prefix goes to startProcess; an unknown
  // named event leaves done false.
  bool named = app.size() > prefix.size() && sameApp(app.substr(0, prefix.size()), prefix);
  bool done = false;
  if (named) {
    if (auto e = dev_.namedEvent(app.substr(prefix.size()))) {
      dev_.setEvent(*e);
      done = true;
    }
  } else {
    uint32_t err = 0;
    done = dev_.startProcess(app, u"", err) != nullptr;
  }
  dev_.trace().record("Notification", json{{"app", utf8(app)}, {"why", why}}, done);
  dev_.poke();
}

std::vector<std::pair<std::u16string, int32_t>> Notifications::eventRegistrations() const {
  return {events_.begin(), events_.end()};
}

std::optional<int64_t> Notifications::timeRegistration(const std::u16string& app) const {
  for (auto& t : timed_)
    if (sameApp(t.app, app)) return t.localTicks;
  return std::nullopt;
}

}  // namespace sim
