// The user-interface framework of the device: application and thread objects,
// windows and dialogs with message maps, strings, device contexts and GDI objects.
//
// Message maps: BEGIN_MESSAGE_MAP(theClass, baseClass) ... END_MESSAGE_MAP() in the
// .cpp, DECLARE_MESSAGE_MAP() in the class. Handlers are named unqualified, as in
// ON_BN_CLICKED(IDC_START, OnStart); the ON_WM_xxx entries call the handler of the
// usual name and signature (OnClose(), OnPaint(), OnTimer(UINT_PTR), ...).
//
// The program's entry: one global application object (`CMyApp theApp;`); the
// framework's WinMain, linked into the program, runs its InitInstance, and
// InitInstance returning FALSE ends the program.
//
// C++03, over either target's windows.h: device source includes it.
#pragma once
#include <windows.h>
#include <windowsx.h>
#include <tchar.h>

#define afx_msg
#ifndef PASCAL
#define PASCAL
#endif
#define AFXAPI
#define AFX_CDECL

// Forward declarations let the classes below hold pointers to one another before their full
// definitions; CWnd and CDC are declared again further down, which C++ allows.
class CWnd;
class CDC;
class CWinThread;
class CWinApp;

// ---------------------------------------------------------------- CString

class CString {
 public:
  CString();
  CString(const CString& o);
  CString(LPCTSTR s);
  // 8-bit text goes through the ANSI code page.
  CString(LPCSTR s);
  CString(TCHAR ch, int repeat = 1);
  CString(LPCTSTR s, int len);
  ~CString();
  CString& operator=(const CString& o);
  CString& operator=(LPCTSTR s);
  CString& operator=(LPCSTR s);

  // GetLength and IsEmpty read the stored count instead of scanning for the terminator, so every
  // member that changes the text must keep m_nLength in step with the buffer.
  int GetLength() const { return m_nLength; }
  bool IsEmpty() const { return m_nLength == 0; }
  void Empty();
  // Neither GetAt nor operator[] checks its index; callers must keep 0 <= i < GetLength().
  TCHAR GetAt(int i) const { return m_pchData[i]; }
  TCHAR operator[](int i) const { return m_pchData[i]; }
  // The conversion hands out the object's own buffer, not a copy, so the pointer must not outlive
  // this string.
  operator LPCTSTR() const { return m_pchData; }
  LPCTSTR GetString() const { return m_pchData; }

  CString& operator+=(const CString& o);
  CString& operator+=(LPCTSTR s);
  CString& operator+=(LPCSTR s);
  CString& operator+=(TCHAR c);
  // Each operator+ copies the left operand and appends the right one through operator+=, so a + b
  // leaves both inputs unchanged; the LPCTSTR forms let a literal stand on either side.
  friend CString operator+(const CString& a, const CString& b) { CString r(a); r += b; return r; }
  friend CString operator+(const CString& a, LPCTSTR b) { CString r(a); r += b; return r; }
  friend CString operator+(LPCTSTR a, const CString& b) { CString r(a); r += b; return r; }
  // Both equality operators go through Compare and test for zero, so a CString and a raw pointer
  // are compared the same way.
  bool operator==(const CString& o) const { return Compare(o.m_pchData) == 0; }
  bool operator==(LPCTSTR o) const { return Compare(o) == 0; }
  int Compare(LPCTSTR o) const;

  CString Left(int n) const;
  CString Mid(int first) const;
  CString Mid(int first, int n) const;
  CString Right(int n) const;
  int Find(TCHAR c, int start = 0) const;
  int Find(LPCTSTR sub, int start = 0) const;
  // GetBuffer and ReleaseBuffer are used as a pair: the caller writes into the returned buffer
  // between the two calls, and ReleaseBuffer's newLength, defaulting to -1, settles the length
  // afterwards.
  LPTSTR GetBuffer(int minLength);
  void ReleaseBuffer(int newLength = -1);

