/*
 * Shows a run in an SDL window: the device's screen scaled up with a legend strip below it, host
 * mouse and keys turned into operator actions, and device sounds played through SDL audio.
 * displayAvailable loads SDL and brings up its video once, caching the outcome in a file-level
 * Video that HostWindow's destructor resets. makeWindow sizes the window and its two textures.
 * runInWindow installs the Session's frame, onBoot and scriptDone callbacks, lets Session::run
 * drive the device, and clears callbacks that capture its locals before returning. Each frame
 * passes events to an optional Recorder before the device acts, then redraws.
 */
#include "emulator/window.h"

#include <dlfcn.h>
#include <unistd.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/recorder.h"
#include "emulator/sdl_api.h"
#include "emulator/session.h"
#include "platform/sim/device.h"
#include "platform/sim/hardware.h"

namespace emu {

namespace {
// Only reached once loadSdl() has said yes.
const sdl::Api& S() { return *sdl::load(); }
}  // namespace

// Host keys for the image's key-map names. A name missing from the image's map does nothing.
const HostKey kKeyTable[] = {
    {"VK_MENU", "F1"},          {"VK_MARK", "F2"},          {"VK_FUNC", "F3"},
    {"VK_ESC", "Escape"},       {"VK_OK", "Return"},        {"VK_OK", "Keypad Enter"},
    {"VK_UP", "Up"},            {"VK_DOWN", "Down"},        {"VK_LEFT", "Left"},
    {"VK_RIGHT", "Right"},      {"VK_VOLUME_UP", "PageUp"}, {"VK_VOLUME_DOWN", "PageDown"},
    {"VK_ZOOMIN", "="},         {"VK_ZOOMIN", "Keypad +"},  {"VK_ZOOMOUT", "-"},
    {"VK_ZOOMOUT", "Keypad -"},
};
// Counts entries, duplicates included: several host keys share one map name.
const int kKeyTableSize = sizeof(kKeyTable) / sizeof(kKeyTable[0]);

namespace {

// Drivers that put a window on a screen; SDL's others (offscreen, dummy, evdev) show nobody anything.
bool realDisplayDriver(const char* driver) {
  // A null driver name counts as no display.
  return driver && (std::strcmp(driver, "x11") == 0 || std::strcmp(driver, "wayland") == 0);
}

// The single display check's outcome: tried prevents a second attempt, up records success, and why
// keeps the reason for later callers.
struct Video {
  bool tried = false, up = false;
  std::string why;
} video;

}  // namespace

bool displayAvailable(std::string* why) {
  // The first call decides; later calls return the cached answer and, on failure, copy the stored
  // reason into why when one is given.
  if (!video.tried) {
    video.tried = true;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    std::string noSdl;
    // Neither variable is set to a non-empty value, so SDL is not even loaded.
    if (!(x && *x) && !(w && *w)) {
      video.why = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";
    } else if (!sdl::load(&noSdl)) {
      video.why = noSdl;
    } else if (S().SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      video.why = std::string("SDL cannot open the display: ") + S().SDL_GetError();
    } else if (const char* driver = S().SDL_GetCurrentVideoDriver(); !realDisplayDriver(driver)) {
      video.why = std::string("SDL reached no display (its video driver is \"") + (driver ? driver : "none") +
                  "\", which shows nobody anything)";
      // Video came up on a driver that shows nothing, so it is shut down again and the run goes
      // headless.
      S().SDL_QuitSubSystem(SDL_INIT_VIDEO);
    } else {
      video.up = true;  // kept until the window closes
    }
  }
  if (!video.up && why) *why = video.why;
  return video.up;
}

namespace {

// Pixel height of one legend line; the legend's height and every baseline are multiples of it.
constexpr int kLegendLine = 15;
// Only one of these two lines is shown at a time, depending on whether programs still run, so the
// legend reserves room for whichever wraps longer.
constexpr const char* kHotKeys = "^I/^E card in/out  ^P/^U charger  ^+/^- battery  ^S shot  ^Q off";
constexpr const char* kProgramsEnded = "programs ended: ^Q or close the window to quit";
// The longest the state line gets.
constexpr const char* kWidestState = "card out (locked) | power unknown | battery 100% | backlight 100%";

// The hardware keys, as the image's key map names them.
std::string hardwareKeysText() {
  // Each map name is listed once, under the first host key the table gives it, without its
  // three-character prefix: VK_OK shows as Enter=OK, and Keypad Enter is left out.
  std::string text = "keys:";
  std::vector<std::string> named;
  for (int i = 0; i < kKeyTableSize; ++i) {
    std::string name = kKeyTable[i].mapName;
    if (std::find(named.begin(), named.end(), name) != named.end()) continue;
    named.push_back(name);
    std::string host = kKeyTable[i].hostKey, shown = name.substr(3);
    if (host == "Escape") host = "Esc";
    if (host == "Return") host = "Enter";
    if (host == "PageUp") host = "PgUp";
    if (host == "PageDown") host = "PgDn";
    text += " " + host + "=" + shown;
  }
  return text;
}
constexpr uint32_t kDesktopRgb = 0x008080;  // the device's empty desktop

// The ALSA library writes its complaints straight to standard error, several for
// every device it tries; a host without sound says so once, in our words.
void ignoreAlsa(const char*, int, const char*, int, const char*, ...) {}

// Loads ALSA globally and replaces its error handler before SDL opens audio; a host lacking the
// library or the symbol is left as it is.
void quietAlsa() {
  void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return;
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  auto set = reinterpret_cast<int (*)(Handler)>(dlsym(lib, "snd_lib_error_set_handler"));
  if (set) set(&ignoreAlsa);
}

// Draws the legend line with FreeType into an XRGB buffer.
class Legend {
 public:
  // Any failure in FreeType or fontconfig leaves face_ null. measure then returns 0 and draw does
  // nothing, so every text wraps to one line and the strip stays empty.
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
    // A failed FT_New_Face leaves face_ null explicitly, so the destructor does not free it.
    if (!file.empty() && FT_New_Face(lib_, file.c_str(), 0, &face_) != 0) face_ = nullptr;
    if (face_) FT_Set_Pixel_Sizes(face_, 0, 11);
  }
  ~Legend() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  void clear(std::vector<uint32_t>& px) { std::fill(px.begin(), px.end(), 0x202830); }
  // TEXT in lines that fit WIDTH pixels, broken between words.
  std::vector<std::string> wrap(const std::string& text, int width) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    // Splits on single spaces. A word joins the current line unless the result overflows the width
    // less an 8-pixel margin; in that case the line is closed and the word starts the next. A
    // single word wider than that still gets its own line.
    while (at < text.size()) {
      size_t sp = text.find(' ', at);
      if (sp == std::string::npos) sp = text.size();
      std::string word = text.substr(at, sp - at);
      std::string tried = line.empty() ? word : line + " " + word;
      if (!line.empty() && measure(tried) > width - 8) {
        lines.push_back(line);
        line = word;
      } else {
        line = tried;
      }
      at = sp + 1;
    }
    // An empty text still yields one empty line, so every text takes at least one legend line.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
  }
  // Sums the advance widths in whole pixels (26.6 fixed point shifted right by 6); characters that
  // fail to load add nothing.
  int measure(const std::string& text) {
    if (!face_) return 0;
    int pen = 0;
    for (unsigned char c : text)
      if (!FT_Load_Char(face_, c, FT_LOAD_DEFAULT)) pen += int(face_->glyph->advance.x >> 6);
    return pen;
  }
  void draw(std::vector<uint32_t>& px, int w, int h, int base, const std::string& text) {
    if (!face_) return;
    // Starts 4 pixels in; each glyph is placed by its bearings relative to the baseline base.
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
          // Blends each 8-bit channel by the glyph's coverage a, from 0 to 255, toward a light
          // foreground. Example: a background channel of 0x20 under a=128 becomes
          // (32*127+224*128)/255 = 128.
          auto mix = [&](int sh, unsigned fg) {
            unsigned bg = (d >> sh) & 0xFF;
            return ((bg * (255 - a) + fg * a) / 255) << sh;
          };
          d = mix(16, 0xE0) | mix(8, 0xE8) | mix(0, 0xF0);
        }
      pen += int(g->advance.x >> 6);
      // Stops once the pen passes the right edge; pixels beyond it were already clipped above.
      if (pen >= w) break;
    }
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// The loudspeaker through SDL audio: each sound replaces the one that plays. The
// device is opened once and kept while sounds keep their format.
class Speaker {
 public:
  ~Speaker() { closeDevice(); }
  // Replaces whatever is queued with w. After one failure, off_ stays set, and every later sound
  // returns at once.
  void play(const sim::WavSound& w) {
    if (off_) return;
    // A sound without channels or a sample rate stops the current one instead.
    if (!w.channels || !w.sampleRate) return stop();
    if (!S().SDL_WasInit(SDL_INIT_AUDIO)) {
      quietAlsa();
      if (S().SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return giveUp();
    }
    SDL_AudioSpec want{};
    want.freq = int(w.sampleRate);
    want.channels = Uint8(w.channels);
    want.samples = 1024;
    // 24- and 32-bit samples go out as 16-bit: their top two bytes.
    std::string pcm;
    // 8-bit data is unsigned and passed through as is. A wider sample keeps its last two bytes, so
    // 16-bit data is unchanged and 24-bit data keeps bytes 1 and 2 of each three.
    if (w.bitsPerSample == 8) {
      want.format = AUDIO_U8;
      pcm = w.pcm;
    } else {
      want.format = AUDIO_S16LSB;
      size_t bytes = w.bitsPerSample / 8;
      for (size_t i = 0; i + bytes <= w.pcm.size(); i += bytes) pcm.append(w.pcm, i + bytes - 2, 2);
    }
    // The open device is reused only while rate, channels and format match; spec_ stores what was
    // asked for, not what SDL returned in have.
    if (dev_ && (want.freq != spec_.freq || want.channels != spec_.channels || want.format != spec_.format))
      closeDevice();
    if (!dev_) {
      SDL_AudioSpec have{};
      dev_ = S().SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
      if (!dev_) return giveUp();
      spec_ = want;
    }
    // Clearing the queue first makes a new sound cut off the old one.
    S().SDL_ClearQueuedAudio(dev_);
    // A looping sound is queued for a minute; it stops with the next sound anyway.
    size_t reps = w.loop ? std::max<size_t>(1, size_t(60) * w.sampleRate * w.blockAlign() / std::max<size_t>(1, w.pcm.size())) : 1;
    for (size_t i = 0; i < reps; ++i) S().SDL_QueueAudio(dev_, pcm.data(), Uint32(pcm.size()));
    // Unpauses the device, since SDL opens audio devices paused.
    S().SDL_PauseAudioDevice(dev_, 0);
  }
  void stop() {
    if (dev_) S().SDL_ClearQueuedAudio(dev_);
  }

 private:
  void closeDevice() {
    if (dev_) S().SDL_CloseAudioDevice(dev_);
    dev_ = 0;
  }
  void giveUp() {
    std::fprintf(stderr, "devemu: no sound device: the device's sounds are not played (%s)\n", S().SDL_GetError());
    off_ = true;
  }
  SDL_AudioDeviceID dev_ = 0;
  SDL_AudioSpec spec_{};
  bool off_ = false;
};

}  // namespace

