/*
 * Keeps the device registry as two in-memory trees of keys, rooted at hklm_ and hkcu_, where each
 * key holds its subkeys and typed values in maps indexed by foldName of their names. parse() reads
 * REGEDIT4 or version 5.00 text (UTF-8, or UTF-16LE with a byte-order mark) into those trees, and
 * text() writes them back in the version 5.00 form so that a saved file reads back as the same
 * tree. load() clears both trees and fills them from the hive file on the device, or from
 * registry.reg in the config folder when there is no hive; save() writes text() to whichever of
 * the two applies. The operator's get and set calls name keys by path strings through keyOf(), and
 * each set goes through changed() so the flush policy can schedule a save.
 */
#include "platform/sim/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/storage.h"

namespace sim {

namespace {

// Value type codes as text() writes them: kSz as a quoted string, kDword as dword:, kBinary as
// hex:, and any other type, kExpandSz included, as hex(type):.
constexpr uint32_t kSz = 1, kExpandSz = 2, kBinary = 3, kDword = 4;

// Little-endian code units, low byte first; with the terminator, u"A" becomes 41 00 00 00.
std::vector<uint8_t> utf16Bytes(const std::u16string& s, bool terminator = true) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminator) b.insert(b.end(), {0, 0});
  return b;
}

// A trailing odd byte is ignored, and every trailing zero unit is dropped, so 41 00 00 00 gives
// u"A" whether or not the data held a terminator.
std::u16string fromUtf16Bytes(const std::vector<uint8_t>& b) {
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  while (!s.empty() && s.back() == 0) s.pop_back();
  return s;
}

// Empty parts are skipped, so "A\\\\B", "\\A\\B\\" and "A\\B" all give {A, B}, and an empty path
// gives no parts (find() then returns the base itself).
std::vector<std::u16string> splitKey(const std::u16string& p) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Strips spaces, tabs and the CR left by CRLF line ends; a line of only those becomes "".
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Text of the file as UTF-8: UTF-16LE files (regedit's own) carry a byte-order mark.
std::string decodeFile(const std::string& raw) {
  // The UTF-16 branch joins byte pairs low byte first and ignores a final odd byte;
  // checkEncoding() reports that odd byte separately.
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE) {
    std::u16string s;
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      s += static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8));
    return utf8(s);
  }
  // A UTF-8 byte-order mark is dropped; any other text passes through unchanged and is checked as
  // UTF-8 later.
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

// Thrown inside one line's parsing and turned by parse() into an ImageError naming the file and
// line.
struct ParseError {
  std::string what;
};

// A quoted string starting at s[i] == '"'; i ends after the closing quote.
std::string quoted(const std::string& s, size_t& i) {
  // On return i indexes the first character after the closing quote, which parse() uses to reject
  // trailing text.
  std::string out;
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '"') return out;
    if (c == '\\') {
      // A backslash as the last character ends the loop and is reported as an unterminated string.
      if (i >= s.size()) break;
      char e = s[i++];
      if (e == '\\' || e == '"') out += e;
      else if (e == 'n') out += '\n';
      else if (e == 'r') out += '\r';
      else if (e == 't') out += '\t';
      else if (e == '0') out += '\0';
      else throw ParseError{std::string("unknown escape \\") + e};
    } else {
      out += c;
    }
  }
  throw ParseError{"unterminated string"};
}

// Blanks are removed first, so "01, 02,\t0a" reads as 01 02 0a; each byte must be one or two hex
// digits between commas.
std::vector<uint8_t> hexBytes(const std::string& s) {
  std::vector<uint8_t> b;
  std::string t;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r') t += c;
  if (t.empty()) return b;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find(',', i);
    if (j == std::string::npos) j = t.size();
    std::string byte = t.substr(i, j - i);
    if (byte.empty() || byte.size() > 2 || byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw ParseError{"bad hex byte \"" + byte + "\""};
    b.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    i = j + 1;
    // Checked after the byte is stored: for "01," the loop stores 01, then sees that the comma was
    // the last character.
    if (j + 1 == t.size()) throw ParseError{"hex list ends with a comma"};
  }
  return b;
}

