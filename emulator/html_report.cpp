/*
 * Builds one self-contained HTML page from a finished run's JSON report and the text of its
 * JSON-lines trace. runTimeline first puts per-boot trace times on one run-wide clock. htmlReport
 * then writes the verdict, failure details for a broken run, the parsed result log with operator
 * reasons, a screenshot filmstrip, and a device-time table that merges trace events with
 * screenshots. Screenshots are read from disk and inlined as base64, and text from the report or
 * trace passes through esc before it enters the markup.
 */
#include "emulator/html_report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/report.h"
#include "emulator/session.h"

namespace emu {

namespace {

// Escapes &, <, > and double quotes for use in text and double-quoted attributes, and drops
// carriage returns so CRLF text gives one line break each.
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

// Base64 with padding: each whole 3-byte group gives 4 characters, and a trailing 1 or 2 bytes
// give 2 or 3 characters plus '='. For example, 4 bytes become 4 characters and then 2 characters
// plus "==", 8 in all, which matches the reserve of (4+2)/3*4.
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Each char is cast through uint8_t first, so a byte above 127 does not sign-extend into the
    // upper bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += {k[v >> 18], k[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
    out += {k[v >> 18], k[v >> 12 & 63], k[v >> 6 & 63], '='};
  }
  return out;
}

// Milliseconds as seconds with three decimals, so 1234 gives "1.234 s".
std::string secondsText(uint64_t ms) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f s", double(ms) / 1000.0);
  return b;
}

// Returns an empty string when the key is absent or holds a non-string, so callers can read
// optional fields without checking their type.
std::string str(const sim::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// A screenshot as an image the page carries itself; a file that cannot be read is named.
std::string picture(const std::string& path, const std::string& cls) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  // A file that could not be opened or read, or an empty one, shows as a named marker instead of a
  // broken image.
  if (!in || data.str().empty()) return "<span class=\"missing\">" + esc(path) + " (cannot be read)</span>";
  // A click toggles the big class, which the stylesheet turns into a fixed, window-filling view
  // over a dark backdrop.
  return "<img class=\"" + cls + "\" alt=\"" + esc(path) + "\" title=\"click to enlarge\" "
         "onclick=\"this.classList.toggle('big')\" src=\"data:image/png;base64," + base64(data.str()) + "\">";
}

