// Inside the window system: windows, queues, timers, device contexts and GDI
// objects, shared by the rooms of platform/sim/winsys/. Only one simulated
// thread runs at a time, and the driver acts only while the device is settled,
// so this state needs no locks of its own.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/device.h"
#include "platform/sim/gfx.h"
#include "platform/sim/winsys.h"
#include "windows.h"

namespace sim {

struct WndClass {
  std::u16string name;
  WNDPROC proc = nullptr;
  HBRUSH background = nullptr;
  uint32_t style = 0;
  Process* owner = nullptr;  // null: a system class
};

struct Timer {
  UINT_PTR id = 0;
  uint32_t period = 0;
  uint64_t due = 0;
  TIMERPROC fn = nullptr;
  HWND hwnd = nullptr;
};

struct Window {
  HWND hwnd = nullptr;
  const WndClass* cls = nullptr;
  std::u16string text;
  uint32_t style = 0, exStyle = 0;
  int id = 0;
  RECT rect{};  // screen pixels, frame included
  Window* parent = nullptr;
  Window* owner = nullptr;
  std::vector<Window*> children;  // z-order, top first
  SimThread* thread = nullptr;    // null: a system window, handled by whoever calls it
  Process* proc = nullptr;
  WNDPROC wndProc = nullptr;
  LONG_PTR userData = 0;
  bool topmost = false;
  bool destroyed = false;
  bool destroying = false;
  Window* lastFocus = nullptr;  // top-level: the child that had the focus

  // Painting: the update region, kept as its bounding rectangle (client pixels).
  bool dirty = false;
  RECT update{};
  bool erase = false;
  bool painting = false;
  // visibleRects(this, false / true) as of WinState::layout; 0: never worked out.
  mutable uint64_t clipsLayout[2] = {0, 0};
  mutable std::vector<gfx::Rect> clips[2];

  // Dialogs.
  bool isDialog = false;
  DLGPROC dlgProc = nullptr;
  LONG_PTR msgResult = 0;
  LONG_PTR dlgUser = 0;
  bool ended = false;
  INT_PTR result = 0;
  double fontEm = 11.5;  // pixels to the em of the system font

  // Controls.
  int check = 0;
  bool pressed = false;
  int pos = 0, rangeMin = 0, rangeMax = 100;
  int scrollTop = 0;  // edit: first visible line

  // Message boxes.
  bool isMessageBox = false;
  UINT mbFlags = 0;
  HWND mbOwner = nullptr;
  std::vector<int> mbButtons;
  std::u16string mbText;
  RECT mbTextRect{};  // client pixels
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM w;
  LPARAM l;
  LRESULT result = 0;
  bool done = false;
};

struct ThreadUi {
  SimThread* thread = nullptr;
  std::deque<MSG> posted;
  // At most one WM_MOUSEMOVE waits in a queue; the pen samples gathered since
  // the last one taken ride with it, the newest kMoveSamplesKept of them.
  std::vector<POINT> queuedSamples;
  std::vector<POINT> currentSamples;  // of the last WM_MOUSEMOVE taken
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  std::vector<std::string> waitWhat;  // what the innermost modal loop waits for
  UINT_PTR nextTimerId = 1;
};

struct GdiObj {
  enum Kind { Bitmap, Brush } kind = Brush;
  gfx::Surface bmp;
  COLORREF color = 0;
  bool null = false;
  bool stock = false;
};

struct DC {
  enum Kind { Screen, Memory } kind = Memory;
  HWND hwnd = nullptr;  // Screen: the window
  bool client = true;   // Screen: client area, else the whole window
  std::optional<RECT> paintClip;  // BeginPaint: the update rectangle (screen pixels)
  HGDIOBJ bitmap = nullptr;       // Memory: the selected bitmap
  HGDIOBJ brush = nullptr;
  COLORREF textColor = 0, bkColor = 0xFFFFFF;
  int bkMode = 2;
  double fontEm = 11.5;
  bool released = false;
};

// Where drawing through a DC lands: a surface, the DC's origin in it, and the
// rectangles it may touch (surface pixels).
struct DrawTarget {
  gfx::Surface* surface = nullptr;
  int ox = 0, oy = 0;
  std::vector<gfx::Rect> clips;
  bool screen = false;
};

// One pixel a DC reaches: its surface and the pixel's place on it.
struct PixelTarget {
  gfx::Surface* surface = nullptr;
  int x = 0, y = 0;
  bool screen = false;
};

constexpr int kCaptionHeight = 20;
constexpr int kTaskbarHeight = 26;
constexpr double kMessageBoxEm = 11.5;  // the system font at 10 points
constexpr double kIconSignEm = 14;      // the sign in a message box's icon
constexpr size_t kMoveSamplesKept = 64;
constexpr COLORREF kFaceColor = 0x00D8D8D8;  // dialogs and buttons (COLORREF)
constexpr COLORREF kCaptionColor = 0x00800000;
constexpr COLORREF kDesktopColor = 0x00808000;

struct WinState {
  explicit WinState(Device& d) : dev(d) {}
  Device& dev;

  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  std::vector<std::unique_ptr<Window>> graveyard;  // destroyed, kept while calls may still hold them
  uintptr_t nextHwnd = 0x10010;
  std::vector<Window*> zorder;  // top-level windows, top first
  std::vector<std::unique_ptr<WndClass>> classes;
  Window* focus = nullptr;
  Window* active = nullptr;
  Window* taskbar = nullptr;