// Quoted text as quoted() reads it back; a line end must never be written raw.
std::string escape(const std::u16string& s) {
  std::string out;
  // Escapes work on the UTF-8 bytes; bytes of multi-byte characters are never one of the escaped
  // ASCII codes, so they pass through unchanged.
  for (char c : utf8(s)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
}

// Whether a value line holds a hex list, which may continue on the next line. Only
// the text after the name counts: a name or a string may hold "=hex" and a backslash.
bool hexValueLine(const std::string& t) {
  // A name in quotes is skipped with quoted(), so a name such as "a=hex\\" cannot pass for the
  // value part; a name that fails to parse makes this false, and parse() then reports the line
  // itself.
  size_t i = 0;
  if (t.empty()) return false;
  if (t[0] == '@') {
    i = 1;
  } else if (t[0] == '"') {
    try {
      quoted(t, i);
    } catch (const ParseError&) {
      return false;
    }
  } else {
    return false;
  }
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  if (i >= t.size() || t[i] != '=') return false;
  ++i;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  // compare() with a position at or past the end gives nonzero here, so a bare "@=" is false;
  // "hex:" and "hex(" both match.
  return t.compare(i, 3, "hex") == 0;
}

// Appends the lines a hex list continues on to T (which ends in a backslash), each once:
// a value of many lines loads in time linear in its size. Returns the lines read.
template <class Fail>
int joinContinued(std::istream& in, std::string& t, int at, const Fail& fail) {
  // Each continuation line is trimmed and appended once, without re-trimming the growing string.
  int lines = 0;
  std::string next;
  // The loop continues only while the appended text again ends in a backslash; a blank
  // continuation line appends nothing, leaves t ending in what came before the backslash, and so
  // ends the join.
  while (!t.empty() && t.back() == '\\') {
    t.pop_back();
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    // fail throws, so this never returns past the end of the input; the error names the value's
    // first line, at.
    if (!std::getline(in, next)) fail(at, "hex list continues past the end of the file");
    ++lines;
    size_t a = next.find_first_not_of(" \t\r");
    if (a == std::string::npos) continue;
    size_t b = next.find_last_not_of(" \t\r");
    t.append(next, a, b - a + 1);
  }
  return lines;
}

// Any code unit below 0x20 counts, including tab and NUL; text() writes such strings as hex, and
// create() refuses such key names.
bool printable(const std::u16string& s) {
  return std::none_of(s.begin(), s.end(), [](char16_t c) { return c < 0x20; });
}

void hexOut(std::ostringstream& o, const std::string& prefix, const std::vector<uint8_t>& d) {
  o << prefix;
  // col tracks the output width: with prefix "@=hex:" (6) the first byte brings it to 8 and its
  // comma to 9, and once a comma passes column 76 the list breaks with a backslash and resumes
  // indented by two.
  size_t col = prefix.size();
  for (size_t i = 0; i < d.size(); ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x", d[i]);
    o << h;
    col += 2;
    if (i + 1 < d.size()) {
      o << ',';
      ++col;
      if (col > 76) {
        o << "\\\n  ";
        col = 2;
      }
    }
  }
  o << '\n';
}

}  // namespace

Registry::Key::~Key() {
  // Children are detached onto a list first, so a deep chain never nests destructors.
  std::vector<std::unique_ptr<Key>> pending;
  for (auto& [f, k] : subkeys) pending.push_back(std::move(k));
  subkeys.clear();
  // Each key popped here has its children moved out before it is destroyed, so its own destructor
  // finds an empty map and does no further work.
  while (!pending.empty()) {
    std::unique_ptr<Key> k = std::move(pending.back());
    pending.pop_back();
    for (auto& [f, c] : k->subkeys) pending.push_back(std::move(c));
    k->subkeys.clear();
  }
}

// The root names are what pathOf() and text() print at the top of every path.
Registry::Registry(Device& dev) : dev_(&dev) {
  hklm_.name = u"HKEY_LOCAL_MACHINE";
  hkcu_.name = u"HKEY_CURRENT_USER";
}
Registry::~Registry() = default;

Registry::Key* Registry::root(uintptr_t predefined) {
  // Only these two handle values map to a root; any other handle gives null.
  if (predefined == 0x80000002u) return &hklm_;
  if (predefined == 0x80000001u) return &hkcu_;
  return nullptr;
}

