// Core library: errors, threads, events and waits, time, processes, libraries,
// debug output and the small string helpers device code relies on.
#pragma once
#include "win/types.h"

// ---- errors
#define ERROR_SUCCESS 0L
// Win32 error codes as GetLastError reports them; the values are Win32's own, which is why the
// list is not strictly in numeric order.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_TIMEOUT 1460L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_DEVICE_NOT_AVAILABLE 4319L

// The code left by the last call that failed; a later call may change it, so read it at once after
// a call reports failure.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// ---- handles, threads, events, waits
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// The most handles WaitForMultipleObjects takes in nCount.
#define MAXIMUM_WAIT_OBJECTS 64

// The func argument of EventModify, which the inline SetEvent, ResetEvent and PulseEvent wrap. A
// pulse sets the event and resets it again, releasing only the threads already waiting.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3
#define EVENT_ALL_ACCESS 0x001F0003u
#define SYNCHRONIZE 0x00100000u

// Priority numbers fall as priority rises: 0 is time-critical and 7 is idle, so a smaller number
// means a higher priority.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
// CREATE_SUSPENDED holds a new thread until ResumeThread. STILL_ACTIVE is the exit code reported
// while a thread or process runs, so one that returns this code cannot be told from a running one.
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 0x00000103u

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

BOOL CloseHandle(HANDLE hObject);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpsa, DWORD cbStack, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
DWORD ResumeThread(HANDLE hThread);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
void ExitThread(DWORD dwExitCode);

// With bManualReset FALSE, the event resets itself as it releases one waiter; a name lets
// OpenEventW reach the same event.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL EventModify(HANDLE hEvent, DWORD func);
inline BOOL SetEvent(HANDLE h) { return EventModify(h, EVENT_SET); }
inline BOOL ResetEvent(HANDLE h) { return EventModify(h, EVENT_RESET); }
inline BOOL PulseEvent(HANDLE h) { return EventModify(h, EVENT_PULSE); }
// A timeout of 0 tests the handle and returns without blocking.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, CONST HANDLE* lpHandles, BOOL fWaitAll, DWORD dwMilliseconds);
void Sleep(DWORD dwMilliseconds);

// ---- time
#define TIME_ZONE_ID_UNKNOWN 0u
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// Bias is in minutes, with UTC = local time + Bias. A zone one hour east of UTC has Bias -60, so
// 13:00 local is 12:00 UTC. StandardBias and DaylightBias are added to Bias in their season.
typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;
// Fixes the record at the device's size: 4 + 64 + 16 + 4 + 64 + 16 + 4 = 172 bytes, with
// SYSTEMTIME taking 16 bytes.
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

// Milliseconds since start-up in a DWORD, which wraps after about 49.7 days; measure spans as
// unsigned now - start, which stays right across the wrap.
DWORD GetTickCount();
void GetLocalTime(LPSYSTEMTIME lpSystemTime);
BOOL SetLocalTime(CONST SYSTEMTIME* lpSystemTime);
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL SetSystemTime(CONST SYSTEMTIME* lpSystemTime);
BOOL SystemTimeToFileTime(CONST SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
BOOL FileTimeToSystemTime(CONST FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
LONG CompareFileTime(CONST FILETIME* a, CONST FILETIME* b);
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation);
BOOL SetTimeZoneInformation(CONST TIME_ZONE_INFORMATION* lpTimeZoneInformation);
void SetDaylightTime(DWORD dst);

// ---- processes and libraries
#define CREATE_NEW_CONSOLE 0x00000010u
// Filled by CreateProcessW; the caller owns both handles and closes each with CloseHandle.
typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;
typedef void* LPSTARTUPINFOW;

BOOL CreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES psaProcess,
                    LPSECURITY_ATTRIBUTES psaThread, BOOL fInheritHandles, DWORD fdwCreate, LPVOID pvEnvironment,
                    LPCWSTR pszCurDir, LPSTARTUPINFOW psiStartInfo, LPPROCESS_INFORMATION pProcInfo);
// A program's entry point, called by the loader when its process starts. Named as the
// device names it: the image exports it unmangled.
extern "C" int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
BOOL TerminateProcess(HANDLE hProcess, DWORD uExitCode);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
// GetProcAddressW's result must be cast to the export's real signature before it is called.
typedef int (*FARPROC)();
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);

// ---- memory
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
typedef HANDLE HLOCAL;
HLOCAL LocalAlloc(UINT uFlags, UINT uBytes);
HLOCAL LocalFree(HLOCAL hMem);

// ---- debug output
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
void OutputDebugStringW(LPCWSTR lpOutputString);


// ---- strings
#define CP_ACP 0u
#define CP_UTF8 65001u
// An input length of -1 converts up to and including the terminating NUL; an output size of 0
// returns the count needed without writing anything.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar);
// wsprintfW knows %s %d %i %u %c %x %X %% with optional '-', '0', width; at most 1024 characters
// are written, as on the device.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
size_t wcslen(const WCHAR* s);
WCHAR* wcscpy(WCHAR* dst, const WCHAR* src);
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n);
WCHAR* wcscat(WCHAR* dst, const WCHAR* src);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
const WCHAR* wcschr(const WCHAR* s, WCHAR c);
// Non-const overloads for the same search: a writable string gives back a writable pointer, cast
// from the const version's result.
inline WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }
inline WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }
#define lstrlenW(s) ((int)wcslen(s))
#define lstrcpyW wcscpy
#define lstrcatW wcscat
#define _tcslen wcslen
