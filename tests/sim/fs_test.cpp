// Device files and folders through the Win32 calls.
#include <gtest/gtest.h>

#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

TEST(TestImageFixture, BootsAndRunsAProgram) {
  TestImage img;
  img.program("\\Windows\\Selvix.exe", "Selvix");
  auto d = img.boot();
  bool ran = false;
  testimg::runOnDevice(*d, [&] {
    ran = true;
    return 0u;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(d->fs().exists(u"\\Windows\\Selvix.exe"));
}

}  // namespace

namespace {
TEST(DefaultImage, BootsWithItsVolumesAndRegistry) {
  testimg::TestImage img;
  img.fromDefault();
  auto d = img.boot();
  EXPECT_TRUE(d->fs().exists(u"\\windows\\selvix.exe"));
  EXPECT_TRUE(d->fs().exists(u"\\AppDisk"));
  EXPECT_TRUE(d->fs().exists(u"\\RegDisk"));
  EXPECT_EQ(d->registry().getDword("HKLM\\Software\\Microsoft\\Clock", "AutoDST"), 1u);
}
}  // namespace
