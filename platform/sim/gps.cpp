/*
 * Replays an NMEA log as a GPS receiver. load reads the image's log file and loadText splits it
 * into epochs: each GGA sentence starts a new epoch, and any sentences before the first GGA form
 * epoch 0. sentencesAt picks an epoch from whole seconds of device time, wrapping round the log.
 * Under the no-fix fault it serves rewritten copies, built once and cached in noFix_. fixAt passes
 * the chosen epoch to parse, which keeps only sentences whose checksum is correct and gathers
 * time, date, position and satellites from them.
 */
#include "platform/sim/gps.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/sim/device.h"
#include "platform/sim/faults.h"

namespace sim {

GpsReceiver::GpsReceiver(Device& dev) : dev_(dev) {}

void GpsReceiver::load() {
  // Clearing first means a missing source key or an unreadable file leaves no epochs, so hasSignal
  // reports false.
  epochs_.clear();
  const auto& src = dev_.config().gpsSource;
  if (src.empty()) return;
  std::ifstream in(dev_.config().dir / src, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  // Binary mode keeps the '\r' of CRLF logs; loadText strips it.
  ss << in.rdbuf();
  loadText(ss.str());
}

void GpsReceiver::loadText(const std::string& nmea) {
  // The cached no-fix copies belong to the old epochs; clearing them makes sentencesAt rebuild
  // them.
  epochs_.clear();
  noFix_.clear();
  std::istringstream in(nmea);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Drops lines shorter than "$GPGGA," or not starting with '$'; the length check also keeps
    // compare(3, 3) in range.
    if (line.size() < 7 || line[0] != '$') continue;
    // The talker ID takes characters 1 and 2, so the type sits at 3..5. "$GPGGA" opens a new
    // epoch, and so does any sentence when no epoch exists yet.
    if (line.compare(3, 3, "GGA") == 0 || epochs_.empty()) epochs_.emplace_back();
    epochs_.back().push_back(line);
  }
}

bool GpsReceiver::hasSignal() const { return !epochs_.empty() && !dev_.config().faults.gpsSilent; }

namespace {
std::string withChecksum(const std::string& body) {
  // XOR of every byte between '$' and '*'; the body passed in holds neither.
  unsigned sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  // Two uppercase hex digits, so a sum of 0x4A gives "*4A".
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

// A sentence as a receiver without a fix sends it: no position, no satellites used.
std::string withoutFix(const std::string& s) {
  auto star = s.rfind('*');
  if (s.size() < 7 || star == std::string::npos) return s;
  std::vector<std::string> f;
  std::string cur;
  // The text between '$' and the last '*' is split on commas; f[0] is the address, such as
  // "GPRMC".
  for (char c : s.substr(1, star - 1)) {
    if (c == ',') f.push_back(cur), cur.clear();
    else cur += c;
  }
  f.push_back(cur);
  // Dropping the two-character talker ID turns "GPGSA" into "GSA".
  const std::string type = f[0].size() >= 5 ? f[0].substr(2) : "";
  auto blank = [&](size_t from, size_t to) {
    // The range is inclusive and clipped to the field count, so a short sentence is blanked only
    // as far as it goes.
    for (size_t i = from; i <= to && i < f.size(); ++i) f[i].clear();
  };
  // For RMC, status becomes V and fields 3..8 (position through course) are cleared; time and date
  // are kept.
  if (type == "RMC" && f.size() >= 7) {
    f[2] = "V";
    blank(3, 8);
  } else if (type == "GGA" && f.size() >= 10) {
    // For GGA, position fields 2..5 are cleared, fix quality becomes 0 and satellites used "00";
    // fields 8..11 are cleared too, and the time is kept.
    blank(2, 5);
    f[6] = "0";
    f[7] = "00";
    blank(8, 11);
  } else if (type == "GSA" && f.size() >= 3) {
    f[2] = "1";
    blank(3, f.size() - 1);
  } else {
    // Other types, such as GSV, pass through unchanged, so satellites stay in view.
    return s;
  }
  std::string body;
  for (size_t i = 0; i < f.size(); ++i) body += (i ? "," : "") + f[i];
  // Recomputing the checksum lets parse still accept the rewritten sentence.
  return withChecksum(body);
}
}  // namespace

const std::vector<std::string>& GpsReceiver::sentencesAt(uint64_t ms) const {
  // The result is a reference, so a static empty vector serves when nothing is sent.
  static const std::vector<std::string> none;
  const auto& faults = dev_.config().faults;
  if (epochs_.empty() || faults.gpsSilent) return none;
  // Each epoch lasts one second and the log loops: with 3 epochs, ms 4500 gives second 4 and epoch
  // 1.
  const size_t i = (ms / 1000) % epochs_.size();
  if (!faults.gpsNoFix) return epochs_[i];
  // noFix_ holds one entry per epoch, so index i matches epochs_.
  if (noFix_.empty()) {
    for (const auto& e : epochs_) {
      noFix_.emplace_back();
      for (const auto& s : e) noFix_.back().push_back(withoutFix(s));
    }
  }
  return noFix_[i];
}

GpsFix GpsReceiver::fixAt(uint64_t ms) const { return parse(sentencesAt(ms)); }

bool GpsReceiver::checksumOk(const std::string& s) {
  auto star = s.rfind('*');
  // Requires a leading '$' and at least two characters after '*'.
  if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 > s.size()) return false;
  unsigned sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return std::strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == sum;
}

namespace {
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> f;
  // parse calls this only after checksumOk, so a '*' is present.
  std::string body = s.substr(1, s.rfind('*') - 1);
  std::string cur;
  for (char c : body) {
    if (c == ',') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  f.push_back(cur);
  return f;
}
// An empty field gives the default, such as -1 for an untracked satellite's SNR.
int num(const std::string& s, int dflt = 0) { return s.empty() ? dflt : std::atoi(s.c_str()); }
double degrees(const std::string& v, const std::string& hemi) {
  if (v.empty()) return 0;
  double raw = std::atof(v.c_str());
  // ddmm.mmmm format: 4807.038 gives 48 + 7.038/60 = 48.1173 degrees.
  int deg = static_cast<int>(raw / 100);
  double d = deg + (raw - deg * 100) / 60.0;
  return (hemi == "S" || hemi == "W") ? -d : d;
}
std::string hhmmss(const std::string& t) {
  // "123519" becomes "12:35:19"; fractional seconds are dropped.
  if (t.size() < 6) return "";
  return t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2);
}
}  // namespace

