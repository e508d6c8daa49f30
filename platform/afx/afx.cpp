// The framework over the platform: window objects attached to their windows by a
// subclassed window procedure, message maps, modal dialogs, threads, the program entry.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "afximage.h"
#include "afxwin.h"
#include "platform/sim/catalog.h"
#include "procstate.h"
#include "platform/sim/winsys/win_impl.h"

namespace {

// What the framework keeps per process: the application and the window objects.
struct AfxProcess {
  // Set by the CWinApp constructor when running on the device and cleared by its destructor.
  CWinApp* app = nullptr;
  // Window objects attached by Attach or subclassing; not owned, and removed on Detach, on the
  // object's destruction or at WM_NCDESTROY.
  std::map<HWND, CWnd*> permanent;
  // Wrappers made by FromHandle for windows that have no permanent object; owned here and kept
  // until the process state goes.
  std::map<HWND, std::unique_ptr<CWnd>> temporary;
  std::map<HDC, std::unique_ptr<CDC>> temporaryDc;
  ~AfxProcess() {
    // The windows are gone by now; the wrappers only forget their handles.
    for (auto& [h, w] : temporary) w->m_hWnd = nullptr;
    // Clearing the handles keeps the wrapper destructors from acting on windows and device
    // contexts that no longer exist.
    for (auto& [h, d] : temporaryDc) d->m_hDC = nullptr;
  }
};

// Used where the process's state is wanted even if this makes it; existingAfx is the variant that
// makes none.
AfxProcess& afx() { return ProcessState<AfxProcess>(); }

struct AfxThread {
  CWinThread* thread = nullptr;  // the calling thread's framework thread object
  CWnd* wndInit = nullptr;       // the window object whose window is being created
};
AfxThread& afxThread() { return ThreadState<AfxThread>(); }

// True when sim::currentThread() reports a thread; destructors skip platform calls when it is
// false.
bool onDevice() { return sim::currentThread() != nullptr; }

// The framework's state if the process has it, making none: for objects of
// a program image, which may go when the image is unloaded, after the process's state.
AfxProcess* existingAfx() {
  if (!onDevice()) return nullptr;
  // A linear search of the process's state entries by type.
  for (auto& s : sim::proc().state)
    if (s.key == typeid(AfxProcess)) return static_cast<AfxProcess*>(s.obj);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- CString

namespace {
// Shared buffer of every string that owns none; m_nAlloc 0 marks it, and neither the destructor
// nor Reserve deletes it.
WCHAR kEmptyString[1] = {0};
int textLength(LPCWSTR s) {
  int n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}
}  // namespace

CString::CString() : m_pchData(kEmptyString), m_nLength(0), m_nAlloc(0) {}
CString::CString(const CString& o) : CString() { Assign(o.m_pchData, o.m_nLength); }
CString::CString(LPCWSTR s) : CString() { Assign(s, textLength(s)); }
CString::CString(LPCSTR s) : CString() {
  if (!s) return;
  // The count includes the terminator, so "abc" gives n = 4, a reserve of 4 and a length of 3. A
  // failed conversion leaves the string empty.
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 0) return;
  Reserve(n);
  MultiByteToWideChar(CP_ACP, 0, s, -1, m_pchData, n);
  m_nLength = n - 1;
  m_pchData[m_nLength] = 0;
}
CString::CString(WCHAR ch, int repeat) : CString() {
  if (repeat <= 0) return;
  Reserve(repeat);
  for (int i = 0; i < repeat; ++i) m_pchData[i] = ch;
  m_nLength = repeat;
  m_pchData[m_nLength] = 0;
}
CString::CString(LPCWSTR s, int len) : CString() {
  if (s && len > 0) Assign(s, len);
}
CString::~CString() {
  if (m_nAlloc) delete[] m_pchData;
}
CString& CString::operator=(const CString& o) {
  if (this != &o) Assign(o.m_pchData, o.m_nLength);
  return *this;
}
CString& CString::operator=(LPCWSTR s) {
  Assign(s, textLength(s));
  return *this;
}
CString& CString::operator=(LPCSTR s) { return *this = CString(s); }

// Capacity counts characters without the terminator, so capacity + 1 slots are allocated and the
// old text with its terminator is copied over. A request not above the current capacity changes
// nothing, so the buffer never shrinks.
void CString::Reserve(int capacity) {
  if (capacity <= m_nAlloc) return;
  WCHAR* p = new WCHAR[capacity + 1];
  std::memcpy(p, m_pchData, (m_nLength + 1) * sizeof(WCHAR));
  if (m_nAlloc) delete[] m_pchData;
  m_pchData = p;
  m_nAlloc = capacity;
}

void CString::Assign(LPCWSTR s, int len) {
  if (len <= 0 || !s) {
    Empty();
    return;
  }
  // A source inside this string's own buffer is copied first, because Append after the reset below
  // would read text already overwritten. Example: assigning three characters from index 2 of its
  // own buffer keeps exactly those three.
  if (s >= m_pchData && s <= m_pchData + m_nLength) {  // a part of itself
    CString copy(s, len);
    *this = copy;
    return;
  }
  m_nLength = 0;
  m_pchData[0] = 0;
  Append(s, len);
}

void CString::Append(LPCWSTR s, int len) {
  if (len <= 0 || !s) return;
  // Growth at least doubles the capacity. Example: length 5 and capacity 5, appending 1 reserves
  // max(6, 10) = 10.
  if (m_nLength + len > m_nAlloc) {
    // Reserve frees the old buffer, so text taken from it must be saved in keep before the call.
    CString keep;  // the text appended may be this string's own
    if (s >= m_pchData && s <= m_pchData + m_nLength) {
      keep.Assign(s, len);
      s = keep.m_pchData;
    }
    Reserve(std::max(m_nLength + len, m_nAlloc * 2));
    std::memmove(m_pchData + m_nLength, s, len * sizeof(WCHAR));
  } else {
    std::memmove(m_pchData + m_nLength, s, len * sizeof(WCHAR));
  }
  m_nLength += len;
  m_pchData[m_nLength] = 0;
}

// On the shared buffer nothing is written: such a string already has length 0.
void CString::Empty() {
  if (m_nAlloc) {
    m_nLength = 0;
    m_pchData[0] = 0;
  }
}

CString& CString::operator+=(const CString& o) {
  Append(o.m_pchData, o.m_nLength);
  return *this;
}
CString& CString::operator+=(LPCWSTR s) {
  Append(s, textLength(s));
  return *this;
}
CString& CString::operator+=(LPCSTR s) { return *this += CString(s); }
CString& CString::operator+=(WCHAR c) {
  Append(&c, 1);
  return *this;
}

// Ordinal comparison by code unit; a null argument compares as the empty string.
int CString::Compare(LPCWSTR o) const {
  if (!o) o = kEmptyString;
  const WCHAR* a = m_pchData;
  while (*a && *a == *o) ++a, ++o;
  return *a < *o ? -1 : *a > *o ? 1 : 0;
}

// n is clamped to 0..length, so Left(-1) is empty and Left(99) on "abc" is "abc".
CString CString::Left(int n) const { return CString(m_pchData, std::min(std::max(n, 0), m_nLength)); }
// Passing the whole length as the count takes everything from first on, since the other Mid clamps
// it.
CString CString::Mid(int first) const { return Mid(first, m_nLength); }
CString CString::Mid(int first, int n) const {
  if (first < 0) first = 0;
  if (first >= m_nLength || n <= 0) return CString();
  return CString(m_pchData + first, std::min(n, m_nLength - first));
}
CString CString::Right(int n) const {
  if (n >= m_nLength) return *this;
  if (n <= 0) return CString();
  return CString(m_pchData + m_nLength - n, n);
}
int CString::Find(WCHAR c, int start) const {
  for (int i = std::max(start, 0); i < m_nLength; ++i)
    if (m_pchData[i] == c) return i;
  return -1;
}
// An empty pattern matches at the first index searched if start is not past the end. Example:
// Find(L"", 2) on "abc" is 2.
int CString::Find(LPCWSTR sub, int start) const {
  int n = textLength(sub);
  for (int i = std::max(start, 0); i + n <= m_nLength; ++i)
    if (std::memcmp(m_pchData + i, sub, n * sizeof(WCHAR)) == 0) return i;
  return -1;
}

// At least one character is reserved, so the buffer returned is always an owned one, never the
// shared empty one; the caller may write minLength characters and a terminator.
LPWSTR CString::GetBuffer(int minLength) {
  Reserve(std::max(minLength, std::max(m_nLength, 1)));
  return m_pchData;
}

void CString::ReleaseBuffer(int newLength) {
  if (!m_nAlloc) return;
  // A negative length asks for a scan for the terminator, bounded by the capacity; any length
  // above the capacity is cut to it so the terminator write stays inside the buffer.
  if (newLength < 0) {
    int n = 0;
    while (n < m_nAlloc && m_pchData[n]) ++n;
    newLength = n;
  }
  if (newLength > m_nAlloc) newLength = m_nAlloc;
  m_nLength = newLength;
  m_pchData[m_nLength] = 0;
}

// ---------------------------------------------------------------- message maps

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // The root map: no base map and an entry list holding only the end marker.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
  // Maps are searched from the object's own class toward its bases through pfnGetBaseMap, and the
  // first match wins, so a derived class's entry overrides a base's.
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nMessage; ++e) {
      if (e->nMessage != message) continue;
      // Command entries must also match the notification code and control id; other messages match
      // on the message alone.
      if (message == WM_COMMAND && (e->nCode != code || e->nID != id)) continue;
      return e;
    }
  }
  return nullptr;
}

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, OnOK)
ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

