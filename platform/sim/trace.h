// The trace: one JSON record per platform call with an effect outside the program,
// written when the call returns. Kept in memory for tests, streamed to a file for devemu.
// Only the JSON library's declarations come with this header: a file that builds or
// reads records includes <nlohmann/json.hpp> itself, so the many that do not compile
// without it.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace sim {

class Device;
using json = nlohmann::ordered_json;

class Trace {
 public:
  explicit Trace(Device& dev);
  ~Trace();
  // Adds t, proc and tid of the calling simulated thread (or "operator"), the
  // arguments by name, and ret.
  void record(const std::string& call, json args, json ret);
  // Whether a record would go anywhere: the calls made most often ask first, so
  // that a run without a trace does not build their arguments.
  bool wanted() const { return out_ || keep_; }
  // Streams records to a sink shared across reboots of one run.
  void setSink(std::shared_ptr<std::ostream> sink) { out_ = std::move(sink); }
  void setKeep(bool keep) { keep_ = keep; }
  const std::vector<json>& records() const { return records_; }
  std::vector<json> find(const std::string& call) const;
  void clear();

 private:
  Device& dev_;
  bool keep_ = true;
  std::vector<json> records_;
  std::shared_ptr<std::ostream> out_;
};

// UTF-16 <-> UTF-8 for records, reports and host paths.
std::string utf8(const std::u16string& s);
std::string utf8(const char16_t* s);
std::u16string utf16(const std::string& s);

}  // namespace sim
