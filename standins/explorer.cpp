// The desktop shell stand-in: a desktop with a taskbar and a clock that follows
// the device clock. It runs until the device is powered off.
#include <cstdio>

#include "devemu/program.h"
#include <cstring>

#include "windows.h"
#include "procstate.h"

namespace {

// The taskbar is a strip of this height along the bottom of the client area; the desktop fills the
// rest.
const int kTaskbarHeight = 26;
const UINT_PTR kClockTimer = 1;

struct Desktop {
  // 0xFFFF matches no hour or minute, so a tick that comes before any paint always repaints; each
  // paint stores what it drew.
  WORD shownMinute = 0xFFFF;
  WORD shownHour = 0xFFFF;
};

LRESULT DesktopProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // A single Desktop serves every call, so the timer can compare against what the last paint
  // stored.
  Desktop& d = ProcessState<Desktop>();
  switch (msg) {
    case WM_TIMER: {
      SYSTEMTIME now;
      GetLocalTime(&now);
      // Repaints only when the minute or hour shown is stale. Erase is FALSE because the paint
      // fills the whole client area.
      if (now.wMinute != d.shownMinute || now.wHour != d.shownHour) InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH desk = CreateSolidBrush(RGB(0x3A, 0x6E, 0xA5));
      RECT top = rc;
      top.bottom = rc.bottom - kTaskbarHeight;
      FillRect(dc, &top, desk);
      DeleteObject(desk);
      HBRUSH bar = CreateSolidBrush(RGB(0xC0, 0xC0, 0xC0));
      RECT taskbar = rc;
      taskbar.top = rc.bottom - kTaskbarHeight;
      FillRect(dc, &taskbar, bar);
      DeleteObject(bar);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(0, 0, 0));
      RECT start = taskbar;
      start.left += 6;
      DrawTextW(dc, u"Start", -1, &start, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      SYSTEMTIME now;
      GetLocalTime(&now);
      d.shownHour = now.wHour;
      d.shownMinute = now.wMinute;
      WCHAR clock[16];
      // Pads to two digits, so 9:05 shows as "09:05".
      wsprintfW(clock, u"%02d:%02d", now.wHour, now.wMinute);
      RECT clockRect = taskbar;
      clockRect.right -= 6;
      DrawTextW(dc, clock, -1, &clockRect, DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      // The quit message ends the GetMessageW loop in ExplorerMain.
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int ExplorerMain(HINSTANCE inst, HINSTANCE, LPWSTR, int) {
  WNDCLASSW wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = DesktopProc;
  wc.hInstance = inst;
  wc.lpszClassName = u"DesktopExplorerWindow";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, u"DesktopExplorerWindow", u"Desktop", WS_POPUP | WS_VISIBLE, 0, 0,
                              GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                              inst, nullptr);
  if (!hwnd) return 1;
  // Checked each second, redrawn when the minute shown is no longer the clock's.
  SetTimer(hwnd, kClockTimer, 1000, nullptr);
  UpdateWindow(hwnd);
  MSG msg;
  // GetMessageW returns zero on the quit message posted from WM_DESTROY.
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

const devemu::RegisterProgram kExplorer{{"explorer", &ExplorerMain, nullptr}};

}  // namespace