Registry::Key* Registry::find(Key* base, const std::u16string& subKey) {
  for (auto& part : splitKey(subKey)) {
    // Lookup uses foldName of each part, the same index create() stores under, so "SOFTWARE" finds
    // a key created as "Software".
    auto it = base->subkeys.find(foldName(part));
    if (it == base->subkeys.end()) return nullptr;
    base = it->second.get();
  }
  return base;
}

Registry::Key* Registry::create(Key* base, const std::u16string& subKey, bool& created, std::string* why) {
  created = false;
  auto parts = splitKey(subKey);
  size_t depth = parts.size();
  // Depth counts the base's ancestors plus the new parts: a base one level below hklm_ and the
  // subkey "A\\B" give depth 3; the roots themselves have no parent and count as zero.
  for (const Key* k = base; k->parent; k = k->parent) ++depth;
  std::string bad;
  if (depth > kMaxDepth) bad = "key is " + std::to_string(depth) + " levels deep, more than " + std::to_string(kMaxDepth);
  // All checks run before anything is inserted, so a refused path never leaves some of its levels
  // created.
  for (auto& part : parts) {
    if (!bad.empty()) break;
    if (part.size() > kMaxKeyName)
      bad = "key name of " + std::to_string(part.size()) + " characters, more than " + std::to_string(kMaxKeyName);
    else if (!printable(part))
      bad = "key name holds a control character";
  }
  if (!bad.empty()) {
    if (why) *why = bad;
    return nullptr;
  }
  for (auto& part : parts) {
    // operator[] inserts an empty slot for a new folded name; the key then keeps the spelling of
    // the part that first created it.
    auto& slot = base->subkeys[foldName(part)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
      slot->parent = base;
      // Set when any level was new, even if earlier levels already existed.
      created = true;
    }
    base = slot.get();
  }
  return base;
}

std::string Registry::pathOf(const Key* k) {
  // Joined once from the root down: prepending level by level costs the square of the depth.
  std::vector<const std::u16string*> names;
  // Walks from k up to its root, so the names come out leaf first and are joined in reverse below.
  for (; k; k = k->parent) names.push_back(&k->name);
  std::u16string p;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!p.empty()) p += u'\\';
    p += **it;
  }
  return utf8(p);
}

Registry::Key* Registry::keyOf(const std::string& path, bool make) {
  std::u16string p = utf16(path);
  size_t cut = p.find(u'\\');
  // The root part is compared after foldName against lower-case forms; the short HKLM and HKCU
  // forms are accepted here only, not in parse().
  std::u16string top = foldName(p.substr(0, cut));
  std::u16string rest = cut == std::u16string::npos ? u"" : p.substr(cut + 1);
  Key* base = nullptr;
  if (top == u"hkey_local_machine" || top == u"hklm") base = &hklm_;
  else if (top == u"hkey_current_user" || top == u"hkcu") base = &hkcu_;
  if (!base) return nullptr;
  bool created = false;
  // With make false a missing key is null; with make true a path that breaks a limit throws
  // invalid_argument carrying create()'s reason.
  if (!make) return find(base, rest);
  std::string why;
  Key* k = create(base, rest, created, &why);
  if (!k) throw std::invalid_argument("registry: " + why + ": \"" + path + "\"");
  return k;
}

// ---------------------------------------------------------------- the text format

void Registry::checkFile(const std::filesystem::path& regFile) {
  // The deviceless constructor is enough because parsing touches only the two trees.
  Registry scratch;
  scratch.parseFile(regFile);
}

std::string Registry::reread(const std::string& text, const std::string& file) {
  Registry scratch;
  // The default constructor leaves the roots unnamed, so they are named here for text() to print
  // full paths.
  scratch.hklm_.name = u"HKEY_LOCAL_MACHINE";
  scratch.hkcu_.name = u"HKEY_CURRENT_USER";
  scratch.parse(text, file);
  return scratch.text();
}

void Registry::parseFile(const std::filesystem::path& regFile) {
  std::ifstream in(regFile, std::ios::binary);
  // A file that cannot be opened is treated as absent and leaves the registry empty.
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  parse(ss.str(), regFile.string());
}

namespace {
// Where TEXT stops being UTF-8 (a byte that cannot start or continue a character), or npos.
size_t badUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four; anything else, a stray continuation byte included, stops the scan at i.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (!n || i + n > text.size()) return i;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
    i += n;
  }
  return std::string::npos;
}