 private:
  void Assign(LPCTSTR s, int len);
  void Append(LPCTSTR s, int len);
  void Reserve(int capacity);
  TCHAR* m_pchData;  // never null: an empty string is one terminator
  // Counts the characters before the terminator; this is what GetLength and IsEmpty report.
  int m_nLength;
  int m_nAlloc;  // characters the buffer holds, terminator excluded
};

// ---------------------------------------------------------------- points and rectangles

class CPoint : public tagPOINT {
 public:
  CPoint() { x = 0, y = 0; }
  CPoint(int ix, int iy) { x = ix, y = iy; }
  CPoint(POINT p) { x = p.x, y = p.y; }
  // Unpacks the signed 16-bit coordinates that mouse messages pack into lParam, so positions left
  // of or above the client area stay negative; for example, lParam 0x0014000A gives x = 10 and y =
  // 20.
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
  // Dereferences r, so a null pointer may not be passed; the copy goes through the RECT
  // constructor.
  CRect(LPCRECT r) { *this = CRect(*r); }
  // Width and Height are plain differences, so a rectangle whose right edge lies left of its left
  // edge gives a negative width.
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // Integer division truncates: CRect(0, 0, 5, 5) has its centre at (2, 2).
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // Zero or negative extent counts as empty: CRect(10, 0, 10, 5) is empty because right equals
  // left.
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  // The test is half-open, with the left and top edges inside and the right and bottom edges
  // outside: CRect(0, 0, 10, 10) contains (0, 0) but not (10, 5).
  bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
  void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
  // Moves each side outward by dx or dy, so the width grows by 2 * dx: CRect(10, 10, 20, 20)
  // inflated by (2, 3) becomes (8, 7, 22, 23); DeflateRect passes the negated amounts.
  void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
  void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
  // These conversions let a CRect be passed wherever the API expects a RECT pointer.
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
  bool operator==(const CRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

// ---------------------------------------------------------------- objects and message maps

class CObject {
 public:
  // The virtual destructor makes deleting a derived object through a CObject pointer run the
  // derived destructors.
  virtual ~CObject() {}
};

class CCmdTarget;
class CWnd;
class CDC;
// A handler as the map keeps it; nSig tells the dispatcher its real signature.
typedef void (CCmdTarget::*AFX_PMSG)();
// Each value names the signature that the dispatcher casts an entry's pfn back to before calling
// it; AfxSig_end marks the terminating row that END_MESSAGE_MAP writes.
enum AfxSig {
  AfxSig_end = 0,
  AfxSig_vv,    // void ()
  AfxSig_lwl,   // LRESULT (WPARAM, LPARAM)
  AfxSig_vt,    // void (UINT_PTR)
  AfxSig_vup,   // void (UINT, CPoint)
  AfxSig_vW,    // void (CWnd*)
  AfxSig_vuuu,  // void (UINT, UINT, UINT)
  AfxSig_bD     // BOOL (CDC*)
};

// One row of a message map; nCode and nID carry meaning only for WM_COMMAND rows and are 0 in the
// others.
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // 0 ends the table
  UINT nCode;     // WM_COMMAND: notification code
  UINT nID;       // WM_COMMAND: control id
  UINT nSig;      // AfxSig
  AFX_PMSG pfn;
};

// Because pfnGetBaseMap is a function, a class's map reaches its base's map by calling the base's
// GetThisMessageMap, whose table is a function-local static set up on that first call.
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// Declares the pair that BEGIN_MESSAGE_MAP defines; it leaves the access at protected, so class
// members written after it are protected unless another access specifier follows.
#define DECLARE_MESSAGE_MAP()                  \
 protected:                                    \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  virtual const AFX_MSGMAP* GetMessageMap() const;

// A map with no handler names no ThisClass; C++03 has no [[maybe_unused]].
#if defined(__GNUC__)
#define AFX_MAYBE_UNUSED __attribute__((unused))
#else
#define AFX_MAYBE_UNUSED
#endif
// Defines GetMessageMap and opens GetThisMessageMap with the ThisClass and TheBaseClass typedefs
// that the ON_ macros and END_MESSAGE_MAP use, then starts the entry array; only entry macros,
// each ending in a comma, may come between this and END_MESSAGE_MAP.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                     \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                \
    typedef theClass ThisClass AFX_MAYBE_UNUSED;                                   \
    typedef baseClass TheBaseClass;                                                \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// Appends the terminating row, closes the array and links the map to the base class's map; the
// sizeof expression uses ThisClass so that a map with no entries still refers to the typedef.
#define END_MESSAGE_MAP()                                                          \
  { 0, 0, 0, AfxSig_end, (AFX_PMSG)0 }                                             \
  }                                                                                \
  ;                                                                                \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, _messageEntries}; \
  (void)sizeof(ThisClass); /* used by the entries, if any */                       \
  return &messageMap;                                                              \
  }

