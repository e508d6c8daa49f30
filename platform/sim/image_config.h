// A device image's description (device.toml). Every key is documented in
// docs/device-image.md; loadImageConfig validates them and names the bad key.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "platform/sim/faults.h"
#include "win/types.h"

namespace sim {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VolumeConfig {
  std::u16string mount;   // device folder, e.g. u"\\AppFlash"
  std::string dir;        // host folder, relative to the image
  uint64_t capacity = 0;  // bytes
  bool readOnly = false;
};

struct PartitionConfig {
  std::u16string name;    // szPartitionName
  uint8_t type = 0;       // bPartType
  std::u16string volume;  // szVolumeName as the storage manager reports it (the mount folder)
  uint64_t sectors = 0;   // snNumSectors; 0: the mounted volume's capacity in 512-byte sectors
};

struct StoreConfig {
  std::u16string deviceName;  // szDeviceName, e.g. u"DSK1:"
  std::u16string storeName;
  std::vector<PartitionConfig> partitions;
};

struct TimeZoneConfig {
  int32_t bias = 0;
  std::u16string standardName, daylightName;
  SYSTEMTIME standardDate{}, daylightDate{};
  int32_t standardBias = 0, daylightBias = 0;
};

// [registry] flush: when registry changes reach the hive, the device maker's choice.
// Every policy flushes at RegFlushKey, the reboot request and a clean power-off.
struct RegistryFlush {
  enum Kind { Explicit, Interval, OnClose } kind = Explicit;
  uint64_t intervalMs = 0;  // Interval: device ms from the first change not yet flushed
};

struct ImageConfig {
  std::filesystem::path dir;  // the image folder

  std::string name = "device";
  int screenWidth = 320, screenHeight = 240;
  bool taskbar = false;

  SYSTEMTIME startTime{2024, 1, 1, 1, 0, 0, 0, 0};  // local time at boot
  uint32_t bootTick = 0;                             // GetTickCount at boot
  TimeZoneConfig timeZone;
  bool daylight = false;

  // Card in the socket, mounted at \SDMMC from card/.
  bool cardInserted = true;
  bool cardWriteProtected = false;
  uint64_t cardCapacity = 64ull << 20;

  // Root volume from fs/ and further flash volumes.
  uint64_t rootCapacity = 32ull << 20;
  bool rootReadOnly = false;
  std::vector<VolumeConfig> volumes;
  std::vector<StoreConfig> stores;

  // Power: "online", "offline", "backup" or "unknown".
  std::string acLine = "online";
  int batteryPercent = 100;  // 0..100, 255 unknown
  bool powerQueryFails = false;

  int backlightLevel = 100;

  std::map<std::string, uint32_t> keys;  // key-map name -> virtual-key code of the hardware key

  std::optional<int32_t> vendorGotoCE = 0;  // the vendor library's answer

  std::string gpsSource;  // NMEA log, relative to the image
  std::string gpsPort = "COM2:";  // the serial port the receiver is wired to

  // Touch panel error before calibration: raw = screen * scale + offset.
  double touchScaleX = 1.0, touchScaleY = 1.0;
  int touchOffsetX = 0, touchOffsetY = 0;

  Faults faults;  // [faults]: a unit that is broken on purpose

  RegistryFlush registryFlush;
};

// "explicit", "on-close" or "interval MS" (MS 1..86400000); none for anything else.
std::optional<RegistryFlush> parseRegistryFlush(const std::string& text);

// Reads DIR/device.toml; throws ImageError naming the file, line and key.
ImageConfig loadImageConfig(const std::filesystem::path& dir);

// Device names compare without regard to ASCII case, as the device's file system does.
bool sameName(const std::u16string& a, const std::u16string& b);
// "COM0:" to "COM9:", in any case: the names the device gives its serial ports.
bool isSerialPortName(const std::u16string& name);

}  // namespace sim
