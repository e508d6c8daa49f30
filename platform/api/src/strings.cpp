// String helpers of the core library: formatting, comparison, code-page conversion, debug output.
#include <cstdarg>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/sim/device.h"
#include "windows.h"

namespace {

// Handles a small printf subset: flags - and 0, a decimal width, an ignored l, and the conversions
// s, S, c, d, i, u, x and X; any other conversion character is copied as itself, so "%q" gives
// "q".
std::u16string vformat(const WCHAR* fmt, va_list ap) {
  std::u16string out;
  if (!fmt) return out;
  for (const WCHAR* p = fmt; *p; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == u'%') {
      out += u'%';
      continue;
    }
    bool left = false, zero = false;
    for (; *p == u'-' || *p == u'0'; ++p) (*p == u'-' ? left : zero) = true;
    int width = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) width = width * 10 + (*p - u'0');
    bool longMod = false;
    if (*p == u'l') {
      longMod = true;
      ++p;
    }
    (void)longMod;
    std::u16string piece;
    bool numeric = false;
    switch (*p) {
      case u's': {
        const WCHAR* s = va_arg(ap, const WCHAR*);
        // A null string argument prints as (null).
        piece = s ? s : u"(null)";
        break;
      }
      case u'S': {
        const char* s = va_arg(ap, const char*);
        // Each narrow byte becomes one code unit of the same value, with no code-page conversion.
        for (; s && *s; ++s) piece += static_cast<unsigned char>(*s);
        break;
      }
      case u'c':
        piece = static_cast<WCHAR>(va_arg(ap, int));
        break;
      case u'd':
      case u'i': {
        std::string s = std::to_string(va_arg(ap, int));
        piece.assign(s.begin(), s.end());
        numeric = true;
        break;
      }
      case u'u': {
        std::string s = std::to_string(va_arg(ap, unsigned));
        piece.assign(s.begin(), s.end());
        numeric = true;
        break;
      }
      case u'x':
      case u'X': {
        char buf[16];
        std::snprintf(buf, sizeof buf, *p == u'x' ? "%x" : "%X", va_arg(ap, unsigned));
        piece.assign(buf, buf + std::strlen(buf));
        numeric = true;
        break;
      }
      case 0:
        // A % at the very end of the format, or a format that ends inside the flags or width, ends
        // the output there.
        return out;
      default:
        piece = *p;
    }
    // Padding counts code units: - pads on the right, 0 pads numbers after any minus sign so
    // "%05d" of -42 gives "-0042", and everything else pads on the left with spaces.
    while (static_cast<int>(piece.size()) < width) {
      if (left)
        piece += u' ';
      else if (zero && numeric)
        piece.insert(piece[0] == u'-' ? 1 : 0, 1, u'0');
      else
        piece.insert(0, 1, u' ');
    }
    out += piece;
  }
  return out;
}

}  // namespace

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string s = vformat(format, ap);
  va_end(ap);
  if (s.size() > 1023) s.resize(1023);  // the device's limit: 1024 characters with the terminator
  std::memcpy(buffer, s.data(), s.size() * sizeof(WCHAR));
  buffer[s.size()] = 0;
  // The count excludes the terminator and reflects any cut to 1023.
  return static_cast<int>(s.size());
}

size_t wcslen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
  WCHAR* d = dst;
  while ((*d++ = *src++)) {
  }
  return dst;
}

WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  // As in the standard wcsncpy, the rest of dst is zero-filled, and a source of n or more
  // characters leaves dst unterminated.
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
  wcscpy(dst + wcslen(dst), src);
  return dst;
}

int wcscmp(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    // Code units are compared as unsigned values, and the result is only -1, 0 or 1.
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (!a[i]) return 0;
  }
  return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
  // Only ASCII A to Z are folded, so "Abc" equals "aBC" but other letters compare by code unit.
  auto low = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; };
  for (;; ++a, ++b) {
    WCHAR x = low(*a), y = low(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
  const WCHAR* last = nullptr;
  for (;; ++s) {
    // The terminator itself can be searched for: a c of 0 returns a pointer to the end.
    if (*s == c) last = s;
    if (!*s) return last;
  }
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}

// The ANSI code page of the device is Windows-1252; its 0x80-0x9F block differs from Latin-1.
static const char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                         0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                         0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                         0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

namespace {
// The counted result of a conversion into a caller's buffer, as the two calls give it.
int putConverted(const std::u16string& w, LPWSTR dst, int cch) {
  // A zero-length buffer turns the call into a size query; a buffer that is too small receives
  // nothing, and the call fails.
  if (cch == 0) return static_cast<int>(w.size());
  if (static_cast<size_t>(cch) < w.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, w.data(), w.size() * sizeof(WCHAR));
  return static_cast<int>(w.size());
}
}  // namespace

int MultiByteToWideChar(UINT cp, DWORD, LPCSTR src, int cb, LPWSTR dst, int cch) {
  // UTF-8 is converted as a whole through sim::utf16 before the buffer checks; a null src falls
  // through to the parameter error below.
  if (src && cp == CP_UTF8)
    return putConverted(sim::utf16(cb < 0 ? std::string(src, std::strlen(src) + 1) : std::string(src, size_t(cb))),
                        dst, cch);
  if (!src || cp != CP_ACP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative cb counts the terminator too, so "ab" converts to 3 units.
  size_t n = cb < 0 ? std::strlen(src) + 1 : static_cast<size_t>(cb);
  if (cch == 0) return static_cast<int>(n);
  if (static_cast<size_t>(cch) < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    // Each byte gives one code unit: bytes 0x80 to 0x9F go through the table, and all others keep
    // their value.
    dst[i] = c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c;
  }
  return static_cast<int>(n);
}

int WideCharToMultiByte(UINT cp, DWORD, LPCWSTR src, int cch, LPSTR dst, int cb, LPCSTR def, BOOL* usedDef) {
  // Only the ANSI code page is handled in this direction.
  if (!src || cp != CP_ACP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = cch < 0 ? wcslen(src) + 1 : static_cast<size_t>(cch);
  if (cb == 0) return static_cast<int>(n);
  if (static_cast<size_t>(cb) < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (usedDef) *usedDef = FALSE;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = src[i];
    // A character with no single-byte form becomes the first character of def, or ? when def is
    // null, and sets usedDef.
    char out = def ? *def : '?';
    bool ok = false;
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out = static_cast<char>(c);
      ok = true;
    } else {
      // The whole table is searched for any character outside the ranges that are kept directly.
      for (int k = 0; k < 32; ++k)
        if (kCp1252High[k] == c) {
          out = static_cast<char>(0x80 + k);
          ok = true;
        }
    }
    if (!ok && usedDef) *usedDef = TRUE;
    dst[i] = out;
  }
  return static_cast<int>(n);
}

static void debugOut(const std::u16string& text, const char* call) {
  auto& d = sim::dev();
  d.powerPoint(call);
  std::string s = sim::utf8(text);
  // The trace records no result for debug output, and the text is passed on to onDebugOutput when
  // a listener is set.
  d.trace().record(call, sim::json{{"text", s}}, nullptr);
  if (d.onDebugOutput) d.onDebugOutput(s);
}

void NKDbgPrintfW(LPCWSTR fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The text is formatted as in wsprintfW, but without the 1023-character cut.
  std::u16string s = vformat(fmt, ap);
  va_end(ap);
  debugOut(s, "NKDbgPrintfW");
}

void OutputDebugStringW(LPCWSTR s) { debugOut(s ? s : u"", "OutputDebugStringW"); }
