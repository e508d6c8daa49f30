// The card test: a 4096-byte pattern written to \SDMMC\test.txt decides by itself.
#include "station_fixture.h"

#include <nlohmann/json.hpp>

namespace station_test {
namespace {

// Byte i is 'a' + i % 26, so pattern(28) gives "abc…zab". The Full case uses pattern(1000) as the
// bytes a 1000-byte card keeps from the 4096-byte block.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// One row of the table: extra config text, any test.txt already on the card, the log line
// expected, the text of the second message box, and whether test.txt must still exist afterwards
// and with what bytes.
struct CardCase {
  const char* name;
  std::string toml;
  std::string existing;  // test.txt on the card before the run ("" none)
  const char* line;
  const char* notice;
  bool fileAfter;
  std::string contentAfter;  // when fileAfter
};

// Lets gtest name a failing row by its name rather than dumping the struct's bytes.
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class CardTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardTest, WritesThePatternAndReports) {
  const auto& c = GetParam();
  StationImage image;
  image.toml += c.toml;
  // An empty string means no file, so no row can start with an empty test.txt.
  if (!c.existing.empty()) image.img.file("\\SDMMC\\test.txt", c.existing);
  Station s(image);
  s.start();
  s.checkOnly({1020});
  s.pressStart();
  // The first box is always the prompt to insert the card, whatever the card's state. Only the
  // second box carries the verdict.
  auto boxes = s.operate();
  EXPECT_EQ(boxes, (std::vector<std::string>{"SD/MMC|Please put the SD card in the socket",
                                             std::string("SD/MMC|") + c.notice}));
  EXPECT_EQ(s.logUtf8(), std::string("Result\r\n\r\n") + c.line);
  // Both passing rows expect no test.txt afterwards, even the one where it existed before. Only
  // the partly written Full card keeps it.
  EXPECT_EQ(image.img.hostExists("\\SDMMC\\test.txt"), c.fileAfter);
  if (c.fileAfter) {
    EXPECT_EQ(image.img.hostRead("\\SDMMC\\test.txt"), c.contentAfter);
  }

  // Exactly one open per run, on the fixed path, so a failed card gets no retry.
  auto opens = s.dev->trace().find("CreateFileW");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["path"], "\\SDMMC\\test.txt");
}

// The pass line reads "SD:OK" while the fail line and both notices say "SD/MMC". The rows check
// this mismatch as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardTest,
    ::testing::Values(
        CardCase{"NoCard", "[card]\ninserted = false\n", "", "SD/MMC:FAIL\r\n", "SD/MMC:FAIL", false, ""},
        CardCase{"Writable", "", "", "SD:OK\r\n", "SD/MMC:OK", false, ""},
        CardCase{"HoldsTestTxt", "", std::string(6000, 'x'), "SD:OK\r\n", "SD/MMC:OK", false, ""},
        // A card with room for 1000 bytes takes part of the block: the file stays.
        CardCase{"Full", "[card]\ncapacity = 1000\n", "", "SD/MMC:FAIL\r\n", "SD/MMC:FAIL", true, pattern(1000)},
        CardCase{"WriteProtected", "[card]\nwrite_protected = true\n", "", "SD/MMC:FAIL\r\n", "SD/MMC:FAIL", false,
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An existing test.txt is opened, not truncated, and written from its start.
TEST(CardTest, ExistingFileIsOverwrittenInPlaceNotTruncated) {
  StationImage image;
  image.img.file("\\SDMMC\\test.txt", std::string(6000, 'x'));
  Station s(image);
  s.start();
  s.checkOnly({1020});
  s.pressStart();
  s.operate();
  EXPECT_EQ(s.logUtf8(), "Result\r\n\r\nSD:OK\r\n");
  auto opens = s.dev->trace().find("CreateFileW");
  ASSERT_EQ(opens.size(), 1u);
  // The trace records the open's flags as raw numbers. "existed" shows the 6000-byte file was
  // already there when it was opened.
  EXPECT_EQ(opens[0]["access"], 0xC0000000u);
  EXPECT_EQ(opens[0]["share"], 3u);
  EXPECT_EQ(opens[0]["disposition"], 4u);
  EXPECT_EQ(opens[0]["existed"], true);
  auto writes = s.dev->trace().find("WriteFile");
  // A single write of the whole 4096-byte block, and it must report all 4096 bytes written.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["bytes"], 4096u);
  EXPECT_EQ(writes[0]["written"], 4096u);
}

}  // namespace
}  // namespace station_test
