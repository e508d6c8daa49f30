#include "emulator/script.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/sim/faults.h"
#include "platform/sim/trace.h"

namespace emu {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  void done() const {
    if (more()) bad("unexpected \"" + w[at].text + "\"");
  }
  // [contains] "TEXT"
  void matchText(Step& s, const char* what) {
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
    char tail = 0;
    if (x.find('-') != std::string::npos) {
      int n = std::sscanf(x.c_str(), "%d-%d-%dT%d:%d%c", &r.year, &r.month, &r.week, &r.hour, &r.minute, &tail);
      if (n != 5 || r.year < 1601 || r.year > 30827 || r.month < 1 || r.month > 12 || r.week < 1 || r.week > 31 ||
          r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59)
        bad(std::string(what) + " must be YYYY-MM-DDTHH:MM (e.g. 2025-03-30T02:00), not \"" + x + "\"");
      return r;
    }
    int n = std::sscanf(x.c_str(), "%d.%d.%d/%d:%d%c", &r.month, &r.week, &r.dow, &r.hour, &r.minute, &tail);
    if ((n != 4 && n != 5) || r.month < 1 || r.month > 12 || r.week < 1 || r.week > 5 || r.dow < 0 || r.dow > 6 ||
        r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59)
      bad(std::string(what) + " must be MONTH.WEEK.DAY/HOUR[:MM] (e.g. 10.5.0/3) or YYYY-MM-DDTHH:MM, not \"" + x +
          "\"");
    return r;
  }
};

Button parseButton(Parser& p) {
  std::string b = p.oneOf("button", {"yes", "no", "ok"});
  return b == "yes" ? Button::Yes : b == "no" ? Button::No : Button::Ok;
}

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
    if (p.more() && !p.w[p.at].quoted && (lower(p.w[p.at].text) == "exists" || lower(p.w[p.at].text) == "missing")) {
      s.expect = ExpectKind::FileExists;
      s.positive = lower(p.word("")) == "exists";
    } else {
      s.expect = ExpectKind::FileContent;
      p.matchText(s, "file content");
    }
  } else if (what == "registry") {
    s.expect = ExpectKind::Registry;
    s.path = p.word("registry key");
    s.name = p.word("value name");
    const Word& v = p.next("value");
    if (v.quoted) {
      s.reg.kind = RegExpect::String;
      s.reg.text = v.text;
    } else if (lower(v.text) == "missing") {
      s.reg.kind = RegExpect::Missing;
    } else {
      --p.at;
      s.reg.kind = RegExpect::Dword;
      s.reg.number = static_cast<uint32_t>(p.number("value", 0, 0xFFFFFFFFll));
    }
  } else if (what == "clock") {
    s.expect = ExpectKind::Clock;
    parseSetTime(p, s);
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
  char tail = 0;
  if (std::sscanf(d.c_str(), "%d-%d-%d%c", &s.year, &s.month, &s.day, &tail) != 3)
    p.bad("date must be YYYY-MM-DD, not \"" + d + "\"");
  int n = std::sscanf(t.c_str(), "%d:%d:%d%c", &s.hour, &s.minute, &s.second, &tail);
  if (n != 2 && n != 3) p.bad("time must be HH:MM or HH:MM:SS, not \"" + t + "\"");
  if (n == 2) s.second = 0;
  if (s.year < 1601 || s.year > 30827 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour > 23 ||
      s.hour < 0 || s.minute < 0 || s.minute > 59 || s.second < 0 || s.second > 59)
    p.bad("no such time: " + d + " " + t);
}

}  // namespace

const char* buttonName(Button b) { return b == Button::Yes ? "yes" : b == Button::No ? "no" : "ok"; }

std::vector<Word> splitWords(const std::string& line) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word w;
    if (c == '"') {
      w.quoted = true;
      ++i;
      for (;;) {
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
  while (std::getline(in, raw)) {
    ++line;
    Parser p{file, line, {}};
    try {
      p.w = splitWords(raw);
    } catch (const std::invalid_argument& e) {
      p.bad(e.what());
    }
    if (p.w.empty()) continue;
    if (p.w[0].quoted) p.bad("a step starts with its name, not a quoted text");
    Step s;
    s.line = line;
    s.source = raw;
    while (!s.source.empty() && (s.source.back() == '\r' || s.source.back() == ' ')) s.source.pop_back();
    std::string cmd = lower(p.w[0].text);
    if (cmd == "answer") {
      s.kind = StepKind::Answer;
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
      s.nums = {p.number("milliseconds", 0, int64_t(1) << 40)};
    } else if (cmd == "card") {
      s.kind = StepKind::Card;
      s.text = p.oneOf("card action", {"insert", "eject", "protect", "unprotect", "fill"});
    } else if (cmd == "power") {
      s.kind = StepKind::Power;
      s.text = p.oneOf("power source", {"ac", "battery", "unknown", "fail"});
    } else if (cmd == "battery") {
      s.kind = StepKind::Battery;
      s.nums = {p.number("percent", 0, 100)};
    } else if (cmd == "timezone") {
      s.kind = StepKind::TimeZone;
      s.bias = static_cast<int32_t>(p.number("bias (minutes)", -24 * 60, 24 * 60));
      auto unquoted = [&] { return p.more() && !p.w[p.at].quoted; };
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
        sim::Faults check;
        sim::applyFault(check, s.text);
      } catch (const sim::FaultError& e) {
        p.bad(e.what());
      }
    } else if (cmd == "screenshot") {
      s.kind = StepKind::Screenshot;
      s.text = p.word("screenshot name");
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
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ScriptError(file.string() + ": cannot read the script");
  std::stringstream ss;
  ss << in.rdbuf();
  return parseScript(ss.str(), file);
}

}  // namespace emu
