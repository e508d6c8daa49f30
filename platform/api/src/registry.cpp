// The registry calls over the simulated device's registry.
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/registry.h"
#include "windows.h"

using sim::dev;
using sim::json;
using sim::utf8;
using Key = sim::Registry::Key;

namespace {

// A handle-table entry that holds a pointer to a registry key; only handles of this type are
// accepted as open keys.
struct KeyObject : sim::KObject {
  Key* key = nullptr;
  std::string describe() const override { return "registry key"; }
};

// Numbers the registry recognises as roots are resolved first, and only then is the value tried as
// a KeyObject handle; anything else gives null.
Key* keyOf(HKEY h) {
  auto& d = dev();
  if (Key* k = d.registry().root(reinterpret_cast<uintptr_t>(h))) return k;
  auto o = d.handle<KeyObject>(reinterpret_cast<HANDLE>(h));
  return o ? o->key : nullptr;
}

// Each successful open or create registers its own KeyObject, even for a key that is already open.
HKEY newHandle(Key* k) {
  auto o = std::make_shared<KeyObject>();
  o->key = k;
  return reinterpret_cast<HKEY>(dev().addHandle(o));
}

// Builds the path shown in the trace; a null or empty subkey yields the base key's path alone.
std::string keyName(Key* base, LPCWSTR sub) {
  std::string p = sim::Registry::pathOf(base);
  if (sub && *sub) p += "\\" + utf8(sub);
  return p;
}

// Renders a value for the trace: null data as null, a 4-byte REG_DWORD as a number, strings with
// trailing NULs dropped, and anything else as comma-separated hex, so bytes 0x01 0xAB become
// "01,ab".
json shown(DWORD type, const BYTE* data, DWORD size) {
  if (!data) return nullptr;
  if (type == REG_DWORD && size == 4) {
    DWORD v;
    std::memcpy(&v, data, 4);
    return v;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::u16string s(reinterpret_cast<const char16_t*>(data), size / 2);
    while (!s.empty() && s.back() == 0) s.pop_back();
    return utf8(s);
  }
  std::string hex;
  char b[4];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(b, sizeof b, i ? ",%02x" : "%02x", data[i]);
    hex += b;
  }
  return hex;
}

}  // namespace

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
  auto& d = dev();
  d.sched().checkKilled();
  if (!result) return ERROR_INVALID_PARAMETER;
  Key* base = keyOf(hKey);
  if (!base) {
    d.trace().record("RegOpenKeyExW", json{{"key", utf8(subKey)}}, ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  // A null subkey opens the base key itself through an empty path.
  Key* k = d.registry().find(base, subKey ? subKey : u"");
  if (!k) {
    d.trace().record("RegOpenKeyExW", json{{"key", keyName(base, subKey)}}, ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  *result = newHandle(k);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                     LPDWORD disposition) {
  sim::dev().powerPoint("RegCreateKeyExW");
  auto& d = dev();
  d.sched().checkKilled();
  // Unlike RegOpenKeyExW, this call rejects a null subkey.
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  Key* base = keyOf(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  bool created = false;
  Key* k = d.registry().create(base, subKey, created);
  if (!k) {
    // Too long a name or too deep a key: the device refuses it.
    d.trace().record("RegCreateKeyExW", json{{"key", keyName(base, subKey)}}, ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  // Only a newly created key marks the registry as changed; opening an existing one does not.
  if (created) d.registry().changed();
  d.trace().record("RegCreateKeyExW", json{{"key", keyName(base, subKey)}, {"created", created}}, ERROR_SUCCESS);
  *result = newHandle(k);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  auto& d = dev();
  d.sched().checkKilled();
  Key* k = keyOf(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // A buffer without a size is rejected, while a null buffer turns the call into a size query.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  auto it = k->values.find(sim::foldName(name ? name : u""));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const auto& v = it->second;
  if (type) *type = v.type;
  DWORD need = static_cast<DWORD>(v.data.size());
  if (!data) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  // Too small a buffer copies nothing and reports the needed size: a 4-byte value with *size 2
  // returns ERROR_MORE_DATA and sets *size to 4.
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (need) std::memcpy(data, v.data.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  sim::dev().powerPoint("RegSetValueExW");
  auto& d = dev();
  d.sched().checkKilled();
  Key* k = keyOf(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // Null data is accepted only with size 0, which stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  if (type == REG_DWORD && size != 4) return ERROR_INVALID_PARAMETER;
  // A full object store refuses the write and keeps the old value.
  LONG rc = d.registry().admitWrite() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
  if (rc == ERROR_SUCCESS) {
    sim::Registry::Value v;
    v.name = name ? name : u"";
    v.type = type;
    if (size) v.data.assign(data, data + size);
    // The map is keyed by the folded name while the value keeps the caller's spelling; a set
    // replaces the whole existing value, its type included.
    k->values[sim::foldName(v.name)] = std::move(v);
    d.registry().changed();
  }
  // The trace is written for refused writes too, and it shows the value that was attempted.
  d.trace().record("RegSetValueExW",
                   json{{"key", sim::Registry::pathOf(k)}, {"name", utf8(name)}, {"type", type},
                        {"value", shown(type, data, size)}},
                   rc);
  return rc;
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR name) {
  sim::dev().powerPoint("RegDeleteValueW");
  auto& d = dev();
  d.sched().checkKilled();
  Key* k = keyOf(hKey);
  if (!k) return ERROR_INVALID_HANDLE;
  // erase returns the number of removed entries, so zero means the value did not exist.
  LONG rc = k->values.erase(sim::foldName(name ? name : u"")) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  if (rc == ERROR_SUCCESS) d.registry().changed();
  d.trace().record("RegDeleteValueW", json{{"key", sim::Registry::pathOf(k)}, {"name", utf8(name)}}, rc);
  return rc;
}

LONG RegCloseKey(HKEY hKey) {
  auto& d = dev();
  // Root keys are not handle-table entries, so closing one succeeds without doing anything.
  if (d.registry().root(reinterpret_cast<uintptr_t>(hKey))) return ERROR_SUCCESS;
  // Handles that are not KeyObjects are rejected here and stay open.
  if (!d.handle<KeyObject>(reinterpret_cast<HANDLE>(hKey))) return ERROR_INVALID_HANDLE;
  d.closeHandle(reinterpret_cast<HANDLE>(hKey));
  d.registry().keyClosed();
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
  sim::dev().powerPoint("RegFlushKey");
  // The whole registry is saved whichever key is given; the key only has to resolve.
  if (!keyOf(hKey)) return ERROR_INVALID_HANDLE;
  dev().registry().save();
  dev().trace().record("RegFlushKey", json::object(), ERROR_SUCCESS);
  return ERROR_SUCCESS;
}
