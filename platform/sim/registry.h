// The registry: keys and typed values, loaded from and saved to REGEDIT text.
//
// At boot the registry comes from the hive "registry.hv" in the registry
// partition's folder (the partition of type 0x40 or 0x11 in device.toml), or,
// when there is no hive, from the image's registry.reg (the defaults built
// into the device). The registry is saved (flushed), atomically, to the hive (or
// to registry.reg on a device without a registry partition) at RegFlushKey, the
// reboot request and a clean power-off, and further as the device maker's flush
// policy says ([registry] flush of device.toml, registry_flush.cpp): a flush
// thread's period after a change, or every RegCloseKey. HKLM and HKCU share the
// one hive, so any flush writes both. A power cut keeps the last flush.
// Deleting the hive through the device's calls resets the registry at the next
// boot.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Device;

class Registry {
 public:
  struct Value {
    std::u16string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
  };
  // The device's limits: longer key names or deeper keys are refused.
  static constexpr size_t kMaxKeyName = 255;
  static constexpr size_t kMaxDepth = 512;
  struct Key {
    Key() = default;
    ~Key();  // frees a subtree of any depth without recursing
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    std::u16string name;
    Key* parent = nullptr;
    std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name
    std::map<std::u16string, Value> values;                  // by folded name
  };

  explicit Registry(Device& dev);
  ~Registry();
  void load();   // throws ImageError naming the file and line of a broken file
  void save();   // when changed since the last save

  // ---- for the API
  Key* root(uintptr_t predefined);  // HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER; null otherwise
  Key* find(Key* base, const std::u16string& subKey);
  // Null when the path breaks a limit (why() says which) or names no key.
  Key* create(Key* base, const std::u16string& subKey, bool& created, std::string* why = nullptr);
  static std::string pathOf(const Key* k);  // "HKEY_LOCAL_MACHINE\Software\..."
  // ---- the flush policy (registry_flush.cpp)
  void changed();    // a key or value changed in memory
  void keyClosed();  // RegCloseKey of an opened key
  // False when a value write must fail because the object store is full.
  bool admitWrite();

  // ---- operator (tests, devemu): keys as "HKEY_LOCAL_MACHINE\..." (or HKLM\, HKCU\)
  std::optional<Value> get(const std::string& key, const std::string& name);
  std::optional<uint32_t> getDword(const std::string& key, const std::string& name);
  std::optional<std::u16string> getString(const std::string& key, const std::string& name);
  void set(const std::string& key, const std::string& name, uint32_t type, std::vector<uint8_t> data);
  void setDword(const std::string& key, const std::string& name, uint32_t v);
  void setString(const std::string& key, const std::string& name, const std::u16string& v);

  // ---- faults: the object store fills after `writes` more value writes (-1: never)
  void fillStoreAfter(int writes) { writesLeft_ = writes; }

  // ---- the text format
  // Reads REGEDIT4 / version 5.00 text into the registry; `file` names errors.
  void parse(const std::string& text, const std::string& file);
  // Throws as load() would on a broken registry.reg, without a device; a missing
  // file is no error (the registry starts empty).
  static void checkFile(const std::filesystem::path& regFile);
  std::string text() const;
  // The text a device saves after reading `text` (throws as parse() does).
  static std::string reread(const std::string& text, const std::string& file);
  // Device path of the hive, or empty when the device has no registry partition.
  const std::u16string& hivePath() const { return hive_; }

 private:
  Key* keyOf(const std::string& path, bool create);

  Registry() = default;  // a detached one, for checkFile()
  // Writes what save() saves; a failed write is the device's problem, naming the
  // file and the error, and leaves the last good copy.
  void writeSaved(const std::string& text);
  // Parses a registry.reg from the host, when there is one.
  void parseFile(const std::filesystem::path& regFile);
  Device* dev_ = nullptr;
  Key hklm_, hkcu_;
  std::u16string hive_;
  bool dirty_ = false;
  int writesLeft_ = -1;
  bool hiveDropped_ = false;
  uint64_t saveAlarm_ = 0;  // the pending lazy save, 0 when none
};
}  // namespace sim
