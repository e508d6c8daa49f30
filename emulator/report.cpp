#include "emulator/report.h"

#include <fstream>
#include <sstream>

#include "emulator/session.h"
#include "platform/sim/device.h"

namespace emu {

namespace {

sim::json rectJson(const Rect& r) { return sim::json::array({r.left, r.top, r.right, r.bottom}); }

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

void writeText(const std::filesystem::path& file, const std::string& text) {
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error(file.string() + ": cannot write");
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

bool ControlInfo::multiline() const {
  return (cls == "EDIT" || cls == "Edit" || cls == "edit") && (style & 0x4 /*ES_MULTILINE*/);
}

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
    if (p.get() == d.kernelProcess()) continue;
    procs.push_back(sim::json{{"path", sim::utf8(p->path)}, {"pid", p->pid}, {"exited", p->exited},
                              {"exitCode", p->exitCode}});
  }
  j["processes"] = procs;
  j["problems"] = d.problems;
  return j;
}

void writeJson(const std::filesystem::path& file, const sim::json& j) {
  writeText(file, j.dump(2, ' ', false, sim::json::error_handler_t::replace) + "\n");
}

std::string resultLog(const sim::json& report) {
  if (report.contains("resultLog") && report["resultLog"].is_string()) return report["resultLog"].get<std::string>();
  if (!report.contains("windows")) return {};
  for (auto& w : report["windows"])
    for (auto& c : w["controls"])
      if (c["id"] == 1012) return c["text"].get<std::string>();
  return {};
}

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

std::string junitXml(const std::vector<ResultLine>& results) {
  size_t failures = 0;
  for (auto& r : results) failures += r.ok ? 0 : 1;
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    << "<testsuites tests=\"" << results.size() << "\" failures=\"" << failures << "\">\n"
    << "  <testsuite name=\"Selvix\" tests=\"" << results.size() << "\" failures=\"" << failures << "\">\n";
  for (auto& r : results) {
    std::string n = xmlEscape(r.name);
    x << "    <testcase classname=\"Selvix\" name=\"" << n << "\"";
    if (r.ok)
      x << "/>\n";
    else
      x << ">\n      <failure message=\"" << n << ":FAIL\"/>\n    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return x.str();
}

void writeJunit(const std::filesystem::path& file, const sim::json& report) {
  writeText(file, junitXml(parseResults(resultLog(report))));
}

}  // namespace emu
