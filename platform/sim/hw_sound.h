// The loudspeaker's sounds: WAV files (RIFF, PCM) as PlaySoundW reads them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct WavSound {
  std::u16string path;  // device path it came from
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;  // 8 (unsigned), 16, 24 or 32 (signed, little-endian)
  std::string pcm;             // whole frames only
  bool loop = false;           // plays until the next sound or a stop

  uint32_t blockAlign() const { return uint32_t(channels) * bitsPerSample / 8; }
  uint64_t frames() const { return blockAlign() ? pcm.size() / blockAlign() : 0; }
  // Length in device milliseconds, rounded up: a sound of any length takes time.
  uint64_t durationMs() const { return sampleRate ? (frames() * 1000 + sampleRate - 1) / sampleRate : 0; }
};

// Empty when the bytes are not a RIFF WAVE file with a PCM "fmt " chunk and a
// "data" chunk. A data chunk that claims more than the file holds is cut to what
// is there (files written by recorders that stopped early).
std::optional<WavSound> parseWav(std::string_view bytes);

// A RIFF PCM file of `ms` milliseconds of a tone (fixtures, the default image's sounds).
std::string makeWav(uint32_t ms, uint32_t sampleRate = 22050, uint16_t channels = 1, uint16_t bits = 16,
                    double hz = 880.0);

}  // namespace sim
