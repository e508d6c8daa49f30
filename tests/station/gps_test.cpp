// The GPS test and the "GPS Test" button: the outside viewer, started and awaited.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

#include "platform/sim/gps.h"

namespace station_test {
namespace {

// The viewer is found by its window class alone, whatever its title.
bool isViewer(const sim::WindowInfo& w) { return w.cls == u"OrbiluxView"; }

TEST(GpsTest, StartsTheViewerBesideTheStationAndWaitsForIt) {
  StationImage image;
  image.toml += "[gps]\nsource = \"track.nmea\"\n";
  // Copied to the image root, so the relative source name in the [gps] setting resolves to a file
  // inside the image.
  std::filesystem::copy_file(DEVEMU_SOURCE_DIR "/images/default/gps/track.nmea", image.img.path() / "track.nmea");
  Station s(image);
  s.start();
  // The card test is checked too, to show it waits behind the viewer.
  s.checkOnly({1005, 1020});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isViewer));
  // One launch, taken from the folder of the running Selvix.exe, here \Windows, with no
  // parameters.
  auto launches = s.dev->trace().find("ShellExecuteEx");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["path"], "\\Windows\\Orbilux.4.0.2.exe");
  EXPECT_EQ(launches[0]["verb"], "Open");
  EXPECT_EQ(launches[0]["params"], "");
  EXPECT_EQ(launches[0]["mask"], 0x440u);
  // The viewer stays up as long as the operator likes; the runner waits.
  s.sched().runFor(30000);
  // Thirty simulated seconds later there is still no question: it waits for the viewer to end, not
  // for a timeout.
  EXPECT_FALSE(s.ws().messageBox());
  EXPECT_TRUE(s.viewerRunning());
  // Clicking control 1 in the viewer ends it, and only then does the question appear.
  ASSERT_TRUE(s.ws().clickControl(1));
  // The question text has to match character for character, spacing and case included.
  s.answer(u"Is gps oK ?", IDYES);
  // Only now the card test.
  s.answer(u"Please put the SD card in the socket", IDOK);
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nGPS:OK\r\nSD:OK\r\n");
}

// Both programs sit in \Factory and the station is started from there. The launch path must follow
// the station's folder.
TEST(GpsTest, StartedFromAnotherFolderLooksThere) {
  StationImage image;
  image.img.program("\\Factory\\Selvix.exe", "Selvix").program("\\Factory\\Orbilux.4.0.2.exe", "Orbilux");
  Station s(image);
  s.start(u"\\Factory\\Selvix.exe");
  s.checkOnly({1005});
  s.pressStart();
  ASSERT_TRUE(s.waitForWindow(isViewer));
  EXPECT_EQ(s.dev->trace().find("ShellExecuteEx")[0]["path"], "\\Factory\\Orbilux.4.0.2.exe");
  // The answer map replies No to the box matched by "GPS", which gives the FAIL line.
  s.operate({{u"GPS", IDNO}});
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nGPS:FAIL\r\n");
}

class MissingViewer : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(MissingViewer, GoesStraightToTheQuestion) {
  StationImage image;
  std::filesystem::remove(image.img.host("\\Windows\\Orbilux.4.0.2.exe"));
  Station s(image);
  s.start();
  s.checkOnly({1005});
  s.pressStart();
  uint64_t pressed = s.dev->now();
  auto box = s.waitForBox();
  ASSERT_TRUE(box);
  // The question appears at the very tick Start was pressed: no simulated time passes looking for
  // or waiting on a viewer.
  EXPECT_EQ(s.dev->now(), pressed);
  s.answer(u"Is gps oK ?", GetParam().first);
  EXPECT_EQ(s.logUtf8(), std::string("Result\r\n\r\n") + GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Answers, MissingViewer,
                         ::testing::Values(std::make_pair(IDYES, "GPS:OK\r\n"), std::make_pair(IDNO, "GPS:FAIL\r\n")),
                         [](const auto& info) { return std::string(info.param.first == IDYES ? "Yes" : "No"); });

// The button runs the viewer outside a test run, so the log keeps only its header.
TEST(GpsTestButton, RunsTheViewerAndAddsNoLine) {
  StationImage image;
  Station s(image);
  s.start();
  ASSERT_TRUE(s.ws().clickControl(1014));
  ASSERT_TRUE(s.waitForWindow(isViewer));
  s.sched().runFor(5000);
  ASSERT_TRUE(s.ws().clickControl(1));
  // Settling after the viewer exits lets any late message box show before it is ruled out.
  s.runUntil([&] { return !s.viewerRunning(); });
  s.sched().settle();
  EXPECT_FALSE(s.ws().messageBox());
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\n");
  // The main dialog answers again: a run still works.
  s.checkOnly({1004});
  s.pressStart();
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nVoice:OK\r\n");
}

// fixAt takes milliseconds. 5500 falls in the epoch at index 5 (12:00:05), and 12000 wraps to
// index 0 of the 12 epochs.
TEST(GpsReceiver, ReplaysTheShippedLogOneEpochASecond) {
  testimg::TestImage img;
  auto d = img.boot();
  sim::GpsReceiver rx(*d);
  rx.loadText(readHostFile(DEVEMU_SOURCE_DIR "/images/default/gps/track.nmea"));
  ASSERT_EQ(rx.epochCount(), 12u);
  auto first = rx.fixAt(0);
  EXPECT_FALSE(first.valid);
  EXPECT_EQ(first.time, "12:00:00");
  EXPECT_EQ(first.inView.size(), 10u);
  auto later = rx.fixAt(5500);
  EXPECT_TRUE(later.valid);
  EXPECT_EQ(later.time, "12:00:05");
  EXPECT_EQ(later.date, "01.01.24");
  // NMEA gives ddmm.mmmm, so 4808.4617 is 48 degrees plus 8.4617 minutes, divided by 60 to get
  // degrees.
  EXPECT_NEAR(later.latitude, 48.0 + 8.4617 / 60, 1e-4);
  EXPECT_NEAR(later.longitude, 11.0 + 34.5848 / 60, 1e-4);
  EXPECT_EQ(later.satellitesUsed, 8);
  EXPECT_EQ(later.inView[0].prn, 3);
  EXPECT_EQ(later.inView[0].snr, 42);
  EXPECT_EQ(later.inView[9].snr, -1);  // in view, not tracked
  EXPECT_EQ(rx.fixAt(12000).time, "12:00:00");  // loops
}

TEST(GpsReceiver, SkipsSentencesWithABadChecksum) {
  auto fix = sim::GpsReceiver::parse({"$GPRMC,101010.00,A,4808.4512,N,01134.5678,E,0,0,020224,,,A*00",
                                      "$GPGGA,101011.00,,,,,0,00,99.9,,M,,M,,*5C"});
  // An empty time shows that neither sentence's time reached the fix.
  EXPECT_FALSE(fix.valid);
  EXPECT_EQ(fix.time, "");
}

}  // namespace
}  // namespace station_test