  // Pen.
  HWND capture = nullptr;       // the window the pen went down on
  int captionButton = 0;        // pen went down on a caption button: IDOK or WM_CLOSE
  HWND captionWindow = nullptr;
  bool penIsDown = false;
  POINT penAt{0, 0};

  std::map<uintptr_t, std::unique_ptr<GdiObj>> gdi;
  std::map<uintptr_t, std::unique_ptr<DC>> dcs;
  uintptr_t nextGdi = 0x20010;
  HGDIOBJ stock[14] = {};

  gfx::Surface fb;
  uint64_t frame = 1;
  // Changes whenever where a window is, or whether it shows, may have changed: what
  // visibleRects worked out before is then worked out again.
  uint64_t layout = 1;
  void layoutChanged() { ++layout; }
  mutable int shownBacklight = -1;
  mutable uint64_t backlightBumps = 0;

  // ---- windows
  Window* get(HWND h) const;
  Window* top(Window* w) const;  // its top-level window
  const WndClass* findClass(const std::u16string& name) const;
  bool reallyVisible(const Window* w) const;
  bool reallyEnabled(const Window* w) const;
  RECT clientScreen(const Window* w) const;
  RECT nonClientInsets(const Window* w) const;  // left, top (caption), right, bottom
  // Every drawing call clips to these: kept per window until the layout changes.
  const std::vector<gfx::Rect>& visibleRects(const Window* w, bool client) const;
  // Whether one screen pixel is in visibleRects(w, client), without building them.
  bool visibleAt(const Window* w, bool client, int x, int y) const;
  void raise(Window* w);  // top of its band (topmost or not)
  void destroy(Window* w);
  void setVisible(Window* w, bool visible, bool activate);
  void move(Window* w, RECT r, bool repaint);
  void activate(Window* w);
  void setFocus(Window* w);
  void ownerDisabledAfterEnd(Window* w);
  std::string describe(const Window* w) const;

  // ---- painting
  void invalidate(Window* w, const RECT* clientRect, bool erase);
  void invalidateTree(Window* w);
  void expose(const RECT& screenRect);  // something left it: repaint what is below
  void drawNonClient(Window* w);
  void drawDesktop(const RECT& screenRect);
  Window* findDirty(ThreadUi& ui);
  void systemPaint(Window* w);  // windows without a thread paint at once
  void touchScreen() { ++frame; }

  // ---- messages
  ThreadUi& ui(SimThread* t);
  LRESULT send(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT call(Window* w, UINT msg, WPARAM wp, LPARAM lp);
  bool post(Window* w, UINT msg, WPARAM wp, LPARAM lp, std::vector<POINT>* samples = nullptr);
  bool processSent(ThreadUi& ui);
  bool hasWork(ThreadUi& ui, HWND filter) const;
  bool timerDue(const ThreadUi& ui) const;
  std::optional<uint64_t> nextTimer(const ThreadUi& ui) const;
  bool getMessage(MSG* m, HWND filter, UINT min, UINT max, bool remove, bool wait);
  std::string waitName(SimThread* t) const;
  void threadEnded(SimThread* t);
  void processEnded(Process* p);

  // ---- modal loops (dialogs, message boxes)
  INT_PTR modalLoop(Window* dlg, HWND owner, const std::function<BOOL(MSG*)>& pretranslate, const std::string& what);

  // ---- GDI
  HGDIOBJ addGdi(std::unique_ptr<GdiObj> o);
  GdiObj* gdiObj(HGDIOBJ h) const;
  DC* dc(HDC h) const;
  HDC addDc(std::unique_ptr<DC> d);
  DrawTarget target(DC& d);
  // The pixel (x, y) of d as target(d) would clip it; none when it is clipped away.
  std::optional<PixelTarget> pixel(DC& d, int x, int y);
  void fill(DC& d, RECT r, COLORREF c);
  void text(DC& d, RECT box, const std::u16string& s, COLORREF c, gfx::HAlign h, gfx::VAlign v, bool wrap);
};

WinState& ws();  // of the calling thread's device
std::u16string lower(std::u16string s);

// Geometry the rooms share (screen pixels).
inline gfx::Rect toR(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
inline bool contains(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }
std::vector<gfx::Rect> subtractAll(const std::vector<gfx::Rect>& rs, const RECT& cut);
// A caption button of a top-level window (IDOK or WM_CLOSE); empty when it has none.
RECT captionButtonRect(const WinState& st, const Window* w, int which);

// Built-in window procedures.
LRESULT buttonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT editProc(HWND, UINT, WPARAM, LPARAM);
LRESULT staticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT progressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT dialogProc(HWND, UINT, WPARAM, LPARAM);
LRESULT messageBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT taskbarProc(HWND, UINT, WPARAM, LPARAM);
void registerSystemClasses(WinState& st);

// Dialog units to pixels for a font of `pointSize` in the dialog's font.
struct BaseUnits {
  int x, y;
};
double systemFontEm(int pointSize);  // pixels to the em
BaseUnits dialogBaseUnits(int pointSize);
// Builds a dialog from a template of the calling process's image.
HWND createDialogFromTemplate(const DialogTemplate& t, HWND parent, DLGPROC proc, LPARAM param);

}  // namespace sim
