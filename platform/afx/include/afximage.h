// A framework program built into the host binary rather than loaded from its image
// file (the platform's own tests): AFX_PROGRAM_IMAGE(CMyApp, "Name", &resources)
// registers it, and the application object lives in the process (built when it
// starts, destroyed when it ends). Device programs have a global application object.
#pragma once
#include "afxwin.h"
#include "procstate.h"

namespace devemu {
struct ResourceTable;
}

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
