// A program image that needs a call no device has: the device's loader refuses it.
#include <windows.h>

extern "C" void NoSuchPlatformCall(void);

extern "C" int WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  NoSuchPlatformCall();
  return 0;
}
