// Every file of the fuzzers' corpora (the seeds, and each input a fuzzer found a
// fault with) goes through the fuzzer's own check, so what was found stays found.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/checks.h"

namespace {

namespace fs = std::filesystem;

// Each Corpus pairs a folder under fuzz/corpus with the check its fuzzer runs. The parameterised
// test reads every regular file in that folder, in sorted order and as raw bytes, and passes it to
// the check. An exception from the check becomes a failure naming the file, and the loop goes on
// to the next file.
struct Corpus {
  const char* name;
  void (*check)(const std::string&);
};

void PrintTo(const Corpus& c, std::ostream* os) { *os << c.name; }

class FuzzCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(FuzzCorpus, EveryFilePassesTheFuzzersCheck) {
  fs::path dir = fs::path(DEVEMU_SOURCE_DIR) / "fuzz" / "corpus" / GetParam().name;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // Sorting fixes the order of the files, because the directory iterator promises none, so the
  // failures list the same way on every run.
  std::sort(files.begin(), files.end());
  // An empty folder would let the case pass without checking anything, so it fails instead.
  ASSERT_FALSE(files.empty()) << dir;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Catching per file lets one bad input be reported without hiding faults in the files after
    // it.
    try {
      GetParam().check(ss.str());
    } catch (const std::exception& e) {
      ADD_FAILURE() << f.filename().string() << ": " << e.what();
    }
  }
}

// The empty prefix and the lambda name each instance after its corpus folder.
INSTANTIATE_TEST_SUITE_P(, FuzzCorpus,
                         ::testing::Values(Corpus{"registry", fuzzcheck::registryText},
                                           Corpus{"script", fuzzcheck::script},
                                           Corpus{"config", fuzzcheck::deviceToml},
                                           Corpus{"shellcfg", fuzzcheck::shellCfg},
                                           Corpus{"updater", fuzzcheck::updater},
                                           Corpus{"resfile", fuzzcheck::resFile}),
                         [](const ::testing::TestParamInfo<Corpus>& i) { return std::string(i.param.name); });

}  // namespace
