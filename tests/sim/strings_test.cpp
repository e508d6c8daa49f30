// Formatting as the device's wsprintfW does it: the conversions the programs use,
// widths and padding, and the 1024-character limit; UTF-8 to UTF-16 as
// MultiByteToWideChar converts it.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/trace.h"
#include "windows.h"

namespace {

// The static buffer is twice the 1024-character limit, so any cut-off comes from wsprintfW itself.
// The buffer is shared by every call. The return value must equal the length up to the first null.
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
  // In "%05d" with -42 the sign counts toward the width and the zeros go after it. A width smaller
  // than the number, as in %03d with 12345, does not cut anything off.
  EXPECT_EQ(Format(u"[%5d][%-5d][%05d][%03d]", 42, 42, -42, 12345), "[   42][42   ][-0042][12345]");
  EXPECT_EQ(Format(u"[%6s][%-6s]", u"ab", u"ab"), "[    ab][ab    ]");
  EXPECT_EQ(Format(u"%ld%i", 7L, -3), "7-3");
  EXPECT_EQ(Format(u"%s", static_cast<const WCHAR*>(nullptr)), "(null)");
  // A lone % at the end of the format is dropped, not printed.
  EXPECT_EQ(Format(u"ends in %"), "ends in ");
}

// 1500 characters plus "!" come out as 1023 characters, leaving room for the terminator in 1024.
// The "!" never appears.
TEST(Wsprintf, OutputStopsAt1023CharactersAndIsTerminated) {
  std::u16string longText(1500, u'x');
  std::string out = Format(u"%s!", longText.c_str());
  EXPECT_EQ(out, std::string(1023, 'x'));
}

// With -1 the count includes the terminator, so the result ends in u'\0'. The 4-byte sequence
// becomes a surrogate pair, two UTF-16 units. The 12 counted bytes stop right after the two bytes
// of é, giving 11 characters. A sequence cut short becomes U+FFFD.
TEST(MultiByteToWideChar, Utf8WithItsTerminatorOrCounted) {
  struct Case {
    const char* utf8;
    int bytes;  // -1: up to and with the terminator
    std::u16string wide;
  };
  const Case cases[] = {
      {"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x93\x8D", -1, std::u16string(u"Gr\u00FC\u00DFe \U0001F4CD") + u'\0'},
      {"KVAP01/caf\xC3\xA9.dat", 12, u"KVAP01/caf\u00E9"},
      {"Gr\xC3", 3, u"Gr\uFFFD"},  // a sequence cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    // A null buffer with size 0 returns the number of UTF-16 units needed, and the second call
    // then fills exactly that many.
    const int n = MultiByteToWideChar(CP_UTF8, 0, c.utf8, c.bytes, nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(c.wide.size()));
    std::u16string out(static_cast<size_t>(n), u'?');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.utf8, c.bytes, out.data(), n), n);
    EXPECT_EQ(out, c.wide);
  }
}

}  // namespace
