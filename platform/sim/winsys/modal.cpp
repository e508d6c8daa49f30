// Modal loops: dialogs and message boxes run their owner's thread until they end.
#include "platform/sim/winsys/win_impl.h"

namespace sim {

INT_PTR WinState::modalLoop(Window* dlg, HWND owner, const std::function<BOOL(MSG*)>& pretranslate,
                            const std::string& what) {
  HWND h = dlg->hwnd;
  Window* ow = get(owner);
  bool disabled = false;
  if (ow && !(ow->style & WS_DISABLED)) {
    ow->style |= WS_DISABLED;
    disabled = true;
  }
  if (!(dlg->style & WS_VISIBLE)) setVisible(dlg, true, true);
  else activate(dlg);
  ThreadUi& u = ui(&self());
  u.waitWhat.push_back(what);
  struct Pop {
    ThreadUi& u;
    ~Pop() { u.waitWhat.pop_back(); }
  } pop{u};
  bool quit = false;
  int quitCode = 0;
  for (;;) {
    Window* d = get(h);
    if (!d || d->ended) break;
    MSG m;
    getMessage(&m, nullptr, 0, 0, true, true);
    if (m.message == WM_QUIT) {
      quit = true;
      quitCode = static_cast<int>(m.wParam);
      break;
    }
    if (!pretranslate || !pretranslate(&m)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  if (quit) {
    u.quit = true;
    u.quitCode = quitCode;
  }
  Window* d = get(h);
  INT_PTR result = d ? d->result : IDCANCEL;
  // The owner comes back before the dialog goes, so that it takes the activation.
  Window* ow2 = get(owner);
  if (disabled && ow2) {
    ow2->style &= ~WS_DISABLED;
    invalidate(ow2, nullptr, false);
  }
  if (d) setVisible(d, false, false);
  if (ow2 && reallyVisible(ow2)) activate(ow2);
  return result;
}

}  // namespace sim
