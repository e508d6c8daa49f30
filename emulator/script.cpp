/*
 * Turns a scenario script's text into Steps, one per line that holds words, and can write text
 * back in the script's quoted form. loadScript reads the file whole and hands it to parseScript.
 * parseScript checks that each line is UTF-8 text, splits it with splitWords, and lets a Parser
 * walk the words after the command, checking numbers, choices and quoted text for each step kind
 * and refusing leftover words. Every error is a ScriptError that starts with file and line, so the
 * first bad line ends the parse. Dates are limited to years 1601 through 30827.
 */
#include "emulator/script.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/sim/device.h"
#include "platform/sim/faults.h"
#include "platform/sim/trace.h"

namespace emu {

namespace {

// Casting through unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
// values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Numbers separated by the characters of `seps` in turn ("2024-02-29": "--"), each
// of digits only, so that no number can wrap; the fields found, or -1 when the text
// is anything else. Later fields may be left out.
int fields(const std::string& x, const char* seps, int64_t* out) {
  // Traced: "2024-02-29" with "--" gives 2024, 2, 29 and returns 3. "12:30" with "::" returns 2,
  // so the seconds are left out. An empty text returns -1 because no digit was read. A trailing
  // separator as in "12:" also returns -1, because the loop then finds no digits.
  size_t i = 0;
  int n = 0;
  for (;;) {
    size_t start = i;
    int64_t v = 0;
    while (i < x.size() && x[i] >= '0' && x[i] <= '9' && i - start < 18) v = v * 10 + (x[i++] - '0');
    if (i == start || (i < x.size() && x[i] >= '0' && x[i] <= '9')) return -1;
    out[n++] = v;
    if (i == x.size()) return n;
    // seps[n-1] is the separator that must follow field n. Past the end of seps no more fields are
    // allowed, so out needs room for strlen(seps)+1 values.
    if (!seps[n - 1] || x[i] != seps[n - 1]) return -1;
    ++i;
  }
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t daysIn(int64_t year, int64_t month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs month in 1..12. validDate tests the month before calling this, so the table index stays
  // in range.
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// A calendar date the device's clock can hold.
bool validDate(int64_t y, int64_t m, int64_t d) {
  // Example: 2024-02-29 passes and 2023-02-29 fails. Fields come from fields(), so none is
  // negative.
  return y >= 1601 && y <= 30827 && m >= 1 && m <= 12 && d >= 1 && d <= daysIn(y, m);
}

// Holds one line's words. w[0] is the command, so argument reading starts at 1. Each reader
// advances at, and bad() throws a ScriptError carrying file:line.
struct Parser {
  const std::filesystem::path& file;
  int line;
  std::vector<Word> w;
  size_t at = 1;  // next argument

  [[noreturn]] void bad(const std::string& what) const {
    throw ScriptError(file.string() + ":" + std::to_string(line) + ": " + what);
  }
  bool more() const { return at < w.size(); }
  const Word& next(const char* what) {
    if (!more()) bad(std::string("missing ") + what);
    return w[at++];
  }
  std::string word(const char* what) { return next(what).text; }
  // from_chars must consume the whole word, so "5x" and "+5" are refused. A quoted "5" is refused
  // as well. "-5" parses and is then range-checked.
  int64_t number(const char* what, int64_t lo, int64_t hi) {
    const Word& x = next(what);
    int64_t v = 0;
    const char* b = x.text.data();
    const char* e = b + x.text.size();
    auto r = std::from_chars(b, e, v);
    if (x.quoted || r.ec != std::errc() || r.ptr != e) bad(std::string(what) + " must be a number, not \"" + x.text + "\"");
    if (v < lo || v > hi)
      bad(std::string(what) + " " + x.text + " is out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
  }
  // The comparison ignores case and returns the lowercased word. On a miss the message lists the
  // choices joined by '|', e.g. "yes|no|ok".
  std::string oneOf(const char* what, std::initializer_list<const char*> choices) {
    std::string x = lower(word(what));
    std::string all;
    for (const char* c : choices) {
      if (x == c) return x;
      all += all.empty() ? "" : "|";
      all += c;
    }
    bad(std::string(what) + " must be " + all + ", not \"" + x + "\"");
  }
  // Runs after each step is parsed, so extra trailing words are an error rather than ignored.
  void done() const {
    if (more()) bad("unexpected \"" + w[at].text + "\"");
  }
  // [contains] "TEXT"
  void matchText(Step& s, const char* what) {
    // Only an unquoted contains is the keyword; a quoted "contains" is the text itself.
    if (more() && !w[at].quoted && lower(w[at].text) == "contains") {
      s.contains = true;
      ++at;
    }
    const Word& t = next(what);
    if (!t.quoted) bad(std::string(what) + " must be in double quotes");
    s.text = t.text;
    s.hasText = true;
  }
  Step::Rule rule(const char* what) {
    // M.W.D/H[:MM]: month, week of the month (5 = last), day of the week (0 = Sunday),
    // time of day; or an absolute YYYY-MM-DDTHH:MM.
    std::string x = word(what);
    Step::Rule r;
    int64_t f[5] = {};
    // A '-' selects the absolute form. There the day of the month is stored in week and dow stays
    // 0. Example: 2025-03-30T02:00 gives year 2025, month 3, week 30, hour 2, minute 0.
    if (x.find('-') != std::string::npos) {
      int n = fields(x, "--T:", f);
      if (n != 5 || !validDate(f[0], f[1], f[2]) || f[3] > 23 || f[4] > 59)
        bad(std::string(what) + " must be YYYY-MM-DDTHH:MM (e.g. 2025-03-30T02:00), not \"" + x + "\"");
      r.year = int(f[0]), r.month = int(f[1]), r.week = int(f[2]), r.hour = int(f[3]), r.minute = int(f[4]);
      return r;
    }
    // Example: 10.5.0/3 gives month 10, week 5, Sunday, 3:00. With 4 fields f[4] stays 0 from its
    // zero initialisation.
    int n = fields(x, "../:", f);
    // One to three fields, e.g. "10.5", count as malformed.
    if (n != 4 && n != 5) n = -1;
    if (n < 0 || f[0] < 1 || f[0] > 12 || f[1] < 1 || f[1] > 5 || f[2] > 6 || f[3] > 23 || f[4] > 59)
      bad(std::string(what) + " must be MONTH.WEEK.DAY/HOUR[:MM] (e.g. 10.5.0/3) or YYYY-MM-DDTHH:MM, not \"" + x +
          "\"");
    r.month = int(f[0]), r.week = int(f[1]), r.dow = int(f[2]), r.hour = int(f[3]), r.minute = int(f[4]);
    return r;
  }
};

Button parseButton(Parser& p) {
  std::string b = p.oneOf("button", {"yes", "no", "ok"});
  return b == "yes" ? Button::Yes : b == "no" ? Button::No : Button::Ok;
}

// Declared ahead because parseExpect reuses it for "expect clock".
void parseSetTime(Parser& p, Step& s);

void parseExpect(Parser& p, Step& s) {
  std::string what = p.oneOf("expectation", {"msgbox", "no", "window", "control", "checked", "unchecked", "file",
                                             "registry", "process", "clock"});
  if (what == "msgbox") {
    s.expect = ExpectKind::MessageBox;
    p.matchText(s, "message box text");
  } else if (what == "no") {
    p.oneOf("what", {"msgbox"});
    s.expect = ExpectKind::NoMessageBox;
  } else if (what == "window") {
    s.expect = ExpectKind::Window;
    p.matchText(s, "window text");
  } else if (what == "control") {
    s.expect = ExpectKind::Control;
    s.nums.push_back(p.number("control id", 0, 65535));
    p.matchText(s, "control text");
  } else if (what == "checked" || what == "unchecked") {
    s.expect = ExpectKind::Checked;
    s.positive = what == "checked";
    s.nums.push_back(p.number("control id", 0, 65535));
  } else if (what == "file") {
    s.path = p.word("file path");
    // Only an unquoted exists or missing selects the existence check. Anything else must be quoted
    // content, so a quoted "exists" is matched as file content.
    if (p.more() && !p.w[p.at].quoted && (lower(p.w[p.at].text) == "exists" || lower(p.w[p.at].text) == "missing")) {
      s.expect = ExpectKind::FileExists;
      // Consumes the exists/missing word that was only looked at above.
      s.positive = lower(p.word("")) == "exists";
    } else {
      s.expect = ExpectKind::FileContent;
      p.matchText(s, "file content");
    }
  } else if (what == "registry") {
    s.expect = ExpectKind::Registry;
    s.path = p.word("registry key");
    // The root is the text before the first backslash, e.g. "hkcu" for HKCU\Software. A key with
    // no backslash is compared whole, so a bare "HKLM" passes.
    std::string root = lower(s.path.substr(0, s.path.find('\\')));
    if (root != "hklm" && root != "hkcu" && root != "hkcr" && root != "hku" && root != "hkey_local_machine" &&
        root != "hkey_current_user" && root != "hkey_classes_root" && root != "hkey_users")
      p.bad("registry key must start with HKLM\\, HKCU\\, HKCR\\ or HKU\\ (or the long names), not \"" + s.path +
            "\"");
    s.name = p.word("value name");
    const Word& v = p.next("value");
    if (v.quoted) {
      s.reg.kind = RegExpect::String;
      s.reg.text = v.text;
    } else if (lower(v.text) == "missing") {
      s.reg.kind = RegExpect::Missing;
    } else {
      // Unquoted and not missing: step back so number() rereads the same word as a dword from 0 to
      // 0xFFFFFFFF.
      --p.at;
      s.reg.kind = RegExpect::Dword;
      s.reg.number = static_cast<uint32_t>(p.number("value", 0, 0xFFFFFFFFll));
    }
  } else if (what == "clock") {
    s.expect = ExpectKind::Clock;
    parseSetTime(p, s);
    // parseSetTime has just consumed the time word, so w[at-1] is that word. With two colons
    // ("12:00:05") the seconds are compared; with "12:00" only up to the minute.
    const std::string& t = p.w[p.at - 1].text;
    s.positive = std::count(t.begin(), t.end(), ':') == 2;  // seconds given: compared too
  } else {
    s.expect = ExpectKind::Process;
    s.path = p.word("process name");
    s.positive = p.oneOf("process state", {"running", "gone"}) == "running";
  }
}

void parseSetTime(Parser& p, Step& s) {
  std::string d = p.word("date"), t = p.word("time");
  // time[2] stays 0 when HH:MM is given, so the second is 0.
  int64_t date[3] = {}, time[3] = {};
  if (fields(d, "--", date) != 3) p.bad("date must be YYYY-MM-DD, not \"" + d + "\"");
  int n = fields(t, "::", time);
  if (n != 2 && n != 3) p.bad("time must be HH:MM or HH:MM:SS, not \"" + t + "\"");
  if (!validDate(date[0], date[1], date[2]) || time[0] > 23 || time[1] > 59 || time[2] > 59)
    p.bad("no such time: " + d + " " + t);
  s.year = int(date[0]), s.month = int(date[1]), s.day = int(date[2]);
  s.hour = int(time[0]), s.minute = int(time[1]), s.second = int(time[2]);
}

// Why a line is not text (a control character, a byte that is not UTF-8), or empty.
std::string notText(const std::string& s) {
  // Names the offending lead byte in hex, e.g. "the line holds the byte 0xC0, not text".
  auto bad = [](unsigned char b, const char* what) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", b);
    return std::string("the line holds ") + what + " " + hex + ", not text";
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Whitespace controls such as tab and CR pass, so a CRLF line's trailing '\r' is accepted
      // here. DEL is refused.
      if ((b < 0x20 && !std::isspace(b)) || b == 0x7F) return bad(b, "the control character");
      ++i;
      continue;
    }
    // Lead bytes C2..DF start 2-byte forms, E0..EF 3-byte and F0..F4 4-byte forms. C0, C1, F5..FF
    // and a stray continuation byte 80..BF give n = 0.
    int n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (!n || i + n > s.size()) return bad(b, "the byte");
    // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for n=2, 0x0F for n=3, 0x07 for n=4.
    uint32_t c = b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      auto x = static_cast<unsigned char>(s[i + k]);
      if ((x & 0xC0) != 0x80) return bad(b, "the byte");
      c = c << 6 | (x & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
      return bad(b, "the byte");
    i += n;
  }
  // An empty result means the line is text; the caller tests for empty.
  return "";
}

}  // namespace

const char* buttonName(Button b) { return b == Button::Yes ? "yes" : b == Button::No ? "no" : "ok"; }

// A '#' starts a comment only where a word would begin, so a#b stays one word. Quoted words drop
// their quotes and resolve escapes, and Word::quoted records the form for the Parser.
std::vector<Word> splitWords(const std::string& line) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // The same blanks end a word below: a vertical tab or form feed included.
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word w;
    if (c == '"') {
      w.quoted = true;
      ++i;
      for (;;) {
        // These invalid_argument errors are turned into ScriptErrors with file and line by
        // parseScript.
        if (i >= line.size()) throw std::invalid_argument("unterminated string");
        char d = line[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i >= line.size()) throw std::invalid_argument("unterminated string");
          char e = line[i++];
          switch (e) {
            case 'r': w.text += '\r'; break;
            case 'n': w.text += '\n'; break;
            case 't': w.text += '\t'; break;
            case '"': w.text += '"'; break;
            case '\\': w.text += '\\'; break;
            default: throw std::invalid_argument(std::string("unknown escape \\") + e);
          }
        } else {
          w.text += d;
        }
      }
      // A closing quote must be followed by a blank, '#' or the end of the line, so "a"b is
      // refused.
      if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#')
        throw std::invalid_argument("text right after a closing quote");
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
        if (line[i] == '"') throw std::invalid_argument("quote inside a word");
        w.text += line[i++];
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

Script parseScript(const std::string& text, const std::filesystem::path& file) {
  Script sc;
  sc.file = file;
  // Editors on the host may start the file with a byte-order mark.
  std::istringstream in(text.rfind("\xEF\xBB\xBF", 0) == 0 ? text.substr(3) : text);
  std::string raw;
  int line = 0;
  // getline splits at '\n' only. The '\r' of a CRLF line stays in raw, is skipped by splitWords as
  // a blank and is trimmed from source below.
  while (std::getline(in, raw)) {
    ++line;
    Parser p{file, line, {}};
    if (std::string why = notText(raw); !why.empty()) p.bad(why);
    try {
      p.w = splitWords(raw);
    } catch (const std::invalid_argument& e) {
      p.bad(e.what());
    }
    // Blank and comment-only lines give no step but still advance the line count, so later
    // messages carry file line numbers.
    if (p.w.empty()) continue;
    if (p.w[0].quoted) p.bad("a step starts with its name, not a quoted text");
    Step s;
    s.line = line;
    s.source = raw;
    while (!s.source.empty() && (s.source.back() == '\r' || s.source.back() == ' ')) s.source.pop_back();
    std::string cmd = lower(p.w[0].text);
    if (cmd == "answer") {
      s.kind = StepKind::Answer;
      // Optional quoted text before the button, as in: answer "Save?" yes.
      if (p.more() && p.w[1].quoted) {
        s.text = p.word("text");
        s.hasText = true;
      }
      s.button = parseButton(p);
    } else if (cmd == "tap") {
      s.kind = StepKind::Tap;
      s.nums = {p.number("x", 0, 4095), p.number("y", 0, 4095)};
    } else if (cmd == "drag") {
      s.kind = StepKind::Drag;
      s.nums = {p.number("x1", 0, 4095), p.number("y1", 0, 4095), p.number("x2", 0, 4095), p.number("y2", 0, 4095)};
    } else if (cmd == "key") {
      s.kind = StepKind::Key;
      s.text = p.word("key name");
    } else if (cmd == "click") {
      s.kind = StepKind::Click;
      s.nums = {p.number("control id", 0, 65535)};
    } else if (cmd == "close") {
      s.kind = StepKind::Close;
    } else if (cmd == "wait") {
      s.kind = StepKind::Wait;
      // Up to 2^40 ms of device time per wait.
      s.nums = {p.number("milliseconds", 0, int64_t(1) << 40)};
    } else if (cmd == "card") {
      s.kind = StepKind::Card;
      s.text = p.oneOf("card action", {"insert", "eject", "protect", "unprotect", "fill"});
    } else if (cmd == "power") {
      s.kind = StepKind::Power;
      s.text = p.oneOf("power action", {"ac", "battery", "unknown", "fail", "cut", "on"});
      // power cut at CALL [N]: the Nth call of CALL from this step on, before it acts.
      if (s.text == "cut" && p.more()) {
        p.oneOf("word", {"at"});
        s.name = p.word("platform call");
        if (!sim::Device::isCutPoint(s.name))
          p.bad("\"" + s.name + "\" is not a platform call a cut can come at (a call the trace records, e.g. DeleteFileW)");
        s.nums = {p.more() ? p.number("call count", 1, 1000000000) : 1};
      }
    } else if (cmd == "battery") {
      s.kind = StepKind::Battery;
      s.nums = {p.number("percent", 0, 100)};
    } else if (cmd == "timezone") {
      s.kind = StepKind::TimeZone;
      // At most a day either way, -1440 to 1440 minutes.
      s.bias = static_cast<int32_t>(p.number("bias (minutes)", -24 * 60, 24 * 60));
      auto unquoted = [&] { return p.more() && !p.w[p.at].quoted; };
      // An unquoted word after the bias starts the two rules. The optional biases then come
      // daylight first, then standard.
      if (unquoted()) {
        s.hasRule = true;
        s.standard = p.rule("standard time start");
        s.daylight = p.rule("daylight time start");
        if (unquoted()) s.daylightBias = static_cast<int32_t>(p.number("daylight bias (minutes)", -180, 180));
        if (unquoted()) s.standardBias = static_cast<int32_t>(p.number("standard bias (minutes)", -180, 180));
      }
      // Names, quoted: the standard one, then the daylight one.
      if (p.more()) s.standardName = p.next("standard name").text;
      if (p.more()) s.daylightName = p.next("daylight name").text;
      // 31 UTF-16 units, the limit of the 32-WCHAR name fields of a Windows time zone with their
      // terminator.
      for (auto* n : {&s.standardName, &s.daylightName})
        if (n->has_value() && sim::utf16(**n).size() > 31) p.bad("a zone name holds at most 31 characters");
    } else if (cmd == "settime") {
      s.kind = StepKind::SetTime;
      parseSetTime(p, s);
    } else if (cmd == "calibrate") {
      s.kind = StepKind::Calibrate;
    } else if (cmd == "fault") {
      s.kind = StepKind::Fault;
      while (p.more()) s.text += (s.text.empty() ? "" : " ") + p.next("fault").text;
      try {
        // Applying the fault to a throwaway Faults rejects bad fault text when the script loads
        // rather than mid-run.
        sim::Faults check;
        sim::applyFault(check, s.text);
      } catch (const sim::FaultError& e) {
        p.bad(e.what());
      }
    } else if (cmd == "screenshot") {
      s.kind = StepKind::Screenshot;
      s.text = p.word("screenshot name");
      // Allows no path separators. A name such as ".." still passes, since '.' is allowed.
      for (char c : s.text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
          p.bad("screenshot name may hold letters, digits, '-', '_' and '.' only");
    } else if (cmd == "expect") {
      s.kind = StepKind::Expect;
      parseExpect(p, s);
    } else {
      p.bad("unknown step \"" + p.w[0].text + "\"");
    }
    p.done();
    sc.steps.push_back(std::move(s));
  }
  return sc;
}

Script loadScript(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code form keeps a missing file from throwing here; the ifstream check below reports
  // it.
  if (std::filesystem::is_directory(file, ec)) throw ScriptError(file.string() + ": is a folder, not a script");
  // Binary mode hands the bytes over unchanged, so CR, BOM and UTF-8 checks all happen in
  // parseScript.
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ScriptError(file.string() + ": cannot read the script");
  std::stringstream ss;
  ss << in.rdbuf();
  return parseScript(ss.str(), file);
}

// Reverses the escapes splitWords accepts. Other bytes are copied unchanged, e.g. a line feed
// prints as \n inside quotes.
std::string scriptQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace emu
