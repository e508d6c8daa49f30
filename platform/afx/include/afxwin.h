// The user-interface framework of the device: application and thread objects,
// windows and dialogs with message maps, strings, device contexts and GDI objects.
//
// Message maps: BEGIN_MESSAGE_MAP(theClass, baseClass) ... END_MESSAGE_MAP() in the
// .cpp, DECLARE_MESSAGE_MAP() in the class. Handlers are named unqualified, as in
// ON_BN_CLICKED(IDC_START, OnStart); the ON_WM_xxx entries call the handler of the
// usual name and signature (OnClose(), OnPaint(), OnTimer(UINT_PTR), ...).
//
// The program's entry: AFX_PROGRAM_IMAGE(CMyApp, "Name", &resources) in place of the
// global application object; the object lives in the process (built when it starts,
// destroyed when it ends), and InitInstance returning FALSE ends the program.
#pragma once
#include <string>

#include "windows.h"

namespace devemu {
struct ResourceTable;
}

#define afx_msg
#define PASCAL
#define AFXAPI
#define AFX_CDECL

class CWnd;
class CDC;
class CWinThread;
class CWinApp;

// ---------------------------------------------------------------- CString

class CString {
 public:
  CString() = default;
  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString(LPCWSTR s) : s_(s ? s : u"") {}
  // 8-bit text goes through the ANSI code page.
  CString(LPCSTR s);
  CString(WCHAR ch, int repeat = 1) : s_(repeat > 0 ? repeat : 0, ch) {}
  CString(LPCWSTR s, int len) : s_(s ? std::u16string(s, len) : std::u16string()) {}
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  CString& operator=(LPCWSTR s) { s_ = s ? s : u""; return *this; }
  CString& operator=(LPCSTR s) { return *this = CString(s); }

  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  WCHAR GetAt(int i) const { return s_.at(i); }
  WCHAR operator[](int i) const { return s_.at(i); }
  operator LPCWSTR() const { return s_.c_str(); }
  LPCWSTR GetString() const { return s_.c_str(); }

  CString& operator+=(const CString& o) { s_ += o.s_; return *this; }
  CString& operator+=(LPCWSTR s) { if (s) s_ += s; return *this; }
  CString& operator+=(LPCSTR s) { return *this += CString(s); }
  CString& operator+=(WCHAR c) { s_ += c; return *this; }
  friend CString operator+(const CString& a, const CString& b) { CString r(a); r += b; return r; }
  friend CString operator+(const CString& a, LPCWSTR b) { CString r(a); r += b; return r; }
  friend CString operator+(LPCWSTR a, const CString& b) { CString r(a); r += b; return r; }
  bool operator==(const CString& o) const { return s_ == o.s_; }
  bool operator==(LPCWSTR o) const { return s_ == (o ? o : u""); }
  int Compare(LPCWSTR o) const { return s_.compare(o ? o : u""); }

  CString Left(int n) const { return CString(s_.substr(0, n < 0 ? 0 : n)); }
  CString Mid(int first) const { return first >= GetLength() ? CString() : CString(s_.substr(first)); }
  CString Mid(int first, int n) const { return first >= GetLength() ? CString() : CString(s_.substr(first, n)); }
  CString Right(int n) const { return n >= GetLength() ? *this : CString(s_.substr(s_.size() - n)); }
  int Find(WCHAR c, int start = 0) const {
    auto p = s_.find(c, start);
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
  }
  int Find(LPCWSTR sub, int start = 0) const {
    auto p = s_.find(sub, start);
    return p == std::u16string::npos ? -1 : static_cast<int>(p);
  }
  LPWSTR GetBuffer(int minLength);
  void ReleaseBuffer(int newLength = -1);

  const std::u16string& str() const { return s_; }

 private:
  explicit CString(std::u16string s) : s_(std::move(s)) {}
  std::u16string s_;
};

// ---------------------------------------------------------------- points and rectangles

class CPoint : public tagPOINT {
 public:
  CPoint() { x = 0, y = 0; }
  CPoint(int ix, int iy) { x = ix, y = iy; }
  CPoint(POINT p) { x = p.x, y = p.y; }
  CPoint(LPARAM lp) { x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp); }
  bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
};

class CSize : public tagSIZE {
 public:
  CSize() { cx = 0, cy = 0; }
  CSize(int w, int h) { cx = w, cy = h; }
};

