// A program image with one global, for the loader's tests: its exit code is how many
// starts its globals have seen. With "wait" on its command line it stays until the
// named event "CounterGo" is set, so that two processes of it live at once.
#include <windows.h>

int g_starts = 0;

extern "C" int WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
  ++g_starts;
  if (lpCmdLine && lpCmdLine[0] == 'w') {
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, TEXT("CounterGo"));
    WaitForSingleObject(go, INFINITE);
    CloseHandle(go);
  }
  return g_starts;
}
