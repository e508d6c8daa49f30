/*
 * Opens the SDL library once, on the first request, and resolves each call in the list into one
 * table that every later caller shares; a failed load is kept and reported again to each caller.
 */
#include "emulator/sdl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace emu::sdl {

const Api* load(std::string* why) {
  static Api api;
  static std::string failure;
  static bool loaded = false;
  static std::once_flag once;
  // The load runs once even if threads call together, so a failure is never retried.
  std::call_once(once, [] {
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      failure = e ? e : "libSDL2-2.0.so.0 not found";
      return;
    }
// The first missing symbol stops resolving and leaves loaded false, so a partly filled table is
// never returned.
#define DEVEMU_SDL_RESOLVE(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, #name));           \
  if (!api.name) {                                                              \
    failure = "libSDL2-2.0.so.0 lacks " #name;                                  \
    return;                                                                     \
  }
    DEVEMU_SDL_CALLS(DEVEMU_SDL_RESOLVE)
#undef DEVEMU_SDL_RESOLVE
    loaded = true;
  });
  if (!loaded && why) *why = "cannot load SDL: " + failure;
  return loaded ? &api : nullptr;
}

}  // namespace emu::sdl