class CRect : public tagRECT {
 public:
  CRect() { left = top = right = bottom = 0; }
  CRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  CRect(const RECT& r) { left = r.left, top = r.top, right = r.right, bottom = r.bottom; }
  CRect(LPCRECT r) { *this = CRect(*r); }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
  void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
  void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
  bool operator==(const CRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// ---------------------------------------------------------------- objects and message maps

class CObject {
 public:
  virtual ~CObject() = default;
};

class CCmdTarget;
typedef LRESULT (*AFX_MSGCALL)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 ends the table
  UINT nCode;     // WM_COMMAND: notification code
  UINT nID;       // WM_COMMAND: control id
  AFX_MSGCALL pfn;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                  \
 protected:                                    \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                \
    [[maybe_unused]] typedef theClass ThisClass;                                   \
    typedef baseClass TheBaseClass;                                                \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                          \
  { 0, 0, 0, nullptr }                                                             \
  }                                                                                \
  ;                                                                                \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, _messageEntries}; \
  return &messageMap;                                                              \
  }

#define AFX_HANDLER(body) \
  [](CCmdTarget* t_, WPARAM wParam, LPARAM lParam) -> LRESULT { \
    auto* p_ = static_cast<ThisClass*>(t_); (void)p_; (void)wParam; (void)lParam; body; }

#define ON_COMMAND(id, fn) {WM_COMMAND, 0, (UINT)(id), AFX_HANDLER(p_->fn(); return 0)},
#define ON_BN_CLICKED(id, fn) {WM_COMMAND, BN_CLICKED, (UINT)(id), AFX_HANDLER(p_->fn(); return 0)},
#define ON_CONTROL(code, id, fn) {WM_COMMAND, (UINT)(code), (UINT)(id), AFX_HANDLER(p_->fn(); return 0)},
#define ON_MESSAGE(msg, fn) {(UINT)(msg), 0, 0, AFX_HANDLER(return p_->fn(wParam, lParam))},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, AFX_HANDLER(p_->OnClose(); return 0)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, AFX_HANDLER(p_->OnDestroy(); return 0)},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, AFX_HANDLER(p_->OnPaint(); return 0)},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, AFX_HANDLER(p_->OnTimer((UINT_PTR)wParam); return 0)},
#define ON_WM_LBUTTONDOWN() \
  {WM_LBUTTONDOWN, 0, 0, AFX_HANDLER(p_->OnLButtonDown((UINT)wParam, CPoint(lParam)); return 0)},
#define ON_WM_LBUTTONUP() \
  {WM_LBUTTONUP, 0, 0, AFX_HANDLER(p_->OnLButtonUp((UINT)wParam, CPoint(lParam)); return 0)},
#define ON_WM_MOUSEMOVE() \
  {WM_MOUSEMOVE, 0, 0, AFX_HANDLER(p_->OnMouseMove((UINT)wParam, CPoint(lParam)); return 0)},
#define ON_WM_KILLFOCUS() \
  {WM_KILLFOCUS, 0, 0, AFX_HANDLER(p_->OnKillFocus(CWnd::FromHandle((HWND)wParam)); return 0)},
#define ON_WM_SETFOCUS() \
  {WM_SETFOCUS, 0, 0, AFX_HANDLER(p_->OnSetFocus(CWnd::FromHandle((HWND)wParam)); return 0)},
#define ON_WM_KEYDOWN() \
  {WM_KEYDOWN, 0, 0, AFX_HANDLER(p_->OnKeyDown((UINT)wParam, LOWORD(lParam), HIWORD(lParam)); return 0)},
#define ON_WM_KEYUP() \
  {WM_KEYUP, 0, 0, AFX_HANDLER(p_->OnKeyUp((UINT)wParam, LOWORD(lParam), HIWORD(lParam)); return 0)},
#define ON_WM_ERASEBKGND() \
  {WM_ERASEBKGND, 0, 0, AFX_HANDLER(return p_->OnEraseBkgnd(CDC::FromHandle((HDC)wParam)))},

class CCmdTarget : public CObject {
 public:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // Finds the handler of a message in this class's map, then its bases'.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT code, UINT id) const;
};

// ---------------------------------------------------------------- GDI objects

class CGdiObject : public CObject {
 public:
  HGDIOBJ m_hObject = nullptr;
  ~CGdiObject() override { DeleteObject(); }
  BOOL DeleteObject();
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  operator HGDIOBJ() const { return m_hObject; }
  BOOL Attach(HGDIOBJ h) { m_hObject = h; return h != nullptr; }
  HGDIOBJ Detach() { HGDIOBJ h = m_hObject; m_hObject = nullptr; return h; }
};

