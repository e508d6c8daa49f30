// The registry: the .reg text round trip, the Win32 size rules, the hive.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/sim/registry.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

// Bytes allocated by this binary: a measure of a reader's work that a busy machine
// cannot swing (copying a growing line again for each line it continues on shows here).
std::atomic<uint64_t> gAllocated{0};

}  // namespace

// Every plain form, so that no block is taken by one allocator and given back to another
// (the sanitizers check that).
void* operator new(std::size_t n) {
  // Every requested size is counted, including zero. When n is 0 the call asks malloc for 1 byte,
  // so new still returns a usable non-null pointer.
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the plain form, so the bytes are counted once.
void* operator new[](std::size_t n) { return operator new(n); }
// The nothrow form counts the bytes the same way, but returns null on failure instead of throwing.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every delete form goes to free, matching the malloc calls above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using testimg::TestImage;

using testimg::onDevice;

// This text covers escaped strings, the default value @, a dword, hex bytes, a hex(7) list, and a
// hex line continued by a trailing backslash. It also has a key removed with [-...] and a value
// set and then removed with =-.
const char* kAllKinds = R"(REGEDIT4

; a comment
[HKEY_LOCAL_MACHINE\Software\Test]
"Text"="C:\\path with \"quotes\""
@="default"
"Count"=dword:0000002a
"Blob"=hex:00,01,fe,ff
"List"=hex(7):61,00,00,00,62,00,00,00,00,00
"Long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\
  17,18,19,1a
"Unicode"="Gr\u00fc\u00dfe"

[HKEY_CURRENT_USER\ControlPanel\Backlight]
"ACPrescale"=dword:00000064

[HKEY_LOCAL_MACHINE\Software\Gone]
"x"=dword:1
[-HKEY_LOCAL_MACHINE\Software\Gone]

[HKEY_LOCAL_MACHINE\Software\Test]
"Removed"="soon"
"Removed"=-
)";

// Expects the placeholder to be in s. It swaps in the UTF-8 bytes of ü and ß, so the parser reads
// real UTF-8.
std::string withUnicode(std::string s) {
  // "Grüße" in UTF-8 in place of the escape-looking placeholder above.
  auto at = s.find("Gr\\u00fc\\u00dfe");
  s.replace(at, std::strlen("Gr\\u00fc\\u00dfe"), "Gr\xC3\xBC\xC3\x9F" "e");
  return s;
}

// "count" finds "Count", so value names ignore case, and "HKLM" reaches the same root as
// HKEY_LOCAL_MACHINE. The continued line yields 0x00 through 0x1a, which is 27 bytes.
TEST(Registry, TextRoundTripKeepsEveryKindOfValue) {
  TestImage img;
  img.reg(withUnicode(kAllKinds));
  auto d = img.boot();
  auto& r = d->registry();
  const std::string k = "HKEY_LOCAL_MACHINE\\Software\\Test";
  EXPECT_EQ(r.getString(k, "Text"), u"C:\\path with \"quotes\"");
  EXPECT_EQ(r.getString(k, ""), u"default");
  EXPECT_EQ(r.getDword(k, "count"), 42u);
  EXPECT_EQ(r.get(k, "Blob")->data, (std::vector<uint8_t>{0, 1, 0xfe, 0xff}));
  EXPECT_EQ(r.get(k, "List")->type, 7u);
  EXPECT_EQ(r.get(k, "Long")->data.size(), 27u);
  EXPECT_EQ(r.getString(k, "Unicode"), u"Gr\u00fc\u00dfe");
  EXPECT_FALSE(r.get(k, "Removed"));
  EXPECT_FALSE(r.get("HKLM\\Software\\Gone", "x"));
  EXPECT_EQ(r.getDword("HKCU\\ControlPanel\\Backlight", "ACPrescale"), 100u);

  // What the device writes back reads in as the same registry.
  std::string text = r.text();
  sim::Registry again(*d);
  again.parse(text, "round-trip");
  // Text written, parsed into a second Registry, and written again must come out byte for byte the
  // same.
  EXPECT_EQ(again.text(), text);
  EXPECT_EQ(again.get(k, "List")->data, r.get(k, "List")->data);
  EXPECT_EQ(again.getString(k, "Text"), r.getString(k, "Text"));
}

