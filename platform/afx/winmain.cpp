// The framework's WinMain, linked into each framework program's image as a device
// program links it from the framework library: the program defines only its
// application object. (Not in the afx library: a test binary may hold another WinMain.)
#include "afxwin.h"

extern "C" int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
  return AfxWinMain(hInstance, hPrevInstance, lpCmdLine, nCmdShow);
}
