// device.toml: every key is checked against what the device knows, so a typo
// stops the boot with the file, line and key instead of being silently ignored.
#include "platform/sim/image_config.h"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/sim/timeconv.h"
#include "platform/sim/trace.h"

namespace sim {
namespace {

// Copies typed values out of a parsed TOML table into config fields. Each reader leaves the output
// unchanged when the key is absent. On a wrong type or range it throws ImageError naming the file,
// the line and the dotted key path.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // The line is added only when toml++ recorded one, giving for example "device.toml:12:
  // screen.width: out of range (16..4096)".
  [[noreturn]] void fail(const toml::node* n, const std::string& key, const std::string& what) const {
    std::ostringstream s;
    s << file_;
    if (n && n->source().begin.line) s << ":" << n->source().begin.line;
    s << ": " << key << ": " << what;
    throw ImageError(s.str());
  }

  // Rejects keys the table may not hold.
  void known(const toml::table& t, const std::string& path, std::initializer_list<const char*> keys) const {
    // Every key outside this set fails, and the error points at that key's own node.
    std::set<std::string> ok(keys.begin(), keys.end());
    for (auto& [k, v] : t)
      if (!ok.count(std::string(k.str())))
        fail(&v, join(path, std::string(k.str())), "unknown key");
  }

  // Builds dotted paths: "" and "name" give "name"; "screen" and "width" give "screen.width".
  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // An absent table returns null so the caller skips the section; a present key that is not a
  // table fails.
  const toml::table* table(const toml::table& t, const std::string& path, const char* key) const {
    const toml::node* n = t.get(key);
    if (!n) return nullptr;
    if (!n->is_table()) fail(n, join(path, key), "expected a table");
    return n->as_table();
  }

  void boolean(const toml::table& t, const std::string& path, const char* key, bool& out) const {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_boolean()) fail(n, join(path, key), "expected true or false");
    out = n->value<bool>().value();
  }

  // Takes a key path that is already joined, so entries under free-named keys such as [keys] can
  // be checked. The range is inclusive.
  int64_t integer(const toml::node* n, const std::string& key, int64_t lo, int64_t hi) const {
    if (!n->is_integer()) fail(n, key, "expected an integer");
    int64_t v = n->value<int64_t>().value();
    if (v < lo || v > hi)
      fail(n, key, "out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
    return v;
  }

  template <class T>
  void integer(const toml::table& t, const std::string& path, const char* key, T& out, int64_t lo, int64_t hi) const {
    // The cast to T comes after the range check, so each range must fit T, as the WORD fields of
    // SYSTEMTIME do.
    if (const toml::node* n = t.get(key)) out = static_cast<T>(integer(n, join(path, key), lo, hi));
  }

  void number(const toml::table& t, const std::string& path, const char* key, double& out, double lo,
              double hi) const {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_number()) fail(n, join(path, key), "expected a number");
    double v = n->value<double>().value();
    // Written so that nan, which compares false both ways, is out of range too.
    if (!(v >= lo && v <= hi)) fail(n, join(path, key), "out of range");
    out = v;
  }

