// Scenario scripts: one operator step a line, `#` starts a comment.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// A script that cannot run: names the file and line.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Button { Yes, No, Ok };

enum class StepKind {
  Answer,      // answer [TEXT] yes|no|ok
  Tap,         // tap X Y
  Drag,        // drag X1 Y1 X2 Y2
  Key,         // key NAME
  Click,       // click ID
  Close,       // close
  Wait,        // wait MS
  Card,        // card insert|eject|protect|unprotect|fill
  Power,       // power ac|battery|unknown|fail, power cut [at CALL [N]], power on
  Battery,     // battery PERCENT
  TimeZone,    // timezone BIAS [STD DST [DAYLIGHTBIAS]]
  SetTime,     // settime YYYY-MM-DD HH:MM[:SS]
  Calibrate,   // calibrate
  Fault,       // fault COMPONENT KIND [ARGS] | fault clear [COMPONENT]
  Screenshot,  // screenshot NAME
  Expect,      // expect ...
};

enum class ExpectKind {
  MessageBox,  // expect msgbox [contains] "TEXT"
  NoMessageBox,// expect no msgbox
  Window,      // expect window [contains] "TEXT"
  Control,     // expect control ID [contains] "TEXT"
  Checked,     // expect checked ID / expect unchecked ID
  FileExists,  // expect file PATH exists|missing
  FileContent, // expect file PATH [contains] "TEXT"
  Registry,    // expect registry KEY NAME "TEXT" | NUMBER | missing
  Process,     // expect process NAME running|gone
  Clock,       // expect clock YYYY-MM-DD HH:MM[:SS]
};

// A registry value as a script names it: a string, a DWORD, or its absence.
struct RegExpect {
  enum Kind { String, Dword, Missing } kind = String;
  std::string text;
  uint32_t number = 0;
};

struct Step {
  int line = 0;
  std::string source;  // the line as written, for messages
  StepKind kind{};
  // Arguments, by kind.
  std::string text;               // answer TEXT, key NAME, card/power word, screenshot NAME, paths...
  bool hasText = false;
  Button button = Button::Ok;
  std::vector<int64_t> nums;      // coordinates, ids, ms, percent
  ExpectKind expect{};
  bool contains = false;          // substring match instead of the whole text
  bool positive = true;           // checked vs unchecked, exists vs missing, running vs gone
  std::string path;               // file path, registry key, process name
  std::string name;               // registry value name
  RegExpect reg;
  // timezone
  int32_t bias = 0, daylightBias = -60, standardBias = 0;
  bool hasRule = false;
  // A transition date as the zone record keeps it: a rule (year 0; day is the week
  // of the month, 5 = last) or an absolute local date and time.
  struct Rule { int year = 0, month = 0, week = 0, dow = 0, hour = 0, minute = 0; } standard, daylight;
  std::optional<std::string> standardName, daylightName;  // UTF-8; absent: left as they were
  // settime
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct Script {
  std::filesystem::path file;
  std::vector<Step> steps;
};

// Parses a script; throws ScriptError("FILE:LINE: what is wrong").
Script parseScript(const std::string& text, const std::filesystem::path& file);
Script loadScript(const std::filesystem::path& file);

// TEXT as a script writes it: in double quotes, with the escapes the reader takes back.
std::string scriptQuoted(const std::string& s);

struct Word {
  std::string text;
  bool quoted = false;
};
// Splits a line into words; double-quoted words may hold spaces and \" \\ \r \n \t.
// Stops at a `#` outside quotes. Throws std::invalid_argument on an open quote.
std::vector<Word> splitWords(const std::string& line);

const char* buttonName(Button b);

}  // namespace emu