class CBitmap : public CGdiObject {
 public:
  BOOL LoadBitmap(UINT nIDResource);
  BOOL LoadBitmap(LPCWSTR lpszResourceName);
  BOOL CreateCompatibleBitmap(CDC* pDC, int nWidth, int nHeight);
  int GetBitmap(BITMAP* pBitMap) { return GetObjectW(m_hObject, sizeof(BITMAP), pBitMap); }
  operator HBITMAP() const { return m_hObject; }
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  explicit CBrush(COLORREF crColor) { m_hObject = ::CreateSolidBrush(crColor); }
  BOOL CreateSolidBrush(COLORREF crColor);
  operator HBRUSH() const { return m_hObject; }
};

class CDC : public CObject {
 public:
  HDC m_hDC = nullptr;
  CDC() = default;
  ~CDC() override;
  static CDC* FromHandle(HDC h);
  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }
  BOOL Attach(HDC h) { m_hDC = h; return h != nullptr; }
  HDC Detach() { HDC h = m_hDC; m_hDC = nullptr; return h; }

  BOOL CreateCompatibleDC(CDC* pDC);
  BOOL DeleteDC();
  CGdiObject* SelectObject(CGdiObject* pObject);
  CBitmap* SelectObject(CBitmap* pBitmap);
  CBrush* SelectObject(CBrush* pBrush);
  HGDIOBJ SelectObject(HGDIOBJ h) { return ::SelectObject(m_hDC, h); }
  void FillRect(LPCRECT lpRect, CBrush* pBrush) { ::FillRect(m_hDC, lpRect, pBrush ? pBrush->m_hObject : nullptr); }
  void FillSolidRect(LPCRECT lpRect, COLORREF clr);
  BOOL BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, DWORD dwRop) {
    return ::BitBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : nullptr, xSrc, ySrc, dwRop);
  }
  BOOL PatBlt(int x, int y, int nWidth, int nHeight, DWORD dwRop) { return ::PatBlt(m_hDC, x, y, nWidth, nHeight, dwRop); }
  COLORREF SetPixel(int x, int y, COLORREF crColor) { return ::SetPixel(m_hDC, x, y, crColor); }
  COLORREF SetPixel(POINT p, COLORREF crColor) { return ::SetPixel(m_hDC, p.x, p.y, crColor); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
  COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
  COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  int DrawText(const CString& str, LPRECT lpRect, UINT nFormat) {
    return ::DrawTextW(m_hDC, str, str.GetLength(), lpRect, nFormat);
  }
  BOOL TextOut(int x, int y, const CString& str) {
    return ::ExtTextOutW(m_hDC, x, y, 0, nullptr, str, str.GetLength(), nullptr);
  }

 private:
  CGdiObject selected_;  // wrapper handed back by SelectObject
  CBitmap selectedBitmap_;
  CBrush selectedBrush_;
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd = nullptr;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* pWnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd = nullptr;
};

// ---------------------------------------------------------------- windows

class CWnd : public CCmdTarget {
 public:
  HWND m_hWnd = nullptr;

