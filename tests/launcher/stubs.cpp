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

namespace {
// The tests that call into the launcher share one copy of its globals (the program's
// sources linked into this binary): each test starts with them as a fresh image has them.
struct FreshLauncherGlobals : ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    Storage() = StorageState();
    Dst() = DstState();
  }
};
const bool kFreshGlobals = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLauncherGlobals);
  return true;
}();
}  // namespace
