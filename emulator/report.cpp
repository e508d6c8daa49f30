/*
 * Turns a finished session into reports on disk and on a stream. `snapshot` gathers the device's
 * windows, controls, message box, waits, processes and faults into JSON. `writeOutput` puts any
 * report text in place, replacing a regular file through a renamed temporary file and writing
 * straight into anything else. `resultLog` and `parseResults` pull "name:OK" and "name:FAIL" lines
 * out of a report. `junitXml` combines those lines with the station's ticked tests, the operator's
 * notes and how the run ended into a JUnit XML suite. Write failures surface as OutputError
 * carrying the path and the system's message.
 */
#include "emulator/report.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

#include "emulator/session.h"
#include "platform/sim/device.h"

namespace emu {

namespace {

// A Rect becomes a four-number array in left, top, right, bottom order.
sim::json rectJson(const Rect& r) { return sim::json::array({r.left, r.top, r.right, r.bottom}); }

// Escapes the five XML special characters and drops control bytes, while bytes at or above 0x80
// pass through unchanged, so UTF-8 text stays intact.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;  // not allowed in XML
        out += c;
    }
  }
  return out;
}

// Always throws; err is an errno value, turned into text by strerror.
[[noreturn]] void failWrite(const std::filesystem::path& file, int err) {
  throw OutputError(file.string() + ": cannot write: " + std::strerror(err));
}

// Loops because write may accept fewer bytes than asked. An interrupted call is retried, and a
// return of 0 is reported as EIO so the loop cannot spin without progress.
void writeAll(int fd, const std::string& text, const std::filesystem::path& file) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWrite(file, n < 0 ? errno : EIO);
    at += size_t(n);
  }
}

}  // namespace

// Only these three spellings of the class match ("eDit" would not), and the 0x4 style bit must
// also be set.
bool ControlInfo::multiline() const {
  return (cls == "EDIT" || cls == "Edit" || cls == "edit") && (style & 0x4 /*ES_MULTILINE*/);
}

// Controls list "checked" only when check is non-negative, and "visible" and "enabled" only when
// false, so a common control stays short. "messageBox" is null rather than absent when none is up.
sim::json snapshot(Session& s) {
  sim::json j;
  sim::Device& d = s.device();
  j["deviceTimeMs"] = s.deviceTime();
  sim::json wins = sim::json::array();
  for (auto& w : s.op().windows()) {
    sim::json wj{{"class", w.cls}, {"text", w.text}, {"visible", w.visible}, {"rect", rectJson(w.rect)}};
    if (w.messageBox) wj["messageBox"] = true;
    sim::json ctrls = sim::json::array();
    sim::json edits = sim::json::array();
    for (auto& c : w.controls) {
      sim::json cj{{"id", c.id}, {"class", c.cls}, {"text", c.text}};
      if (c.check >= 0) cj["checked"] = c.check;
      if (!c.visible) cj["visible"] = false;
      if (!c.enabled) cj["enabled"] = false;
      cj["rect"] = rectJson(c.rect);
      ctrls.push_back(cj);
      // Multiline edits are repeated under "editText", so a reader finds logs without scanning
      // every control.
      if (c.multiline()) edits.push_back(sim::json{{"id", c.id}, {"text", c.text}});
    }
    wj["controls"] = ctrls;
    if (!edits.empty()) wj["editText"] = edits;
    wins.push_back(wj);
  }
  j["windows"] = wins;
  if (auto mb = s.op().messageBox())
    j["messageBox"] = sim::json{{"text", mb->text}, {"caption", mb->caption}, {"flags", mb->flags}};
  else
    j["messageBox"] = nullptr;
  j["waits"] = d.sched().waitReport();
  sim::json procs = sim::json::array();
  for (auto& p : d.processes()) {
    // The kernel's own process is left out of the list.
    if (p.get() == d.kernelProcess()) continue;
    procs.push_back(sim::json{{"path", sim::utf8(p->path)}, {"pid", p->pid}, {"exited", p->exited},
                              {"exitCode", p->exitCode}});
  }
  j["processes"] = procs;
  j["problems"] = d.problems;
  j["programFaults"] = d.faults;
  return j;
}

