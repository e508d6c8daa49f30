// The touch panel's calibration screen, as the core library provides it.
//
// TouchCalibrate shows a cross at five points in turn, takes a pen tap at each,
// fits the mapping from raw panel readings to the screen, keeps it in the
// registry as the touch driver does, and returns.
#include "platform/sim/device.h"
#include "platform/sim/touch.h"
#include "windows.h"
#include "windowsx.h"

namespace {

constexpr LPCWSTR kClass = u"CalibrationScreen";

struct Calibration {
  int width = 0, height = 0;
  int index = 0;  // the cross on show
  std::array<POINT, 5> raw{};
  uint64_t samplesAtCross = 0;
  bool done = false;
};

void showCross(HWND hwnd, Calibration& c) {
  auto& panel = sim::dev().touch();
  panel.setActiveCross(c.index, c.width, c.height);
  c.samplesAtCross = panel.sampleCount();
  InvalidateRect(hwnd, nullptr, TRUE);
}

void paint(HWND hwnd, Calibration& c) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT all = {0, 0, c.width, c.height};
  FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  RECT text = {8, c.height / 2 + 24, c.width - 8, c.height / 2 + 64};
  if (c.index == 0) text = {8, c.height / 2 - 64, c.width - 8, c.height / 2 - 24};
  DrawTextW(dc, u"Carefully press and briefly hold stylus on the center of the target.", -1, &text,
            DT_CENTER | DT_WORDBREAK);
  if (!c.done) {
    POINT p = sim::TouchPanel::crossPoints(c.width, c.height)[c.index];
    HBRUSH black = GetStockObject(BLACK_BRUSH);
    RECT h = {p.x - 10, p.y, p.x + 11, p.y + 1};
    RECT v = {p.x, p.y - 10, p.x + 1, p.y + 11};
    FillRect(dc, &h, black);
    FillRect(dc, &v, black);
    RECT box = {p.x - 4, p.y - 4, p.x + 5, p.y + 5};
    RECT inner = {p.x - 3, p.y - 3, p.x + 4, p.y + 4};
    FillRect(dc, &box, black);
    FillRect(dc, &inner, GetStockObject(WHITE_BRUSH));
    FillRect(dc, &h, black);
    FillRect(dc, &v, black);
  }
  EndPaint(hwnd, &ps);
}

void takeTap(HWND hwnd, Calibration& c, LPARAM lParam) {
  auto& panel = sim::dev().touch();
  // The raw reading of this tap: the pen path's own when it goes through the
  // panel, else the panel's reading of the point the window was given.
  POINT raw;
  if (panel.sampleCount() != c.samplesAtCross) {
    raw = panel.lastRaw();
  } else {
    POINT q = {GET_X_LPARAM(lParam) * 4, GET_Y_LPARAM(lParam) * 4};
    raw = panel.raw(q);
  }
  c.raw[c.index] = raw;
  if (++c.index < 5) {
    showCross(hwnd, c);
    return;
  }
  if (!panel.calibrate(c.raw, c.width, c.height)) {
    // Taps that fix no mapping (all on one spot, say): start over.
    c.index = 0;
    showCross(hwnd, c);
    return;
  }
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\TOUCH", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) == ERROR_SUCCESS) {
    std::u16string data = panel.calibrationData();
    RegSetValueExW(key, u"CalibrationData", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                   static_cast<DWORD>((data.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }
  panel.setActiveCross(-1, c.width, c.height);
  c.done = true;
}

LRESULT calibrationProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* c = reinterpret_cast<Calibration*>(GetWindowLongPtrW(hwnd, GWL_USERDATA));
  switch (msg) {
    case WM_PAINT:
      if (c) {
        paint(hwnd, *c);
        return 0;
      }
      break;
    case WM_LBUTTONUP:
      if (c && !c->done) takeTap(hwnd, *c, lParam);
      return 0;
    case WM_KEYDOWN:
      return 0;  // no key leaves the calibration
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

BOOL TouchCalibrate() {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = calibrationProc;
  wc.lpszClassName = kClass;
  wc.hbrBackground = GetStockObject(WHITE_BRUSH);
  RegisterClassW(&wc);  // already registered on a second run: fine

  Calibration c;
  c.width = GetSystemMetrics(SM_CXSCREEN);
  c.height = GetSystemMetrics(SM_CYSCREEN);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, u"", WS_POPUP | WS_VISIBLE, 0, 0, c.width, c.height, nullptr,
                              nullptr, nullptr, nullptr);
  if (!hwnd) return FALSE;
  SetWindowLongPtrW(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(&c));
  SetFocus(hwnd);
  showCross(hwnd, c);

  MSG msg;
  while (!c.done && GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  SetWindowLongPtrW(hwnd, GWL_USERDATA, 0);
  DestroyWindow(hwnd);
  sim::dev().touch().setActiveCross(-1, c.width, c.height);
  return c.done;
}
