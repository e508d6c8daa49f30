// The GPS receiver's serial port: opened by name, read with ReadFile as the
// sentences arrive once a second, with the port's timeouts and the receiver's faults.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/sim/faults.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

// Two epochs, one a second, looping.
const std::string kEpoch0 =
    "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*67\r\n"
    "$GPRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,030624,,,A*5C\r\n";
const std::string kEpoch1 =
    "$GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*66\r\n"
    "$GPRMC,120001.00,A,4807.038,N,01131.000,E,0.0,0.0,030624,,,A*5D\r\n";

// An image whose receiver replays the two epochs on `port` (the default one when empty).
struct ReceiverImage : TestImage {
  // Writes both epochs into track.nmea in the image directory and appends a [gps] table naming it
  // as the source; the port key is written only when a port is given.
  explicit ReceiverImage(const std::string& port = "") {
    std::ofstream(path() / "track.nmea", std::ios::binary) << kEpoch0 + kEpoch1;
    appendToml("[gps]\nsource = \"track.nmea\"\n" + (port.empty() ? "" : "port = \"" + port + "\"\n"));
  }
};

// Opens for reading with share mode 0; COM2: is what the tests open when the image names no port.
HANDLE openPort(LPCWSTR name = u"COM2:") {
  return CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// One ReadFile of up to 1024 bytes; a failed call is recorded as a test failure, and the bytes
// that came back are returned, which may be none.
std::string readAll(HANDLE h) {
  char buf[1024];
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  return std::string(buf, got);
}

// Opened at 500 ms, the port has missed the burst at 0. At 1100 ms it holds the burst from 1000 ms
// (kEpoch1); after 2000 ms more it holds the bursts from 2000 and 3000 ms (kEpoch0 then kEpoch1).
TEST(SerialPort, ReadReturnsWhatHasArrivedSinceTheLastRead) {
  ReceiverImage img;
  auto d = img.boot();
  testimg::onDevice(*d, [&] {
    Sleep(500);
    HANDLE h = openPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readAll(h), "");  // the next burst comes at the top of the second
    Sleep(600);
    EXPECT_EQ(readAll(h), kEpoch1);
    EXPECT_EQ(readAll(h), "");
    Sleep(2000);
    EXPECT_EQ(readAll(h), kEpoch0 + kEpoch1);
    // A small buffer takes the rest on the next read.
    Sleep(1000);
    char part[10];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, part, sizeof part, &got, nullptr));
    EXPECT_EQ(std::string(part, got), kEpoch0.substr(0, 10));
    EXPECT_EQ(readAll(h), kEpoch0.substr(10));
    EXPECT_TRUE(CloseHandle(h));
  });
}

// Sixty unread bursts overflow the port's 4096-byte buffer; the oldest bytes are kept and the rest
// are dropped mid-sentence.
TEST(SerialPort, AFullBufferLosesWhatComesAfter) {
  ReceiverImage img;
  auto d = img.boot();
  testimg::onDevice(*d, [&] {
    HANDLE h = openPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Sleep(60000);  // sixty bursts, nobody reading
    std::string all(8192, '\0');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, all.data(), 8192, &got, nullptr));
    ASSERT_EQ(got, 4096u);
    all.resize(got);
    EXPECT_EQ(all.substr(0, kEpoch0.size() + kEpoch1.size()), kEpoch0 + kEpoch1);  // the oldest are kept
    EXPECT_NE(all.substr(all.size() - 2), "\r\n");  // the last sentence was cut
    Sleep(1000);
    EXPECT_EQ(readAll(h), kEpoch1);  // room again: second 61
    CloseHandle(h);
  });
}

TEST(SerialPort, TheReceiversFaultsReachThePort) {
  ReceiverImage img;
  auto d = img.boot();
  testimg::onDevice(*d, [&] {
    HANDLE h = openPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    readAll(h);
    // Faults are applied through the device's config: nofix turns the next RMC status to V without
    // a position, and silent stops the bursts until cleared.
    sim::applyFault(d->config().faults, "gps nofix");
    Sleep(1000);
    std::string lost = readAll(h);
    EXPECT_NE(lost.find("$GPRMC,120001.00,V,"), std::string::npos) << lost;
    EXPECT_EQ(lost.find("4807.038"), std::string::npos) << lost;
    sim::applyFault(d->config().faults, "gps silent");
    Sleep(3000);
    EXPECT_EQ(readAll(h), "");
    sim::applyFault(d->config().faults, "clear gps");
    Sleep(1000);
    EXPECT_EQ(readAll(h), kEpoch1);  // second 5
    CloseHandle(h);
  });
}