// When lstat fails (nothing there yet) or finds a regular file, the file is replaced whole, so a
// reader never sees half a report and a failure leaves the old one. Because lstat does not follow
// links, a symbolic link takes the direct branch and its target is written.
void writeOutput(const std::filesystem::path& file, const std::string& text) {
  struct stat st {};
  bool replace = ::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  if (!replace) {
    // A device, a pipe or a link: what the user named gets the bytes, it is not replaced.
    if (S_ISDIR(st.st_mode)) throw OutputError(file.string() + ": is a folder");
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) failWrite(file, errno);
    // On a write error the descriptor is closed before the OutputError is rethrown.
    try {
      writeAll(fd, text, file);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) failWrite(file, errno);
    return;
  }
  // The temporary file sits beside the target, e.g. "report.json.tmp4321", so the rename stays
  // within one filesystem. A leftover of the same name is unlinked first, since O_EXCL would
  // otherwise refuse it.
  std::string tmp = file.string() + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) failWrite(file, errno);
  int err = 0;
  try {
    writeAll(fd, text, file);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // A failing close counts as a write error, because delayed write errors can be reported there.
  // The rename is then skipped and the temporary file removed.
  if (::close(fd) != 0) err = errno;
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    failWrite(file, err);
  }
}

void writeJson(const std::filesystem::path& file, const sim::json& j) {
  // Indents by two spaces, keeps non-ASCII text unescaped, replaces invalid UTF-8 instead of
  // throwing, and ends with a newline.
  writeOutput(file, j.dump(2, ' ', false, sim::json::error_handler_t::replace) + "\n");
}

// Prefers a top-level "resultLog" string. Otherwise it falls back to the first control with id
// 1012 in a snapshot's windows, and is empty when neither exists.
std::string resultLog(const sim::json& report) {
  if (report.contains("resultLog") && report["resultLog"].is_string()) return report["resultLog"].get<std::string>();
  if (!report.contains("windows")) return {};
  for (auto& w : report["windows"])
    for (auto& c : w["controls"])
      if (c["id"] == 1012) return c["text"].get<std::string>();
  return {};
}

// Only the text after the last colon is the verdict, and the name before it must be non-empty. So
// "SD:OK" gives {"SD", true}, "a:b:FAIL" gives {"a:b", false}, and "SD: OK" and ":OK" are skipped.
std::vector<ResultLine> parseResults(const std::string& log) {
  std::vector<ResultLine> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.rfind(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string verdict = line.substr(colon + 1);
    if (verdict != "OK" && verdict != "FAIL") continue;
    out.push_back({line.substr(0, colon), verdict == "OK"});
  }
  return out;
}

