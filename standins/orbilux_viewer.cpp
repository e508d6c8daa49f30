// The GPS viewer "Orbilux" as a built-in stand-in: shows the receiver's fix,
// time and the satellites in view with their signal levels, once a second, and
// ends when its "Close" button is tapped.
#include <cstdio>
#include <string>

#include "platform/sim/catalog.h"
#include "platform/sim/device.h"
#include "platform/sim/gps.h"
#include "windows.h"

namespace {

constexpr LPCWSTR kClass = u"OrbiluxView";
constexpr int kCloseId = 1;
constexpr UINT_PTR kRefreshTimer = 1;

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void text(HDC dc, int x, int y, int w, int h, const std::string& s, UINT format = DT_LEFT) {
  RECT r = {x, y, x + w, y + h};
  std::u16string t = widen(s);
  DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &r, format | DT_SINGLELINE);
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  int w = client.right, h = client.bottom;
  HBRUSH back = CreateSolidBrush(RGB(16, 24, 40));
  FillRect(dc, &client, back);
  DeleteObject(back);
  SetBkMode(dc, TRANSPARENT);

  sim::Device& d = sim::dev();
  sim::GpsFix fix = d.gps().fixAt(d.now());
  char line[96];
  SetTextColor(dc, RGB(255, 255, 255));
  text(dc, 6, 4, w - 70, 16, "Orbilux 4.0.2");
  if (!d.gps().hasSignal()) {
    SetTextColor(dc, RGB(255, 120, 120));
    text(dc, 6, 24, w - 12, 16, "No receiver data");
  } else {
    SetTextColor(dc, fix.valid ? RGB(120, 255, 120) : RGB(255, 200, 80));
    std::snprintf(line, sizeof line, "Fix: %s   Sats used: %d", fix.valid ? "3D" : "none", fix.satellitesUsed);
    text(dc, 6, 24, w - 12, 16, line);
    SetTextColor(dc, RGB(255, 255, 255));
    std::snprintf(line, sizeof line, "UTC %s  %s", fix.time.c_str(), fix.date.c_str());
    text(dc, 6, 42, w - 12, 16, line);
    if (fix.valid) {
      std::snprintf(line, sizeof line, "%.5f %c  %.5f %c", fix.latitude < 0 ? -fix.latitude : fix.latitude,
                    fix.latitude < 0 ? 'S' : 'N', fix.longitude < 0 ? -fix.longitude : fix.longitude,
                    fix.longitude < 0 ? 'W' : 'E');
      text(dc, 6, 60, w - 12, 16, line);
    }
    // One bar per satellite in view, its height the signal level (0..50 dB-Hz).
    int n = static_cast<int>(fix.inView.size());
    if (n > 0) {
      int base = h - 22, top = 84, slot = (w - 12) / n;
      for (int i = 0; i < n; ++i) {
        const auto& s = fix.inView[i];
        int x = 6 + i * slot;
        int level = s.snr < 0 ? 0 : (s.snr > 50 ? 50 : s.snr);
        int barH = (base - top) * level / 50;
        RECT frame = {x + 2, top, x + slot - 2, base};
        HBRUSH grey = CreateSolidBrush(RGB(60, 70, 90));
        FillRect(dc, &frame, grey);
        DeleteObject(grey);
        RECT bar = {x + 2, base - barH, x + slot - 2, base};
        HBRUSH colour = CreateSolidBrush(level >= 30 ? RGB(80, 200, 90) : RGB(220, 180, 60));
        FillRect(dc, &bar, colour);
        DeleteObject(colour);
        std::snprintf(line, sizeof line, "%02d", s.prn);
        text(dc, x, base + 3, slot, 16, line, DT_CENTER);
      }
    }
  }
  EndPaint(hwnd, &ps);
}

LRESULT viewerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_TIMER:
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kCloseId) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

int viewerMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = viewerProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  // Topmost, as the test station it is started from is.
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, u"Orbilux", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr,
                              instance, nullptr);
  if (!hwnd) return 1;
  CreateWindowExW(0, u"BUTTON", u"Close", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, w - 62, 2, 58, 20, hwnd,
                  reinterpret_cast<HMENU>(static_cast<uintptr_t>(kCloseId)), instance, nullptr);
  SetForegroundWindow(hwnd);
  SetTimer(hwnd, kRefreshTimer, 1000, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

sim::RegisterProgram registerOrbilux{{"Orbilux", &viewerMain, nullptr}};

}  // namespace