// The encoding faults of a file as the reader takes it, naming the line.
void checkEncoding(const std::string& raw, const std::string& text, const std::string& file) {
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE) {
    if (raw.size() % 2)
      throw ImageError(file + ": UTF-16 text of an odd number of bytes (its last character is cut)");
    return;
  }
  size_t bad = badUtf8(text);
  if (bad == std::string::npos) return;
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[bad]));
  // The line number is one more than the count of line ends before the bad byte.
  throw ImageError(file + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + long(bad), '\n')) +
                   ": the byte " + hex + " is not UTF-8 (save the file as UTF-8 or UTF-16)");
}
}  // namespace

void Registry::parse(const std::string& raw, const std::string& file) {
  std::string decoded = decodeFile(raw);
  checkEncoding(raw, decoded, file);
  std::istringstream in(std::move(decoded));
  std::string line;
  int lineNo = 0;
  // The first line that is neither blank nor a comment must be the header; header is set once it
  // has been seen.
  bool header = false;
  // The key that value lines go into; null before the first key line and after a deleted key.
  Key* cur = nullptr;
  auto fail = [&](int at, const std::string& what) {
    throw ImageError(file + ":" + std::to_string(at) + ": " + what);
  };
  while (std::getline(in, line)) {
    int at = ++lineNo;
    std::string t = trim(line);
    // Hex lists continue on the next line after a trailing backslash.
    if (!t.empty() && t.back() == '\\' && hexValueLine(t)) lineNo += joinContinued(in, t, at, fail);
    if (t.empty() || t[0] == ';') continue;
    if (!header) {
      if (t != "REGEDIT4" && t != "Windows Registry Editor Version 5.00")
        fail(at, "expected \"REGEDIT4\" or \"Windows Registry Editor Version 5.00\"");
      header = true;
      continue;
    }
    try {
      if (t[0] == '[') {
        if (t.back() != ']') throw ParseError{"key line without closing ]"};
        std::string name = t.substr(1, t.size() - 2);
        // "[-path]" deletes the key with its whole subtree; deleting a missing key is no error.
        bool del = !name.empty() && name[0] == '-';
        if (del) name.erase(0, 1);
        std::u16string p = utf16(name);
        size_t cut = p.find(u'\\');
        std::u16string top = foldName(p.substr(0, cut));
        Key* base = top == u"hkey_local_machine" ? &hklm_ : top == u"hkey_current_user" ? &hkcu_ : nullptr;
        if (!base) throw ParseError{"unknown root key \"" + utf8(p.substr(0, cut)) + "\""};
        std::u16string rest = cut == std::u16string::npos ? u"" : p.substr(cut + 1);
        if (del) {
          Key* k = find(base, rest);
          // A root has no parent, so "[-HKEY_LOCAL_MACHINE]" leaves the root in place.
          if (k && k->parent) k->parent->subkeys.erase(foldName(k->name));
          // Values after a deleted key have no key to go into and fail as outside a key.
          cur = nullptr;
        } else {
          bool created = false;
          std::string why;
          cur = create(base, rest, created, &why);
          if (!cur) throw ParseError{why};
        }
        continue;
      }
      if (!cur) throw ParseError{"value outside a key"};
      std::u16string name;
      size_t i = 0;
      if (t[0] == '@') {
        i = 1;
      } else if (t[0] == '"') {
        name = utf16(quoted(t, i));
      } else {
        throw ParseError{"expected a key in [] or a value name in quotes"};
      }
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      if (i >= t.size() || t[i] != '=') throw ParseError{"expected = after the value name"};
      std::string rhs = trim(t.substr(i + 1));
      Value v;
      v.name = name;
      if (rhs == "-") {
        // "name=-" deletes the value; a missing value is no error.
        cur->values.erase(foldName(name));
        continue;
      }
      if (!rhs.empty() && rhs[0] == '"') {
        size_t j = 0;
        std::string s = quoted(rhs, j);
        if (!trim(rhs.substr(j)).empty()) throw ParseError{"text after the closing quote"};
        v.type = kSz;
        v.data = utf16Bytes(utf16(s));
      } else if (rhs.rfind("dword:", 0) == 0) {
        std::string h = rhs.substr(6);
        size_t bad = h.find_first_not_of("0123456789abcdefABCDEF");
        if (bad != std::string::npos)
          throw ParseError{"value \"" + utf8(name) + "\": '" + h.substr(bad, 1) + "' in dword:" + h +
                           " is not a hex digit"};
        if (h.empty() || h.size() > 8)
          throw ParseError{"value \"" + utf8(name) + "\": dword: takes 1 to 8 hex digits, not " +
                           std::to_string(h.size())};
        // At most eight hex digits always fit in 32 bits; "dword:2a" gives 42, stored as 2a 00 00
        // 00.
        uint32_t d = static_cast<uint32_t>(std::stoul(h, nullptr, 16));
        v.type = kDword;
        v.data = {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
                  static_cast<uint8_t>(d >> 24)};
      } else if (rhs.rfind("hex:", 0) == 0) {
        v.type = kBinary;
        v.data = hexBytes(rhs.substr(4));
      } else if (rhs.rfind("hex(", 0) == 0) {
        size_t close = rhs.find("):");
        if (close == std::string::npos) throw ParseError{"hex(type): expected"};
        std::string ty = rhs.substr(4, close - 4);
        if (ty.empty() || ty.size() > 8 || ty.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          throw ParseError{"bad type in hex(" + ty + ")"};
        // "hex(2):" gives type 2 with the listed bytes as its data.
        v.type = static_cast<uint32_t>(std::stoul(ty, nullptr, 16));
        v.data = hexBytes(rhs.substr(close + 2));
      } else {
        throw ParseError{"unknown value \"" + rhs + "\""};
      }
      // Indexed by the folded name, so a later line whose name differs only in case replaces the
      // earlier value.
      cur->values[foldName(name)] = std::move(v);
    } catch (const ParseError& e) {
      fail(at, e.what);
    }
  }
  if (!header) fail(lineNo ? lineNo : 1, "empty file: expected \"Windows Registry Editor Version 5.00\"");
}

std::string Registry::text() const {
  std::ostringstream o;
  o << "Windows Registry Editor Version 5.00\n";
  // Depth first in name order, without recursion; a root key's own values are kept too.
  std::vector<const Key*> todo{&hkcu_, &hklm_};
  while (!todo.empty()) {
    const Key& k = *todo.back();
    todo.pop_back();
    // A root without values gets no section of its own; its subkeys still follow.
    if (k.parent || !k.values.empty()) {
      o << "\n[" << pathOf(&k) << "]\n";
      for (auto& [f, v] : k.values) {
        std::string name = "@";
        if (!v.name.empty()) name.assign(1, '"').append(escape(v.name)).append(1, '"');
        std::u16string s = fromUtf16Bytes(v.data);
        // A string is written quoted only if it has no control character and rewriting it gives
        // back exactly the stored bytes; data with no terminator, or with extra zeros, goes to
        // hex(1) so it is kept byte for byte.
        if (v.type == kSz && printable(s) && utf16Bytes(s) == v.data) {
          o << name << "=\"" << escape(s) << "\"\n";
        } else if (v.type == kDword && v.data.size() == 4) {
          char h[16];
          std::snprintf(h, sizeof h, "%08x", v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                               static_cast<uint32_t>(v.data[3]) << 24);
          o << name << "=dword:" << h << '\n';
        } else if (v.type == kBinary) {
          hexOut(o, name + "=hex:", v.data);
        } else {
          char ty[16];
          std::snprintf(ty, sizeof ty, "%x", v.type);
          hexOut(o, name + "=hex(" + ty + "):", v.data);
        }
      }
    }
    for (auto it = k.subkeys.rbegin(); it != k.subkeys.rend(); ++it) todo.push_back(it->second.get());
  }
  return o.str();
}

// ---------------------------------------------------------------- load, save

void Registry::load() {
  // The trees are cleared before parsing, so a parse that throws leaves part of the file loaded.
  hklm_.subkeys.clear();
  hklm_.values.clear();
  hkcu_.subkeys.clear();
  hkcu_.values.clear();
  std::u16string vol = registryVolume(dev_->config());
  // An empty volume means the device has no registry partition, and hive_ stays empty.
  hive_ = vol.empty() ? u"" : vol + u"\\registry.hv";
  hiveDropped_ = false;
  dirty_ = false;
  auto& fs = dev_->fs();
  if (!hive_.empty()) {
    if (auto text = fs.readFile(hive_)) {
      auto host = fs.hostPath(hive_);
      // Errors name the host path of the hive when the file system gives one.
      parse(*text, host ? host->string() : utf8(hive_));
      // A deletion of the hive through the device's file system is noted here so save() stops
      // writing it.
      fs.onDelete = [this](const std::u16string& p) {
        if (sameName(p, hive_)) hiveDropped_ = true;
      };
      return;
    }
  }
  // Without a hive the defaults come from registry.reg in the config folder; a missing one leaves
  // the registry empty.
  parseFile(dev_->config().dir / "registry.reg");
  fs.onDelete = [this](const std::u16string& p) {
    if (!hive_.empty() && sameName(p, hive_)) hiveDropped_ = true;
  };
}

bool Registry::admitWrite() {
  // -1 means no limit; after fillStoreAfter(2), two calls return true and the third false.
  if (writesLeft_ < 0) return true;
  if (writesLeft_ == 0) return false;
  --writesLeft_;
  return true;
}

void Registry::save() {
  if (saveAlarm_) {
    // The pending lazy save is cancelled since this save covers it; it is also cleared when the
    // alarm itself calls save().
    dev_->sched().cancelAlarm(saveAlarm_);
    saveAlarm_ = 0;
  }
  // Under a power cut nothing is written and dirty_ stays set, so the last flushed copy is what
  // remains.
  if (!dirty_ || dev_->powerCut()) return;
  // Cleared before the hive check, so changes made after the hive was deleted are dropped rather
  // than written.
  dirty_ = false;
  // The hive was deleted on the device: the next boot starts from the defaults.
  if (hiveDropped_) return;
  writeSaved(text());
}

void Registry::writeSaved(const std::string& t) {
  // The hive is written only while its folder exists on the device; otherwise the text goes to
  // registry.reg on the host.
  if (!hive_.empty() && dev_->fs().exists(hive_.substr(0, hive_.rfind(u'\\')))) {
    std::string why;
    // A true return from replaceFile is reported as a device problem with its reason.
    if (dev_->fs().replaceFile(hive_, t, &why)) dev_->problem("registry not saved: " + why);
    return;
  }
  std::filesystem::path reg = dev_->config().dir / "registry.reg";
  std::filesystem::path tmp = dev_->config().dir / "registry.reg.tmp";
  // Written to a temporary file and renamed over registry.reg, so a failed write leaves the
  // previous file whole.
  int err = writeHostFile(tmp, t);
  if (!err && ::rename(tmp.c_str(), reg.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    dev_->problem("registry not saved: " + reg.string() + ": " + std::strerror(err));
  }
}

// ---------------------------------------------------------------- operator

std::optional<Registry::Value> Registry::get(const std::string& key, const std::string& name) {
  Key* k = keyOf(key, false);
  if (!k) return std::nullopt;
  // Value names match by foldName, as keys do.
  auto it = k->values.find(foldName(utf16(name)));
  if (it == k->values.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> Registry::getDword(const std::string& key, const std::string& name) {
  auto v = get(key, name);
  // Only a four-byte dword is read; any other type or length gives nothing.
  if (!v || v->type != kDword || v->data.size() != 4) return std::nullopt;
  return v->data[0] | v->data[1] << 8 | v->data[2] << 16 | static_cast<uint32_t>(v->data[3]) << 24;
}

std::optional<std::u16string> Registry::getString(const std::string& key, const std::string& name) {
  auto v = get(key, name);
  if (!v || (v->type != kSz && v->type != kExpandSz)) return std::nullopt;
  // Both string types are read, with their terminator stripped.
  return fromUtf16Bytes(v->data);
}

void Registry::set(const std::string& key, const std::string& name, uint32_t type, std::vector<uint8_t> data) {
  Key* k = keyOf(key, true);
  // keyOf() with make true throws on a broken limit and returns null only for an unknown root.
  if (!k) throw std::invalid_argument("registry: no root key in \"" + key + "\"");
  Value v{utf16(name), type, std::move(data)};
  k->values[foldName(v.name)] = std::move(v);
  // Lets the flush policy schedule or skip a save.
  changed();
}

void Registry::setDword(const std::string& key, const std::string& name, uint32_t d) {
  set(key, name, kDword,
      {static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16),
       static_cast<uint8_t>(d >> 24)});
}

void Registry::setString(const std::string& key, const std::string& name, const std::u16string& s) {
  set(key, name, kSz, utf16Bytes(s));
}

}  // namespace sim
