// What a run leaves behind: the report (JSON) and the test station's results as JUnit XML.
#pragma once
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/trace.h"

namespace emu {

class Session;

// An output that could not be written whole: exit 1, naming the file.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The device as the run ends: windows and controls, message box, what each thread waits on.
sim::json snapshot(Session& s);

// Writes a file the user named, whole or not at all. A regular file (or none) is
// replaced through a temporary file beside it; anything else (a device, a pipe) and
// the target of a symbolic link are written through. Throws OutputError.
void writeOutput(const std::filesystem::path& file, const std::string& text);
void writeJson(const std::filesystem::path& file, const sim::json& j);

// The result log: the test station's multi-line edit box 1012, from a report.
std::string resultLog(const sim::json& report);

struct ResultLine {
  std::string name;
  bool ok = false;
};
// "Name:OK\r\n" / "Name:FAIL\r\n" lines of a result log; other lines are left out.
std::vector<ResultLine> parseResults(const std::string& log);

// The run as JUnit XML: one test case per test the station was asked to run (named
// by its check box), an error for each that never logged its line, and a failing
// case for the run itself when it failed.
std::string junitXml(const sim::json& report);
void writeJunit(const std::filesystem::path& file, const sim::json& report);

// How the run ended, its exit code, the result log and the files written.
void printSummary(std::FILE* out, const sim::json& report, const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace emu
