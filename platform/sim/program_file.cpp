// Loading program image files with the host's dynamic loader.
#include "platform/sim/program_file.h"
#include "platform/sim/program_faults.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace sim {

namespace {

namespace fs = std::filesystem;

// Files loaded from their own path, by the processes that hold them: a second
// process of the same program gets a private copy, or it would share the first's globals.
std::mutex gLock;
std::map<std::string, int> gPrimary;  // file -> 1 while a process holds the file itself
int gLoaded = 0;
int gStuck = 0;  // images still mapped after their unload

fs::path selfDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::string programImageFile(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  std::string file = name + ".so";
  std::vector<fs::path> dirs;
  if (const char* env = std::getenv("DEVEMU_PROGRAMS")) dirs.push_back(env);
  fs::path self = selfDir();
  if (!self.empty()) dirs.push_back(self.parent_path() / "lib" / "devemu" / "programs");
#ifdef DEVEMU_PROGRAM_DIR
  dirs.push_back(DEVEMU_PROGRAM_DIR);
#endif
  for (const fs::path& d : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(d / file, ec)) return (d / file).string();
  }
  return "";
}

bool isProgramFile(const std::string& bytes) { return bytes.compare(0, 4, "\x7f" "ELF") == 0; }

std::string programFileProblem(const std::string& bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr)) return "cut short (" + std::to_string(bytes.size()) + " bytes)";
  Elf64_Ehdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
#if defined(__x86_64__)
  const int machine = EM_X86_64;
#elif defined(__aarch64__)
  const int machine = EM_AARCH64;
#else
  const int machine = -1;
#endif
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
    return "built for another kind of machine (not 64-bit little-endian)";
  if (h.e_machine != machine) return "built for another machine (ELF machine " + std::to_string(h.e_machine) + ")";
  if (h.e_type != ET_DYN) return "not a loadable program image (ELF type " + std::to_string(h.e_type) + ")";
  if (h.e_phoff == 0 || h.e_phoff > bytes.size() ||
      static_cast<uint64_t>(h.e_phnum) * h.e_phentsize > bytes.size() - h.e_phoff)
    return "cut short (its program headers lie past its end)";
  for (int i = 0; i < h.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + h.e_phoff + static_cast<size_t>(i) * h.e_phentsize, sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset))
      return "cut short (" + std::to_string(bytes.size()) + " bytes)";
  }
  return "";
}

std::unique_ptr<LoadedProgram> LoadedProgram::load(const std::string& file, std::string& error) {
  std::unique_ptr<LoadedProgram> p(new LoadedProgram());
  p->file_ = file;
  std::lock_guard<std::mutex> lk(gLock);
  std::string firstTry;
  if (!gPrimary[file]) {
    p->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!p->handle_) {
      const char* why = dlerror();
      firstTry = why ? why : "";
    }
  }
  // A folder mounted without execution (a working copy in /dev/shm on some hosts) refuses
  // to map the file itself: its copy in memory is mapped instead.
  if (gPrimary[file] || firstTry.find("failed to map segment") != std::string::npos) {
    // A copy in memory is a file of its own to the loader: its globals are its own.
    p->privateCopy_ = true;
    int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int copy = memfd_create(fs::path(file).filename().c_str(), MFD_CLOEXEC);
    struct stat st {};
    bool copied = in >= 0 && copy >= 0 && fstat(in, &st) == 0;
    for (off_t done = 0; copied && done < st.st_size;) {
      ssize_t n = sendfile(copy, in, &done, static_cast<size_t>(st.st_size - done));
      if (n <= 0) copied = false;
    }
    if (copied) p->handle_ = dlopen(("/proc/self/fd/" + std::to_string(copy)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (in >= 0) close(in);
    if (copy >= 0) close(copy);
    if (!copied) {
      error = "cannot copy " + file;
      return nullptr;
    }
  }
  if (!p->handle_) {
    const char* why = p->privateCopy_ ? dlerror() : nullptr;
    error = why ? why : !firstTry.empty() ? firstTry : "cannot load " + file;
    return nullptr;
  }
  auto entry = reinterpret_cast<devemu::ProgramEntry>(dlsym(p->handle_, "WinMain"));
  auto resources =
      reinterpret_cast<const devemu::ResourceTable* (*)()>(dlsym(p->handle_, "devemu_program_resources"));
  if (!entry) {
    error = file + " has no WinMain";
    dlclose(p->handle_);
    p->handle_ = nullptr;
    return nullptr;
  }
  p->image_.name = fs::path(file).stem().string();
  p->image_.entry = entry;
  p->image_.resources = resources ? resources() : nullptr;
  if (!p->privateCopy_) gPrimary[file] = 1;
  ++gLoaded;
  // Its code is a program's: a fault there ends the process, not devemu (program_faults.h).
  link_map* lm = nullptr;
  if (dlinfo(p->handle_, RTLD_DI_LINKMAP, &lm) == 0 && lm) addProgramImage(reinterpret_cast<const void*>(lm->l_addr));
  return p;
}

LoadedProgram::~LoadedProgram() {
  if (!handle_) return;
  link_map* lm = nullptr;
  uintptr_t base = dlinfo(handle_, RTLD_DI_LINKMAP, &lm) == 0 && lm ? lm->l_addr : 0;
  if (base) removeProgramImage(reinterpret_cast<const void*>(base));
  dlclose(handle_);
  bool mapped = false;
  if (base) {
    std::pair<uintptr_t, bool*> probe(base, &mapped);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
          auto* pr = static_cast<std::pair<uintptr_t, bool*>*>(arg);
          if (info->dlpi_addr == pr->first) *pr->second = true;
          return 0;
        },
        &probe);
  }
  std::lock_guard<std::mutex> lk(gLock);
  if (!privateCopy_) gPrimary[file_] = 0;
  --gLoaded;
  if (mapped) ++gStuck;
}

int LoadedProgram::stuckCount() {
  std::lock_guard<std::mutex> lk(gLock);
  return gStuck;
}

int LoadedProgram::loadedCount() {
  std::lock_guard<std::mutex> lk(gLock);
  return gLoaded;
}

}  // namespace sim
