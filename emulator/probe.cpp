// "devemu-probe": a small device program that acts out the lines of a file, so
// that an image can exercise the emulator without the factory programs. Its
// image file names "devemu-probe"; it reads \Windows\probe.txt (or, run as NAME.exe,
// \Windows\NAME.txt when there is one), one action a line:
//   msgbox TEXT            a Yes/No question box, as the factory prompts are
//   sleep MS | sleeps N MS one Sleep, or N of them
//   timers N MS            a window timer of MS, N ticks through the message loop
//   write PATH TEXT        creates or replaces a file
//   copy FROM TO N         copies a file N bytes a WriteFile (a copy of many calls)
//   fill PATH N            writes N bytes into a new file, 64 KiB a WriteFile
//   regset ROOT\KEY NAME N a DWORD value under HKLM or HKCU
//   regflush               RegFlushKey on HKEY_CURRENT_USER
//   debug TEXT             a debug output line
//   clock                  a debug line with the local time, the zone's bias and its state
//   reboot-once PATH       the first time (PATH missing): create PATH and reboot
//   checkbox               a window with an auto check box (id 100) until closed
//   block                  waits on an event nobody sets
//   spin                   a busy loop that never calls the platform
#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/catalog.h"
#include "windows.h"
#include "pkfuncs.h"

namespace {

std::u16string widen(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += char16_t(c);  // probe files are ASCII / Latin-1
  return w;
}

std::string readAll(const char16_t* path) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string data;
  char buf[512];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  CloseHandle(f);
  return data;
}

void writeAll(const std::u16string& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(f, text.data(), DWORD(text.size()), &put, nullptr);
  CloseHandle(f);
}

LRESULT CALLBACK probeProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

HWND probeWindow(HINSTANCE inst, const char16_t* title) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = probeProc;
    wc.hInstance = inst;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = u"DevemuProbe";
    RegisterClassW(&wc);
    registered = true;
  }
  return CreateWindowExW(0, u"DevemuProbe", title, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 0, 0,
                         GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr, inst, nullptr);
}