  CWnd() = default;
  explicit CWnd(HWND marker) : m_hWnd(marker) {}
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // A window object for a handle: the permanent one if the window has one, else a
  // temporary kept for the life of the process.
  static CWnd* FromHandle(HWND hWnd);
  static CWnd* FromHandlePermanent(HWND hWnd);
  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return GetSafeHwnd(); }
  BOOL Attach(HWND hWnd);
  HWND Detach();

  // Markers for SetWindowPos.
  static const CWnd wndTop;
  static const CWnd wndBottom;
  static const CWnd wndTopMost;
  static const CWnd wndNoTopMost;

  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual BOOL DestroyWindow();
  virtual void PostNcDestroy() {}

  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
  }
  void SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
  int GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const {
    return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
  }
  void GetWindowText(CString& rString) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }
  BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  BOOL ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
  }
  void MoveWindow(LPCRECT r, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, bRepaint);
  }
  BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
  void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  CWnd* GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
  }
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
  void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
  void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
  void ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
  void ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetDlgItemText(int nID, LPCWSTR lpszString) { ::SetDlgItemTextW(m_hWnd, nID, lpszString); }
  void CheckDlgButton(int nIDButton, UINT nCheck) { ::CheckDlgButton(m_hWnd, nIDButton, nCheck); }
  UINT IsDlgButtonChecked(int nIDButton) const { return ::IsDlgButtonChecked(m_hWnd, nIDButton); }
  int MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption = nullptr, UINT nType = MB_OK) {
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
  }

  // The window procedure of framework windows: the message map, else Default().
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // The default processing of the message being handled.
  LRESULT Default();
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

  // Default handlers (the default processing of their message).
  afx_msg void OnClose() { Default(); }
  afx_msg void OnDestroy() { Default(); }
  afx_msg void OnPaint() { Default(); }
  afx_msg void OnTimer(UINT_PTR) { Default(); }
  afx_msg void OnLButtonDown(UINT, CPoint) { Default(); }
  afx_msg void OnLButtonUp(UINT, CPoint) { Default(); }
  afx_msg void OnMouseMove(UINT, CPoint) { Default(); }
  afx_msg void OnKillFocus(CWnd*) { Default(); }
  afx_msg void OnSetFocus(CWnd*) { Default(); }
  afx_msg void OnKeyDown(UINT, UINT, UINT) { Default(); }
  afx_msg void OnKeyUp(UINT, UINT, UINT) { Default(); }
  afx_msg BOOL OnEraseBkgnd(CDC*) { return (BOOL)Default(); }

  // ---- framework plumbing
  WNDPROC m_pfnSuper = nullptr;  // the window's own procedure, for Default()
  void SubclassWindowProc(HWND hWnd);
  static LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  MSG m_current{};  // the message being handled, for Default()
};

class CDialog : public CWnd {
 public:
  CDialog() = default;
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  explicit CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd = nullptr);
  ~CDialog() override;

  virtual INT_PTR DoModal();
  BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  virtual BOOL OnInitDialog();
  void EndDialog(int nResult);
  BOOL PreTranslateMessage(MSG* pMsg) override;

  static const AFX_MSGMAP* GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;

  // ---- framework plumbing
  static BOOL AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  virtual void OnOK();
  virtual void OnCancel();

  UINT m_nIDHelp = 0;
  LPCWSTR m_lpszTemplateName = nullptr;
  CWnd* m_pParentWnd = nullptr;
  INT_PTR m_nModalResult = -1;
  bool m_bModal = false;
};

// ---------------------------------------------------------------- threads and the application

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
 public:
  CWinThread() = default;
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam) : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}
  ~CWinThread() override;

  CWnd* m_pMainWnd = nullptr;
  CWnd* m_pActiveWnd = nullptr;
  BOOL m_bAutoDelete = TRUE;
  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;

  virtual CWnd* GetMainWnd() { return m_pActiveWnd ? m_pActiveWnd : m_pMainWnd; }
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  virtual int Run();
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  BOOL SetThreadPriority(int nPriority) { return ::SetThreadPriority(m_hThread, nPriority); }
  int GetThreadPriority() { return ::GetThreadPriority(m_hThread); }
  DWORD ResumeThread() { return ::ResumeThread(m_hThread); }
  operator HANDLE() const { return m_hThread; }

  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;
};

class CWinApp : public CWinThread {
 public:
  explicit CWinApp(LPCWSTR lpszAppName = nullptr);
  ~CWinApp() override;

  LPCWSTR m_pszAppName = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPWSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = 0;

  BOOL InitInstance() override { return TRUE; }
};

CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
CWnd* AfxGetMainWnd();
CWinApp* AfxGetApp();
CWinThread* AfxGetThread();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

// ---------------------------------------------------------------- program entry

// The program's WinMain: builds nothing, runs the application object's InitInstance.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

struct AfxProgramRegistrar {
  AfxProgramRegistrar(const char* name, int (*entry)(HINSTANCE, HINSTANCE, LPWSTR, int),
                      const devemu::ResourceTable* resources);
};

#define AFX_PROGRAM_IMAGE(appClass, name, resources)                                        \
  static int afxProgramEntry_##appClass(HINSTANCE h, HINSTANCE p, LPWSTR cmd, int show) { \
    ProcessState<appClass>();                                                             \
    return AfxWinMain(h, p, cmd, show);                                                   \
  }                                                                                       \
  static AfxProgramRegistrar afxProgramRegistrar_##appClass(name, &afxProgramEntry_##appClass, resources);
