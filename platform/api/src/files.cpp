// Files and folders over the simulated device's file system.
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/faults.h"
#include "platform/sim/fs.h"
#include "platform/sim/serial.h"
#include "platform/sim/storage.h"
#include "windows.h"

using sim::dev;
using sim::json;
using sim::utf8;

namespace {

// A null pointer becomes an empty string, so CreateFileW and GetDiskFreeSpaceExW pass an empty
// path to the lower layers instead of rejecting null up front.
std::u16string str(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Success is traced as plain true, and failure as an object carrying the error code. This is the
// same shape CreateFileW builds by hand for its failures.
json retOf(bool ok, uint32_t err) { return ok ? json(true) : json{{"ok", false}, {"error", err}}; }

// Records a call with an effect and sets the last error; returns the Win32 BOOL.
BOOL traced(const char* call, json args, uint32_t err) {
  // The record is written only when the trace wants it, but lastError is set whatever the trace
  // does. On success lastError is left as it was, not cleared.
  if (dev().trace().wanted()) dev().trace().record(call, std::move(args), retOf(err == 0, err));
  if (err) sim::self().lastError = err;
  return err == 0;
}

// Splits the tick count into FILETIME's two 32-bit halves; for example, ticks 0x100000002 give low
// 2 and high 1. Negative ticks are reinterpreted as unsigned first.
void toFileTime(int64_t ticks, FILETIME& ft) {
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
}

// Zeroing first keeps the name NUL-terminated, because at most MAX_PATH-1 characters are copied.
// Fields the entry lacks read as zero, and the access time reuses the write time.
void fillFind(const sim::DirEntry& e, WIN32_FIND_DATAW& fd) {
  std::memset(&fd, 0, sizeof fd);
  fd.dwFileAttributes = e.attributes;
  toFileTime(e.created, fd.ftCreationTime);
  toFileTime(e.written, fd.ftLastAccessTime);
  toFileTime(e.written, fd.ftLastWriteTime);
  fd.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  fd.nFileSizeLow = static_cast<DWORD>(e.size);
  size_t n = std::min<size_t>(e.name.size(), MAX_PATH - 1);
  std::memcpy(fd.cFileName, e.name.data(), n * sizeof(WCHAR));
}

// A null result means h is not an open file, and every caller maps that to ERROR_INVALID_HANDLE.
std::shared_ptr<sim::OpenFile> fileOf(HANDLE h) { return dev().handle<sim::OpenFile>(h); }

// A slow card keeps the caller waiting on every transfer, as its driver would.
void cardTransfer(sim::Device& d, const sim::OpenFile& f) {
  // A cardSlowMs of zero turns the delay off, and files off the card never wait. With 40 ms at
  // time 1000, the caller blocks until 1040. ReadFile and WriteFile call this before touching the
  // file system, so a failing transfer still pays the delay.
  const uint32_t ms = d.config().faults.cardSlowMs;
  if (!ms || !sim::onCard(f.path)) return;
  sim::WaitSpec spec;
  spec.what = "card transfer (" + std::to_string(ms) + " ms)";
  spec.deadline = d.now() + ms;
  d.sched().block(std::move(spec));
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  sim::dev().powerPoint("CreateFileW");
  auto& d = dev();
  d.sched().checkKilled();
  std::u16string path = str(name);
  json args{{"path", utf8(path)}, {"access", access}, {"share", share}, {"disposition", disposition},
            {"flags", flags}};
  // Store-manager paths and serial port names are routed before the file system, and each branch
  // records its own trace. The store branch sets lastError only on failure.
  if (sim::isStoreManagerPath(path)) {
    uint32_t err = 0;
    HANDLE h = sim::openStoreByPath(path, err);
    d.trace().record("CreateFileW", args, h != INVALID_HANDLE_VALUE ? json(reinterpret_cast<uintptr_t>(h))
                                                                     : json{{"ok", false}, {"error", err}});
    if (h == INVALID_HANDLE_VALUE) sim::self().lastError = err;
    return h;
  }
  if (sim::isSerialPortName(path)) {
    uint32_t err = 0;
    auto port = sim::SerialPort::open(d, path, err);
    if (!port) {
      d.trace().record("CreateFileW", args, json{{"ok", false}, {"error", err}});
      return sim::fail(err, INVALID_HANDLE_VALUE);
    }
    HANDLE h = d.addHandle(port);
    d.trace().record("CreateFileW", args, reinterpret_cast<uintptr_t>(h));
    // A successful serial open clears lastError, which a store-path success leaves alone.
    sim::self().lastError = 0;
    return h;
  }
  std::shared_ptr<sim::OpenFile> f;
  bool existed = false;
  // open reports an error code and also whether the file was already there. That flag feeds both
  // the trace and the ERROR_ALREADY_EXISTS rule below.
  uint32_t err = d.fs().open(path, access, share, disposition, flags, f, existed);
  if (err) {
    d.trace().record("CreateFileW", args, json{{"ok", false}, {"error", err}});
    return sim::fail(err, INVALID_HANDLE_VALUE);
  }
  HANDLE h = d.addHandle(f);
  args["existed"] = existed;
  d.trace().record("CreateFileW", args, reinterpret_cast<uintptr_t>(h));
  // Opening over an existing file reports it, as Win32 does.
  sim::self().lastError = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0;
  return h;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPOVERLAPPED) {
  auto& d = dev();
  d.sched().checkKilled();
  // The count is zeroed first so that an invalid handle reports 0 bytes read.
  if (got) *got = 0;
  // Serial reads always return TRUE with however many bytes the port hands back. They skip the
  // card delay and the card faults.
  if (auto port = d.handle<sim::SerialPort>(h)) {
    const uint32_t g = port->read(buf, n);
    if (got) *got = g;
    return TRUE;
  }
  auto f = fileOf(h);
  if (!f) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  uint32_t g = 0;
  cardTransfer(d, *f);
  // The position is captured before the read advances it, so corruption follows file offsets, not
  // buffer indices. For example, 16 bytes read at offset 64 flip only buf[7], which is file offset
  // 71.
  const uint64_t at = f->pos;
  uint32_t err = d.fs().read(*f, buf, n, g);
  if (g && d.config().faults.cardCorrupt && sim::onCard(f->path)) {
    // Bad cells: one byte in every 64 of the file comes back with bits flipped.
    auto* b = static_cast<uint8_t*>(buf);
    for (uint32_t i = 0; i < g; ++i)
      if ((at + i) % 64 == 7) b[i] ^= 0x5A;
  }
  // The count is stored even when err is set, so a partial read still reports the bytes it
  // delivered.
  if (got) *got = g;
  if (err) return sim::fail(err, FALSE);
  return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPOVERLAPPED) {
  sim::dev().powerPoint("WriteFile");
  auto& d = dev();
  d.sched().checkKilled();
  if (put) *put = 0;
  // Serial writes skip tracing, the card delay and lastError, and always report all n bytes as
  // sent.
  if (d.handle<sim::SerialPort>(h)) {
    // The receiver takes commands and ignores them: what is sent is gone.
    if (put) *put = n;
    return TRUE;
  }
  auto f = fileOf(h);
  if (!f) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  uint32_t p = 0;
  cardTransfer(d, *f);
  // With cardWriteError on for a card file, the file system is never called and p stays 0.
  uint32_t err = d.config().faults.cardWriteError && sim::onCard(f->path) ? sim::kCardWriteFault
                                                                          : d.fs().write(*f, buf, n, p);
  if (put) *put = p;
  // A disk-full write that stored some bytes still returns TRUE, with put below n and lastError
  // set to ERROR_DISK_FULL.
  bool ok = err == 0 || (err == ERROR_DISK_FULL && p > 0);
  if (d.trace().wanted()) {
    json args{{"path", utf8(f->path)}, {"bytes", n}, {"written", p}};
    if (err) args["error"] = err;
    d.trace().record("WriteFile", args, ok);
  }
  if (err) sim::self().lastError = err;
  return ok;
}

DWORD SetFilePointer(HANDLE h, LONG dist, LONG* distHigh, DWORD method) {
  auto& d = dev();
  d.sched().checkKilled();
  auto f = fileOf(h);
  if (!f) return sim::fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
  // With distHigh, the two halves form one signed 64-bit distance; high -1 and low 0xFFFFFFF0 give
  // -16. Without it, the 32-bit dist is sign-extended.
  int64_t move = distHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distHigh)) << 32) |
                                                 static_cast<uint32_t>(dist))
                          : static_cast<int64_t>(dist);
  uint64_t pos = 0;
  if (uint32_t err = d.fs().seek(*f, move, method, pos)) return sim::fail(err, INVALID_SET_FILE_POINTER);
  // Without distHigh, a position past 4 GiB comes back as its low 32 bits only.
  if (distHigh) *distHigh = static_cast<LONG>(pos >> 32);
  sim::self().lastError = 0;
  return static_cast<DWORD>(pos);
}