// ---------------------------------------------------------------- GDI objects

BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  // The handle is cleared before deletion, so a second call returns FALSE; off the device the
  // handle is only dropped.
  HGDIOBJ h = m_hObject;
  m_hObject = nullptr;
  return onDevice() ? ::DeleteObject(h) : FALSE;
}

BOOL CBitmap::LoadBitmap(UINT id) { return LoadBitmap(MAKEINTRESOURCEW(id)); }
BOOL CBitmap::LoadBitmap(LPCWSTR name) {
  // Any bitmap held before is released first.
  DeleteObject();
  m_hObject = ::LoadBitmapW(AfxGetResourceHandle(), name);
  return m_hObject != nullptr;
}
BOOL CBitmap::CreateCompatibleBitmap(CDC* pDC, int w, int h) {
  DeleteObject();
  m_hObject = ::CreateCompatibleBitmap(pDC ? pDC->m_hDC : nullptr, w, h);
  return m_hObject != nullptr;
}
BOOL CBrush::CreateSolidBrush(COLORREF c) {
  DeleteObject();
  m_hObject = ::CreateSolidBrush(c);
  return m_hObject != nullptr;
}

CDC::~CDC() {
  // The wrappers handed out by SelectObject do not own what they name.
  selected_.Detach();
  selectedBitmap_.Detach();
  selectedBrush_.Detach();
  // CPaintDC, CClientDC and the process state clear m_hDC beforehand, so this deletes only
  // contexts the object itself made or was given.
  if (m_hDC && onDevice()) ::DeleteDC(m_hDC);
  m_hDC = nullptr;
}

