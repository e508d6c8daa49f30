// Faults in the hardware model, as the programs meet them through the platform:
// the card's writes and reads, the power status, the GPS receiver's sentences.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sim/faults.h"
#include "platform/sim/gps.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

// Outcome of one write-then-read cycle, filled in on the device and read by the test once
// runOnDevice returns.
struct CardRun {
  BOOL wrote = FALSE;
  DWORD written = 0, error = 0;
  std::string readBack;
  // Difference in device ticks across the whole cycle, so with a slow-card fault it measures the
  // injected delay.
  uint64_t tookMs = 0;
};

// Writes 128 bytes to `path`, reads them back and times it all.
CardRun writeAndRead(sim::Device& d, const char16_t* path) {
  CardRun r;
  // The lambda runs in device context, so the Win32 calls reach the simulated platform rather than
  // the host.
  testimg::runOnDevice(d, [&] {
    std::string block(128, 0);
    // The pattern repeats a to z, so each byte has a known letter and any altered byte shows as a
    // mismatch.
    for (size_t i = 0; i < block.size(); ++i) block[i] = char('a' + i % 26);
    const DWORD start = GetTickCount();
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    r.wrote = WriteFile(h, block.data(), DWORD(block.size()), &r.written, nullptr);
    // The error is read straight after WriteFile, before the seek, read and close can overwrite
    // it.
    r.error = r.wrote ? 0 : GetLastError();
    // Rewinding is needed because the write left the pointer at byte 128, where a read would
    // return nothing.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    std::string back(128, 0);
    DWORD got = 0;
    ReadFile(h, back.data(), DWORD(back.size()), &got, nullptr);
    // Only the bytes actually read are kept, so a short read shows as a shorter string.
    r.readBack = back.substr(0, got);
    CloseHandle(h);
    r.tookMs = GetTickCount() - start;
    return 0u;
  });
  return r;
}

// Each block boots a fresh image, so the fault set up for one block never carries into the other.
TEST(Faults, TheCardFailsWhereARealCardWould) {
  // The same pattern writeAndRead writes, built once here to compare against.
  const std::string good = [] {
    std::string s(128, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 26);
    return s;
  }();
  {
    TestImage img;
    img.appendToml("[faults]\ncard = \"write-error\"\n");
    auto d = img.boot();
    CardRun card = writeAndRead(*d, u"\\SDMMC\\test.txt");
    EXPECT_FALSE(card.wrote);
    EXPECT_EQ(card.written, 0u);
    EXPECT_EQ(card.error, sim::kCardWriteFault);
    // The root volume is not the card.
    CardRun root = writeAndRead(*d, u"\\test.txt");
    EXPECT_TRUE(root.wrote);
    EXPECT_EQ(root.readBack, good);
  }
  {
    TestImage img;
    // A list sets two card faults at once; "slow 250" adds 250 ms to each card access, so one
    // write and one read take 2 x 250 = 500 ms.
    img.appendToml("[faults]\ncard = [\"corrupt\", \"slow 250\"]\n");
    auto d = img.boot();
    // The lower-case path checks that the card is found however the name is cased.
    CardRun card = writeAndRead(*d, u"\\sdmmc\\test.txt");
    EXPECT_TRUE(card.wrote);
    EXPECT_EQ(card.written, 128u);
    ASSERT_EQ(card.readBack.size(), 128u);
    EXPECT_NE(card.readBack, good);
    size_t differ = 0;
    for (size_t i = 0; i < good.size(); ++i) differ += card.readBack[i] != good[i];
    EXPECT_EQ(differ, 2u);  // bytes 7 and 71
    EXPECT_EQ(card.tookMs, 500u);  // one write and one read
    // Mended, the card gives back what it was given, at once.
    sim::applyFault(d->config().faults, "clear card");
    CardRun mended = writeAndRead(*d, u"\\SDMMC\\test.txt");
    EXPECT_EQ(mended.readBack, good);
    EXPECT_EQ(mended.tookMs, 0u);
  }
}

// The configured supply is online at 80%, yet the faults make the reported status offline at 35%.
TEST(Faults, ThePowerStatusReportsWhatTheFaultyDetectionSees) {
  TestImage img;
  img.appendToml("[power]\nac_line = \"online\"\nbattery_percent = 80\n[faults]\ncharger = \"undetected\"\nbattery = \"gauge 35\"\n");
  auto d = img.boot();
  SYSTEM_POWER_STATUS_EX s{};
  testimg::runOnDevice(*d, [&] { return GetSystemPowerStatusEx(&s, TRUE) ? 0u : 1u; });
  EXPECT_EQ(s.ACLineStatus, AC_LINE_OFFLINE);
  EXPECT_EQ(s.BatteryLifePercent, 35);
}

TEST(Faults, AReceiverWithoutAFixStillSendsValidSentences) {
  TestImage img;
  auto d = img.boot();
  // loadText gives the receiver these two NMEA sentences, both stamped 12:00:01.
  d->gps().loadText(
      "$GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*66\n"
      "$GPRMC,120001.00,A,4807.038,N,01131.000,E,0.0,0.0,030624,,,A*5D\n");
  sim::GpsFix healthy = d->gps().fixAt(0);
  // The healthy fix is taken before the fault is applied, so the two fixes compare one receiver
  // before and after.
  sim::applyFault(d->config().faults, "gps nofix");
  sim::GpsFix lost = d->gps().fixAt(0);
  // Even without a fix, every sentence still sent must carry a correct checksum.
  for (const auto& s : d->gps().sentencesAt(0)) EXPECT_TRUE(sim::GpsReceiver::checksumOk(s)) << s;
  EXPECT_FALSE(lost.valid);
  EXPECT_EQ(lost.time, "12:00:01");  // the receiver still talks
  EXPECT_EQ(lost.satellitesUsed, 0);
  EXPECT_TRUE(healthy.valid);
  // "gps silent" goes further than "nofix": no sentences at all and no signal.
  sim::applyFault(d->config().faults, "gps silent");
  EXPECT_TRUE(d->gps().sentencesAt(0).empty());
  EXPECT_FALSE(d->gps().hasSignal());
}

// A refused fault must leave the set unchanged, so after each bad string the list still holds only
// the fault applied first.
TEST(Faults, BadFaultsAreRefusedAndLeaveTheUnitAsItWas) {
  sim::Faults f;
  sim::applyFault(f, "display pixels 3");
  // The strings cover empty input, missing or negative arguments, unknown words, an out-of-range
  // gauge, a non-numeric delay and unknown targets.
  for (const char* bad : {"", "display", "display pixels", "display pixels -1", "display channel pink",
                          "key VK_MENU loose", "touch drift 1", "battery gauge 101", "card slow soon", "clear lcd",
                          "fan dead"}) {
    EXPECT_THROW(sim::applyFault(f, bad), sim::FaultError) << bad;
    EXPECT_EQ(f.list(), std::vector<std::string>{"display pixels 3"}) << bad;
  }
  // A bare "clear" removes every fault, so any() turns false.
  sim::applyFault(f, "clear");
  EXPECT_FALSE(f.any());
}

}  // namespace