// A handler kept in the map's uniform type; the dispatcher casts it back to the type it had.
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif
// reinterpret_cast between pointer-to-member types gives back a usable pointer only after it is
// cast back to its original type, which is why every row records that type in nSig.
template <class PMF>
inline AFX_PMSG AfxPmsg(PMF pfn) {
  return reinterpret_cast<AFX_PMSG>(pfn);
}
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif
// The handler named in ThisClass, as a member of the given signature.
#define AFX_PMSG_OF(type, fn) AfxPmsg(static_cast<type>(&ThisClass::fn))

// The static_cast inside AFX_PMSG_OF compiles only when the named handler has exactly the given
// signature and ThisClass derives non-virtually from the class named in the cast, so a mistyped
// handler is rejected at compile time.
#define ON_COMMAND(id, fn) {WM_COMMAND, 0, (UINT)(id), AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), fn)},
// BN_CLICKED is 0 in windows.h, so this row is identical to the one ON_COMMAND builds for the same
// id.
#define ON_BN_CLICKED(id, fn) {WM_COMMAND, BN_CLICKED, (UINT)(id), AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), fn)},
// Takes any notification code, for controls whose notifications ON_BN_CLICKED does not cover.
#define ON_CONTROL(code, id, fn) \
  {WM_COMMAND, (UINT)(code), (UINT)(id), AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), fn)},
// Suits messages with no fixed handler name; the handler receives wParam and lParam unchanged and
// returns the message's result.
#define ON_MESSAGE(msg, fn) {(UINT)(msg), 0, 0, AfxSig_lwl, AFX_PMSG_OF(LRESULT (CWnd::*)(WPARAM, LPARAM), fn)},
// The ON_WM_ rows name a fixed handler, so ThisClass must declare or inherit it; the defaults in
// CWnd below satisfy this, and an inherited default simply calls Default().
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), OnClose)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), OnDestroy)},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, AfxSig_vv, AFX_PMSG_OF(void (CCmdTarget::*)(), OnPaint)},
// OnTimer takes the timer id as a UINT_PTR, matching AfxSig_vt.
#define ON_WM_TIMER() {WM_TIMER, 0, 0, AfxSig_vt, AFX_PMSG_OF(void (CWnd::*)(UINT_PTR), OnTimer)},
// The three mouse rows share the (UINT, CPoint) signature of AfxSig_vup.
#define ON_WM_LBUTTONDOWN() {WM_LBUTTONDOWN, 0, 0, AfxSig_vup, AFX_PMSG_OF(void (CWnd::*)(UINT, CPoint), OnLButtonDown)},
#define ON_WM_LBUTTONUP() {WM_LBUTTONUP, 0, 0, AfxSig_vup, AFX_PMSG_OF(void (CWnd::*)(UINT, CPoint), OnLButtonUp)},
#define ON_WM_MOUSEMOVE() {WM_MOUSEMOVE, 0, 0, AfxSig_vup, AFX_PMSG_OF(void (CWnd::*)(UINT, CPoint), OnMouseMove)},
// Both focus rows pass the other window as a CWnd*, as AfxSig_vW declares.
#define ON_WM_KILLFOCUS() {WM_KILLFOCUS, 0, 0, AfxSig_vW, AFX_PMSG_OF(void (CWnd::*)(CWnd*), OnKillFocus)},
#define ON_WM_SETFOCUS() {WM_SETFOCUS, 0, 0, AfxSig_vW, AFX_PMSG_OF(void (CWnd::*)(CWnd*), OnSetFocus)},
// Key handlers take three UINTs, as AfxSig_vuuu declares.
#define ON_WM_KEYDOWN() {WM_KEYDOWN, 0, 0, AfxSig_vuuu, AFX_PMSG_OF(void (CWnd::*)(UINT, UINT, UINT), OnKeyDown)},
#define ON_WM_KEYUP() {WM_KEYUP, 0, 0, AfxSig_vuuu, AFX_PMSG_OF(void (CWnd::*)(UINT, UINT, UINT), OnKeyUp)},
// The only row whose handler returns a value, a BOOL, as AfxSig_bD declares.
#define ON_WM_ERASEBKGND() {WM_ERASEBKGND, 0, 0, AfxSig_bD, AFX_PMSG_OF(BOOL (CWnd::*)(CDC*), OnEraseBkgnd)},