namespace {

struct Case {
  std::string classname, name;
  double seconds = 0;
  enum { Passed, Failed, Error } kind = Passed;
  std::string message, type, body;
  std::string attachment;  // a file the CI shows with the case
};

// Three decimals: 1.5 gives "1.500".
std::string seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

// Collects only the string entries of an array field; a missing key, a non-array or a non-object
// report gives an empty list.
std::vector<std::string> strings(const sim::json& j, const char* key) {
  std::vector<std::string> out;
  if (j.is_object() && j.contains(key) && j[key].is_array())
    for (auto& v : j[key])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Cases come in three groups: one per parsed result line, then one per ticked test that logged no
// line, then a single "run" failure when the run itself failed.
std::string junitXml(const sim::json& report) {
  const sim::json station = report.contains("station") ? report["station"] : sim::json::object();
  std::vector<std::string> ticked = strings(station, "ticked"), boxes = strings(station, "boxes");
  std::vector<uint64_t> lineTimes;
  if (station.contains("lineTimesMs"))
    for (auto& t : station["lineTimesMs"]) lineTimes.push_back(t.get<uint64_t>());
  uint64_t started = station.value("startedMs", uint64_t(0));
  // A line names its test in short ("SD:OK"); the case takes the check box's name.
  auto component = [&](const std::string& line) {
    // Ticked tests are searched before listed boxes, and the first match wins. Line "SD" matches
    // box "SD" or "SD/Card", and line "SD/Card" matches box "SD".
    for (const auto* list : {&ticked, &boxes})
      for (auto& b : *list)
        if (b == line || b.rfind(line + "/", 0) == 0 || line.rfind(b + "/", 0) == 0) return b;
    return line;
  };
  std::string ended = report.value("ended", std::string("?"));
  std::string message = report.value("message", std::string());
  // Exit 3 is a run that completed with a FAIL logged: the FAIL cases say so, the run did not fail.
  bool failed = report.value("exitCode", 0) != 0 && report.value("exitCode", 0) != kExitTestFailed;

  std::vector<Case> cases;
  std::vector<std::string> notLogged = ticked;
  uint64_t prev = started;
  auto results = parseResults(resultLog(report));
  for (size_t i = 0; i < results.size(); ++i) {
    Case c;
    c.classname = "Selvix";
    c.name = component(results[i].name);
    // Each line's time runs from the previous line's timestamp, starting at startedMs, and is
    // clamped to 0 if time goes back. With started 1000 and lineTimes 4000, 6500 the cases take
    // 3.000 s and 2.500 s; lines beyond lineTimes take 0.
    if (i < lineTimes.size()) {
      c.seconds = double(lineTimes[i] >= prev ? lineTimes[i] - prev : 0) / 1000.0;
      prev = lineTimes[i];
    }
    if (!results[i].ok) {
      c.kind = Case::Failed;
      c.type = "FAIL";
      c.message = results[i].name + ":FAIL";
      // The observing operator's reason for its No, and the picture it judged.
      if (report.contains("operator") && report["operator"].contains("tests"))
        for (auto& t : report["operator"]["tests"]) {
          std::string test = t.value("test", std::string());
          // An operator entry matches by either the box name or the short line name. When several
          // match, the last one's screenshot is kept.
          if (test != c.name && test != results[i].name) continue;
          if (t.value("answer", sim::json()).is_string() && t["answer"] == "No") {
            std::string why = t.value("why", std::string());
            if (!why.empty()) c.message += ": the operator answered No: " + why;
          }
          c.attachment = t.value("screenshot", std::string());
        }
      if (!c.attachment.empty()) c.body = c.message + "\nscreenshot: " + c.attachment;
    }
    // Removes only the first occurrence, so a test logged twice still clears one ticked entry.
    auto it = std::find(notLogged.begin(), notLogged.end(), c.name);
    if (it != notLogged.end()) notLogged.erase(it);
    cases.push_back(c);
  }
  std::string why = message.empty() ? "the run ended (" + ended + ")" : "the run ended at " + message;
  // The observing operator says why each test it could not finish has no line.
  std::map<std::string, std::pair<std::string, std::string>> unfinished;  // test -> verdict, why
  if (report.contains("operator") && report["operator"].contains("unfinished"))
    for (auto& u : report["operator"]["unfinished"])
      unfinished[u.value("test", "")] = {u["verdict"].is_string() ? u["verdict"].get<std::string>() : "",
                                         u.value("why", "")};
  double total = double(report.value("deviceTimeMs", uint64_t(0))) / 1000.0;
  // The station runs its tests in order: the first without a line was running when the run ended.
  bool running = true;
  // The leftover tests keep their ticked order. The first runs from the last logged time to
  // deviceTimeMs; the rest are "not run".
  for (auto& name : notLogged) {
    Case c;
    c.classname = "Selvix";
    c.name = name;
    c.kind = Case::Error;
    c.type = "not run";
    auto u = unfinished.find(name);
    const std::string reason = u != unfinished.end() && !u->second.second.empty() ? u->second.second : why;
    c.message = "not run: " + reason;
    if (running) {
      uint64_t end = report.value("deviceTimeMs", uint64_t(0));
      c.seconds = double(end >= prev ? end - prev : 0) / 1000.0;
      c.type = "running";
      c.message = "running for " + seconds(c.seconds) + " s when " + reason;
      running = false;
    }
    // An operator verdict of FAIL turns either kind into a failure carrying the operator's reason.
    if (u != unfinished.end() && u->second.first == "FAIL") {
      c.kind = Case::Failed;
      c.type = "FAIL";
      c.message = name + ":FAIL (the operator's verdict: " + u->second.second + ")";
    }
    cases.push_back(c);
  }
  // This case spans the whole device time and points at the last screenshot, if any.
  if (failed) {
    Case c;
    c.classname = "devemu";
    c.name = "run";
    c.seconds = total;
    c.kind = Case::Failed;
    c.type = ended;
    c.message = message.empty() ? ended : message;
    c.body = "ended: " + ended + (message.empty() ? "" : ": " + message);
    auto shots = strings(report, "screenshots");
    if (!shots.empty()) {
      c.body += "\nlast screenshot: " + shots.back();
      c.attachment = shots.back();
    }
    cases.push_back(c);
  }
  // The same counts go on both the testsuites and testsuite elements.
  size_t failures = 0, errors = 0;
  for (auto& c : cases) {
    failures += c.kind == Case::Failed;
    errors += c.kind == Case::Error;
  }
  std::string counts = "tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                       "\" errors=\"" + std::to_string(errors) + "\"";
  // <testsuites> takes no "skipped" in the Jenkins schema; <testsuite> does.
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<testsuites name=\"devemu\" " << counts << " time=\"" << seconds(total) << "\">\n"
    << "  <testsuite name=\"Selvix\" " << counts << " skipped=\"0\" time=\"" << seconds(total) << "\"";
  if (report.contains("timestamp") && report["timestamp"].is_string())
    x << " timestamp=\"" << xmlEscape(report["timestamp"].get<std::string>()) << "\"";
  x << ">\n";
  for (auto& c : cases) {
    x << "    <testcase classname=\"" << xmlEscape(c.classname) << "\" name=\"" << xmlEscape(c.name) << "\" time=\""
      << seconds(c.seconds) << "\"";
    // A passed case is a self-closing element with no child.
    if (c.kind == Case::Passed) {
      x << "/>\n";
      continue;
    }
    const char* tag = c.kind == Case::Failed ? "failure" : "error";
    x << ">\n      <" << tag << " message=\"" << xmlEscape(c.message) << "\" type=\"" << xmlEscape(c.type) << "\"";
    // The body, when present, goes inside the failure or error element; otherwise that element
    // closes itself.
    if (c.body.empty())
      x << "/>\n";
    else
      x << ">" << xmlEscape(c.body) << "</" << tag << ">\n";
    // The attachment line Jenkins' and GitLab's JUnit readers take from a case's output.
    if (!c.attachment.empty()) x << "      <system-out>[[ATTACHMENT|" << xmlEscape(c.attachment) << "]]</system-out>\n";
    x << "    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

void writeJunit(const std::filesystem::path& file, const sim::json& report) { writeOutput(file, junitXml(report)); }

// Writes a short human-readable account to a stream: how the run ended, the exit code with device
// time and boots ("1 boot", "2 boots"), and the result log without carriage returns. The log's
// last line gets a newline if it lacks one.
void printSummary(std::FILE* out, const sim::json& report,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  std::string ended = report.value("ended", std::string("?"));
  std::string message = report.value("message", std::string());
  std::fprintf(out, "devemu: ended: %s%s%s\n", ended.c_str(), message.empty() ? "" : ": ", message.c_str());
  std::fprintf(out, "devemu: exit code %d after %llu ms of device time, %d boot%s\n", report.value("exitCode", 0),
               static_cast<unsigned long long>(report.value("deviceTimeMs", uint64_t(0))), report.value("boots", 0),
               report.value("boots", 0) == 1 ? "" : "s");
  if (report.contains("resultLog") && report["resultLog"].is_string()) {
    std::string shown;
    for (char c : report["resultLog"].get<std::string>())
      if (c != '\r') shown += c;
    std::fprintf(out, "--- result log ---\n%s%s------------------\n", shown.c_str(),
                 shown.empty() || shown.back() == '\n' ? "" : "\n");
  }
  // The label is padded to eight columns with its colon, e.g. "report:  out/report.json".
  for (auto& [what, path] : files) std::fprintf(out, "%-8s %s\n", (what + ":").c_str(), path.c_str());
  auto shots = strings(report, "screenshots");
  if (!shots.empty()) {
    std::fprintf(out, "screenshots:\n");
    for (auto& p : shots) std::fprintf(out, "  %s\n", p.c_str());
  }
  std::fflush(out);
}

}  // namespace emu