// Returns the key path as levels repeats of "\k". For example, deepKey(2) gives "\k\k".
std::string deepKey(int levels) {
  std::string k;
  for (int i = 0; i < levels; ++i) k += "\\k";
  return k;
}

TEST(Registry, BrokenFilesStopTheBootNamingFileAndLine) {
  struct Case {
    std::string text;
    int line;
    std::string what;
  };
  const Case cases[] = {
      {"[HKEY_LOCAL_MACHINE\\A]\n", 1, "expected \"REGEDIT4\""},
      {"REGEDIT4\n\n\"x\"=dword:1\n", 3, "value outside a key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n", 3, "8 hex digits"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"Level\"=dword:0000z0\n", 3,
       "value \"Level\": 'z' in dword:0000z0 is not a hex digit"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0g\n", 3, "bad hex byte"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", 3, "unterminated string"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", 2, "closing ]"},
      {"REGEDIT4\n[HKEY_NOWHERE\\A]\n", 2, "unknown root key"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=qword:1\n", 3, "unknown value"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nx=1\n", 3, "value name in quotes"},
      // The device's limits on keys, met before a deep key can exhaust the host's stack.
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE" + deepKey(513) + "]\n", 2, "513 levels deep, more than 512"},
      {"REGEDIT4\n\n[HKEY_CURRENT_USER" + deepKey(200000) + "]\n", 3, "200000 levels deep"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\" + std::string(256, 'n') + "]\n", 2, "256 characters, more than 255"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\x01]\n", 2, "control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestImage img;
    img.rawReg(c.text);
    try {
      img.boot();
      // Reaching this line means the broken text booted.
      ADD_FAILURE() << "booted";
    } catch (const sim::ImageError& e) {
      std::string msg = e.what();
      EXPECT_NE(msg.find("registry.reg:" + std::to_string(c.line) + ":"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.what), std::string::npos) << msg;
    }
  }
}

// Each text reads in, is written out, and reads in again as the same registry.
TEST(Registry, WhatLoadsSavesAndLoadsBackTheSame) {
  const char* texts[] = {
      // Values on a root key itself.
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"Top\"=dword:00000007\n[HKEY_CURRENT_USER]\n@=\"x\"\n",
      // Value names holding line ends, tabs and a zero.
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"two\\nlines\"=\"v\"\n\"cr\\r\\t\\0\"=dword:1\n",
      // A name or a string holding "=hex" and ending in a backslash is no hex list.
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"n=hex\"=\"b\\\\\"\n\"m\"=\"=hex:\\\\\"\n\"z\"=dword:2\n",
      // A key name with brackets and blanks.
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\ a]b [c\\d ]\n\"@\"=hex(0):\n",
  };
  // Each text goes through parse, text, parse and text again. The second output must equal the
  // first.
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    TestImage img;
    auto d = img.boot();
    sim::Registry first(*d);
    first.parse(t, "first");
    std::string saved = first.text();
    sim::Registry second(*d);
    ASSERT_NO_THROW(second.parse(saved, "saved")) << saved;
    EXPECT_EQ(second.text(), saved);
  }
  TestImage img;
  auto d = img.boot();
  sim::Registry r(*d);
  r.parse(texts[0], "roots");
  sim::Registry again(*d);
  again.parse(r.text(), "saved");
  EXPECT_EQ(again.getDword("HKLM", "Top"), 7u);
  EXPECT_EQ(again.getString("HKCU", ""), u"x");
  // Parses the second text into the same two registries. This adds its key to what is already
  // there and checks names holding control characters.
  r.parse(texts[1], "names");
  again.parse(r.text(), "saved");
  EXPECT_EQ(again.getString("HKLM\\A", "two\nlines"), u"v");
  // The name holds a zero, so the string is built with an explicit length of 5. Without it, the
  // name would stop at the zero.
  EXPECT_EQ(again.getDword("HKLM\\A", std::string("cr\r\t\0", 5)), 1u);
}

