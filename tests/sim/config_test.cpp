// device.toml: what the default image describes, and errors that name the line and key.
#include <gtest/gtest.h>

#include "support/test_image.h"

namespace {

using testimg::TestImage;

TEST(Config, DefaultImageDescribesTheFactoryDevice) {
  auto c = sim::loadImageConfig(std::filesystem::path(DEVEMU_SOURCE_DIR) / "images" / "default");
  EXPECT_EQ(c.screenWidth, 320);
  EXPECT_EQ(c.screenHeight, 240);
  EXPECT_FALSE(c.taskbar);
  EXPECT_EQ(c.timeZone.bias, -60);
  EXPECT_EQ(c.timeZone.daylightBias, -60);
  EXPECT_EQ(c.timeZone.daylightDate.wMonth, 3);
  EXPECT_EQ(c.timeZone.daylightDate.wDay, 5);  // rule form: the last week
  // A wYear of 0 selects the recurring form of a Win32 transition date, so wDay counts a week
  // within the month rather than naming a day of the month.
  EXPECT_EQ(c.timeZone.daylightDate.wYear, 0);
  EXPECT_EQ(c.startTime.wDayOfWeek, 1);        // 3 June 2024 was a Monday
  // ASSERT rather than EXPECT stops the test here, so the indexing into stores[0] and
  // partitions[1] below never runs past the end.
  ASSERT_EQ(c.stores.size(), 1u);
  ASSERT_EQ(c.stores[0].partitions.size(), 2u);
  EXPECT_EQ(c.stores[0].partitions[0].type, 0x40);
  EXPECT_EQ(c.stores[0].partitions[1].volume, u"\\AppDisk");
  // keys.at throws when the name is absent, and gtest reports the uncaught exception as a failure
  // of this test.
  EXPECT_EQ(c.keys.at("VK_VOLUME_DOWN"), 0xAEu);
  EXPECT_EQ(c.vendorGotoCE, 0);
  EXPECT_EQ(c.registryFlush.kind, sim::RegistryFlush::Explicit);  // as a stock device
}

// Each key here takes a form the default image does not use: an absolute standard date, a disabled
// vendor feature, an ejected card and a periodic registry flush.
TEST(Config, OptionalForms) {
  TestImage img;
  // The raw string's lines start at column zero because they are TOML text handed to the loader as
  // is.
  img.toml(R"(
[timezone]
standard_date = { year = 2024, month = 10, day = 27, hour = 3 }
[vendor]
has_goto_ce = false
[card]
inserted = false
[registry]
flush = "interval 500"
)");
  auto c = sim::loadImageConfig(img.path());
  // The string "interval 500" is split into the Interval kind and a 500 ms period.
  EXPECT_EQ(c.registryFlush.kind, sim::RegistryFlush::Interval);
  EXPECT_EQ(c.registryFlush.intervalMs, 500u);
  EXPECT_EQ(c.timeZone.standardDate.wYear, 2024);
  EXPECT_EQ(c.timeZone.standardDate.wDay, 27);
  EXPECT_FALSE(c.vendorGotoCE.has_value());
  EXPECT_FALSE(c.cardInserted);
}

// Each case is one malformed device.toml; loading must throw ImageError, and the message must hold
// both the location and the reason.
TEST(Config, ErrorsNameFileLineAndKey) {
  struct Case {
    std::string toml;
    std::string where;  // "device.toml:LINE: key"
    std::string what;
  };
  const Case cases[] = {
      {"colour = 1\n", "device.toml:1: colour", "unknown key"},
      {"[screen]\nwidth = 320\nheigth = 240\n", "device.toml:3: screen.heigth", "unknown key"},
      {"[screen]\nwidth = \"wide\"\n", "device.toml:2: screen.width", "expected an integer"},
      {"[screen]\nwidth = 0\n", "device.toml:2: screen.width", "out of range"},
      {"[card]\ninserted = 1\n", "device.toml:2: card.inserted", "expected true or false"},
      {"[power]\nbattery_percent = 101\n", "device.toml:2: power.battery_percent", "out of range"},
      {"[power]\nac_line = \"mains\"\n", "device.toml:2: power.ac_line", "expected \"online\""},
      {"[clock]\nstart = 2024-02-30T00:00:00\n", "device.toml:2", "day"},
      {"[clock]\nstart = \"noon\"\n", "device.toml:2: clock.start", "local date-time"},
      {"[timezone]\nstandard_date = { month = 13 }\n", "device.toml:2: timezone.standard_date.month",
       "out of range"},
      {"[timezone]\ndaylight_date = { month = 3, week = 6 }\n", "device.toml:2: timezone.daylight_date.week",
       "out of range"},
      {"[[volumes]]\nmount = \"AppDisk\"\n", "device.toml:2: volumes[0].mount", "device folder"},
      {"[[volumes]]\nmount = \"\\\\SDMMC\"\n", "device.toml:2: volumes[0].mount", "not at \\SDMMC"},
      {"[[volumes]]\nmount = \"\\\\A\"\ndir = \"../outside\"\n", "device.toml:3: volumes[0].dir", "inside the image"},
      {"[[stores]]\ndevice = \"DSK1:\"\n[[stores.partitions]]\nname = \"P\"\ntype = 256\n",
       "device.toml:5: stores[0].partitions[0].type", "out of range"},
      {"[[stores]]\nname = \"x\"\n", "stores[0].device", "missing"},
      {"[keys]\nVK_MENU = \"menu\"\n", "device.toml:2: keys.VK_MENU", "expected an integer"},
      {"[touch]\nscale_x = 9.0\n", "device.toml:2: touch.scale_x", "out of range"},
      {"[touch]\nscale_x = nan\n", "device.toml:2: touch.scale_x", "out of range"},
      {"[touch]\nscale_y = -inf\n", "device.toml:2: touch.scale_y", "out of range"},
      {"[gps]\nport = \"COM10:\"\n", "device.toml:2: gps.port", "serial port name"},
      {"[gps]\nport = \"\\\\COM2\"\n", "device.toml:2: gps.port", "serial port name"},
      {"[registry]\nflush = \"lazy\"\n", "device.toml:2: registry.flush", "expected \"explicit\", \"on-close\""},
      {"[registry]\nflush = \"interval 0\"\n", "device.toml:2: registry.flush", "MS from 1 to 86400000"},
      {"[registry]\nflush = \"interval 2s\"\n", "device.toml:2: registry.flush", "interval MS"},
      {"[registry]\nflush = \"interval 99999999999999999999\"\n", "device.toml:2: registry.flush", "interval MS"},
      {"[registry]\nflush = 2000\n", "device.toml:2: registry.flush", "expected a string"},
      {"[registry]\nsave = \"explicit\"\n", "device.toml:2: registry.save", "unknown key"},
      {"[screen\n", "device.toml:1", ""},
  };
  // SCOPED_TRACE prints the case's TOML beside any failure, so a failing row can be told apart
  // from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    TestImage img;
    img.toml(c.toml);
    // A load that succeeds fails the case; an exception of another type escapes the catch, and
    // gtest records it as an error.
    try {
      sim::loadImageConfig(img.path());
      ADD_FAILURE() << "accepted";
    } catch (const sim::ImageError& e) {
      std::string msg = e.what();
      // Both checks are substring searches, so the message may carry more text around them; the
      // last case's empty reason matches any message.
      EXPECT_NE(msg.find(c.where), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    }
  }
}

}  // namespace
