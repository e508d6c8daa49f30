// Messages: queues, sent messages between threads, timers and GetMessage.
#include <algorithm>

#include "commctrl.h"
#include "platform/sim/winsys/win_impl.h"

namespace sim {

// Creates the thread's queue state on first use and never replaces it. The back-pointer to the
// thread is what findDirty compares window owners against.
ThreadUi& WinState::ui(SimThread* t) {
  if (!t->ui) {
    t->ui = std::make_shared<ThreadUi>();
    t->ui->thread = t;
  }
  return *t->ui;
}

// Runs the window procedure at once on the caller's thread, with no queueing. A null window or a
// window without a procedure yields 0.
LRESULT WinState::call(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!w) return 0;
  WNDPROC p = w->wndProc;
  return p ? p(w->hwnd, msg, wp, lp) : 0;
}

namespace {
// Used only to name what a blocked SendMessage waits for. Messages not listed fall back to their
// number, e.g. "message 1234".
std::string messageName(UINT m) {
  switch (m) {
    case WM_GETTEXT: return "WM_GETTEXT";
    case WM_SETTEXT: return "WM_SETTEXT";
    case WM_GETTEXTLENGTH: return "WM_GETTEXTLENGTH";
    case BM_GETCHECK: return "BM_GETCHECK";
    case BM_SETCHECK: return "BM_SETCHECK";
    case WM_KILLFOCUS: return "WM_KILLFOCUS";
    case WM_SETFOCUS: return "WM_SETFOCUS";
    case WM_COMMAND: return "WM_COMMAND";
    case WM_CLOSE: return "WM_CLOSE";
    case WM_DESTROY: return "WM_DESTROY";
    case PBM_SETPOS: return "PBM_SETPOS";
    default: return "message " + std::to_string(m);
  }
}
}  // namespace

// Calls directly when the target is a system window (no thread) or belongs to the caller.
// Otherwise it queues the message on the target thread and blocks until that thread has handled
// it. It returns 0 for a null window, a call from outside any simulated thread, or a target thread
// that has finished or is finishing.
LRESULT WinState::send(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  if (!w) return 0;
  SimThread* me = currentThread();
  if (!me) return 0;  // the driver never calls into programs
  if (!w->thread || w->thread == me) {
    dev.sched().checkKilled();
    return call(w, msg, wp, lp);
  }
  if (w->thread->state == SimThread::State::Finished || w->thread->finishing) return 0;
  // Shared because the target's queue, this frame and the wake-up predicate all refer to it.
  // processSent pops it from the queue before marking it done.
  auto sm = std::make_shared<SentMessage>(SentMessage{w->hwnd, msg, wp, lp});
  ui(w->thread).sent.push_back(sm);
  dev.poke();
  ThreadUi& mine = ui(me);
  std::string what = "SendMessage " + messageName(msg) + " to " + describe(w) + " (thread " +
                     std::to_string(w->thread->tid) + ")";
  // While waiting, messages sent to this thread are handled first. If the target sends back to
  // this thread, neither thread then waits on the other forever. The block wakes when our message
  // is done or a new one arrives for us.
  while (!sm->done) {
    if (processSent(mine)) continue;
    if (dev.sched().block(WaitSpec{what, [sm, &mine] { return sm->done || !mine.sent.empty(); }, std::nullopt, {}}) ==
        WaitOutcome::TimedOut)
      return 0;  // unwinding: the thread may not wait any more
  }
  return sm->result;
}

// Returns false for a null window or a finished thread. It returns true for a system window
// without queueing anything.
bool WinState::post(Window* w, UINT msg, WPARAM wp, LPARAM lp, std::vector<POINT>* samples) {
  if (!w) return false;
  if (!w->thread) return true;  // system windows act at once or not at all
  if (w->thread->state == SimThread::State::Finished) return false;
  ThreadUi& u = ui(w->thread);
  // Stamped with the tick count and pen position at the moment of posting, not at retrieval.
  MSG m{w->hwnd, msg, wp, lp, dev.tickCount(), penAt};
  if (msg == WM_MOUSEMOVE) {
    // A newer move replaces the queued one, so a slow handler never falls
    // behind the pen; the samples in between stay for GetMouseMovePoints.
    auto queued = std::find_if(u.posted.begin(), u.posted.end(), [](const MSG& q) { return q.message == WM_MOUSEMOVE; });
    // If 10 samples ride with a queued move and a new move brings 5, the old message goes and 15
    // samples remain. With no move queued, the old samples already went with the last move taken,
    // so the list starts over.
    if (queued != u.posted.end()) u.posted.erase(queued);
    else u.queuedSamples.clear();
    if (samples) u.queuedSamples.insert(u.queuedSamples.end(), samples->begin(), samples->end());
    // Keeps only the newest 64: with 70 samples, the oldest 6 are dropped.
    if (u.queuedSamples.size() > kMoveSamplesKept)
      u.queuedSamples.erase(u.queuedSamples.begin(), u.queuedSamples.end() - kMoveSamplesKept);
  }
  u.posted.push_back(m);
  dev.poke();
  return true;
}

// Handles at most one sent message and returns false when there is none. The handle is looked up
// again because the window may have been destroyed since it was sent, giving 0. On an exception
// the sender is still marked done and woken before the exception propagates.
bool WinState::processSent(ThreadUi& u) {
  if (u.sent.empty()) return false;
  auto sm = u.sent.front();
  u.sent.pop_front();
  Window* w = get(sm->hwnd);
  try {
    sm->result = w ? call(w, sm->msg, sm->w, sm->l) : 0;
  } catch (...) {
    sm->done = true;
    dev.poke();
    throw;
  }
  sm->done = true;
  dev.poke();
  return true;
}