void messageLoop() {
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

int probeMain(HINSTANCE inst, HINSTANCE, LPWSTR, int) {
  // Run as NAME.exe, the probe acts out \Windows\NAME.txt where there is one.
  char16_t self[MAX_PATH] = {};
  std::u16string own = GetModuleFileNameW(nullptr, self, MAX_PATH) ? std::u16string(self) : u"";
  if (own.size() > 4) own.replace(own.size() - 4, 4, u".txt");
  std::string script = own.size() > 4 ? readAll(own.c_str()) : "";
  if (script.empty()) script = readAll(u"\\Windows\\probe.txt");
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find('\n', at);
    if (end == std::string::npos) end = script.size();
    std::string line = script.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp), rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto arg = [&](int i) {
      size_t b = 0;
      for (int k = 0; k < i; ++k) b = rest.find(' ', b) + 1;
      size_t e = rest.find(' ', b);
      return rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    };
    if (verb == "msgbox") {
      MessageBoxW(nullptr, widen(rest).c_str(), u"Probe", MB_YESNO | MB_ICONQUESTION);
    } else if (verb == "sleep") {
      Sleep(DWORD(std::stoul(rest)));
    } else if (verb == "sleeps") {
      int n = std::stoi(arg(0));
      DWORD ms = DWORD(std::stoul(arg(1)));
      for (int i = 0; i < n; ++i) Sleep(ms);
    } else if (verb == "timers") {
      int n = std::stoi(arg(0));
      HWND w = probeWindow(inst, u"Timers");
      SetTimer(w, 1, UINT(std::stoul(arg(1))), nullptr);
      MSG m;
      for (int ticks = 0; ticks < n && GetMessageW(&m, nullptr, 0, 0);) {
        if (m.message == WM_TIMER) ++ticks;
        DispatchMessageW(&m);
      }
      KillTimer(w, 1);
      DestroyWindow(w);
    } else if (verb == "write") {
      size_t s = rest.find(' ');
      writeAll(widen(rest.substr(0, s)), s == std::string::npos ? "" : rest.substr(s + 1));
    } else if (verb == "copy") {
      std::string data = readAll(widen(arg(0)).c_str());
      size_t chunk = std::max<size_t>(1, std::stoul(arg(2)));
      HANDLE f = CreateFileW(widen(arg(1)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      for (size_t off = 0; f != INVALID_HANDLE_VALUE && off < data.size(); off += chunk) {
        DWORD put = 0;
        WriteFile(f, data.data() + off, DWORD(std::min(chunk, data.size() - off)), &put, nullptr);
      }
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    } else if (verb == "fill") {
      HANDLE f = CreateFileW(widen(arg(0)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      std::string block(65536, 'f');
      for (size_t left = std::stoul(arg(1)); f != INVALID_HANDLE_VALUE && left > 0;) {
        DWORD put = 0, n = DWORD(std::min(left, block.size()));
        if (!WriteFile(f, block.data(), n, &put, nullptr) || put == 0) break;
        left -= put;
      }
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    } else if (verb == "regflush") {
      RegFlushKey(HKEY_CURRENT_USER);
    } else if (verb == "regset") {
      std::string path = arg(0);
      size_t slash = path.find('\\');
      HKEY root = path.substr(0, slash) == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      HKEY key = nullptr;
      DWORD disp = 0;
      if (RegCreateKeyExW(root, widen(path.substr(slash + 1)).c_str(), 0, nullptr, 0, 0, nullptr, &key, &disp) ==
          ERROR_SUCCESS) {
        DWORD v = DWORD(std::stoul(arg(2)));
        RegSetValueExW(key, widen(arg(1)).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(key);
      }
    } else if (verb == "clock") {
      SYSTEMTIME st;
      GetLocalTime(&st);
      TIME_ZONE_INFORMATION tz;
      DWORD id = GetTimeZoneInformation(&tz);
      NKDbgPrintfW(u"clock %04d-%02d-%02d %02d:%02d:%02d bias %d daylight-bias %d zone %d\r\n", st.wYear, st.wMonth,
                   st.wDay, st.wHour, st.wMinute, st.wSecond, int(tz.Bias), int(tz.DaylightBias), int(id));
    } else if (verb == "zone") {
      // The whole zone record: dates as year-month-day(week)/weekday hour:minute.
      TIME_ZONE_INFORMATION tz;
      GetTimeZoneInformation(&tz);
      const SYSTEMTIME &s = tz.StandardDate, &d = tz.DaylightDate;
      NKDbgPrintfW(u"zone \"%s\" %d-%d-%d/%d %02d:%02d bias %d \"%s\" %d-%d-%d/%d %02d:%02d bias %d\r\n",
                   tz.StandardName, s.wYear, s.wMonth, s.wDay, s.wDayOfWeek, s.wHour, s.wMinute, int(tz.StandardBias),
                   tz.DaylightName, d.wYear, d.wMonth, d.wDay, d.wDayOfWeek, d.wHour, d.wMinute, int(tz.DaylightBias));
    } else if (verb == "debug") {
      NKDbgPrintfW(u"%s\r\n", widen(rest).c_str());
    } else if (verb == "reboot-once") {
      if (GetFileAttributesW(widen(rest).c_str()) == INVALID_FILE_ATTRIBUTES) {
        writeAll(widen(rest), "rebooted");
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
        return 0;
      }
    } else if (verb == "checkbox") {
      HWND w = probeWindow(inst, u"Probe");
      CreateWindowExW(0, u"BUTTON", u"Tick me", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 40, 60, 160, 40, w,
                      reinterpret_cast<HMENU>(100), inst, nullptr);
      messageLoop();
    } else if (verb == "spin") {
      volatile unsigned long n = 0;
      for (;;) n = n + 1;
    } else if (verb == "block") {
      HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      WaitForSingleObject(e, INFINITE);
      CloseHandle(e);
    }
  }
  return 0;
}

sim::RegisterProgram registerProbe{{"devemu-probe", &probeMain, nullptr}};

}  // namespace
