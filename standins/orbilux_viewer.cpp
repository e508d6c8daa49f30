// The GPS viewer "Orbilux" as a built-in stand-in: reads the receiver's NMEA
// sentences from its serial port, shows the fix, time and the satellites in view
// with their signal levels, once a second, and ends when its "Close" button is
// tapped.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devemu/program.h"
#include "windows.h"

namespace {

constexpr LPCWSTR kClass = u"OrbiluxView";
constexpr int kCloseId = 1;
constexpr UINT_PTR kRefreshTimer = 1;

constexpr LPCWSTR kPort = u"COM2:";  // where the receiver sits on this device
// This is the same name in narrow characters, for the error line.
constexpr const char* kPortText = "COM2:";
// Silence this long (ms) means the receiver has stopped talking.
constexpr DWORD kQuietMs = 2500;

struct Satellite {
  int prn = 0;
  // snr stays at -1 when the sentence leaves the field empty.
  int snr = -1;  // dB-Hz; -1 when not tracked
};

// The Viewer lives on viewerMain's stack and is reached from the window through GWL_USERDATA, so
// it is valid only while that message loop runs.
struct Viewer {
  HANDLE port = INVALID_HANDLE_VALUE;
  DWORD openError = 0;
  std::string partial;  // a sentence still arriving
  bool heard = false;
  DWORD lastHeard = 0;  // tick count
  bool valid = false;
  std::string time, date;
  double latitude = 0, longitude = 0;
  int satellitesUsed = 0;
  // GSV parts collect in gathering and are swapped into inView only when the last part arrives, so
  // a half-received set is never shown.
  std::vector<Satellite> inView, gathering;  // GSV comes in several sentences
};

std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// XORs every character between '$' and the last '*' and compares the result with the two hex
// digits that follow. Example: "$ABC*40" passes because 0x41 ^ 0x42 ^ 0x43 = 0x40. Shorter than 7
// characters, or fewer than two digits after '*', fails.
bool checksumOk(const std::string& s) {
  auto star = s.rfind('*');
  if (s.size() < 7 || s[0] != '$' || star == std::string::npos || star + 3 > s.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return std::strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == sum;
}

// Splits the text between '$' and the last '*' on commas, keeping empty fields. "$GPGGA,1,,3*hh"
// gives ["GPGGA", "1", "", "3"].
std::vector<std::string> fieldsOf(const std::string& s) {
  std::vector<std::string> f(1);
  for (char c : s.substr(1, s.rfind('*') - 1)) {
    if (c == ',') f.emplace_back();
    else f.back() += c;
  }
  return f;
}

// An empty field gives `none`, so a missing signal level becomes -1.
int number(const std::string& s, int none = 0) { return s.empty() ? none : std::atoi(s.c_str()); }

// NMEA gives ddmm.mmmm: "4807.038" is 48 + 7.038 / 60, about 48.1173 degrees. South and west are
// negative.
double degrees(const std::string& v, const std::string& hemisphere) {
  double raw = std::atof(v.c_str());
  int whole = static_cast<int>(raw / 100);
  double d = whole + (raw - whole * 100) / 60.0;
  return hemisphere == "S" || hemisphere == "W" ? -d : d;
}

std::string clock(const std::string& t) {
  // "123519" becomes "12:35:19"; fewer than six characters gives an empty string.
  return t.size() < 6 ? "" : t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2);
}

void sentence(Viewer& v, const std::string& s) {
  if (!checksumOk(s)) return;
  auto f = fieldsOf(s);
  // Drops the two-character prefix of the address, so "GPRMC" and "GNRMC" both give "RMC".
  const std::string type = f[0].size() >= 5 ? f[0].substr(2) : "";
  if (type == "RMC" && f.size() >= 10) {
    v.time = clock(f[1]);
    // A fix counts only with status "A" and both coordinates present. The date field ddmmyy
    // becomes "dd.mm.yy".
    v.valid = f[2] == "A" && !f[3].empty() && !f[5].empty();
    if (v.valid) {
      v.latitude = degrees(f[3], f[4]);
      v.longitude = degrees(f[5], f[6]);
    }
    if (f[9].size() == 6) v.date = f[9].substr(0, 2) + "." + f[9].substr(2, 2) + "." + f[9].substr(4, 2);
  } else if (type == "GGA" && f.size() >= 8) {
    v.time = clock(f[1]);
    v.satellitesUsed = number(f[7]);
  } else if (type == "GSV" && f.size() >= 4) {
    // f[1] is the number of GSV sentences in the set and f[2] is this sentence's index. Satellites
    // follow in groups of four from f[4], with the signal level last in each group.
    const int total = number(f[1]), index = number(f[2]);
    if (index == 1) v.gathering.clear();
    for (size_t i = 4; i < f.size(); i += 4) {
      Satellite sat;
      sat.prn = number(f[i]);
      sat.snr = i + 3 < f.size() ? number(f[i + 3], -1) : -1;
      // Groups with an empty or zero number are skipped.
      if (sat.prn) v.gathering.push_back(sat);
    }
    if (index == total) v.inView.swap(v.gathering);
  }
}

// Takes what has arrived on the port; the sentences end with CR LF.
void drain(Viewer& v) {
  if (v.port == INVALID_HANDLE_VALUE) return;
  char buf[512];
  DWORD got = 0;
  // The port timeouts make each read return at once, so the loop ends when a read brings nothing.
  while (ReadFile(v.port, buf, sizeof buf, &got, nullptr) && got > 0) {
    v.heard = true;
    v.lastHeard = GetTickCount();
    v.partial.append(buf, got);
    size_t end;
    while ((end = v.partial.find('\n')) != std::string::npos) {
      std::string line = v.partial.substr(0, end);
      v.partial.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      sentence(v, line);
    }
    // A fragment longer than 256 bytes without a line end is dropped.
    if (v.partial.size() > 256) v.partial.clear();  // no sentence is this long: noise
  }
}

void text(HDC dc, int x, int y, int w, int h, const std::string& s, UINT format = DT_LEFT) {
  RECT r = {x, y, x + w, y + h};
  std::u16string t = widen(s);
  DrawTextW(dc, t.c_str(), static_cast<int>(t.size()), &r, format | DT_SINGLELINE);
}

void paint(HWND hwnd, const Viewer& fix) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT client;
  GetClientRect(hwnd, &client);
  int w = client.right, h = client.bottom;
  HBRUSH back = CreateSolidBrush(RGB(16, 24, 40));
  FillRect(dc, &client, back);
  DeleteObject(back);
  SetBkMode(dc, TRANSPARENT);

