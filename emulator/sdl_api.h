// SDL is loaded when a window or a sound device is first opened, never at start:
// a headless run does not map the window and sound stack (some forty libraries
// that cost more to link at start-up than a factory run takes).
#pragma once
#include <SDL.h>

#include <string>

namespace emu::sdl {

#define DEVEMU_SDL_CALLS(X)                                                                                \
  X(SDL_ClearQueuedAudio) X(SDL_CloseAudioDevice) X(SDL_CreateRenderer) X(SDL_CreateTexture)               \
  X(SDL_CreateWindow) X(SDL_DestroyRenderer) X(SDL_DestroyTexture) X(SDL_DestroyWindow)                    \
  X(SDL_GetCurrentVideoDriver) X(SDL_GetError) X(SDL_GetKeyFromName) X(SDL_Init) X(SDL_InitSubSystem)      \
  X(SDL_OpenAudioDevice) X(SDL_PauseAudioDevice) X(SDL_PollEvent) X(SDL_QueueAudio) X(SDL_Quit)            \
  X(SDL_QuitSubSystem) X(SDL_RenderClear) X(SDL_RenderCopy) X(SDL_RenderPresent) X(SDL_UpdateTexture)      \
  X(SDL_WasInit)

struct Api {
#define DEVEMU_SDL_MEMBER(name) decltype(&::name) name = nullptr;
  DEVEMU_SDL_CALLS(DEVEMU_SDL_MEMBER)
#undef DEVEMU_SDL_MEMBER
};

// The library's calls, loaded on first use; null when it cannot be loaded, with why.
const Api* load(std::string* why = nullptr);

}  // namespace emu::sdl
