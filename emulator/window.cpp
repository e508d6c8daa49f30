#include "emulator/window.h"

#include <SDL.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/session.h"
#include "platform/sim/device.h"
#include "platform/sim/hardware.h"

namespace emu {

// Host keys for the image's key-map names. A name missing from the image's map does nothing.
const HostKey kKeyTable[] = {
    {"VK_MENU", "F1"},          {"VK_MARK", "F2"},          {"VK_FUNC", "F3"},
    {"VK_ESC", "Escape"},       {"VK_OK", "Return"},        {"VK_OK", "Keypad Enter"},
    {"VK_UP", "Up"},            {"VK_DOWN", "Down"},        {"VK_LEFT", "Left"},
    {"VK_RIGHT", "Right"},      {"VK_VOLUME_UP", "PageUp"}, {"VK_VOLUME_DOWN", "PageDown"},
    {"VK_ZOOMIN", "="},         {"VK_ZOOMIN", "Keypad +"},  {"VK_ZOOMOUT", "-"},
    {"VK_ZOOMOUT", "Keypad -"},
};
const int kKeyTableSize = sizeof(kKeyTable) / sizeof(kKeyTable[0]);

bool displayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(w && *w)) return false;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return true;
}

namespace {

constexpr int kLegendLine = 15;
constexpr int kLegendHeight = 2 * kLegendLine + 2;

// Draws the legend line with FreeType into an XRGB buffer.
class Legend {
 public:
  Legend() {
    if (FT_Init_FreeType(&lib_)) return;
    // Any monospaced face fontconfig offers will do for the host's legend; without one
    // the window simply has no legend.
    std::string file;
    if (FcInit()) {
      FcPattern* want = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
      FcConfigSubstitute(nullptr, want, FcMatchPattern);
      FcDefaultSubstitute(want);
      FcResult result = FcResultNoMatch;
      if (FcPattern* got = FcFontMatch(nullptr, want, &result)) {
        FcChar8* f = nullptr;
        if (FcPatternGetString(got, FC_FILE, 0, &f) == FcResultMatch) file = reinterpret_cast<const char*>(f);
        FcPatternDestroy(got);
      }
      FcPatternDestroy(want);
    }
    if (!file.empty() && FT_New_Face(lib_, file.c_str(), 0, &face_) != 0) face_ = nullptr;
    if (face_) FT_Set_Pixel_Sizes(face_, 0, 11);
  }
  ~Legend() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  void clear(std::vector<uint32_t>& px) { std::fill(px.begin(), px.end(), 0x202830); }
  void draw(std::vector<uint32_t>& px, int w, int h, int base, const std::string& text) {
    if (!face_) return;
    int pen = 4;
    for (unsigned char c : text) {
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER)) continue;
      FT_GlyphSlot g = face_->glyph;
      for (unsigned r = 0; r < g->bitmap.rows; ++r)
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          int x = pen + g->bitmap_left + int(col), y = base - g->bitmap_top + int(r);
          if (x < 0 || y < 0 || x >= w || y >= h) continue;
          unsigned a = g->bitmap.buffer[r * g->bitmap.pitch + col];
          uint32_t& d = px[size_t(y) * w + x];
          auto mix = [&](int sh, unsigned fg) {
            unsigned bg = (d >> sh) & 0xFF;
            return ((bg * (255 - a) + fg * a) / 255) << sh;
          };
          d = mix(16, 0xE0) | mix(8, 0xE8) | mix(0, 0xF0);
        }
      pen += int(g->advance.x >> 6);
      if (pen >= w) break;
    }
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// The loudspeaker through SDL audio: each sound replaces the one that plays.
class Speaker {
 public:
  ~Speaker() { closeDevice(); }
  void play(const sim::WavSound& w) {
    closeDevice();
    if (!w.channels || !w.sampleRate) return;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return warn();
    SDL_AudioSpec want{}, have{};
    want.freq = int(w.sampleRate);
    want.channels = Uint8(w.channels);
    want.samples = 1024;
    // 24- and 32-bit samples go out as 16-bit: their top two bytes.
    std::string pcm;
    if (w.bitsPerSample == 8) {
      want.format = AUDIO_U8;
      pcm = w.pcm;
    } else {
      want.format = AUDIO_S16LSB;
      size_t bytes = w.bitsPerSample / 8;
      for (size_t i = 0; i + bytes <= w.pcm.size(); i += bytes) pcm.append(w.pcm, i + bytes - 2, 2);
    }
    dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!dev_) return warn();
    // A looping sound is queued for a minute; it stops with the next sound anyway.
    size_t reps = w.loop ? std::max<size_t>(1, size_t(60) * w.sampleRate * w.blockAlign() / std::max<size_t>(1, w.pcm.size())) : 1;
    for (size_t i = 0; i < reps; ++i) SDL_QueueAudio(dev_, pcm.data(), Uint32(pcm.size()));
    SDL_PauseAudioDevice(dev_, 0);
  }
  void stop() { closeDevice(); }

 private:
  void closeDevice() {
    if (dev_) SDL_CloseAudioDevice(dev_);
    dev_ = 0;
  }
  void warn() {
    if (!warned_) std::fprintf(stderr, "devemu: no sound: %s\n", SDL_GetError());
    warned_ = true;
  }
  SDL_AudioDeviceID dev_ = 0;
  bool warned_ = false;
};