CDC* CDC::FromHandle(HDC h) {
  if (!h) return nullptr;
  // One wrapper per device context, made on first request and reused afterwards.
  auto& t = afx().temporaryDc[h];
  if (!t) {
    t = std::make_unique<CDC>();
    t->m_hDC = h;
  }
  return t.get();
}

BOOL CDC::CreateCompatibleDC(CDC* pDC) {
  m_hDC = ::CreateCompatibleDC(pDC ? pDC->m_hDC : nullptr);
  return m_hDC != nullptr;
}

BOOL CDC::DeleteDC() {
  if (!m_hDC) return FALSE;
  HDC h = m_hDC;
  m_hDC = nullptr;
  return ::DeleteDC(h);
}

// The returned wrapper names the object selected before; the same member is reused, so a pointer
// from an earlier call is overwritten. Example: selecting A and then B returns the same wrapper,
// first naming the original object, then A.
CGdiObject* CDC::SelectObject(CGdiObject* p) {
  HGDIOBJ old = ::SelectObject(m_hDC, p ? p->m_hObject : nullptr);
  if (!old) return nullptr;
  selected_.m_hObject = old;
  return &selected_;
}
CBitmap* CDC::SelectObject(CBitmap* p) {
  HGDIOBJ old = ::SelectObject(m_hDC, p ? p->m_hObject : nullptr);
  if (!old) return nullptr;
  selectedBitmap_.m_hObject = old;
  return &selectedBitmap_;
}
CBrush* CDC::SelectObject(CBrush* p) {
  HGDIOBJ old = ::SelectObject(m_hDC, p ? p->m_hObject : nullptr);
  if (!old) return nullptr;
  selectedBrush_.m_hObject = old;
  return &selectedBrush_;
}