class CCmdTarget : public CObject {
 public:
  static const AFX_MSGMAP* GetThisMessageMap();
  // Each class with DECLARE_MESSAGE_MAP hides these two members; because GetMessageMap is virtual,
  // a call through a base pointer still reaches the most-derived class's map.
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // Finds the handler of a message in this class's map, then its bases'.
  const AFX_MSGMAP_ENTRY* FindMessageEntry(UINT message, UINT code, UINT id) const;
};

// ---------------------------------------------------------------- GDI objects

class CGdiObject : public CObject {
 public:
  // The wrapper owns the handle: the destructor calls DeleteObject, while Detach gives the handle
  // up without deleting it.
  HGDIOBJ m_hObject;
  CGdiObject() : m_hObject(NULL) {}
  virtual ~CGdiObject() { DeleteObject(); }
  BOOL DeleteObject();
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  operator HGDIOBJ() const { return m_hObject; }
  // Attach replaces m_hObject without freeing the handle held before, so attach to an empty
  // wrapper or Detach first; it returns TRUE only for a non-null handle.
  BOOL Attach(HGDIOBJ h) { m_hObject = h; return h != NULL; }
  HGDIOBJ Detach() { HGDIOBJ h = m_hObject; m_hObject = NULL; return h; }
};

class CBitmap : public CGdiObject {
 public:
  BOOL LoadBitmap(UINT nIDResource);
  BOOL LoadBitmap(LPCWSTR lpszResourceName);
  BOOL CreateCompatibleBitmap(CDC* pDC, int nWidth, int nHeight);
  // GetObjectW fills the BITMAP and returns the number of bytes written, 0 on failure.
  int GetBitmap(BITMAP* pBitMap) { return GetObjectW(m_hObject, sizeof(BITMAP), pBitMap); }
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
};

class CBrush : public CGdiObject {
 public:
  CBrush() {}
  // Creates the brush at once; the base destructor deletes it.
  explicit CBrush(COLORREF crColor) { m_hObject = ::CreateSolidBrush(crColor); }
  BOOL CreateSolidBrush(COLORREF crColor);
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
};

class CDC : public CObject {
 public:
  HDC m_hDC;
  CDC() : m_hDC(NULL) {}
  virtual ~CDC();
  static CDC* FromHandle(HDC h);
  HDC GetSafeHdc() const { return m_hDC; }
  operator HDC() const { return m_hDC; }
  // Like CGdiObject::Attach, it overwrites m_hDC and reports only whether the new handle is
  // non-null.
  BOOL Attach(HDC h) { m_hDC = h; return h != NULL; }
  HDC Detach() { HDC h = m_hDC; m_hDC = NULL; return h; }