  void string(const toml::table& t, const std::string& path, const char* key, std::string& out,
              size_t maxLen = 4096) const {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_string()) fail(n, join(path, key), "expected a string");
    out = n->value<std::string>().value();
    // Length is counted in UTF-16 code units, as the device stores the string, so maxLen 31 bounds
    // the time-zone names.
    if (utf16(out).size() > maxLen) fail(n, join(path, key), "longer than " + std::to_string(maxLen) + " characters");
  }

  void wstring(const toml::table& t, const std::string& path, const char* key, std::u16string& out,
               size_t maxLen) const {
    std::string s;
    // An absent key leaves out untouched instead of clearing it.
    if (!t.get(key)) return;
    string(t, path, key, s, maxLen);
    out = utf16(s);
  }

  // A device folder such as "\AppDisk": one leading backslash, no trailing one.
  void mount(const toml::table& t, const std::string& path, const char* key, std::u16string& out,
             size_t maxLen) const {
    const toml::node* n = t.get(key);
    if (!n) return;
    wstring(t, path, key, out, maxLen);
    // Rejects values shorter than two characters and those with no leading backslash, a trailing
    // backslash, a doubled backslash, a forward slash or "..".
    if (out.size() < 2 || out[0] != u'\\' || out.back() == u'\\' || out.find(u"\\\\") != std::u16string::npos ||
        out.find(u'/') != std::u16string::npos || out.find(u"..") != std::u16string::npos)
      fail(n, join(path, key), "expected a device folder such as \"\\\\AppDisk\"");
  }

  // Time-zone change dates: rule form {month, week, day_of_week, hour, minute}
  // or absolute form {year, month, day, hour, minute}.
  SYSTEMTIME tzDate(const toml::table& t, const std::string& path) const {
    // "second" is allowed in both forms; the other keys are split by the two branches below.
    known(t, path, {"year", "month", "week", "day", "day_of_week", "hour", "minute", "second"});
    SYSTEMTIME st{};
    if (t.get("year")) {
      // Mixing the two forms is refused, so no field is silently ignored.
      if (t.get("week")) fail(t.get("week"), join(path, "week"), "not with year (absolute form uses day)");
      integer(t, path, "year", st.wYear, 1601, 30827);
      integer(t, path, "month", st.wMonth, 1, 12);
      integer(t, path, "day", st.wDay, 1, 31);
      integer(t, path, "day_of_week", st.wDayOfWeek, 0, 6);
    } else {
      if (t.get("day")) fail(t.get("day"), join(path, "day"), "only with year (rule form uses week)");
      integer(t, path, "month", st.wMonth, 1, 12);
      // In rule form the week number is stored in wDay, as SYSTEMTIME does for time-zone rules.
      integer(t, path, "week", st.wDay, 1, 5);
      integer(t, path, "day_of_week", st.wDayOfWeek, 0, 6);
    }
    // Month is required in both forms; because the key is absent, the error points at the table.
    if (!t.get("month")) fail(&t, join(path, "month"), "missing");
    integer(t, path, "hour", st.wHour, 0, 23);
    integer(t, path, "minute", st.wMinute, 0, 59);
    integer(t, path, "second", st.wSecond, 0, 59);
    return st;
  }

  template <class F>
  void arrayOfTables(const toml::table& t, const std::string& path, const char* key, F each) const {
    const toml::node* n = t.get(key);
    if (!n) return;
    if (!n->is_array_of_tables()) fail(n, join(path, key), "expected an array of tables ([[" + join(path, key) + "]])");
    size_t i = 0;
    // The path gets the element index, such as "volumes[1].mount"; an array of tables guarantees
    // that as_table is not null.
    for (auto& e : *n->as_array()) each(*e.as_table(), join(path, key) + "[" + std::to_string(i++) + "]");
  }

 private:
  std::string file_;
};

// 2^40, the upper bound for capacities and sector counts.
uint64_t capacityMax() { return 1ull << 40; }

}  // namespace

namespace {

// A syntax error in our words: the file, the line, the key it was reading.
std::string tomlErrorText(const std::filesystem::path& file, uint32_t lineNo, const std::string& description) {
  // The file is read again to get the text of the failing line, since only the line number comes
  // with the parse error.
  std::string line;
  {
    std::ifstream in(file, std::ios::binary);
    // Reading stops after lineNo lines, so `line` holds that 1-based line.
    for (uint32_t n = 0; n < lineNo && std::getline(in, line); ++n) {
    }
  }
  std::string key, what = description;
  // Only a key = value line yields a key; other lines report just the parser's description.
  auto eq = line.find('=');
  if (eq != std::string::npos) {
    key = line.substr(0, eq);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    // An odd number of quotes in the value: a string left open at the end of its line.
    int quotes = 0;
    // Counts quotes in the value up to a '#' outside a string; a backslash skips the next
    // character. So name = "a\"b counts 1 quote, and the string is open.
    for (size_t i = eq + 1; i < line.size() && (line[i] != '#' || quotes % 2 == 1); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      else if (line[i] == '"') ++quotes;
    }
    if (quotes % 2 == 1) what = "the string has no closing quote";
  }
  std::ostringstream s;
  s << file.string() << ":" << lineNo << ": ";
  if (!key.empty()) s << "key \"" << key << "\": ";
  s << what;
  return s.str();
}

}  // namespace