void CDC::FillSolidRect(LPCRECT r, COLORREF c) {
  HBRUSH b = ::CreateSolidBrush(c);
  ::FillRect(m_hDC, r, b);
  ::DeleteObject(b);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_ps(), m_hWnd(pWnd ? pWnd->m_hWnd : nullptr) { m_hDC = ::BeginPaint(m_hWnd, &m_ps); }
CPaintDC::~CPaintDC() {
  // EndPaint pairs with the constructor's BeginPaint; clearing m_hDC keeps the CDC destructor from
  // deleting the painting context.
  if (onDevice()) ::EndPaint(m_hWnd, &m_ps);
  m_hDC = nullptr;
}

CClientDC::CClientDC(CWnd* pWnd) : m_hWnd(pWnd ? pWnd->m_hWnd : nullptr) { m_hDC = ::GetDC(m_hWnd); }
CClientDC::~CClientDC() {
  // The context came from GetDC, so it is released here rather than deleted.
  if (onDevice()) ::ReleaseDC(m_hWnd, m_hDC);
  m_hDC = nullptr;
}

// ---------------------------------------------------------------- CWnd

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr), m_current() {}
// Holds a special placement value rather than a real window, used by the constants below as the
// insert-after argument of SetWindowPos.
CWnd::CWnd(HWND marker) : m_hWnd(marker), m_pfnSuper(nullptr), m_current() {}

const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

CWnd::~CWnd() {
  AfxProcess* a = m_hWnd ? existingAfx() : nullptr;
  if (a) {
    auto& map = a->permanent;
    auto it = map.find(m_hWnd);
    // Only the object registered for the handle undoes the attachment; restoring the original
    // procedure hands the window back to it instead of AfxWndProc's default handling.
    if (it != map.end() && it->second == this) {
      map.erase(it);
      if (::IsWindow(m_hWnd) && m_pfnSuper) ::SetWindowLongPtrW(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
  }
}

CWnd* CWnd::FromHandlePermanent(HWND h) {
  if (!h) return nullptr;
  auto& map = afx().permanent;
  auto it = map.find(h);
  return it == map.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND h) {
  if (!h) return nullptr;
  // A permanent object is preferred; otherwise a temporary one is made once per handle and kept.
  if (CWnd* p = FromHandlePermanent(h)) return p;
  auto& t = afx().temporary[h];
  if (!t) t = std::make_unique<CWnd>(h);
  return t.get();
}

BOOL CWnd::Attach(HWND h) {
  // Fails when given no handle or when the object already has one.
  if (!h || m_hWnd) return FALSE;
  m_hWnd = h;
  afx().permanent[h] = this;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) afx().permanent.erase(h);
  m_hWnd = nullptr;
  return h;
}

void CWnd::SubclassWindowProc(HWND h) {
  // Attaching first lets AfxWndProc find the object for the very next message.
  Attach(h);
  m_pfnSuper = reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(h, GWL_WNDPROC));
  ::SetWindowLongPtrW(h, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc));
}

