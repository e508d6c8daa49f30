// PlaySoundW over the simulated loudspeaker.
#include <nlohmann/json.hpp>

#include "platform/sim/device.h"
#include "platform/sim/fs.h"
#include "platform/sim/hardware.h"
#include "windows.h"

BOOL PlaySoundW(LPCWSTR sound, HMODULE, DWORD flags) {
  sim::dev().powerPoint("PlaySoundW");
  auto& d = sim::dev();
  d.sched().checkKilled();
  auto& hw = d.hw();
  std::u16string path = sound ? std::u16string(sound) : std::u16string();
  uint64_t ms = 0;
  auto done = [&](BOOL ret, DWORD err) {
    d.trace().record("PlaySoundW",
                     sim::json{{"path", sound ? sim::json(sim::utf8(path)) : sim::json(nullptr)},
                               {"flags", flags},
                               {"ms", ms}},
                     ret != FALSE);
    if (!ret) SetLastError(err);
    return ret;
  };

  if (!sound) {
    hw.stopSound();
    return done(TRUE, 0);
  }
  // Sounds from memory, resources or the registry's aliases: no program here uses them.
  if ((flags & SND_MEMORY) || ((flags & SND_ALIAS) && !(flags & SND_FILENAME))) return done(FALSE, ERROR_NOT_SUPPORTED);
  // A synchronous loop would never return.
  if ((flags & SND_LOOP) && !(flags & SND_ASYNC)) return done(FALSE, ERROR_INVALID_PARAMETER);
  if ((flags & SND_NOSTOP) && hw.soundPlaying()) return done(FALSE, ERROR_ACCESS_DENIED);

  // A bare file name is looked for in the Windows folder.
  std::u16string file = path.find(u'\\') == std::u16string::npos ? u"\\Windows\\" + path : path;
  auto bytes = d.fs().readFile(file);
  if (!bytes) return done(FALSE, ERROR_FILE_NOT_FOUND);
  auto wav = sim::parseWav(*bytes);
  if (!wav) return done(FALSE, ERROR_BAD_FORMAT);
  wav->path = file;
  wav->loop = (flags & SND_LOOP) != 0;
  ms = wav->durationMs();
  hw.startSound(*wav);

  if (!(flags & SND_ASYNC) && ms > 0) {
    sim::WaitSpec spec;
    spec.what = "PlaySoundW(\"" + sim::utf8(file) + "\")";
    spec.deadline = d.now() + ms;
    d.sched().block(std::move(spec));
  }
  return done(TRUE, 0);
}
