// What a run leaves behind: the report (JSON) and the test station's results as JUnit XML.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/trace.h"

namespace emu {

class Session;

// The device as the run ends: windows and controls, message box, what each thread waits on.
sim::json snapshot(Session& s);

void writeJson(const std::filesystem::path& file, const sim::json& j);

// The result log: the test station's multi-line edit box 1012, from a report.
std::string resultLog(const sim::json& report);

struct ResultLine {
  std::string name;
  bool ok = false;
};
// "Name:OK\r\n" / "Name:FAIL\r\n" lines of a result log; other lines are left out.
std::vector<ResultLine> parseResults(const std::string& log);
std::string junitXml(const std::vector<ResultLine>& results);
void writeJunit(const std::filesystem::path& file, const sim::json& report);

}  // namespace emu