// The page's only stylesheet; its class names (passed, unit-failed, boot, fault, problem and so
// on) must match the ones htmlReport writes.
const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 auto;max-width:1100px;padding:1em;color:#222;background:#fafafa}
h1{margin:.2em 0}h2{border-bottom:1px solid #ccc;padding-bottom:.2em;margin-top:1.5em}
#verdict{padding:1em;border-radius:6px;color:#fff}
#verdict.passed{background:#2e7d32}#verdict.failed{background:#c62828}#verdict.unit-failed{background:#e65100}
#verdict p{margin:.3em 0}.message{font-weight:600}
#failure{border:2px solid #c62828;border-radius:6px;padding:0 1em 1em;margin-top:1em;background:#fff}
ol.results{font-family:monospace;padding-left:2em}li.fail{color:#c62828;font-weight:700}li.ok{color:#2e7d32}
li .why{font-family:system-ui,sans-serif;font-weight:400;color:#444}
.strip{display:flex;flex-wrap:wrap;gap:8px}.strip figure{margin:0;text-align:center;font-size:12px}
img.thumb{width:160px;border:1px solid #999;cursor:zoom-in;image-rendering:pixelated}
img.screen{width:640px;max-width:100%;border:1px solid #999;cursor:zoom-in;image-rendering:pixelated}
img.big{position:fixed;inset:0;margin:auto;width:auto;height:90vh;max-width:95vw;z-index:9;
 box-shadow:0 0 0 100vmax rgba(0,0,0,.7);cursor:zoom-out;background:#000}
table{border-collapse:collapse;width:100%}td,th{border-bottom:1px solid #ddd;padding:3px 6px;vertical-align:top;text-align:left}
td.t{font-family:monospace;white-space:nowrap}tr.failed td,tr.problem td{background:#fde0e0}
tr.boot td,tr.power td{background:#e8eaf6}tr.fault td{background:#fff3e0}tr.shot td{color:#555}
.kind{white-space:nowrap;font-weight:600}pre{white-space:pre-wrap}
)";

}  // namespace

// Trace times restart at 0 after each boot, so the t of every Reboot or PowerCut record is added
// to an offset that later records carry. A Reboot at t=5000 followed by a record at t=200 gives
// runMs 5000 and 5200, with boot 1 and then 2; the Reboot record itself keeps the old boot number.
std::vector<sim::json> runTimeline(const std::string& traceText) {
  std::vector<sim::json> out;
  std::istringstream in(traceText);
  std::string line;
  uint64_t offset = 0;
  int boot = 1;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsed without exceptions, so a line that is not valid JSON, or is not an object, is skipped
    // instead of aborting the page.
    sim::json r = sim::json::parse(line, nullptr, false);
    if (r.is_discarded() || !r.is_object()) continue;
    uint64_t t = r.value("t", uint64_t(0));
    r["runMs"] = offset + t;
    r["boot"] = boot;
    std::string call = str(r, "call");
    // The records of the next boot start again at 0.
    if (call == "Reboot" || call == "PowerCut") {
      offset += t;
      ++boot;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string htmlReport(const sim::json& report, const std::string& traceText) {
  std::vector<sim::json> timeline = runTimeline(traceText);
  int code = report.value("exitCode", 0);
  std::string ended = report.value("ended", std::string("?")), message = report.value("message", std::string());
  // An exitCode that is missing counts as 0; any nonzero code other than kExitTestFailed marks the
  // run itself as failed.
  bool failed = code != 0 && code != kExitTestFailed;
  std::vector<ResultLine> results = parseResults(resultLog(report));
  size_t fails = size_t(std::count_if(results.begin(), results.end(), [](const ResultLine& r) { return !r.ok; }));
  // The verdict is unit-failed when the exit code says so, or when any result line failed even
  // with exit 0.
  std::string cls = failed ? "failed" : code == kExitTestFailed || fails ? "unit-failed" : "passed";
  // Two failing lines give "The run completed; the unit failed 2 tests", while one gives "1 test".
  std::string headline = failed                                 ? "The run failed"
                         : fails                                ? "The run completed; the unit failed " +
                                                                      std::to_string(fails) + " test" +
                                                                      (fails == 1 ? "" : "s")
                                                                : "The run passed";
  std::vector<std::string> shots;
  std::vector<uint64_t> shotTimes;
  if (report.contains("screenshots"))
    for (auto& s : report["screenshots"])
      if (s.is_string()) shots.push_back(s.get<std::string>());
  if (report.contains("screenshotTimesMs"))
    for (auto& t : report["screenshotTimesMs"]) shotTimes.push_back(t.get<uint64_t>());
  // Screenshots without a recorded time are padded with the run's total device time, and surplus
  // times are cut off, so shotTimes has exactly one entry per shot for the indexing below.
  shotTimes.resize(shots.size(), report.value("deviceTimeMs", uint64_t(0)));
  // The operator's reasons, by test.
  std::map<std::string, sim::json> judged;
  // Keyed by test name, so a later entry with the same name replaces an earlier one.
  if (report.contains("operator") && report["operator"].contains("tests"))
    for (auto& t : report["operator"]["tests"]) judged[str(t, "test")] = t;

  std::ostringstream h;
  // The policy allows only inline style, inline script (the click-to-enlarge handler) and data:
  // images, which matches how the pictures are embedded.
  h << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    // Everything is in the page: it asks the network for nothing.
    << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; "
       "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
    << "<title>devemu: " << esc(headline) << "</title>\n<style>" << kStyle << "</style></head><body>\n";

  h << "<header id=\"verdict\" class=\"" << cls << "\"><h1>" << esc(headline) << "</h1>\n"
    << "<p>exit code <b id=\"exit-code\">" << code << "</b> &middot; ended: <b id=\"ended\">" << esc(ended)
    << "</b> &middot; " << secondsText(report.value("deviceTimeMs", uint64_t(0))) << " of device time &middot; "
    << report.value("boots", 0) << " boot" << (report.value("boots", 0) == 1 ? "" : "s");
  if (report.value("powerCuts", 0)) h << " &middot; " << report.value("powerCuts", 0) << " power cut(s)";
  if (report.contains("timestamp")) h << " &middot; began " << esc(str(report, "timestamp")) << " UTC";
  h << "</p>\n";
  if (!message.empty()) h << "<p class=\"message\" id=\"message\">" << esc(message) << "</p>\n";
  h << "</header>\n";

  if (failed) {
    h << "<section id=\"failure\"><h2>What failed</h2>\n";
    // Every StepFailed record is listed, not only the first.
    for (auto& r : timeline)
      if (str(r, "call") == "StepFailed")
        h << "<p>The failing step, script line " << r.value("line", 0) << " at " << secondsText(r["runMs"])
          << ": <code>" << esc(str(r, "step")) << "</code><br>" << esc(str(r, "message")) << "</p>\n";
    if (report.contains("waits") && !report["waits"].empty()) {
      h << "<h3>What each thread waited on</h3><ul id=\"waits\">";
      for (auto& w : report["waits"]) h << "<li>" << esc(w.is_string() ? w.get<std::string>() : w.dump()) << "</li>";
      h << "</ul>\n";
    }
    if (!shots.empty()) h << "<h3>The last screen</h3>" << picture(shots.back(), "screen") << "\n";
    h << "</section>\n";
  }

  h << "<section id=\"results\"><h2>Result log</h2>\n";
  if (results.empty()) {
    h << "<p>The test station logged no result.</p>\n";
  } else {
    h << "<ol class=\"results\">";
    for (auto& r : results) {
      h << "<li class=\"" << (r.ok ? "ok" : "fail") << "\">" << esc(r.name) << ":" << (r.ok ? "OK" : "FAIL");
      // For a failing line with a non-empty reason, the full name is tried first and then the part
      // before the first slash; "audio/left" tries "audio/left" and then "audio". A name without a
      // slash is tried twice under the same key.
      for (const std::string& name : {r.name, r.name.substr(0, r.name.find('/'))})
        if (!r.ok && judged.count(name) && !str(judged[name], "why").empty()) {
          h << " <span class=\"why\">&mdash; the operator answered " << esc(str(judged[name], "answer")) << ": "
            << esc(str(judged[name], "why")) << "</span>";
          break;
        }
      h << "</li>";
    }
    h << "</ol>\n";
  }
  h << "</section>\n";

  h << "<section id=\"filmstrip\"><h2>Screenshots (<span id=\"shot-count\">" << shots.size()
    << "</span>)</h2><div class=\"strip\">\n";
  // Each figure gets id shot-N, counted from 1, which the timeline's screenshot links point to.
  for (size_t i = 0; i < shots.size(); ++i)
    h << "<figure class=\"shot\" id=\"shot-" << i + 1 << "\">" << picture(shots[i], "thumb") << "<figcaption>"
      << secondsText(shotTimes[i]) << "<br>" << esc(std::filesystem::path(shots[i]).filename().string())
      << "</figcaption></figure>\n";
  h << "</div></section>\n";

  // The run in device time: what the script, the operator and the device did, with the pictures.
  struct Row {
    // ms is the run-wide time and the sort key; cls chooses the row's style, kind is its label,
    // and what is already-escaped markup that is written as is.
    uint64_t ms;
    int boot;
    std::string cls, kind, what;
  };
  std::vector<Row> rows;
  // Only the calls named below become rows; every other trace record stays out of the table.
  for (auto& r : timeline) {
    std::string call = str(r, "call"), proc = str(r, "proc");
    uint64_t ms = r["runMs"].get<uint64_t>();
    int boot = r["boot"].get<int>();
    if (call == "Step") {
      rows.push_back({ms, boot, "step", "step", "line " + std::to_string(r.value("line", 0)) + ": <code>" +
                                                     esc(str(r, "step")) + "</code>"});
    } else if (call == "StepFailed") {
      rows.push_back({ms, boot, "failed", "step failed",
                      "line " + std::to_string(r.value("line", 0)) + ": <code>" + esc(str(r, "step")) + "</code> &mdash; " +
                          esc(str(r, "message"))});
    } else if (call == "MessageBoxW") {
      std::string answer = r.contains("answer") && r["answer"].is_string() ? r["answer"].get<std::string>() : "";
      rows.push_back({ms, boot, "box", "message box",
                      esc(proc) + ": <b>" + esc(str(r, "caption")) + "</b>: &ldquo;" + esc(str(r, "text")) +
                          "&rdquo; &rarr; answered <b>" + esc(answer.empty() ? "(none)" : answer) + "</b>"});
    } else if (call == "Observe") {
      // An Observe record is an action when it has did, an observation when it has saw (shown as a
      // problem when healthy is false), and otherwise an answer with its reason.
      if (r.contains("did"))
        rows.push_back({ms, boot, "operator", "operator did", esc(str(r, "did"))});
      else if (r.contains("saw"))
        rows.push_back({ms, boot, r.value("healthy", true) ? "operator" : "problem", "operator saw",
                        esc(str(r, "test")) + ": " + esc(str(r, "saw"))});
      else
        rows.push_back({ms, boot, "operator", "operator answered",
                        esc(str(r, "test")) + ": <b>" + esc(str(r, "answer")) + "</b> &mdash; " + esc(str(r, "why"))});
    } else if (call == "OperatorFault") {
      rows.push_back({ms, boot, "fault", "fault set", esc(str(r, "fault"))});
    } else if (call == "PowerCut" || call == "OperatorPowerCutAt") {
      rows.push_back({ms, boot, "power", call == "PowerCut" ? "power cut" : "power cut armed", esc(r.dump())});
    } else if (call == "PowerOn") {
      rows.push_back({ms, boot, "boot", "power on", "boot " + std::to_string(boot)});
    } else if (call == "Reboot") {
      rows.push_back({ms, boot, "boot", "reboot", esc(proc) + " rebooted the device"});
    } else if (call == "NKDbgPrintfW") {
      rows.push_back({ms, boot, "debug", "device said", esc(proc) + ": <code>" + esc(str(r, "text")) + "</code>"});
    } else if (call == "ProcessExit" || call == "ProcessKilled") {
      rows.push_back({ms, boot, "program", call == "ProcessExit" ? "program ended" : "program ended by the device",
                      esc(proc) + (r.contains("reason") ? " (" + esc(str(r, "reason")) + ")" : "")});
    }
  }
  // Screenshots join the rows at their recorded times and link to their figures in the filmstrip.
  for (size_t i = 0; i < shots.size(); ++i)
    rows.push_back({shotTimes[i], 0, "shot", "screenshot",
                    "<a href=\"#shot-" + std::to_string(i + 1) + "\">" +
                        esc(std::filesystem::path(shots[i]).filename().string()) + "</a>"});
  // The stable sort keeps trace order at equal times and puts a screenshot after any trace row of
  // the same millisecond, because screenshots were appended last.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ms < b.ms; });
  h << "<section id=\"timeline\"><h2>The run in device time</h2>\n";
  // Without a trace the table is still written, holding only screenshot rows.
  if (timeline.empty()) h << "<p>No trace of the run was kept.</p>\n";
  h << "<table><tr><th>device time</th><th>what</th><th></th></tr>\n";
  for (auto& r : rows)
    h << "<tr class=\"" << r.cls << "\"><td class=\"t\">" << secondsText(r.ms) << "</td><td class=\"kind\">"
      << r.kind << "</td><td>" << r.what << "</td></tr>\n";
  h << "</table></section>\n";
  if (report.contains("resultLog") && report["resultLog"].is_string())
    h << "<section id=\"log\"><h2>The station's log as last seen</h2><pre>" << esc(str(report, "resultLog"))
      << "</pre></section>\n";
  h << "</body></html>\n";
  return h.str();
}

}  // namespace emu
