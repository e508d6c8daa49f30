// The GPS receiver: replays an NMEA log from the device image, one epoch (the
// sentences from one GGA to the next) per second of device time, looping.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Device;
class SerialPort;

struct GpsSatellite {
  int prn = 0, elevation = 0, azimuth = 0;
  int snr = -1;  // dB-Hz; -1 when not tracked
};

struct GpsFix {
  bool valid = false;  // RMC status A
  std::string time;    // hh:mm:ss UTC, empty before the first epoch
  std::string date;    // dd.mm.yy
  double latitude = 0, longitude = 0;  // degrees, south and west negative
  int satellitesUsed = 0;
  std::vector<GpsSatellite> inView;
};

class GpsReceiver {
 public:
  explicit GpsReceiver(Device& dev);
  // Loads the log named by the image (config().gpsSource); a receiver without a
  // log hears nothing.
  void load();
  void loadText(const std::string& nmea);

  // Something arrives from the receiver (a silent one sends nothing).
  bool hasSignal() const;
  size_t epochCount() const { return epochs_.size(); }
  // The sentences of the epoch current at device time `ms`.
  const std::vector<std::string>& sentencesAt(uint64_t ms) const;
  // What the receiver reports at device time `ms`.
  GpsFix fixAt(uint64_t ms) const;

  // Parses one epoch's sentences; sentences with a bad checksum are skipped.
  static GpsFix parse(const std::vector<std::string>& sentences);
  static bool checksumOk(const std::string& sentence);

  // The serial port the receiver is wired to, while a handle holds it open.
  std::weak_ptr<SerialPort> openPort;

 private:
  Device& dev_;
  std::vector<std::vector<std::string>> epochs_;
  // The same epochs from a receiver that has lost its fix, made when first asked for.
  mutable std::vector<std::vector<std::string>> noFix_;
};

}  // namespace sim