// Only COM4: exists. Other names fail with ERROR_DEV_NOT_EXIST, the name matches in any case, a
// second open while the port is open fails with ERROR_ACCESS_DENIED, and after a close it opens
// again.
TEST(SerialPort, OpensOnlyThePortTheReceiverIsOnAndOnlyOnce) {
  ReceiverImage img("COM4:");
  auto d = img.boot();
  testimg::onDevice(*d, [&] {
    for (LPCWSTR absent : {u"COM2:", u"COM1:", u"COM9:"}) {
      SetLastError(0);
      EXPECT_EQ(openPort(absent), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
    }
    HANDLE h = openPort(u"com4:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openPort(u"COM4:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(h));
    h = openPort(u"COM4:");
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    // What a program sends the receiver is taken and has no answer.
    DWORD put = 0;
    EXPECT_TRUE(WriteFile(h, "$PSRF100*00\r\n", 13, &put, nullptr));
    EXPECT_EQ(put, 13u);
    CloseHandle(h);
  });
  // The trace keeps the first, failed open with its path and error 55, the value of
  // ERROR_DEV_NOT_EXIST.
  auto opens = d->trace().find("CreateFileW");
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens[0]["path"], "COM2:");
  EXPECT_EQ(opens[0]["ret"]["error"], 55);
}

// The first program opens the port and never closes it; unless its ending frees the port, the
// second open would fail with ERROR_ACCESS_DENIED.
TEST(SerialPort, AProgramEndingClosesItsPort) {
  ReceiverImage img;
  auto d = img.boot();
  testimg::runOnDevice(*d, [] { return openPort() != INVALID_HANDLE_VALUE ? 0u : 1u; });
  testimg::onDevice(*d, [&] {
    HANDLE h = openPort();
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  });
}

struct TimeoutCase {
  const char* name;
  COMMTIMEOUTS timeouts;
  DWORD want;           // bytes asked for
  uint64_t returnsAt;   // device ms, the read starting at 500
  std::string gets;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class SerialTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// The read starts at 500 ms; the device time at which ReadFile returns and the bytes it gives are
// both checked.
TEST_P(SerialTimeouts, ReadWaitsAsTheTimeoutsSay) {
  const auto& c = GetParam();
  ReceiverImage img;
  auto d = img.boot();
  uint64_t returned = 0;
  std::string got;
  testimg::onDevice(*d, [&] {
    Sleep(500);
    HANDLE h = openPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, c.timeouts.ReadTotalTimeoutConstant);
    std::string buf(c.want, '\0');
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf.data(), c.want, &n, nullptr));
    returned = d->now();
    got = buf.substr(0, n);
    CloseHandle(h);
  });
  EXPECT_EQ(returned, c.returnsAt);
  EXPECT_EQ(got, c.gets);
}

// Traced from 500 ms: MAXDWORD with zero totals returns what is buffered at once; a 300 ms total
// expires at 800 ms; MAXDWORD with a total returns at the first burst (1000 ms); zero timeouts
// wait for all the bytes asked, up to the 2000 ms burst; a 50 ms interval ends at 1050 ms; 2 ×
// 1024 + 100 gives a deadline of 2648 ms, which catches the bursts at 1000 and 2000 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialTimeouts,
    ::testing::Values(
        TimeoutCase{"AtOnce", {MAXDWORD, 0, 0, 0, 0}, 1024, 500, ""},
        TimeoutCase{"TotalRunsOutBeforeTheBurst", {0, 0, 300, 0, 0}, 1024, 800, ""},
        TimeoutCase{"AnythingWithinTheTotal", {MAXDWORD, 0, 5000, 0, 0}, 1024, 1000, kEpoch1},
        TimeoutCase{"NoTimeoutsWaitsForEveryByte", {0, 0, 0, 0, 0},
                    static_cast<DWORD>(kEpoch1.size() + 10), 2000, kEpoch1 + kEpoch0.substr(0, 10)},
        TimeoutCase{"IntervalEndsAfterTheBurst", {50, 0, 0, 0, 0}, 1024, 1050, kEpoch1},
        TimeoutCase{"MultiplierCountsTheBytesAsked", {0, 2, 100, 0, 0}, 1024, 500 + 2 * 1024 + 100,
                    kEpoch1 + kEpoch0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