  char line[96];
  SetTextColor(dc, RGB(255, 255, 255));
  text(dc, 6, 4, w - 70, 16, "Orbilux 4.0.2");
  // Shows "no data" when the port is closed, nothing has arrived yet, or the silence exceeds
  // kQuietMs. The DWORD subtraction stays correct across tick-count wraparound.
  if (fix.port == INVALID_HANDLE_VALUE || !fix.heard || GetTickCount() - fix.lastHeard > kQuietMs) {
    SetTextColor(dc, RGB(255, 120, 120));
    text(dc, 6, 24, w - 12, 16, "No receiver data");
    if (fix.port == INVALID_HANDLE_VALUE) {
      std::snprintf(line, sizeof line, "%s cannot be opened (error %lu)", kPortText,
                    static_cast<unsigned long>(fix.openError));
      text(dc, 6, 42, w - 12, 16, line);
    }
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
      // Bars share the width equally: w = 480 with 8 satellites gives slots of 58 pixels. The
      // level is clamped to 0..50, so an SNR of 25 fills half the height.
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
        // Signals of 30 or more get the second colour.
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
  // Messages that arrive during CreateWindowExW come before the user data is set, so v can be
  // null; WM_PAINT then goes to DefWindowProcW.
  auto* v = reinterpret_cast<Viewer*>(GetWindowLongPtrW(hwnd, GWL_USERDATA));
  switch (msg) {
    case WM_PAINT:
      if (!v) break;
      paint(hwnd, *v);
      return 0;
    case WM_TIMER:
      // Each tick drains the port and then repaints. Erase is FALSE because paint fills the whole
      // client area.
      if (v) drain(*v);
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wParam) == kCloseId) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      KillTimer(hwnd, kRefreshTimer);
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

int viewerMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  Viewer v;
  v.port = CreateFileW(kPort, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (v.port == INVALID_HANDLE_VALUE) {
    v.openError = GetLastError();
  } else {
    // Reads return what has come; the timer drains the port once a second.
    COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(v.port, &t);
  }
  WNDCLASSW wc = {};
  wc.lpfnWndProc = viewerProc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  // Topmost, as the test station it is started from is.
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, kClass, u"Orbilux", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr,
                              nullptr, instance, nullptr);
  if (hwnd) {
    // The pointer is stored only after creation, which is why viewerProc checks for null.
    SetWindowLongPtrW(hwnd, GWL_USERDATA, reinterpret_cast<LONG_PTR>(&v));
    CreateWindowExW(0, u"BUTTON", u"Close", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, w - 62, 2, 58, 20, hwnd,
                    reinterpret_cast<HMENU>(static_cast<uintptr_t>(kCloseId)), instance, nullptr);
    SetForegroundWindow(hwnd);
    // The first drain happens on the first tick, one second after start.
    SetTimer(hwnd, kRefreshTimer, 1000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // The port is closed only after the loop ends; the exit code is 1 only when the window could not
  // be created.
  if (v.port != INVALID_HANDLE_VALUE) CloseHandle(v.port);
  return hwnd ? 0 : 1;
}

const devemu::RegisterProgram registerOrbilux{{"Orbilux", &viewerMain, nullptr}};

}  // namespace
