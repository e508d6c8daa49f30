// A throw-away device image for tests: write device.toml, registry.reg, device
// files and card files into a temporary folder, then boot a sim::Device on it.
//
//   TestImage img;
//   img.toml("[card]\ninserted = false\n")
//      .reg("[HKEY_LOCAL_MACHINE\\Software\\Foo]\n\"Bar\"=dword:00000001\n")
//      .program("\\Windows\\Selvix.exe", "Selvix")
//      .file("\\AppDisk\\KVAP01\\shell.cfg", TestImage::utf16le(u"Nav.exe"))
//      .file("\\SDMMC\\VIZAV.wzp", "payload");
//   auto dev = img.boot();
//
// Device paths: "\SDMMC\..." lands in card/, everything else in fs/ (flash
// volumes such as \AppDisk live in fs/AppDisk unless device.toml says otherwise).
// `fromDefault()` starts from the shipped images/default.
#pragma once
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "platform/sim/catalog.h"
#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/registry.h"
#include "platform/sim/trace.h"

#ifndef DEVEMU_SOURCE_DIR
#define DEVEMU_SOURCE_DIR "."
#endif

namespace testimg {

namespace stdfs = std::filesystem;

class TestImage {
 public:
  TestImage() {
    static std::atomic<int> seq{0};
    dir_ = stdfs::temp_directory_path() /
           ("devemu-test-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "fs" / "Windows");
    stdfs::create_directories(dir_ / "card");
  }
  ~TestImage() {
    std::error_code ec;
    if (!keep_) stdfs::remove_all(dir_, ec);
  }
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  // Copies the shipped factory image (device.toml, registry.reg, fs/, card/) over this one.
  TestImage& fromDefault() { return copyFrom(stdfs::path(DEVEMU_SOURCE_DIR) / "images" / "default"); }
  TestImage& copyFrom(const stdfs::path& image) {
    stdfs::copy(image, dir_, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
    return *this;
  }

  // device.toml: replaces the whole text, or appends to it.
  TestImage& toml(const std::string& text) { return write("device.toml", text); }
  TestImage& appendToml(const std::string& text) { return append("device.toml", text); }

  // registry.reg: the header is added when the text has none; appendReg adds keys to it.
  TestImage& reg(const std::string& text) {
    bool hasHeader = text.rfind("REGEDIT4", 0) == 0 || text.rfind("Windows Registry Editor", 0) == 0;
    return write("registry.reg", hasHeader ? text : "Windows Registry Editor Version 5.00\n\n" + text);
  }

  TestImage& appendReg(const std::string& text) { return append("registry.reg", text); }
  // registry.reg exactly as given (for broken files).
  TestImage& rawReg(const std::string& text) { return write("registry.reg", text); }

  // A file at a device path, with its parent folders.
  TestImage& file(const std::string& devicePath, const std::string& contents) {
    stdfs::path p = host(devicePath);
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return *this;
  }
  // A file of `size` bytes of filler.
  TestImage& sizedFile(const std::string& devicePath, size_t size) { return file(devicePath, std::string(size, 'x')); }
  // A folder at a device path.
  TestImage& dir(const std::string& devicePath) {
    stdfs::create_directories(host(devicePath));
    return *this;
  }
  // Image files that the loader resolves to built-in programs and libraries.
  TestImage& program(const std::string& devicePath, const std::string& name) {
    return file(devicePath, sim::imageFileText("program", name));
  }
  TestImage& library(const std::string& devicePath, const std::string& name) {
    return file(devicePath, sim::imageFileText("library", name));
  }

  // Boots a device on the image (throws sim::ImageError on a bad image).
  std::unique_ptr<sim::Device> boot() { return std::make_unique<sim::Device>(dir_); }

  // Host path of a device path of the root volume or the card (for checks after a run).
  stdfs::path host(const std::string& devicePath) const {
    std::string s = devicePath;
    for (auto& c : s)
      if (c == '\\') c = '/';
    while (!s.empty() && s[0] == '/') s.erase(0, 1);
    std::string lower = s;
    for (auto& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower == "sdmmc" || lower.rfind("sdmmc/", 0) == 0) return dir_ / "card" / s.substr(lower.size() > 5 ? 6 : 5);
    return dir_ / "fs" / s;
  }
  bool hostExists(const std::string& devicePath) const { return stdfs::exists(host(devicePath)); }
  std::string hostRead(const std::string& devicePath) const {
    std::ifstream in(host(devicePath), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  const stdfs::path& path() const { return dir_; }
  // Leaves the folder behind for a look after a failing test.
  void keep() { keep_ = true; }

  // UTF-16LE bytes of a text, as the device's programs write their text files.
  static std::string utf16le(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  }

 private:
  TestImage& write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return *this;
  }
  TestImage& append(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::app) << text;
    return *this;
  }

  stdfs::path dir_;
  bool keep_ = false;
};

// Runs `body` as a program's main thread on the device and lets it finish
// (virtual time, up to `limitMs` of device time).
inline sim::Process* runOnDevice(sim::Device& d, std::function<uint32_t()> body, uint64_t limitMs = 600000,
                                 const std::string& name = "test.exe") {
  sim::Process* p = d.spawnProcess(name, std::move(body));
  d.sched().runUntil([p] { return p->exited; }, limitMs);
  return p;
}

// The same for a body with nothing to return.
inline void onDevice(sim::Device& d, std::function<void()> body) {
  runOnDevice(d, [&] {
    body();
    return 0u;
  });
}

}  // namespace testimg