GpsFix GpsReceiver::parse(const std::vector<std::string>& sentences) {
  GpsFix fix;
  for (const auto& s : sentences) {
    // Within one epoch, a later sentence of the same type overwrites what an earlier one set.
    if (!checksumOk(s) || s.size() < 6) continue;
    auto f = fields(s);
    std::string type = f[0].size() >= 5 ? f[0].substr(2) : "";
    if (type == "GGA" && f.size() >= 8) {
      fix.time = hhmmss(f[1]);
      fix.satellitesUsed = num(f[7]);
    } else if (type == "RMC" && f.size() >= 10) {
      fix.time = hhmmss(f[1]);
      // Latitude and longitude are set only when status is A; otherwise they stay 0.
      fix.valid = f[2] == "A";
      if (fix.valid) {
        fix.latitude = degrees(f[3], f[4]);
        fix.longitude = degrees(f[5], f[6]);
      }
      // ddmmyy: "230394" becomes "23.03.94".
      if (f[9].size() == 6) fix.date = f[9].substr(0, 2) + "." + f[9].substr(2, 2) + "." + f[9].substr(4, 2);
    } else if (type == "GSV" && f.size() >= 4) {
      // GSV satellites come in groups of four fields (PRN, elevation, azimuth, SNR), starting at
      // field 4.
      for (size_t i = 4; i + 3 < f.size() + 1 && i + 1 < f.size(); i += 4) {
        GpsSatellite sat;
        sat.prn = num(f[i]);
        sat.elevation = i + 1 < f.size() ? num(f[i + 1]) : 0;
        sat.azimuth = i + 2 < f.size() ? num(f[i + 2]) : 0;
        sat.snr = i + 3 < f.size() ? num(f[i + 3], -1) : -1;
        // An entry with PRN 0 or an empty PRN is skipped.
        if (sat.prn) fix.inView.push_back(sat);
      }
    }
  }
  return fix;
}

}  // namespace sim