// A 1 MiB value as the device's own writer saves it (some 40,000 continued lines) loads
// back the same with work linear in its size.
TEST(Registry, ALongValueSavedByTheDeviceLoadsInLinearWork) {
  std::string hex;
  hex.reserve(3 << 20);
  // Byte i is (i*7) & 0xff, written as two hex digits. For example, i = 3 gives 21, which is "15",
  // so the data is not one repeated byte.
  for (size_t i = 0; i < (1u << 20); ++i) {
    static const char* digits = "0123456789abcdef";
    if (i) hex += ',';
    hex += digits[(i * 7 >> 4) & 15];
    hex += digits[(i * 7) & 15];
  }
  // reread parses the text and returns it as the device's writer saves it. Here that splits the
  // single long line into many continued lines.
  std::string saved = sim::Registry::reread("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Big]\n\"v\"=hex:" + hex + "\n", "one line");
  ASSERT_GT(std::count(saved.begin(), saved.end(), '\n'), 10000) << "the writer wraps long values";
  // Only the second reread is measured. It reads the wrapped form that a hive on the device would
  // hold.
  uint64_t before = gAllocated.load();
  std::string again = sim::Registry::reread(saved, "hive");
  uint64_t work = gAllocated.load() - before;
  EXPECT_EQ(again, saved);
  // The read may allocate fewer than 40 bytes per byte of saved text.
  EXPECT_LT(work, 40 * saved.size()) << "bytes allocated to read " << saved.size() << " bytes";
}