// Owns the window's SDL objects and sizes. The destructor frees them in reverse order of creation,
// quits SDL, and resets Video so that a later displayAvailable checks again.
class HostWindow {
 public:
  int sw = 0, sh = 0, scale = 1;
  Legend legendFont;
  int legendHeight = 0;
  // The legend's lines for this window's width, the longest of each kind: its height.
  int linesFor(const std::string& text) { return int(legendFont.wrap(text, sw * scale).size()); }
  SDL_Window* win = nullptr;
  SDL_Renderer* ren = nullptr;
  SDL_Texture* screen = nullptr;
  SDL_Texture* legend = nullptr;
  ~HostWindow() {
    if (legend) S().SDL_DestroyTexture(legend);
    if (screen) S().SDL_DestroyTexture(screen);
    if (ren) S().SDL_DestroyRenderer(ren);
    if (win) S().SDL_DestroyWindow(win);
    S().SDL_Quit();
    video = Video{};
  }
};

void HostWindowDeleter::operator()(HostWindow* w) const { delete w; }

HostWindowPtr makeWindow(int w, int h, int scale, const std::string& title, std::string& why) {
  if (!displayAvailable(&why)) return nullptr;
  HostWindowPtr hw(new HostWindow);
  hw->sw = w;
  hw->sh = h;
  hw->scale = scale;
  // Room for the state line, for whichever of the hot-key and programs-ended lines wraps to more
  // lines, and for the key list, all at the window's pixel width, plus 2 pixels. One line each
  // gives 3*15+2 = 47.
  hw->legendHeight = (hw->linesFor(kWidestState) + std::max(hw->linesFor(kHotKeys), hw->linesFor(kProgramsEnded)) +
                      hw->linesFor(hardwareKeysText())) *
                         kLegendLine +
                     2;
  // Returning null drops hw, so its destructor frees whatever SDL objects had been made by then.
  auto fail = [&](const char* what) {
    why = std::string("SDL cannot make the window (") + what + "): " + S().SDL_GetError();
    return nullptr;
  };
  // The driver is the one the display check saw: SDL's video has stayed up since.
  if (!realDisplayDriver(S().SDL_GetCurrentVideoDriver())) {
    why = "SDL's video driver is not a display's";
    return nullptr;
  }
  hw->win = S().SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w * scale,
                                 h * scale + hw->legendHeight, SDL_WINDOW_SHOWN);
  if (!hw->win) return fail("window");
  hw->ren = S().SDL_CreateRenderer(hw->win, -1, SDL_RENDERER_SOFTWARE);
  if (!hw->ren) return fail("renderer");
  // The screen texture is device-sized and scaled by the renderer when copied; the legend texture
  // is already window-wide.
  hw->screen = S().SDL_CreateTexture(hw->ren, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w, h);
  hw->legend = S().SDL_CreateTexture(hw->ren, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, w * scale,
                                     hw->legendHeight);
  if (!hw->screen || !hw->legend) return fail("texture");
  return hw;
}

