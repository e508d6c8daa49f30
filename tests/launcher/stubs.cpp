// Programs the launcher starts in tests.
#include "launcher_fixture.h"
#include "platform/sim/catalog.h"

namespace lt {

namespace {
int Ends(HINSTANCE, HINSTANCE, LPWSTR, int) { return 0; }
int Stays(HINSTANCE, HINSTANCE, LPWSTR, int) {
  Sleep(INFINITE);
  return 0;
}
}  // namespace

void RegisterStubs() {
  static sim::RegisterProgram ends{{"lt-ends", &Ends, nullptr}};
  static sim::RegisterProgram stays{{"lt-stays", &Stays, nullptr}};
}

}  // namespace lt