LRESULT CWnd::AfxWndProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  CWnd* p = FromHandlePermanent(h);
  if (!p) return ::DefWindowProcW(h, m, wp, lp);
  // The current message is saved and restored around the call, since a handler may send another
  // message to the same window.
  MSG saved = p->m_current;
  p->m_current = MSG{h, m, wp, lp, 0, {0, 0}};
  LRESULT r = p->WindowProc(m, wp, lp);
  if (m == WM_NCDESTROY) {
    // The window is gone: the object lets go of it and may delete itself.
    if (FromHandlePermanent(h) == p) {
      afx().permanent.erase(h);
      p->m_hWnd = nullptr;
      p->m_pfnSuper = nullptr;
      p->PostNcDestroy();
    }
    // m_current is not restored here, as PostNcDestroy may have deleted the object.
    return r;
  }
  p->m_current = saved;
  return r;
}

LRESULT CWnd::WindowProc(UINT m, WPARAM wp, LPARAM lp) {
  LRESULT r = 0;
  if (!OnWndMsg(m, wp, lp, &r)) r = DefWindowProc(m, wp, lp);
  return r;
}

BOOL CWnd::OnWndMsg(UINT m, WPARAM wp, LPARAM lp, LRESULT* pResult) {
  // Code and id taken from wParam matter only for WM_COMMAND; FindMessageEntry ignores them
  // otherwise.
  const AFX_MSGMAP_ENTRY* e = FindMessageEntry(m, HIWORD(wp), LOWORD(wp));
  if (!e) return FALSE;
  LRESULT r = 0;
  // Each handler is called as the type it was stored from (AFX_PMSG_OF): the casts
  // only undo the map's uniform type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
  switch (e->nSig) {
    case AfxSig_vv:
      (this->*e->pfn)();
      break;
    case AfxSig_lwl:
      r = (this->*reinterpret_cast<LRESULT (CWnd::*)(WPARAM, LPARAM)>(e->pfn))(wp, lp);
      break;
    case AfxSig_vt:
      (this->*reinterpret_cast<void (CWnd::*)(UINT_PTR)>(e->pfn))(static_cast<UINT_PTR>(wp));
      break;
    // wParam gives the flags and lParam the point, converted by CPoint's constructor.
    case AfxSig_vup:
      (this->*reinterpret_cast<void (CWnd::*)(UINT, CPoint)>(e->pfn))(static_cast<UINT>(wp), CPoint(lp));
      break;
    case AfxSig_vW:
      (this->*reinterpret_cast<void (CWnd::*)(CWnd*)>(e->pfn))(CWnd::FromHandle(reinterpret_cast<HWND>(wp)));
      break;
    // lParam is split into its low and high words for the last two arguments.
    case AfxSig_vuuu:
      (this->*reinterpret_cast<void (CWnd::*)(UINT, UINT, UINT)>(e->pfn))(static_cast<UINT>(wp), LOWORD(lp),
                                                                         HIWORD(lp));
      break;
    case AfxSig_bD:
      r = (this->*reinterpret_cast<BOOL (CWnd::*)(CDC*)>(e->pfn))(CDC::FromHandle(reinterpret_cast<HDC>(wp)));
      break;
    // An unknown signature counts as unhandled, so WindowProc falls back to the default procedure.
    default:
      return FALSE;
  }
#pragma GCC diagnostic pop
  if (pResult) *pResult = r;
  return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT m, WPARAM wp, LPARAM lp) {
  // A subclassed window gets its original procedure, others the system default.
  if (m_pfnSuper) return ::CallWindowProcW(m_pfnSuper, m_hWnd, m, wp, lp);
  return ::DefWindowProcW(m_hWnd, m, wp, lp);
}

// Replays the message being handled, as saved by AfxWndProc, to the default procedure.
LRESULT CWnd::Default() { return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  return ::DestroyWindow(m_hWnd);
}