BOOL SetEndOfFile(HANDLE h) {
  sim::dev().powerPoint("SetEndOfFile");
  auto& d = dev();
  auto f = fileOf(h);
  if (!f) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // The traced size is the file position at the time of the call, read before setEnd runs.
  uint64_t pos = f->pos;
  return traced("SetEndOfFile", json{{"path", utf8(f->path)}, {"size", pos}}, d.fs().setEnd(*f));
}

// Only the handle is checked; success changes neither the file nor lastError.
BOOL FlushFileBuffers(HANDLE h) {
  if (!fileOf(h)) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  auto& d = dev();
  d.sched().checkKilled();
  auto f = fileOf(h);
  if (!f) return sim::fail(ERROR_INVALID_HANDLE, INVALID_FILE_SIZE);
  uint64_t size = 0;
  if (uint32_t err = d.fs().size(*f, size)) return sim::fail(err, INVALID_FILE_SIZE);
  // The high half is written only when asked for, and the low half is always the return value.
  if (high) *high = static_cast<DWORD>(size >> 32);
  sim::self().lastError = 0;
  return static_cast<DWORD>(size);
}

BOOL DeleteFileW(LPCWSTR name) {
  sim::dev().powerPoint("DeleteFileW");
  auto& d = dev();
  d.sched().checkKilled();
  // A null name fails before the file system is touched and is not traced.
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  return traced("DeleteFileW", json{{"path", utf8(name)}}, d.fs().remove(name));
}

