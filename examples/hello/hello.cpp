// Hello: a device program of your own. It greets the user, notes in the registry
// whether they said OK, and leaves a file behind.
#include <windows.h>
#include <tchar.h>

#include "resource.h"

int WINAPI _tWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPTSTR lpCmdLine, int nShowCmd) {
  int answer = MessageBoxW(NULL, TEXT("Hello from your own program!"), TEXT("Hello"), MB_OKCANCEL | MB_ICONINFORMATION);

  HKEY key = NULL;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Hello"), 0, NULL, 0, 0, NULL, &key, &disposition) ==
      ERROR_SUCCESS) {
    DWORD greeted = answer == IDOK ? 1 : 0;
    RegSetValueExW(key, TEXT("Greeted"), 0, REG_DWORD, (const BYTE*)&greeted, sizeof(greeted));
    RegFlushKey(key);  // kept through a power cut, as the device's registry keeps it
    RegCloseKey(key);
  }

  HANDLE file = CreateFileW(TEXT("\\Hello.txt"), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    const char text[] = "Hello, device\r\n";
    DWORD written = 0;
    WriteFile(file, text, sizeof(text) - 1, &written, NULL);
    CloseHandle(file);
  }
  return answer == IDOK ? 0 : 1;
}
