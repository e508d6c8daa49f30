// Runs the built devemu binary on small images and scripts made in a temporary folder.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace emutest {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline fs::path devemuBinary() { return fs::path(DEVEMU_BINARY_DIR) / "emulator" / "devemu"; }

// A temporary folder per test, removed afterwards.
class Devemu : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devemu-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir, ec);
  }

  // devemu with these arguments; no display, so it never opens a window.
  Result devemu(const std::vector<std::string>& args, const std::string& env = "env -u DISPLAY -u WAYLAND_DISPLAY") {
    std::string cmd = env + " " + shellQuote(devemuBinary().string());
    for (auto& a : args) cmd += " " + shellQuote(a);
    fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    cmd += " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string());
    int st = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // A small image: a 320x240 screen, an empty registry, the probe as launcher,
  // as test station and as itself, and the probe's actions.
  fs::path image(const std::string& probe, const std::string& extraToml = "", const std::string& name = "image") {
    fs::path im = dir / name;
    put(im / "device.toml", "name = \"tiny\"\n[screen]\nwidth = 320\nheight = 240\n" + extraToml);
    put(im / "registry.reg", "REGEDIT4\n\n");
    put(im / "fs" / "Windows" / "launcher.exe", "devemu-image program devemu-probe\n");
    put(im / "fs" / "Windows" / "Selvix.exe", "devemu-image program devemu-probe\n");
    put(im / "fs" / "Windows" / "probe.exe", "devemu-image program devemu-probe\n");
    put(im / "fs" / "Windows" / "probe.txt", probe);
    fs::create_directories(im / "card");
    return im;
  }

  fs::path script(const std::string& text, const std::string& name = "run.script") {
    put(dir / name, text);
    return dir / name;
  }

  json readJson(const fs::path& p) { return json::parse(slurp(p)); }

  std::vector<json> readTrace(const fs::path& p) {
    std::vector<json> v;
    std::istringstream in(slurp(p));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) v.push_back(json::parse(line));
    return v;
  }

  fs::path dir;
};

}  // namespace emutest
