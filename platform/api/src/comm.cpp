// Serial port settings. Opening, reading and closing a port go through the file
// calls (files.cpp, kernel.cpp), as on the device.
#include "platform/sim/device.h"
#include "platform/sim/serial.h"
#include "windows.h"

using sim::dev;

namespace {
// Checks whether the calling program has been killed before looking up the handle; the result is
// null when h names no serial port, which each caller turns into ERROR_INVALID_HANDLE.
std::shared_ptr<sim::SerialPort> portOf(HANDLE h) {
  auto& d = dev();
  d.sched().checkKilled();
  return d.handle<sim::SerialPort>(h);
}
}  // namespace

BOOL GetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS out) {
  auto port = portOf(h);
  if (!port) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!out) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  // Copied in COMMTIMEOUTS field order: read interval, read multiplier, read constant, write
  // multiplier, write constant.
  const auto& t = port->timeouts;
  *out = {t.readInterval, t.readTotalMultiplier, t.readTotalConstant, t.writeTotalMultiplier, t.writeTotalConstant};
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE h, LPCOMMTIMEOUTS in) {
  auto port = portOf(h);
  if (!port) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  if (!in) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  port->timeouts = {in->ReadIntervalTimeout, in->ReadTotalTimeoutMultiplier, in->ReadTotalTimeoutConstant,
                    in->WriteTotalTimeoutMultiplier, in->WriteTotalTimeoutConstant};
  return TRUE;
}

BOOL PurgeComm(HANDLE h, DWORD flags) {
  auto port = portOf(h);
  if (!port) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // Any bit beyond the four PURGE flags fails the whole call before anything is purged.
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR))
    return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  // Of the four accepted flags, PURGE_RXCLEAR is the one that acts on the port here.
  if (flags & PURGE_RXCLEAR) port->purge();
  return TRUE;
}