bool WinState::timerDue(const ThreadUi& u) const {
  for (auto& t : u.timers)
    if (t.due <= dev.now()) return true;
  return false;
}

// Earliest due time whether or not it has passed; none without timers. getMessage uses it as the
// wake-up deadline.
std::optional<uint64_t> WinState::nextTimer(const ThreadUi& u) const {
  std::optional<uint64_t> best;
  for (auto& t : u.timers)
    if (!best || t.due < *best) best = t.due;
  return best;
}

// The filter is ignored, so a filtered wait also wakes for work it cannot take. getMessage then
// re-checks and waits again. The const_cast is needed only because findDirty is not const.
bool WinState::hasWork(ThreadUi& u, HWND) const {
  return !u.sent.empty() || !u.posted.empty() || u.quit || timerDue(u) ||
         const_cast<WinState*>(this)->findDirty(u) != nullptr;
}

// The innermost modal loop's description wins. Otherwise the wait is named after the process and
// the topmost window of this thread. The thread must already have its queue state.
std::string WinState::waitName(SimThread* t) const {
  ThreadUi& u = *t->ui;
  if (!u.waitWhat.empty()) return u.waitWhat.back();
  std::string s = "GetMessage (" + (t->proc ? t->proc->nameUtf8() : std::string("?"));
  for (Window* w : zorder)
    if (w->thread == t) {
      s += " " + describe(w);
      break;
    }
  return s + ")";
}

// Priority order: sent messages (all of them), the first matching posted message in FIFO order,
// WM_QUIT, WM_PAINT for the first dirty window, then the earliest overdue timer. A filter accepts
// the window itself or any descendant. A range of 0 to 0 accepts every message.
bool WinState::getMessage(MSG* m, HWND filter, UINT mn, UINT mx, bool remove, bool wait) {
  SimThread* me = &self();
  ThreadUi& u = ui(me);
  auto matches = [&](const MSG& x) {
    if (filter) {
      Window* fw = get(filter);
      bool in = false;
      for (Window* w = get(x.hwnd); w; w = w->parent)
        if (w == fw) in = true;
      if (!in) return false;
    }
    if (mn == 0 && mx == 0) return true;
    return x.message >= mn && x.message <= mx;
  };
  for (;;) {
    dev.sched().checkKilled();
    while (processSent(u)) {
    }
    for (auto it = u.posted.begin(); it != u.posted.end(); ++it) {
      if (!matches(*it)) continue;
      *m = *it;
      if (remove) {
        if (it->message == WM_MOUSEMOVE) {
          u.currentSamples = std::move(u.queuedSamples);
          u.queuedSamples.clear();
        }
        u.posted.erase(it);
      }
      return true;
    }
    if (u.quit) {
      *m = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(u.quitCode), 0, dev.tickCount(), penAt};
      if (remove) u.quit = false;
      return true;
    }
    // Nothing here clears the dirty flag, and WM_PAINT is never dequeued. The same window keeps
    // producing WM_PAINT until its update region is cleared.
    if (Window* d = findDirty(u)) {
      MSG p{d->hwnd, WM_PAINT, 0, 0, dev.tickCount(), penAt};
      if (matches(p)) {
        *m = p;
        return true;
      }
    }
    Timer* due = nullptr;
    for (auto& t : u.timers)
      if (t.due <= dev.now() && (!due || t.due < due->due)) due = &t;
    if (due) {
      MSG t{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->fn), dev.tickCount(), penAt};
      if (matches(t)) {
        *m = t;
        if (remove) {
          // Missed periods do not pile up.
          while (due->due <= dev.now()) due->due += std::max<uint32_t>(due->period, 1);
        }
        return true;
      }
    }
    if (!wait) return false;
    // Sleeps until hasWork holds or the next timer's due time arrives.
    auto outcome = dev.sched().block(WaitSpec{{}, [this, &u, filter] { return hasWork(u, filter); }, std::nullopt,
                                              [this, &u] { return nextTimer(u); }, [this, me] { return waitName(me); }});
    // Only when the wait ended because the thread was killed and nothing is left to deliver.
    if (outcome == WaitOutcome::TimedOut && me->killed && !hasWork(u, filter)) {
      // Unwinding: message loops end.
      *m = MSG{nullptr, WM_QUIT, 0, 0, dev.tickCount(), penAt};
      return true;
    }
  }
}

// The top-level windows are copied first because destroy changes zorder while it is walked. The
// second pass catches windows of this thread still alive in the handle map.
void WinState::threadEnded(SimThread* t) {
  std::vector<Window*> mine;
  for (Window* w : zorder)
    if (w->thread == t) mine.push_back(w);
  for (Window* w : mine) destroy(w);
  // Children of other threads' windows, if any.
  std::vector<Window*> rest;
  for (auto& [k, w] : windows)
    if (w->thread == t && !w->destroyed) rest.push_back(w.get());
  for (Window* w : rest) destroy(w);
  if (t->ui) {
    // Senders blocked on this thread are released; their result stays at its default of 0.
    for (auto& sm : t->ui->sent) sm->done = true;
    t->ui->sent.clear();
    t->ui->timers.clear();
    t->ui->posted.clear();
    t->ui->queuedSamples.clear();
  }
  dev.poke();
}

// Only parentless windows of the process are destroyed here, then every class the process
// registered is dropped.
void WinState::processEnded(Process* p) {
  std::vector<Window*> rest;
  for (auto& [k, w] : windows)
    if (w->proc == p && !w->destroyed && !w->parent) rest.push_back(w.get());
  for (Window* w : rest) destroy(w);
  std::erase_if(classes, [p](const std::unique_ptr<WndClass>& c) { return c->owner == p; });
}

}  // namespace sim
