/*
 * Simulates the GPS receiver's serial port, which allows one open handle per device and is fed the
 * receiver's sentences once per device second. Each call first brings the port up to date by
 * moving every second that has come due into a bounded buffer. A read that must wait blocks the
 * simulated thread until the next second's burst, the interval gap after the last arrival, or the
 * total timeout, whichever comes first. The receiver holds only a weak reference to the open port.
 */
#include "platform/sim/serial.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/device.h"
#include "platform/sim/gps.h"
#include "win/kernel.h"

namespace sim {

namespace {
constexpr uint32_t kForever = 0xFFFFFFFFu;
// Rounds up to a whole second: 1500 gives 2000, and 2000 stays 2000.
uint64_t nextSecond(uint64_t ms) { return (ms + 999) / 1000 * 1000; }
}  // namespace

std::shared_ptr<SerialPort> SerialPort::open(Device& d, const std::u16string& name, uint32_t& err) {
  if (!sameName(name, utf16(d.config().gpsPort))) {
    err = ERROR_DEV_NOT_EXIST;
    return nullptr;
  }
  // openPort expires with the last handle, so a second open is refused only while the first one is
  // still alive.
  if (!d.gps().openPort.expired()) {
    err = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto port = std::make_shared<SerialPort>(d, utf16(d.config().gpsPort));
  d.gps().openPort = port;
  err = 0;
  return port;
}

SerialPort::SerialPort(Device& d, std::u16string name)
    : dev_(d), name_(std::move(name)), nextSend_(nextSecond(d.now())) {}

SerialPort::~SerialPort() = default;

std::string SerialPort::describe() const { return "serial port " + utf8(name_); }

void SerialPort::receive() {
  const uint64_t now = dev_.now();
  GpsReceiver& gps = dev_.gps();
  // A silent receiver, or a buffer nobody drains, lets the seconds pass unheard.
  if (!gps.hasSignal()) nextSend_ = std::max(nextSend_, now / 1000 * 1000 + 1000);
  // Each whole second up to now delivers that second's sentences. A full buffer drops the rest,
  // and delivery resumes at the second after now.
  for (; nextSend_ <= now; nextSend_ += 1000) {
    if (buffer_.size() >= kBufferSize) {
      nextSend_ = now / 1000 * 1000 + 1000;
      break;
    }
    for (const auto& s : gps.sentencesAt(nextSend_)) {
      std::string line = s + "\r\n";
      // Appends only what still fits, so a line may be cut off in the middle.
      buffer_.append(line, 0, std::min(line.size(), kBufferSize - buffer_.size()));
      lastArrival_ = nextSend_;
    }
  }
}

size_t SerialPort::pending() {
  receive();
  return buffer_.size();
}

void SerialPort::purge() {
  receive();
  buffer_.clear();
}

uint32_t SerialPort::read(void* buf, uint32_t n) {
  receive();
  const SerialTimeouts t = timeouts;
  // An interval of forever with both totals at zero returns whatever is buffered without waiting.
  const bool atOnce = t.readInterval == kForever && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
  if (!atOnce && n > 0) {
    // For example, multiplier 10, n 100 and constant 50 give 1050 ms; a total of zero means no
    // deadline.
    const uint64_t total = uint64_t(t.readTotalMultiplier) * n + t.readTotalConstant;
    std::optional<uint64_t> deadline;
    if (total) deadline = dev_.now() + total;
    while (buffer_.size() < n) {
      // An interval of "forever" with a total timeout: whatever has come will do.
      if (t.readInterval == kForever && !buffer_.empty()) break;
      // The bytes of a burst come together: once some are in, a gap to the next
      // burst longer than the interval ends the read.
      const bool gapping = t.readInterval && t.readInterval != kForever && !buffer_.empty();
      uint64_t wake = nextSend_;
      if (gapping) wake = std::min(wake, lastArrival_ + t.readInterval);
      if (deadline) wake = std::min(wake, *deadline);
      const bool beforeBurst = wake < nextSend_;
      if (wake > dev_.now()) {
        WaitSpec spec;
        spec.what = "ReadFile on " + utf8(name_);
        spec.deadline = wake;
        dev_.sched().block(std::move(spec));
      }
      // If it woke for the gap rather than a burst, the bytes already in end the read.
      if (beforeBurst && gapping) break;
      receive();
      if (deadline && dev_.now() >= *deadline) break;
    }
  }
  const uint32_t got = static_cast<uint32_t>(std::min<size_t>(n, buffer_.size()));
  std::memcpy(buf, buffer_.data(), got);
  buffer_.erase(0, got);
  return got;
}

}  // namespace sim
