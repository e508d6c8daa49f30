// Formatting as the device's wsprintfW does it: the conversions the programs use,
// widths and padding, and the 1024-character limit.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/trace.h"
#include "windows.h"

namespace {

template <class... Args>
std::string Format(const WCHAR* format, Args... args) {
  static WCHAR buf[2048];
  int n = wsprintfW(buf, format, args...);
  std::u16string s(buf);
  EXPECT_EQ(static_cast<size_t>(n), s.size());
  return sim::utf8(s);
}

TEST(Wsprintf, ConversionsWidthsAndPadding) {
  EXPECT_EQ(Format(u"Found PART_REG_FAT -> %s, index %d\r\n", u"Part00", 0), "Found PART_REG_FAT -> Part00, index 0\r\n");
  EXPECT_EQ(Format(u"%s*", u"\\AppFlash\\"), "\\AppFlash\\*");
  EXPECT_EQ(Format(u"%S|%c|%%|%u", "narrow", u'w', 4000000000u), "narrow|w|%|4000000000");
  EXPECT_EQ(Format(u"%x %X %08x", 0xbeefu, 0xbeefu, 0x2au), "beef BEEF 0000002a");
  EXPECT_EQ(Format(u"[%5d][%-5d][%05d][%03d]", 42, 42, -42, 12345), "[   42][42   ][-0042][12345]");
  EXPECT_EQ(Format(u"[%6s][%-6s]", u"ab", u"ab"), "[    ab][ab    ]");
  EXPECT_EQ(Format(u"%ld%i", 7L, -3), "7-3");
  EXPECT_EQ(Format(u"%s", static_cast<const WCHAR*>(nullptr)), "(null)");
  EXPECT_EQ(Format(u"ends in %"), "ends in ");
}

TEST(Wsprintf, OutputStopsAt1023CharactersAndIsTerminated) {
  std::u16string longText(1500, u'x');
  std::string out = Format(u"%s!", longText.c_str());
  EXPECT_EQ(out, std::string(1023, 'x'));
}

}  // namespace
