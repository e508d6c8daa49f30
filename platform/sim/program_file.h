// Program images built as files of their own (a shared object per program, the
// framework linked into it as into a device executable). Each process gets its
// program's globals fresh: a process start loads the file when no live process
// holds it, and a private copy of it when one does; the process's end unloads it.
#pragma once
#include <memory>
#include <string>

#include "devemu/program.h"

namespace sim {

// The image file of a built program, or "" when there is none: beside the running
// binary's build tree (programs/NAME.so) or under the install prefix
// (lib/devemu/programs/NAME.so beside bin/).
std::string programImageFile(const std::string& name);

// A file in the device's file system that is a program file built for devemu (an ELF
// shared object), rather than a small text naming a built-in image.
bool isProgramFile(const std::string& bytes);
// Empty when the program file is one this host can load; else why not (another machine,
// cut short, not a shared object).
std::string programFileProblem(const std::string& bytes);

class LoadedProgram {
 public:
  // Loads the file; null with a reason when it is not a loadable program image.
  static std::unique_ptr<LoadedProgram> load(const std::string& file, std::string& error);
  // Unloads: the program's static objects are destroyed and its code and data go.
  ~LoadedProgram();
  LoadedProgram(const LoadedProgram&) = delete;
  LoadedProgram& operator=(const LoadedProgram&) = delete;

  const devemu::ProgramImage& image() const { return image_; }
  bool privateCopy() const { return privateCopy_; }

  // How many images are loaded in the host process now (for tests: an ended process's is not).
  static int loadedCount();
  // How many images stayed mapped after their process unloaded them (none should).
  static int stuckCount();

 private:
  LoadedProgram() = default;
  void* handle_ = nullptr;
  std::string file_;
  bool privateCopy_ = false;
  devemu::ProgramImage image_;
};

}  // namespace sim