// Installs callbacks on s that refer to this function's locals, runs the session, then clears
// frame and onBoot before those locals go.
int runInWindow(Session& s, HostWindow& sdl, Recorder* rec) {
  bool ready = false, penDown = false;
  const int sw = sdl.sw, sh = sdl.sh, scale = sdl.scale;
  const int kLegendHeight = sdl.legendHeight;
  Legend& legend = sdl.legendFont;
  Speaker speaker;
  // A reboot brings a new device, so each one that boots gets the sound hooks again.
  s.onBoot = [&](sim::Device& d) {
    d.hw().onSound = [&](const sim::WavSound& w) { speaker.play(w); };
    d.hw().onSoundStop = [&] { speaker.stop(); };
  };
  const std::string hardwareKeys = hardwareKeysText();
  std::map<SDL_Keycode, std::string> keys;
  // Keyed by host keycode; host keys sharing a map name each map to it.
  for (int i = 0; i < kKeyTableSize; ++i) keys[S().SDL_GetKeyFromName(kKeyTable[i].hostKey)] = kKeyTable[i].mapName;

  std::vector<uint32_t> legendPx(size_t(sw) * scale * kLegendHeight, 0);

  // Runs an operator action and reports any exception on standard error instead of ending the run.
  // It then calls the device's poke whether or not the action failed.
  auto act = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devemu: %s\n", e.what());
    }
    s.device().poke();
    // A replay lets the device take in each step before the next: so does a recording,
    // however many events a busy host hands over at once.
    if (rec) s.settle();
  };

  auto render = [&] {
    bool running = false;
    // A program counts as running unless it is the kernel process or has exited.
    for (auto& p : s.device().processes())
      running = running || (p.get() != s.device().kernelProcess() && !p->exited);
    auto px = s.op().screen();
    // With every program gone the device shows its empty desktop, whatever was drawn last.
    if (!running) std::fill(px.begin(), px.end(), kDesktopRgb);
    // The screen is copied only when it holds exactly sw*sh pixels, at 4 bytes each; otherwise the
    // previous picture stays.
    if (px.size() == size_t(sw) * sh) S().SDL_UpdateTexture(sdl.screen, nullptr, px.data(), sw * 4);
    // The screen comes dimmed by the backlight already; the legend names the level.
    int level = std::clamp(s.op().backlightPercent(), 0, 100);
    char state[256];
    std::string power = s.op().powerSource();
    std::snprintf(state, sizeof state, "card %s%s | power %s | battery %d%% | backlight %d%%",
                  s.op().cardInserted() ? "in" : "out", s.op().cardProtected() ? " (locked)" : "", power.c_str(),
                  s.op().batteryPercent(), level);
    legend.clear(legendPx);
    // Each text in the lines that fit the window's width: at --scale 1 the legend takes more lines.
    int line = 0;
    for (const std::string& text : {std::string(state), std::string(running ? kHotKeys : kProgramsEnded), hardwareKeys})
      for (const std::string& part : legend.wrap(text, sw * scale)) {
        ++line;
        // Baselines fall at line*15 less 4 for the first line and less 3 after it: 11, 27, 42.
        legend.draw(legendPx, sw * scale, kLegendHeight, line * kLegendLine - (line == 1 ? 4 : 3), part);
      }
    S().SDL_UpdateTexture(sdl.legend, nullptr, legendPx.data(), sw * scale * 4);
    S().SDL_RenderClear(sdl.ren);
    SDL_Rect dst{0, 0, sw * scale, sh * scale};
    S().SDL_RenderCopy(sdl.ren, sdl.screen, nullptr, &dst);
    // The legend is placed under the scaled screen, at its own size.
    SDL_Rect ldst{0, sh * scale, sw * scale, kLegendHeight};
    S().SDL_RenderCopy(sdl.ren, sdl.legend, nullptr, &ldst);
    S().SDL_RenderPresent(sdl.ren);
  };

  // The recorder hears of each action before the device does.
  auto note = [&](const std::string& step) {
    if (rec) rec->hotKey(s, step);
  };
  // Ends any recording before frame returns false, which stops the run.
  auto quit = [&] {
    if (rec) rec->end(s);
    return false;
  };

  // Runs between the session's steps. The recorder observes first, so it sees the state before
  // these events; every pending event is then drained and the window redrawn once.
  s.frame = [&]() -> bool {
    if (rec) rec->observe(s);
    SDL_Event e;
    while (S().SDL_PollEvent(&e)) {
      switch (e.type) {
        case SDL_QUIT: return quit();
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE) return quit();
          break;
        case SDL_MOUSEBUTTONDOWN:
          // The y check keeps clicks on the legend away from the device; window pixels are divided
          // by scale to give device pixels.
          if (e.button.button == SDL_BUTTON_LEFT && e.button.y < sh * scale) {
            penDown = true;
            // The recorder hears of the press before beforePress and the operator act on it.
            if (rec) rec->penDown(s, e.button.x / scale, e.button.y / scale);
            act([&] {
              s.beforePress(e.button.x / scale, e.button.y / scale);
              s.op().penDown(e.button.x / scale, e.button.y / scale);
            });
          }
          break;
        case SDL_MOUSEMOTION:
          if (penDown && rec)
            rec->penMove(s, std::clamp(e.motion.x / scale, 0, sw - 1), std::clamp(e.motion.y / scale, 0, sh - 1));
          if (penDown)
            act([&] {
              s.op().penMove(std::clamp(e.motion.x / scale, 0, sw - 1), std::clamp(e.motion.y / scale, 0, sh - 1));
            });
          break;
        case SDL_MOUSEBUTTONUP:
          if (e.button.button == SDL_BUTTON_LEFT && penDown) {
            penDown = false;
            if (rec) rec->penUp(s, std::clamp(e.button.x / scale, 0, sw - 1), std::clamp(e.button.y / scale, 0, sh - 1));
            act([&] {
              s.op().penUp(std::clamp(e.button.x / scale, 0, sw - 1), std::clamp(e.button.y / scale, 0, sh - 1));
            });
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
          bool down = e.type == SDL_KEYDOWN;
          SDL_Keycode k = e.key.keysym.sym;
          // Control chords are hot keys: only the first key-down counts, and repeats and releases
          // are dropped.
          if (e.key.keysym.mod & KMOD_CTRL) {
            if (!down || e.key.repeat) break;
            switch (k) {
              case SDLK_i: note("card insert"); act([&] { s.op().card("insert"); }); break;
              case SDLK_e: note("card eject"); act([&] { s.op().card("eject"); }); break;
              case SDLK_p: note("power ac"); act([&] { s.op().power("ac"); }); break;
              case SDLK_u: note("power battery"); act([&] { s.op().power("battery"); }); break;
              case SDLK_EQUALS:
              case SDLK_PLUS:
              case SDLK_KP_PLUS:
              case SDLK_UP:
                // The battery moves in steps of 10 within 0 to 100, and the recorder is told the
                // same value the operator gets.
                note("battery " + std::to_string(std::min(100, s.op().batteryPercent() + 10)));
                act([&] { s.op().battery(std::min(100, s.op().batteryPercent() + 10)); });
                break;
              case SDLK_MINUS:
              case SDLK_KP_MINUS:
              case SDLK_DOWN:
                note("battery " + std::to_string(std::max(0, s.op().batteryPercent() - 10)));
                act([&] { s.op().battery(std::max(0, s.op().batteryPercent() - 10)); });
                break;
              case SDLK_s:
                note("screenshot hotkey");
                act([&] {
                  // Without a screenshot folder, the hot key makes a temporary one and keeps using
                  // it for the rest of the run.
                  if (!s.hasScreenshotFolder()) {
                    // Without --screenshots the hot key still works: into a folder of its own.
                    std::string tmpl = (std::filesystem::temp_directory_path() / "devemu-screenshots-XXXXXX").string();
                    if (!::mkdtemp(tmpl.data())) throw OperatorError("cannot make a screenshot folder");
                    s.setScreenshotFolder(tmpl);
                    std::printf("devemu: screenshots go to %s\n", tmpl.c_str());
                  }
                  if (auto p = s.screenshot("hotkey")) std::printf("devemu: screenshot %s\n", p->string().c_str());
                  std::fflush(stdout);
                });
                break;
              case SDLK_q: return quit();
              default: break;
            }
            break;
          }
          // Other keys reach the device only when the table knows the host key and the running
          // device's key map has that name. Repeats are dropped, so holding a key gives one down
          // and one up.
          auto it = keys.find(k);
          if (it == keys.end() || e.key.repeat) break;
          auto code = s.device().config().keys.find(it->second);
          if (code == s.device().config().keys.end()) break;
          // The recorder gets the name on key-down, and a bare key-up on release.
          if (rec) down ? rec->key(s, it->second) : rec->keyUp(s);
          act([&] { s.op().keyCode(code->second, down); });
          break;
        }
        default: break;
      }
    }
    render();
    // Announced once, after the first frame has been drawn.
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
  // The installed lambdas capture this function's locals by reference, so they are cleared before
  // those locals go out of scope.
  s.frame = nullptr;
  s.onBoot = nullptr;
  return rc;
}

}  // namespace emu
