// Selvix as a program image of the device: the framework's entry over the station's
// application object, and the station's resources.
#include "afximage.h"
#include "devemu/program.h"
#include "station/selvix.h"

const devemu::ResourceTable& SelvixResources();
extern CSelvixApp theApp;

namespace {

int SelvixEntry(HINSTANCE hInstance, HINSTANCE hPrev, LPWSTR cmdLine, int nShow) {
  AfxAttachApp(&theApp);
  return AfxWinMain(hInstance, hPrev, cmdLine, nShow);
}

const devemu::RegisterProgram kSelvixImage{{"Selvix", &SelvixEntry, &SelvixResources()}};

}  // namespace