DWORD GetFileAttributesW(LPCWSTR name) {
  auto& d = dev();
  d.sched().checkKilled();
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  uint32_t attrs = 0;
  if (uint32_t err = d.fs().attributes(name, attrs)) return sim::fail(err, INVALID_FILE_ATTRIBUTES);
  // Success returns the attributes without clearing lastError.
  return attrs;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attrs) {
  sim::dev().powerPoint("SetFileAttributesW");
  auto& d = dev();
  d.sched().checkKilled();
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  return traced("SetFileAttributesW", json{{"path", utf8(name)}, {"attributes", attrs}},
                d.fs().setAttributes(name, attrs));
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  sim::dev().powerPoint("CreateDirectoryW");
  auto& d = dev();
  d.sched().checkKilled();
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  return traced("CreateDirectoryW", json{{"path", utf8(name)}}, d.fs().makeDir(name));
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  sim::dev().powerPoint("RemoveDirectoryW");
  auto& d = dev();
  d.sched().checkKilled();
  if (!name) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  return traced("RemoveDirectoryW", json{{"path", utf8(name)}}, d.fs().removeDir(name));
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  sim::dev().powerPoint("CopyFileW");
  auto& d = dev();
  d.sched().checkKilled();
  if (!from || !to) return sim::fail(ERROR_INVALID_PARAMETER, FALSE);
  uint32_t err = 0;
  uint32_t attrs = 0;
  // With failIfExists set, a destination whose attributes can be read becomes ERROR_FILE_EXISTS
  // and copyFile is skipped. The attempt is still traced.
  if (failIfExists && d.fs().attributes(to, attrs) == 0) err = ERROR_FILE_EXISTS;
  if (!err) err = d.fs().copyFile(from, to);
  return traced("CopyFileW", json{{"from", utf8(from)}, {"to", utf8(to)}, {"failIfExists", failIfExists != 0}}, err);
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  auto& d = dev();
  d.sched().checkKilled();
  if (!pattern || !data) return sim::fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // All matches are gathered at once. The first fills data here and next starts at 1, so
  // FindNextFileW resumes at the second entry.
  auto s = std::make_shared<sim::FileSearch>();
  if (uint32_t err = d.fs().find(pattern, s->entries)) return sim::fail(err, INVALID_HANDLE_VALUE);
  fillFind(s->entries[0], *data);
  s->next = 1;
  return d.addHandle(s);
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  auto& d = dev();
  d.sched().checkKilled();
  auto s = d.handle<sim::FileSearch>(h);
  if (!s) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  // Once next reaches the end, every further call fails with ERROR_NO_MORE_FILES and leaves data
  // untouched.
  if (s->next >= s->entries.size()) return sim::fail(ERROR_NO_MORE_FILES, FALSE);
  fillFind(s->entries[s->next++], *data);
  return TRUE;
}

BOOL FindClose(HANDLE h) {
  auto& d = dev();
  // Only search handles are accepted, so passing a file handle here fails with
  // ERROR_INVALID_HANDLE.
  if (!d.handle<sim::FileSearch>(h)) return sim::fail(ERROR_INVALID_HANDLE, FALSE);
  d.closeHandle(h);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  auto& d = dev();
  d.sched().checkKilled();
  uint64_t a = 0, b = 0, c = 0;
  // Null output pointers are skipped, so callers may ask for any subset of the three figures.
  if (uint32_t err = d.fs().diskFree(str(dir), a, b, c)) return sim::fail(err, FALSE);
  if (freeToCaller) freeToCaller->QuadPart = a;
  if (total) total->QuadPart = b;
  if (totalFree) totalFree->QuadPart = c;
  return TRUE;
}

// Any mode other than r, rb or rt fails with EINVAL. Missing paths, directories and paths without
// a host file fail with ENOENT.
FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
  auto& d = dev();
  d.sched().checkKilled();
  if (!filename || !mode) return nullptr;
  std::u16string m = mode;
  if (m != u"r" && m != u"rb" && m != u"rt") {
    errno = EINVAL;  // the device's programs only read through the C runtime
    return nullptr;
  }
  uint32_t attrs = 0;
  if (d.fs().attributes(filename, attrs) || (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOENT;
    return nullptr;
  }
  auto host = d.fs().hostPath(filename);
  if (!host) {
    errno = ENOENT;
    return nullptr;
  }
  // The host file is always opened in binary mode, so an "rt" request gets no newline translation.
  return std::fopen(host->c_str(), "rb");
}