struct Sdl {
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  SDL_Texture* screen = nullptr;
  SDL_Texture* legend = nullptr;
  ~Sdl() {
    if (legend) SDL_DestroyTexture(legend);
    if (screen) SDL_DestroyTexture(screen);
    if (ren) SDL_DestroyRenderer(ren);
    if (win) SDL_DestroyWindow(win);
    SDL_Quit();
  }
};

}  // namespace

int runInWindow(Session& s, int scale) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
  Sdl sdl;
  bool ready = false, penDown = false;
  int sw = 0, sh = 0;
  Legend legend;
  Speaker speaker;
  s.onBoot = [&](sim::Device& d) {
    d.hw().onSound = [&](const sim::WavSound& w) { speaker.play(w); };
    d.hw().onSoundStop = [&] { speaker.stop(); };
  };
  std::vector<uint32_t> legendPx;
  std::map<SDL_Keycode, std::string> keys;
  for (int i = 0; i < kKeyTableSize; ++i) keys[SDL_GetKeyFromName(kKeyTable[i].hostKey)] = kKeyTable[i].mapName;

  auto setup = [&] {
    // The screen size is the image's; known once the device is up.
    sw = s.op().screenWidth();
    sh = s.op().screenHeight();
    sdl.win = SDL_CreateWindow("devemu", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, sw * scale,
                               sh * scale + kLegendHeight, SDL_WINDOW_SHOWN);
    if (!sdl.win) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
    sdl.ren = SDL_CreateRenderer(sdl.win, -1, SDL_RENDERER_SOFTWARE);
    if (!sdl.ren) throw std::runtime_error(std::string("SDL: ") + SDL_GetError());
    sdl.screen = SDL_CreateTexture(sdl.ren, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, sw, sh);
    sdl.legend =
        SDL_CreateTexture(sdl.ren, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, sw * scale, kLegendHeight);
    legendPx.assign(size_t(sw) * scale * kLegendHeight, 0);
  };

  auto act = [&](auto&& f) {
    try {
      f();
    } catch (const OperatorError& e) {
      std::fprintf(stderr, "devemu: %s\n", e.what());
    }
    s.device().poke();
  };

  auto render = [&] {
    auto px = s.op().screen();
    if (px.size() == size_t(sw) * sh) SDL_UpdateTexture(sdl.screen, nullptr, px.data(), sw * 4);
    // The screen comes dimmed by the backlight already; the legend names the level.
    int level = std::clamp(s.op().backlightPercent(), 0, 100);
    char state[256];
    std::string power = s.op().powerSource();
    std::snprintf(state, sizeof state, "card %s%s | power %s | battery %d%% | backlight %d%%",
                  s.op().cardInserted() ? "in" : "out", s.op().cardProtected() ? " (locked)" : "", power.c_str(),
                  s.op().batteryPercent(), level);
    legend.clear(legendPx);
    legend.draw(legendPx, sw * scale, kLegendHeight, kLegendLine - 4, state);
    legend.draw(legendPx, sw * scale, kLegendHeight, 2 * kLegendLine - 3,
                "^I/^E card in/out  ^P/^U charger  ^+/^- battery  ^S shot  ^Q off");
    SDL_UpdateTexture(sdl.legend, nullptr, legendPx.data(), sw * scale * 4);
    SDL_RenderClear(sdl.ren);
    SDL_Rect dst{0, 0, sw * scale, sh * scale};
    SDL_RenderCopy(sdl.ren, sdl.screen, nullptr, &dst);
    SDL_Rect ldst{0, sh * scale, sw * scale, kLegendHeight};
    SDL_RenderCopy(sdl.ren, sdl.legend, nullptr, &ldst);
    SDL_RenderPresent(sdl.ren);
  };

  s.frame = [&]() -> bool {
    if (!sdl.win) setup();
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      switch (e.type) {
        case SDL_QUIT: return false;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE) return false;
          break;
        case SDL_MOUSEBUTTONDOWN:
          if (e.button.button == SDL_BUTTON_LEFT && e.button.y < sh * scale) {
            penDown = true;
            act([&] { s.op().penDown(e.button.x / scale, e.button.y / scale); });
          }
          break;
        case SDL_MOUSEMOTION:
          if (penDown)
            act([&] {
              s.op().penMove(std::clamp(e.motion.x / scale, 0, sw - 1), std::clamp(e.motion.y / scale, 0, sh - 1));
            });
          break;
        case SDL_MOUSEBUTTONUP:
          if (e.button.button == SDL_BUTTON_LEFT && penDown) {
            penDown = false;
            act([&] {
              s.op().penUp(std::clamp(e.button.x / scale, 0, sw - 1), std::clamp(e.button.y / scale, 0, sh - 1));
            });
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
          bool down = e.type == SDL_KEYDOWN;
          SDL_Keycode k = e.key.keysym.sym;
          if (e.key.keysym.mod & KMOD_CTRL) {
            if (!down || e.key.repeat) break;
            switch (k) {
              case SDLK_i: act([&] { s.op().card("insert"); }); break;
              case SDLK_e: act([&] { s.op().card("eject"); }); break;
              case SDLK_p: act([&] { s.op().power("ac"); }); break;
              case SDLK_u: act([&] { s.op().power("battery"); }); break;
              case SDLK_EQUALS:
              case SDLK_PLUS:
              case SDLK_KP_PLUS:
              case SDLK_UP: act([&] { s.op().battery(std::min(100, s.op().batteryPercent() + 10)); }); break;
              case SDLK_MINUS:
              case SDLK_KP_MINUS:
              case SDLK_DOWN: act([&] { s.op().battery(std::max(0, s.op().batteryPercent() - 10)); }); break;
              case SDLK_s:
                act([&] {
                  if (auto p = s.screenshot("hotkey")) std::printf("devemu: screenshot %s\n", p->string().c_str());
                  else std::fprintf(stderr, "devemu: screenshots need --screenshots DIR\n");
                });
                break;
              case SDLK_q: return false;
              default: break;
            }
            break;
          }
          auto it = keys.find(k);
          if (it == keys.end() || e.key.repeat) break;
          auto code = s.device().config().keys.find(it->second);
          if (code != s.device().config().keys.end()) act([&] { s.op().keyCode(code->second, down); });
          break;
        }
        default: break;
      }
    }
    render();
    if (!ready) {
      ready = true;
      std::printf("devemu: window ready\n");
      std::fflush(stdout);
    }
    return true;
  };
  s.scriptDone = [] {
    std::printf("devemu: script done\n");
    std::fflush(stdout);
  };
  int rc = s.run();
  s.frame = nullptr;
  s.onBoot = nullptr;
  return rc;
}

}  // namespace emu
