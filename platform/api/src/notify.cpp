// CeRunAppAtEvent and CeRunAppAtTime over the device's notifications.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/notify.h"
#include "platform/sim/timeconv.h"
#include "windows.h"
#include "notify.h"
#include "pkfuncs.h"

using sim::dev;
using sim::json;
using sim::utf8;

// Registers programs with the device's notifications, to run when a numbered event occurs or at a
// given local time. Both registration calls mark a power point, check for a kill, validate their
// arguments, pass the request on and trace the outcome. A refusal from the notifications store
// becomes ERROR_OUTOFMEMORY. SetCleanRebootFlag only sets the device's clean-reboot flag and
// traces the call.
BOOL CeRunAppAtEvent(LPCWSTR app, LONG event) {
  sim::dev().powerPoint("CeRunAppAtEvent");
  auto& d = dev();
  d.sched().checkKilled();
  if (!app || !*app) {
    d.trace().record("CeRunAppAtEvent", json{{"app", nullptr}, {"event", event}}, false);
    return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  bool ok = d.notifications().runAtEvent(app, event);
  d.trace().record("CeRunAppAtEvent", json{{"app", utf8(app)}, {"event", event}}, ok);
  return ok ? TRUE : sim::fail(ERROR_OUTOFMEMORY, FALSE);
}

BOOL CeRunAppAtTime(LPCWSTR app, CONST SYSTEMTIME* st) {
  sim::dev().powerPoint("CeRunAppAtTime");
  auto& d = dev();
  d.sched().checkKilled();
  // The time is traced as null unless one is given. It is formatted before validation, so a
  // rejected time still appears in the trace.
  json args{{"app", app ? json(utf8(app)) : json(nullptr)}, {"time", nullptr}};
  // With no time given, ticks stays empty and is passed on as it is.
  std::optional<int64_t> ticks;
  if (st) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", st->wYear, st->wMonth, st->wDay,
                  st->wHour, st->wMinute, st->wSecond, st->wMilliseconds);
    args["time"] = buf;
    int64_t t = 0;
    // The time is checked before the app name, so an invalid time fails the call even when the app
    // is missing.
    if (!sim::systemTimeToTicks(*st, t)) {
      d.trace().record("CeRunAppAtTime", args, false);
      return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    ticks = t;
  }
  if (!app || !*app) {
    d.trace().record("CeRunAppAtTime", args, false);
    return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  bool ok = d.notifications().runAtTime(app, ticks);
  d.trace().record("CeRunAppAtTime", args, ok);
  return ok ? TRUE : sim::fail(ERROR_OUTOFMEMORY, FALSE);
}

// Lives here beside the other calls the launcher makes on its way to a reboot.
void SetCleanRebootFlag() {
  sim::dev().powerPoint("SetCleanRebootFlag");
  auto& d = dev();
  d.sched().checkKilled();
  d.setCleanReboot();
  d.trace().record("SetCleanRebootFlag", json::object(), nullptr);
}
