/*
 * Reads and writes WAV files in memory. parseWav walks the RIFF chunks and accepts integer PCM of
 * 8, 16, 24 or 32 bits, but only when a "fmt " chunk comes before "data". makeWav synthesises a
 * sine tone and wraps it in a RIFF file with a 44-byte header. All byte conversions go through the
 * little-endian helpers le16, le32, put16 and put32.
 */
#include "platform/sim/hw_sound.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
// The caller must make sure four bytes remain at `at`.
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char(uint8_t(v >> (8 * i)));
}
void put16(std::string& s, uint16_t v) {
  s += char(uint8_t(v));
  s += char(uint8_t(v >> 8));
}
}  // namespace

// Read here rather than with SDL_LoadWAV_RW: SDL widens 24-bit samples to 32 bits and
// accepts float, ADPCM and mu-law files that the device's PlaySoundW refuses, and the
// simulated device does not link SDL (only the emulator's window does).
std::optional<WavSound> parseWav(std::string_view b) {
  // Bytes 4..7 hold the RIFF size, which is not used; chunks are walked up to the real end of the
  // buffer.
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  WavSound w;
  bool haveFmt = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const uint64_t len = le32(b, at + 4);
    const size_t body = at + 8;
    const size_t avail = b.size() - body;
    if (id == "fmt ") {
      // A PCM fmt chunk holds at least 16 bytes, and it must fit in what remains.
      if (len < 16 || len > avail) return std::nullopt;
      uint16_t tag = le16(b, body);
      if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first word is the tag
        // The extensible layout takes 40 bytes; the sub-format GUID begins at offset 24.
        if (len < 40) return std::nullopt;
        tag = le16(b, body + 24);
      }
      // Only tag 1 (integer PCM) is accepted.
      if (tag != 1) return std::nullopt;
      w.channels = le16(b, body + 2);
      w.sampleRate = le32(b, body + 4);
      const uint16_t align = le16(b, body + 12);
      w.bitsPerSample = le16(b, body + 14);
      if (w.channels < 1 || w.channels > 8 || w.sampleRate < 1000 || w.sampleRate > 384000) return std::nullopt;
      if (w.bitsPerSample != 8 && w.bitsPerSample != 16 && w.bitsPerSample != 24 && w.bitsPerSample != 32)
        return std::nullopt;
      // Block align must equal channels * bits / 8; stereo 16-bit gives 4.
      if (align != w.blockAlign()) return std::nullopt;
      haveFmt = true;
    } else if (id == "data") {
      // Without a fmt chunk the frame size is unknown.
      if (!haveFmt) return std::nullopt;
      const size_t n = size_t(std::min<uint64_t>(len, avail));
      // Partial frames are dropped: 10 bytes of 16-bit stereo keep 8.
      w.pcm.assign(b.substr(body, n - n % w.blockAlign()));
      return w;
    }
    // Chunks are padded to an even length.
    at = body + len + (len & 1);
  }
  return std::nullopt;
}

std::string makeWav(uint32_t ms, uint32_t rate, uint16_t channels, uint16_t bits, double hz) {
  // The 64-bit product avoids overflow; 500 ms at 22050 Hz gives 11025 frames.
  const uint32_t frames = uint32_t(uint64_t(ms) * rate / 1000);
  const uint16_t align = uint16_t(channels * bits / 8);
  std::string pcm;
  pcm.reserve(size_t(frames) * align);
  for (uint32_t i = 0; i < frames; ++i) {
    const double v = 0.4 * std::sin(2 * M_PI * hz * i / rate);
    for (uint16_t c = 0; c < channels; ++c) {
      if (bits == 8) {
        // 8-bit samples are unsigned and centred on 128.
        pcm += char(uint8_t(128 + std::lround(v * 127)));
      } else {
        // Peak for the width, such as 32767 for 16 bits; the low bytes of s are written
        // little-endian.
        const int32_t s = int32_t(std::lround(v * ((1u << (bits - 1)) - 1)));
        for (int k = 0; k < bits / 8; ++k) pcm += char(uint8_t(uint32_t(s) >> (8 * k)));
      }
    }
  }
  std::string f = "RIFF";
  // The RIFF size counts everything after its own field: "WAVE" (4), fmt chunk (24) and data
  // header (8) make 36, plus the data.
  put32(f, uint32_t(36 + pcm.size()));
  f += "WAVEfmt ";
  put32(f, 16);
  put16(f, 1);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * align);
  put16(f, align);
  put16(f, bits);
  f += "data";
  put32(f, uint32_t(pcm.size()));
  f += pcm;
  // Pad byte for an odd data length.
  if (pcm.size() & 1) f += '\0';
  return f;
}

}  // namespace sim