  BOOL CreateCompatibleDC(CDC* pDC);
  BOOL DeleteDC();
  CGdiObject* SelectObject(CGdiObject* pObject);
  CBitmap* SelectObject(CBitmap* pBitmap);
  CBrush* SelectObject(CBrush* pBrush);
  // The raw form returns the previously selected handle itself, with no wrapper.
  HGDIOBJ SelectObject(HGDIOBJ h) { return ::SelectObject(m_hDC, h); }
  // A null pBrush passes a NULL brush handle to the API.
  void FillRect(LPCRECT lpRect, CBrush* pBrush) { ::FillRect(m_hDC, lpRect, pBrush ? static_cast<HBRUSH>(pBrush->m_hObject) : NULL); }
  void FillSolidRect(LPCRECT lpRect, COLORREF clr);
  BOOL BitBlt(int x, int y, int nWidth, int nHeight, CDC* pSrcDC, int xSrc, int ySrc, DWORD dwRop) {
    // A null pSrcDC passes a NULL source, which suits raster operations that do not read a source,
    // such as PATCOPY.
    return ::BitBlt(m_hDC, x, y, nWidth, nHeight, pSrcDC ? pSrcDC->m_hDC : NULL, xSrc, ySrc, dwRop);
  }
  BOOL PatBlt(int x, int y, int nWidth, int nHeight, DWORD dwRop) { return ::PatBlt(m_hDC, x, y, nWidth, nHeight, dwRop); }
  COLORREF SetPixel(int x, int y, COLORREF crColor) { return ::SetPixel(m_hDC, x, y, crColor); }
  COLORREF SetPixel(POINT p, COLORREF crColor) { return ::SetPixel(m_hDC, p.x, p.y, crColor); }
  COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
  COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
  COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  int DrawText(const CString& str, LPRECT lpRect, UINT nFormat) {
    // CString goes to the W functions through its LPCTSTR conversion, so these members compile
    // only where TCHAR is WCHAR; the explicit length spares the API a scan for the terminator.
    return ::DrawTextW(m_hDC, str, str.GetLength(), lpRect, nFormat);
  }
  BOOL TextOut(int x, int y, const CString& str) {
    // No options, clipping rectangle or spacing array are passed, so the text is drawn with the
    // DC's current font, colours and background mode.
    return ::ExtTextOutW(m_hDC, x, y, 0, NULL, str, str.GetLength(), NULL);
  }

 private:
  // SelectObject hands back pointers into these members rather than new objects, so such a pointer
  // must not outlive this CDC.
  CGdiObject selected_;  // wrapper handed back by SelectObject
  CBitmap selectedBitmap_;
  CBrush selectedBrush_;
};

class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  virtual ~CPaintDC();
  PAINTSTRUCT m_ps;

 protected:
  HWND m_hWnd;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* pWnd);
  virtual ~CClientDC();

 protected:
  HWND m_hWnd;
};

// ---------------------------------------------------------------- windows

class CWnd : public CCmdTarget {
 public:
  HWND m_hWnd;

  CWnd();
  explicit CWnd(HWND marker);
  virtual ~CWnd();

  // A window object for a handle: the permanent one if the window has one, else a
  // temporary kept for the life of the process.
  static CWnd* FromHandle(HWND hWnd);
  static CWnd* FromHandlePermanent(HWND hWnd);
  HWND GetSafeHwnd() const { return m_hWnd; }
  // Lets a CWnd be passed wherever the API takes an HWND.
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