// Returns the defaults with dir set when device.toml is absent; every section and key is optional.
ImageConfig loadImageConfig(const std::filesystem::path& dir) {
  ImageConfig c;
  c.dir = dir;
  std::filesystem::path file = dir / "device.toml";
  if (!std::filesystem::exists(file)) {
    // A missing folder is an error, while a folder without device.toml is not.
    if (!std::filesystem::is_directory(dir)) throw ImageError(dir.string() + ": no such image folder");
    return c;  // an image without a description boots with the defaults
  }
  toml::table root;
  try {
    root = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    throw ImageError(tomlErrorText(file, e.source().begin.line, std::string(e.description())));
  }
  Reader r(file.string());
  // Top-level names are checked first, so a misspelt section name fails instead of being skipped.
  r.known(root, "", {"name", "screen", "clock", "timezone", "card", "root", "volumes", "stores", "power", "backlight",
                     "keys", "vendor", "gps", "touch", "faults"});
  r.string(root, "", "name", c.name);

  if (auto* t = r.table(root, "", "screen")) {
    r.known(*t, "screen", {"width", "height", "taskbar"});
    r.integer(*t, "screen", "width", c.screenWidth, 16, 4096);
    r.integer(*t, "screen", "height", c.screenHeight, 16, 4096);
    r.boolean(*t, "screen", "taskbar", c.taskbar);
  }

  if (auto* t = r.table(root, "", "clock")) {
    r.known(*t, "clock", {"start", "boot_tick", "daylight"});
    if (const toml::node* n = t->get("start")) {
      auto dt = n->value<toml::date_time>();
      // value<date_time> is empty for a date alone, a time alone or a non-date, and a date-time
      // with an offset is refused.
      if (!dt || dt->offset) r.fail(n, "clock.start", "expected a local date-time such as 2024-03-31T01:59:00");
      SYSTEMTIME st{};
      st.wYear = static_cast<WORD>(dt->date.year);
      st.wMonth = dt->date.month;
      st.wDay = dt->date.day;
      st.wHour = dt->time.hour;
      st.wMinute = dt->time.minute;
      st.wSecond = dt->time.second;
      st.wMilliseconds = static_cast<WORD>(dt->time.nanosecond / 1000000);
      int64_t ticks = 0;
      // The round trip through ticks refuses dates such as February 30 and fills in wDayOfWeek.
      if (st.wYear < 1601 || !systemTimeToTicks(st, ticks) || !ticksToSystemTime(ticks, st))
        r.fail(n, "clock.start", "not a valid time");
      c.startTime = st;  // with the day of the week filled in
    }
    // boot_tick must fit in 32 unsigned bits.
    r.integer(*t, "clock", "boot_tick", c.bootTick, 0, 0xFFFFFFFFll);
    r.boolean(*t, "clock", "daylight", c.daylight);
  }

  if (auto* t = r.table(root, "", "timezone")) {
    auto& z = c.timeZone;
    r.known(*t, "timezone",
            {"bias", "standard_name", "daylight_name", "standard_date", "daylight_date", "standard_bias",
             "daylight_bias"});
    // Biases are minutes, at most one day either way.
    r.integer(*t, "timezone", "bias", z.bias, -24 * 60, 24 * 60);
    r.integer(*t, "timezone", "standard_bias", z.standardBias, -24 * 60, 24 * 60);
    r.integer(*t, "timezone", "daylight_bias", z.daylightBias, -24 * 60, 24 * 60);
    r.wstring(*t, "timezone", "standard_name", z.standardName, 31);
    r.wstring(*t, "timezone", "daylight_name", z.daylightName, 31);
    if (auto* d = r.table(*t, "timezone", "standard_date")) z.standardDate = r.tzDate(*d, "timezone.standard_date");
    if (auto* d = r.table(*t, "timezone", "daylight_date")) z.daylightDate = r.tzDate(*d, "timezone.daylight_date");
  }

  if (auto* t = r.table(root, "", "card")) {
    r.known(*t, "card", {"inserted", "write_protected", "capacity"});
    r.boolean(*t, "card", "inserted", c.cardInserted);
    r.boolean(*t, "card", "write_protected", c.cardWriteProtected);
    // Ranged 0..2^40.
    r.integer(*t, "card", "capacity", c.cardCapacity, 0, capacityMax());
  }

  if (auto* t = r.table(root, "", "root")) {
    r.known(*t, "root", {"capacity", "read_only"});
    r.integer(*t, "root", "capacity", c.rootCapacity, 0, capacityMax());
    r.boolean(*t, "root", "read_only", c.rootReadOnly);
  }

  // Volumes keep their file order; each entry is checked against the ones before it.
  r.arrayOfTables(root, "", "volumes", [&](const toml::table& t, const std::string& path) {
    r.known(t, path, {"mount", "dir", "capacity", "read_only"});
    VolumeConfig v;
    if (!t.get("mount")) r.fail(&t, path + ".mount", "missing");
    r.mount(t, path, "mount", v.mount, 63);
    // A volume must sit one level under the root and must not take either reserved name.
    if (v.mount.find(u'\\', 1) != std::u16string::npos || v.mount == u"\\SDMMC" || v.mount == u"\\StoreMgr")
      r.fail(t.get("mount"), path + ".mount", "a volume is mounted in the root folder, not at \\SDMMC or \\StoreMgr");
    // sameName ignores ASCII case, so "\AppDisk" and "\appdisk" collide.
    for (auto& o : c.volumes)
      if (sameName(o.mount, v.mount)) r.fail(t.get("mount"), path + ".mount", "mounted twice");
    r.string(t, path, "dir", v.dir);
    if (!v.dir.empty()) {
      std::filesystem::path p(v.dir);
      // The folder must be relative; any name containing "..", even "a..b", is refused.
      if (p.is_absolute() || v.dir.find("..") != std::string::npos)
        r.fail(t.get("dir"), path + ".dir", "must be a folder inside the image");
    }
    r.integer(t, path, "capacity", v.capacity, 0, capacityMax());
    // An absent capacity means 16 MiB; an explicit 0 stays 0.
    if (!t.get("capacity")) v.capacity = 16ull << 20;
    r.boolean(t, path, "read_only", v.readOnly);
    c.volumes.push_back(std::move(v));
  });

  r.arrayOfTables(root, "", "stores", [&](const toml::table& t, const std::string& path) {
    r.known(t, path, {"device", "name", "partitions"});
    StoreConfig s;
    if (!t.get("device")) r.fail(&t, path + ".device", "missing");
    // A store's device name holds at most 7 characters.
    r.wstring(t, path, "device", s.deviceName, 7);
    r.wstring(t, path, "name", s.storeName, 31);
    r.arrayOfTables(t, path, "partitions", [&](const toml::table& pt, const std::string& ppath) {
      r.known(pt, ppath, {"name", "type", "volume", "sectors"});
      PartitionConfig p;
      if (!pt.get("name")) r.fail(&pt, ppath + ".name", "missing");
      r.wstring(pt, ppath, "name", p.name, 31);
      r.integer(pt, ppath, "type", p.type, 0, 255);
      // volume is optional; when given it follows the device-folder rule.
      r.mount(pt, ppath, "volume", p.volume, 63);
      r.integer(pt, ppath, "sectors", p.sectors, 0, capacityMax());
      s.partitions.push_back(std::move(p));
    });
    c.stores.push_back(std::move(s));
  });

  if (auto* t = r.table(root, "", "power")) {
    r.known(*t, "power", {"ac_line", "battery_percent", "query_fails"});
    if (const toml::node* n = t->get("ac_line")) {
      r.string(*t, "power", "ac_line", c.acLine);
      // These are the four names Hardware::acLineFromName maps.
      if (c.acLine != "online" && c.acLine != "offline" && c.acLine != "backup" && c.acLine != "unknown")
        r.fail(n, "power.ac_line", "expected \"online\", \"offline\", \"backup\" or \"unknown\"");
    }
    if (const toml::node* n = t->get("battery_percent")) {
      // Read through the raw integer form first because 255 (unknown) lies outside 0..100.
      c.batteryPercent = static_cast<int>(r.integer(n, "power.battery_percent", 0, 255));
      if (c.batteryPercent > 100 && c.batteryPercent != 255)
        r.fail(n, "power.battery_percent", "out of range (0..100, or 255 for unknown)");
    }
    r.boolean(*t, "power", "query_fails", c.powerQueryFails);
  }

  if (auto* t = r.table(root, "", "backlight")) {
    r.known(*t, "backlight", {"level"});
    r.integer(*t, "backlight", "level", c.backlightLevel, 0, 100);
  }

  if (auto* t = r.table(root, "", "keys")) {
    // Any key name is accepted here; each value must be 1..255.
    for (auto& [k, v] : *t) c.keys[std::string(k.str())] = static_cast<uint32_t>(r.integer(&v, "keys." + std::string(k.str()), 1, 255));
  }

  if (auto* t = r.table(root, "", "vendor")) {
    r.known(*t, "vendor", {"goto_ce", "has_goto_ce"});
    // Starts from the current value or 0, so has_goto_ce on its own yields 0 or nothing.
    int32_t v = c.vendorGotoCE.value_or(0);
    r.integer(*t, "vendor", "goto_ce", v, INT32_MIN, INT32_MAX);
    bool has = true;
    r.boolean(*t, "vendor", "has_goto_ce", has);
    // has_goto_ce defaults to true, so goto_ce alone sets the value, and has_goto_ce = false
    // clears it whatever goto_ce says.
    c.vendorGotoCE = has ? std::optional<int32_t>(v) : std::nullopt;
  }

  if (auto* t = r.table(root, "", "gps")) {
    r.known(*t, "gps", {"source", "port"});
    r.string(*t, "gps", "source", c.gpsSource);
    r.string(*t, "gps", "port", c.gpsPort);
    // This runs even without a port key, so the default gpsPort must pass; with no key the error
    // carries no line.
    if (!isSerialPortName(utf16(c.gpsPort)))
      r.fail(t->get("port"), "gps.port", "expected a serial port name, \"COM0:\" to \"COM9:\"");
    // The source file follows the same rule as a volume's dir: relative and with no "..".
    if (!c.gpsSource.empty() && (std::filesystem::path(c.gpsSource).is_absolute() ||
                                 c.gpsSource.find("..") != std::string::npos))
      r.fail(t->get("source"), "gps.source", "must be a file inside the image");
  }

  if (auto* t = r.table(root, "", "touch")) {
    r.known(*t, "touch", {"offset_x", "offset_y", "scale_x", "scale_y"});
    r.integer(*t, "touch", "offset_x", c.touchOffsetX, -4096, 4096);
    r.integer(*t, "touch", "offset_y", c.touchOffsetY, -4096, 4096);
    r.number(*t, "touch", "scale_x", c.touchScaleX, 0.25, 4.0);
    r.number(*t, "touch", "scale_y", c.touchScaleY, 0.25, 4.0);
  }

  // One key per component, its value the fault ("pixels 12") or a list of them.
  if (auto* t = r.table(root, "", "faults")) {
    for (auto& [k, v] : *t) {
      const std::string component(k.str());
      const std::string key = "faults." + component;
      // The name "clear" is refused as a component.
      if (component == "clear") r.fail(&v, key, "is not a component");
      std::vector<const toml::node*> items;
      // A component takes one string or an array of strings.
      if (auto* a = v.as_array()) {
        for (auto& e : *a) items.push_back(&e);
      } else {
        items.push_back(&v);
      }
      for (const toml::node* n : items) {
        if (!n->is_string()) r.fail(n, key, "expected a string such as \"stuck\", or a list of them");
        // The component name is prefixed, so backlight = "stuck" becomes "backlight stuck".
        const std::string spec = component + " " + n->value<std::string>().value();
        try {
          applyFault(c.faults, spec);
        } catch (const FaultError& e) {
          // The FaultError message is reported at the line of the list item that caused it.
          r.fail(n, key, e.what());
        }
      }
    }
    // [keys] is read earlier, so every key named by a key fault must already be declared there.
    for (auto& [name, how] : c.faults.keys)
      if (!c.keys.count(name)) r.fail(t->get("key"), "faults.key", "no key " + name + " in [keys]");
  }
  return c;
}

bool isSerialPortName(const std::u16string& name) {
  // Exactly "COMn:" with a single digit; the prefix ignores ASCII case, so "com3:" passes and
  // "COM10:" does not.
  return name.size() == 5 && sameName(name.substr(0, 3), u"COM") && name[3] >= u'0' && name[3] <= u'9' &&
         name[4] == u':';
}

bool sameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    // Only ASCII letters are folded; other characters must match exactly.
    if (x < 128) x = static_cast<char16_t>(tolower(x));
    if (y < 128) y = static_cast<char16_t>(tolower(y));
    if (x != y) return false;
  }
  return true;
}

}  // namespace sim