void CWnd::GetWindowText(CString& s) const {
  int n = ::GetWindowTextLengthW(m_hWnd);
  std::u16string buf(static_cast<size_t>(n) + 1, u'\0');
  // The buffer has room for the reported length and a terminator; only the characters actually
  // copied are kept.
  int got = ::GetWindowTextW(m_hWnd, buf.data(), n + 1);
  s = CString(buf.data(), got);
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
  DWORD style = static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE));
  DWORD now = (style & ~remove) | add;
  // No write and no repositioning happen when the style would not change; the result then is
  // FALSE.
  if (now == style) return FALSE;
  ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(now));
  // Nonzero flags are added to a SetWindowPos that neither moves, sizes nor reorders, so only
  // those flags take effect.
  if (flags) ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
  DWORD style = static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE));
  DWORD now = (style & ~remove) | add;
  if (now == style) return FALSE;
  ::SetWindowLongW(m_hWnd, GWL_EXSTYLE, static_cast<LONG>(now));
  if (flags) ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
  return TRUE;
}

BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}

// ---------------------------------------------------------------- CDialog

CDialog::CDialog()
    : m_nIDHelp(0), m_lpszTemplateName(nullptr), m_pParentWnd(nullptr), m_nModalResult(-1), m_bModal(false) {}
// The id serves both as help id and as the template resource.
CDialog::CDialog(UINT id, CWnd* parent)
    : m_nIDHelp(id), m_lpszTemplateName(MAKEINTRESOURCEW(id)), m_pParentWnd(parent), m_nModalResult(-1),
      m_bModal(false) {}
CDialog::CDialog(LPCWSTR name, CWnd* parent)
    : m_nIDHelp(0), m_lpszTemplateName(name), m_pParentWnd(parent), m_nModalResult(-1), m_bModal(false) {}

