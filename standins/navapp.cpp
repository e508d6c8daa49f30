// The navigation application stand-in: a full-screen window with its name (and
// the version its folder carries in version.txt) and an "Exit" button that ends it.
#include <cstring>
#include <string>

#include "devemu/program.h"
#include "windows.h"

namespace {

const int kExitId = 1;

// Takes the executable's folder, reads up to 64 bytes of version.txt there, trims trailing CR, LF
// and spaces, and appends the rest after a space. Example: "2.1\r\n" gives "Navigation 2.1"; a
// missing file gives "Navigation".
std::u16string Title() {
  WCHAR exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::u16string dir(exe, n);
  // With no backslash, npos + 1 wraps to 0, so dir is empty and version.txt is looked up without a
  // folder.
  dir = dir.substr(0, dir.find_last_of(u'\\') + 1);
  std::u16string title = u"Navigation";
  HANDLE f = CreateFileW((dir + u"version.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return title;
  char buf[64];
  DWORD got = 0;
  std::string s;
  if (ReadFile(f, buf, sizeof buf, &got, nullptr)) s.assign(buf, got);
  CloseHandle(f);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Each byte becomes one UTF-16 unit.
  if (!s.empty()) title += u" " + std::u16string(s.begin(), s.end());
  return title;
}

LRESULT NavProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      // The button's id arrives in the low word of wParam.
      if (LOWORD(wp) == kExitId) DestroyWindow(hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH bg = CreateSolidBrush(RGB(0x10, 0x50, 0x30));
      FillRect(dc, &rc, bg);
      DeleteObject(bg);
      WCHAR text[128];
      // The window text carries Title()'s result; text beyond 127 units is cut off.
      GetWindowTextW(hwnd, text, 128);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
      RECT top = rc;
      // The title is centred within the top half of the client area.
      top.bottom = rc.bottom / 2;
      DrawTextW(dc, text, -1, &top, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int NavMain(HINSTANCE inst, HINSTANCE, LPWSTR, int) {
  WNDCLASSW wc;
  memset(&wc, 0, sizeof(wc));
  wc.lpfnWndProc = NavProc;
  wc.hInstance = inst;
  wc.lpszClassName = u"NavAppWindow";
  RegisterClassW(&wc);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  std::u16string title = Title();
  HWND hwnd = CreateWindowExW(0, u"NavAppWindow", title.c_str(), WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr,
                              nullptr, inst, nullptr);
  if (!hwnd) return 1;
  // The button is centred horizontally, 60 pixels above the bottom edge; on a 480-pixel-wide
  // screen its x is 200.
  CreateWindowExW(0, u"BUTTON", u"Exit", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, w / 2 - 40, h - 60, 80, 32, hwnd,
                  reinterpret_cast<HMENU>(static_cast<intptr_t>(kExitId)), inst, nullptr);
  UpdateWindow(hwnd);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

const devemu::RegisterProgram kNavApp{{"navapp", &NavMain, nullptr}};

}  // namespace
