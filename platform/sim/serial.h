// The serial port the GPS receiver is wired to. The receiver sends each epoch's
// sentences as one burst at the top of each second of device time; the port's
// receive buffer holds what has arrived and not yet been read. A port is opened
// by one handle at a time, as the device's serial driver allows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sim/kobject.h"

namespace sim {
class Device;

struct SerialTimeouts {
  uint32_t readInterval = 0xFFFFFFFFu;  // with the two below zero: a read returns what has arrived
  uint32_t readTotalMultiplier = 0;
  uint32_t readTotalConstant = 0;
  uint32_t writeTotalMultiplier = 0;
  uint32_t writeTotalConstant = 0;
};

class SerialPort : public KObject {
 public:
  // The port the image names, or null with ERROR_DEV_NOT_EXIST / ERROR_ACCESS_DENIED.
  static std::shared_ptr<SerialPort> open(Device& d, const std::u16string& name, uint32_t& err);

  SerialPort(Device& d, std::u16string name);
  ~SerialPort() override;

  // Takes up to n bytes, waiting as the timeouts say (the calling thread blocks
  // in device time); returns how many were taken.
  uint32_t read(void* buf, uint32_t n);
  // Bytes that have arrived and wait to be read.
  size_t pending();
  // Drops what the buffer holds.
  void purge();

  SerialTimeouts timeouts;
  const std::u16string& name() const { return name_; }
  std::string describe() const override;

  static constexpr size_t kBufferSize = 4096;  // a full buffer loses what comes after

 private:
  // Moves what the receiver has sent up to now into the buffer.
  void receive();
  Device& dev_;
  std::u16string name_;
  std::string buffer_;
  uint64_t nextSend_ = 0;     // device ms of the next burst
  uint64_t lastArrival_ = 0;  // device ms of the last burst that brought bytes
};

}  // namespace sim