CDialog::~CDialog() {
  if (m_hWnd && onDevice() && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
}

BOOL CDialog::AfxDlgProc(HWND h, UINT m, WPARAM, LPARAM) {
  // A dialog without an object yet gets the one left in wndInit by Create or DoModal, attached at
  // the first message the dialog sends; wndInit is cleared so no other dialog takes it.
  CWnd* p = FromHandlePermanent(h);
  if (!p && afxThread().wndInit) {
    p = afxThread().wndInit;
    afxThread().wndInit = nullptr;
    p->SubclassWindowProc(h);
  }
  // Only WM_INITDIALOG gets an answer here; every other message returns FALSE and goes to default
  // dialog handling, while the object's own handling comes through the subclassed procedure.
  if (m == WM_INITDIALOG) {
    auto* d = dynamic_cast<CDialog*>(p);
    return d ? d->OnInitDialog() : TRUE;
  }
  return FALSE;
}

BOOL CDialog::Create(UINT id, CWnd* parent) {
  m_lpszTemplateName = MAKEINTRESOURCEW(id);
  m_pParentWnd = parent;
  // wndInit is set only for the duration of the creation call and cleared afterwards whether or
  // not it succeeded.
  afxThread().wndInit = this;
  HWND h = ::CreateDialogParamW(AfxGetInstanceHandle(), m_lpszTemplateName, parent ? parent->m_hWnd : nullptr,
                                &CDialog::AfxDlgProc, reinterpret_cast<LPARAM>(this));
  afxThread().wndInit = nullptr;
  return h != nullptr;
}

INT_PTR CDialog::DoModal() {
  HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  // Without a parent, the thread's main window becomes the owner, unless that is this dialog
  // itself.
  if (!parent) {
    CWnd* main = AfxGetMainWnd();
    if (main && main != this) parent = main->m_hWnd;
  }
  // -1 marks that EndDialog has not been called; after the loop the loop's own result is used only
  // in that case.
  m_nModalResult = -1;
  afxThread().wndInit = this;
  HWND h = ::CreateDialogParamW(AfxGetInstanceHandle(), m_lpszTemplateName, parent, &CDialog::AfxDlgProc,
                                reinterpret_cast<LPARAM>(this));
  afxThread().wndInit = nullptr;
  if (!h) return -1;
  auto& st = sim::ws();
  sim::Window* w = st.get(h);
  // If the window system has no record of the window, whatever result is recorded so far is
  // returned without a loop.
  if (!w) return m_nModalResult;
  m_bModal = true;
  HWND owner = w->owner ? w->owner->hwnd : nullptr;
  // Every message of the loop goes through the pre-translation of the window objects
  // from its window up to its top-level window.
  INT_PTR r = st.modalLoop(
      w, owner,
      [](MSG* msg) -> BOOL {
        // The walk goes up through parents while the window is a child and stops at the first
        // top-level window. Example: an edit control in the dialog is asked first, then the
        // dialog.
        for (HWND x = msg->hwnd; x;) {
          if (CWnd* p = FromHandlePermanent(x))
            if (p->PreTranslateMessage(msg)) return TRUE;
          if (!(::GetWindowLongW(x, GWL_STYLE) & WS_CHILD)) break;
          x = ::GetParent(x);
        }
        return FALSE;
      },
      "modal dialog \"" + sim::utf8(w->text) + "\"");
  m_bModal = false;
  if (m_nModalResult == -1) m_nModalResult = r;
  // The attached handle is used if the object still has one; otherwise the handle from creation.
  if (m_hWnd) ::DestroyWindow(m_hWnd);
  else ::DestroyWindow(h);
  return m_nModalResult;
}

BOOL CDialog::OnInitDialog() { return TRUE; }

void CDialog::EndDialog(int n) {
  m_nModalResult = n;
  if (m_hWnd) ::EndDialog(m_hWnd, n);
}

void CDialog::OnOK() { EndDialog(IDOK); }
void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::PreTranslateMessage(MSG* m) {
  // Keyboard messages from WM_KEYDOWN up to the bound go to the dialog's own keyboard handling;
  // its result decides whether the message is consumed.
  if (m->message >= WM_KEYDOWN && m->message <= 0x0108 && m_hWnd) return ::IsDialogMessageW(m_hWnd, m);
  return FALSE;
}

// ---------------------------------------------------------------- threads and the application

CWinThread::CWinThread()
    : m_pMainWnd(nullptr), m_pActiveWnd(nullptr), m_bAutoDelete(TRUE), m_hThread(nullptr), m_nThreadID(0),
      m_pfnThreadProc(nullptr), m_pThreadParams(nullptr) {}
CWinThread::CWinThread(AFX_THREADPROC fn, LPVOID param)
    : m_pMainWnd(nullptr), m_pActiveWnd(nullptr), m_bAutoDelete(TRUE), m_hThread(nullptr), m_nThreadID(0),
      m_pfnThreadProc(fn), m_pThreadParams(param) {}

CWinThread::~CWinThread() {
  if (m_hThread && onDevice()) ::CloseHandle(m_hThread);
  m_hThread = nullptr;
}

BOOL CWinThread::PreTranslateMessage(MSG* msg) {
  // The same child-to-top-level walk as the modal loop's, so windows outside a modal dialog get
  // pre-translation too.
  for (HWND x = msg->hwnd; x;) {
    if (CWnd* p = CWnd::FromHandlePermanent(x))
      if (p->PreTranslateMessage(msg)) return TRUE;
    if (!(::GetWindowLongW(x, GWL_STYLE) & WS_CHILD)) break;
    x = ::GetParent(x);
  }
  return FALSE;
}

int CWinThread::Run() {
  MSG m;
  // The loop ends when GetMessageW returns 0; the exit code then comes from ExitInstance.
  while (::GetMessageW(&m, nullptr, 0, 0)) {
    if (!PreTranslateMessage(&m)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }
  return ExitInstance();
}

CWinApp::CWinApp(LPCWSTR name) : m_pszAppName(name), m_hInstance(nullptr), m_lpCmdLine(nullptr), m_nCmdShow(0) {
  // Off the device the object is not registered, and AfxGetApp returns null there anyway.
  if (onDevice()) afx().app = this;
}

// An application object of a program image goes when its image is unloaded, after
// the process's state: it only lets go of state that still exists, and makes none.
CWinApp::~CWinApp() {
  AfxProcess* a = existingAfx();
  if (a && a->app == this) a->app = nullptr;
}

namespace {
DWORD afxThreadEntry(LPVOID p) {
  auto* t = static_cast<CWinThread*>(p);
  // The framework thread is set before the procedure runs, so AfxGetThread and AfxGetMainWnd work
  // inside it.
  afxThread().thread = t;
  // A worker sees the application's main window as its own.
  if (!t->m_pMainWnd) {
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd && app->m_pMainWnd->m_hWnd) t->m_pMainWnd = app->m_pMainWnd;
  }
  // Done runs on every exit from this function, clearing the thread state and deleting an
  // auto-delete object after the procedure returns.
  struct Done {
    CWinThread* t;
    ~Done() {
      afxThread().thread = nullptr;
      if (t->m_bAutoDelete) delete t;
    }
  } done{t};
  return t->m_pfnThreadProc(t->m_pThreadParams);
}
}  // namespace

CWinThread* AfxBeginThread(AFX_THREADPROC fn, LPVOID param, int priority, UINT stack, DWORD flags,
                           LPSECURITY_ATTRIBUTES sa) {
  auto* t = new CWinThread(fn, param);
  DWORD tid = 0;
  // Created suspended so the handle and id are stored before the thread can run and, with
  // auto-delete, delete the object.
  HANDLE h = ::CreateThread(sa, stack, &afxThreadEntry, t, flags | CREATE_SUSPENDED, &tid);
  if (!h) {
    delete t;
    return nullptr;
  }
  t->m_hThread = h;
  t->m_nThreadID = tid;
  ::SetThreadPriority(h, priority);
  // The thread stays suspended only when the caller asked for it.
  if (!(flags & CREATE_SUSPENDED)) ::ResumeThread(h);
  return t;
}

CWinApp* AfxGetApp() { return onDevice() ? afx().app : nullptr; }
CWinThread* AfxGetThread() { return afxThread().thread; }

CWnd* AfxGetMainWnd() {
  CWinThread* t = afxThread().thread;
  return t ? t->GetMainWnd() : nullptr;
}

HINSTANCE AfxGetInstanceHandle() {
  CWinApp* app = AfxGetApp();
  // Without an application instance, the address returned by sim::proc() serves as the instance
  // handle.
  return app && app->m_hInstance ? app->m_hInstance : reinterpret_cast<HINSTANCE>(&sim::proc());
}
HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

int AfxMessageBox(LPCWSTR text, UINT type, UINT) {
  CWnd* main = AfxGetMainWnd();
  CWinApp* app = AfxGetApp();
  // Main window as owner and application name as caption, each null when absent.
  return ::MessageBoxW(main ? main->m_hWnd : nullptr, text, app ? app->m_pszAppName : nullptr, type);
}

int AfxWinMain(HINSTANCE inst, HINSTANCE, LPWSTR cmd, int show) {
  CWinApp* app = AfxGetApp();
  // Needs an application object constructed beforehand on the device; otherwise the result is -1.
  if (!app) return -1;
  app->m_hInstance = inst;
  app->m_lpCmdLine = cmd;
  app->m_nCmdShow = show;
  app->m_hThread = nullptr;
  app->m_nThreadID = ::GetCurrentThreadId();
  // The application is the calling thread's framework thread until the function returns; Leave
  // clears it on every path.
  afxThread().thread = app;
  struct Leave {
    ~Leave() { afxThread().thread = nullptr; }
  } leave;
  // A failed InitInstance skips the message loop; ExitInstance supplies the exit code either way.
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

AfxProgramRegistrar::AfxProgramRegistrar(const char* name, int (*entry)(HINSTANCE, HINSTANCE, LPWSTR, int),
                                         const devemu::ResourceTable* resources) {
  static_cast<void>(sim::RegisterProgram{sim::ProgramImage{name, entry, resources}});
}