// Programs meet the same limits: a refused key leaves the registry as it was, and
// what they write (odd names, values on a root key) comes back at the next boot.
TEST(Registry, ProgramsMeetTheKeyLimitsAndTheirValuesSurviveABoot) {
  TestImage img;
  std::u16string deep512, deep513;
  // deep512 is 512 components of "k", and deep513 adds one more.
  for (int i = 0; i < 512; ++i) deep512 += i ? u"\\k" : u"k";
  deep513 = deep512 + u"\\k";
  LONG ok = -1, tooDeep = -1, tooLong = -1, control = -1;
  {
    auto d = img.boot();
    onDevice(*d, [&] {
      HKEY k = nullptr;
      // 512 levels are accepted. Going deeper, a 256-character name and a control character are
      // each refused with ERROR_INVALID_PARAMETER.
      ok = RegCreateKeyExW(HKEY_LOCAL_MACHINE, deep512.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr);
      RegCloseKey(k);
      tooDeep = RegCreateKeyExW(HKEY_LOCAL_MACHINE, deep513.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr);
      tooLong = RegCreateKeyExW(HKEY_LOCAL_MACHINE, std::u16string(256, u'n').c_str(), 0, nullptr, 0, 0, nullptr, &k,
                                nullptr);
      control = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A\nB", 0, nullptr, 0, 0, nullptr, &k, nullptr);
      DWORD v = 5;
      // The value goes straight onto the root handle, with a line end in its name.
      RegSetValueExW(HKEY_LOCAL_MACHINE, u"on\nthe root", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    });
  }
  EXPECT_EQ(ok, ERROR_SUCCESS);
  EXPECT_EQ(tooDeep, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(tooLong, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(control, ERROR_INVALID_PARAMETER);
  auto d = img.boot();
  EXPECT_EQ(d->registry().getDword("HKLM", "on\nthe root"), 5u);
  std::string k512 = "HKLM";
  for (int i = 0; i < 512; ++i) k512 += "\\k";
  // substr(4) drops "HKLM", leaving the 512-level path as it follows the root name in the saved
  // text. The "]" pins it as a key header.
  EXPECT_NE(d->registry().text().find(k512.substr(4) + "]"), std::string::npos);
  // The refused key must not appear in the saved text.
  EXPECT_EQ(d->registry().text().find("A\nB"), std::string::npos);

  // A key tree of any depth is freed without recursing.
  auto root = std::make_unique<sim::Registry::Key>();
  // Builds a 300000-level chain by hand. Each child is owned by its parent's subkeys map and
  // points back through a raw parent link.
  sim::Registry::Key* k = root.get();
  for (int i = 0; i < 300000; ++i) {
    auto& slot = k->subkeys[u"k"];
    slot = std::make_unique<sim::Registry::Key>();
    slot->parent = k;
    k = slot.get();
  }
  // Destroying the root tears down the whole chain.
  root.reset();
}

TEST(Registry, QueryFollowsTheWin32SizeRules) {
  TestImage img;
  // "AppDisk" is 7 UTF-16 units plus a terminator, which makes 16 bytes. That is the size the
  // size-related cases expect.
  img.reg("[HKEY_LOCAL_MACHINE\\Software\\Test]\n\"Folder\"=\"AppDisk\"\n\"N\"=dword:00000007\n");
  auto d = img.boot();
  struct Case {
    const char* name;
    const char16_t* value;
    bool withData;
    bool withSize;
    DWORD size;
    LONG rc;
    DWORD sizeAfter;
    DWORD type;
  };
  // Asking with 15 bytes gives ERROR_MORE_DATA and sets the size to 16. A missing value leaves the
  // size at 256 and the type at 0xAA.
  const Case cases[] = {
      {"size asked", u"Folder", false, true, 0, ERROR_SUCCESS, 16, REG_SZ},
      {"exact buffer", u"Folder", true, true, 16, ERROR_SUCCESS, 16, REG_SZ},
      {"large buffer", u"Folder", true, true, 256, ERROR_SUCCESS, 16, REG_SZ},
      {"too small", u"Folder", true, true, 15, ERROR_MORE_DATA, 16, REG_SZ},
      {"names ignore case", u"FOLDER", true, true, 256, ERROR_SUCCESS, 16, REG_SZ},
      {"dword", u"n", true, true, 4, ERROR_SUCCESS, 4, REG_DWORD},
      {"missing", u"Nothing", true, true, 256, ERROR_FILE_NOT_FOUND, 256, 0xAA},
      {"data without size", u"Folder", true, false, 0, ERROR_INVALID_PARAMETER, 0, 0xAA},
      {"neither", u"Folder", false, false, 0, ERROR_SUCCESS, 0, REG_SZ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LONG rc = -1;
    // The type starts at 0xAA and the data at 0xCC, so the checks can tell which outputs the call
    // wrote.
    DWORD size = c.size, type = 0xAA;
    BYTE data[256];
    std::memset(data, 0xCC, sizeof data);
    onDevice(*d, [&] {
      HKEY k = nullptr;
      // The key is opened by a differently cased path, so key names ignore case too.
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\TEST", 0, 0, &k), ERROR_SUCCESS);
      rc = RegQueryValueExW(k, c.value, nullptr, &type, c.withData ? data : nullptr, c.withSize ? &size : nullptr);
      RegCloseKey(k);
    });
    EXPECT_EQ(rc, c.rc);
    if (c.withSize) {
      EXPECT_EQ(size, c.sizeAfter);
    }
    EXPECT_EQ(type, c.type);
    if (c.rc == ERROR_MORE_DATA) {
      EXPECT_EQ(data[0], 0xCC);  // nothing written
    }
    if (c.rc == ERROR_SUCCESS && c.withData && c.type == REG_SZ) {
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(data)), u"AppDisk");
    }
  }
}

TEST(Registry, WritesAreTracedAndSurviveAPowerCutAfterTheSaveDelay) {
  TestImage img;
  // With this policy the hive is written on a 2000 ms period, so a cut after that period keeps the
  // writes.
  img.toml("[registry]\nflush = \"interval 2000\"\n");
  img.reg("[HKEY_CURRENT_USER\\ControlPanel\\Backlight]\n\"ACPrescale\"=dword:00000064\n");
  {
    auto d = img.boot();
    LONG openMissing = 0;
    onDevice(*d, [&] {
      HKEY k = nullptr;
      openMissing = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Nothing\\Here", 0, 0, &k);
      RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Backlight", 0, KEY_ALL_ACCESS, &k);
      DWORD v = 30;
      RegSetValueExW(k, u"ACPrescale", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
      RegCloseKey(k);
      DWORD disp = 0;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, nullptr, 0, 0, nullptr, &k, &disp);
      const char16_t s[] = u"two\0words\0";
      // sizeof s is 22 bytes. That covers "two", a zero, "words", a zero, and the literal's own
      // terminator.
      RegSetValueExW(k, u"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(s), sizeof s);
      RegDeleteValueW(k, u"Multi");
      // 8 bytes covers "Nav" and its terminator in UTF-16.
      RegSetValueExW(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"Nav"), 8);
      RegCloseKey(k);
    });
    EXPECT_EQ(openMissing, ERROR_FILE_NOT_FOUND);
    auto opens = d->trace().find("RegOpenKeyExW");
    ASSERT_EQ(opens.size(), 1u);  // only the failed open
    EXPECT_EQ(opens[0]["key"], "HKEY_LOCAL_MACHINE\\Nothing\\Here");
    auto sets = d->trace().find("RegSetValueExW");
    ASSERT_EQ(sets.size(), 3u);
    // The trace records a dword as a number and a string as text.
    EXPECT_EQ(sets[0]["value"], 30);
    EXPECT_EQ(sets[2]["value"], "Nav");
    EXPECT_EQ(d->trace().find("RegDeleteValueW").size(), 1u);
    // No orderly power-off: the power goes once the flush thread's period has passed.
    d->sched().runFor(2000);
    d->cutPower();
  }
  auto d = img.boot();
  EXPECT_EQ(d->registry().getDword("HKCU\\ControlPanel\\Backlight", "ACPrescale"), 30u);
  EXPECT_EQ(d->registry().getString("HKLM\\Software\\New", "Name"), u"Nav");
  // The deletion reached the hive too, so Multi stays gone after the cut.
  EXPECT_FALSE(d->registry().get("HKLM\\Software\\New", "Multi"));
}

TEST(Registry, HiveInTheRegistryPartitionAndItsReset) {
  TestImage img;
  img.fromDefault();
  {
    auto d = img.boot();
    EXPECT_EQ(d->registry().hivePath(), u"\\RegDisk\\registry.hv");
    // 10 is saved as dword:0000000a. The image's registry.reg keeps 0x64, which is 100.
    d->registry().setDword("HKCU\\ControlPanel\\Backlight", "ACPrescale", 10);
  }
  EXPECT_TRUE(img.hostExists("\\RegDisk\\registry.hv"));
  EXPECT_NE(img.hostRead("\\RegDisk\\registry.hv").find("\"ACPrescale\"=dword:0000000a"), std::string::npos);
  // The image's own registry.reg keeps the defaults.
  std::ifstream reg(img.path() / "registry.reg");
  std::string defaults((std::istreambuf_iterator<char>(reg)), std::istreambuf_iterator<char>());
  EXPECT_NE(defaults.find("\"ACPrescale\"=dword:00000064"), std::string::npos);
  {
    auto d = img.boot();
    EXPECT_EQ(d->registry().getDword("HKCU\\ControlPanel\\Backlight", "ACPrescale"), 10u);
    // Emptying the registry folder on the device: later writes do not bring the hive back.
    onDevice(*d, [&] {
      // The hive file is removed on the device. The value changed afterwards still reads as 20 for
      // the rest of this boot.
      DeleteFileW(u"\\RegDisk\\registry.hv");
      HKEY k = nullptr;
      RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Backlight", 0, 0, &k);
      DWORD v = 20;
      RegSetValueExW(k, u"ACPrescale", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
      RegCloseKey(k);
    });
    EXPECT_EQ(d->registry().getDword("HKCU\\ControlPanel\\Backlight", "ACPrescale"), 20u);
  }
  // No hive is written again at power-off, so the next boot falls back to registry.reg and reads
  // 100.
  EXPECT_FALSE(img.hostExists("\\RegDisk\\registry.hv"));
  auto d = img.boot();
  EXPECT_EQ(d->registry().getDword("HKCU\\ControlPanel\\Backlight", "ACPrescale"), 100u);
}

TEST(Registry, ABrokenHiveNamesTheHive) {
  TestImage img;
  img.fromDefault().file("\\RegDisk\\registry.hv", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=bad\n");
  try {
    img.boot();
    ADD_FAILURE() << "booted";
  } catch (const sim::ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("registry.hv:3:"), std::string::npos) << e.what();
  }
}

}  // namespace