  // SendMessage returns only after the target's procedure has handled the message; PostMessage
  // queues it and returns at once.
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
  // The cast keeps high style bits such as WS_POPUP as unsigned flags.
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
  DWORD GetExStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }
  BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  BOOL ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
  }
  // Turns the rectangle's edges into a size: CRect(10, 20, 110, 70) moves the window to (10, 20)
  // with width 100 and height 50.
  void MoveWindow(LPCRECT r, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, bRepaint);
  }
  BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
  // A null rectangle invalidates the whole client area.
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, NULL, bErase); }
  void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  // The child's handle goes through FromHandle, so the result may be a temporary object rather
  // than the permanent one.
  CWnd* GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  // With a null lpfnTimer, the timer posts WM_TIMER to this window, which an ON_WM_TIMER row
  // routes to OnTimer.
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = NULL) {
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
  // Returns the window that held the focus before, wrapped by FromHandle.
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetDlgItemText(int nID, LPCWSTR lpszString) { ::SetDlgItemTextW(m_hWnd, nID, lpszString); }
  void CheckDlgButton(int nIDButton, UINT nCheck) { ::CheckDlgButton(m_hWnd, nIDButton, nCheck); }
  UINT IsDlgButtonChecked(int nIDButton) const { return ::IsDlgButtonChecked(m_hWnd, nIDButton); }
  int MessageBox(LPCWSTR lpszText, LPCWSTR lpszCaption = NULL, UINT nType = MB_OK) {
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
  }

  // The window procedure of framework windows: the message map, else Default().
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  // The default processing of the message being handled.
  LRESULT Default();
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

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
  WNDPROC m_pfnSuper;  // the window's own procedure, for Default()
  void SubclassWindowProc(HWND hWnd);
  static LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  MSG m_current;  // the message being handled, for Default()

 private:
  // Declared private and left undefined, so copying a CWnd fails to compile outside the class and
  // fails to link inside it.
  CWnd(const CWnd&);
  CWnd& operator=(const CWnd&);
};

class CDialog : public CWnd {
 public:
  CDialog();
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = NULL);
  explicit CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd = NULL);
  virtual ~CDialog();

  virtual INT_PTR DoModal();
  BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = NULL);
  virtual BOOL OnInitDialog();
  void EndDialog(int nResult);
  virtual BOOL PreTranslateMessage(MSG* pMsg);

  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

  // ---- framework plumbing
  static BOOL AfxDlgProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // Protected and virtual, so derived dialogs can override how the OK and Cancel commands close
  // them.
  virtual void OnOK();
  virtual void OnCancel();

  UINT m_nIDHelp;
  LPCWSTR m_lpszTemplateName;
  CWnd* m_pParentWnd;
  INT_PTR m_nModalResult;
  bool m_bModal;
};

// ---------------------------------------------------------------- threads and the application

typedef UINT (*AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
 public:
  CWinThread();
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam);
  virtual ~CWinThread();

  CWnd* m_pMainWnd;
  CWnd* m_pActiveWnd;
  BOOL m_bAutoDelete;
  HANDLE m_hThread;
  DWORD m_nThreadID;

  // The active window, when set, takes precedence over the main window.
  virtual CWnd* GetMainWnd() { return m_pActiveWnd ? m_pActiveWnd : m_pMainWnd; }
  // A plain thread object does nothing by default; CWinApp overrides this to return TRUE so that
  // the program goes on past InitInstance.
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  virtual int Run();
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  // These members act on m_hThread, so they need the thread to have been created first.
  BOOL SetThreadPriority(int nPriority) { return ::SetThreadPriority(m_hThread, nPriority); }
  int GetThreadPriority() { return ::GetThreadPriority(m_hThread); }
  DWORD ResumeThread() { return ::ResumeThread(m_hThread); }
  operator HANDLE() const { return m_hThread; }

  // A worker thread's function and its argument, as given to the second constructor.
  AFX_THREADPROC m_pfnThreadProc;
  LPVOID m_pThreadParams;
};

class CWinApp : public CWinThread {
 public:
  // lpszAppName defaults to NULL, so a program may construct its application object without naming
  // it.
  explicit CWinApp(LPCWSTR lpszAppName = NULL);
  virtual ~CWinApp();

  LPCWSTR m_pszAppName;
  HINSTANCE m_hInstance;
  LPWSTR m_lpCmdLine;
  int m_nCmdShow;

  virtual BOOL InitInstance() { return TRUE; }
};

// Only pfnThreadProc and pParam are required; the remaining arguments default to normal priority
// and zero for the stack size, the creation flags and the security attributes.
CWinThread* AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                           UINT nStackSize = 0, DWORD dwCreateFlags = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = NULL);
CWnd* AfxGetMainWnd();
CWinApp* AfxGetApp();
CWinThread* AfxGetThread();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// Unlike CWnd::MessageBox, it takes no owner window and no caption.
int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);

// ---------------------------------------------------------------- program entry

// The framework's WinMain runs the application object's InitInstance, then Run.
int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
