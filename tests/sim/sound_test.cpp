// The loudspeaker: PlaySoundW reads WAV files from the device and plays them in device time.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sim/hardware.h"
#include "support/test_image.h"
#include "windows.h"

namespace {

using testimg::TestImage;

// One entry per onSound callback: the device time when it fired, the path the hardware received
// (already resolved, as the bare-name test shows), the length in milliseconds and the loop flag.
struct Played {
  uint64_t at;
  std::u16string path;
  uint64_t ms;
  bool loop;
};

// A device with the given files, whose speaker output is collected.
struct SoundRig {
  TestImage img;
  std::unique_ptr<sim::Device> dev;
  std::vector<Played> played;
  int stops = 0;

  // Files are added before boot because boot builds the device from the image. The hooks capture
  // this, so a SoundRig must not be copied or moved after it is constructed.
  explicit SoundRig(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (auto& [path, bytes] : files) img.file(path, bytes);
    dev = img.boot();
    dev->hw().onSound = [this](const sim::WavSound& s) {
      played.push_back({dev->now(), s.path, s.durationMs(), s.loop});
    };
    dev->hw().onSoundStop = [this] { ++stops; };
  }
  void run(std::function<uint32_t()> body) { testimg::runOnDevice(*dev, std::move(body)); }
  // Trace records accumulate across runs, and the failure test reads back() as the most recent
  // call.
  std::vector<sim::json> records() { return dev->trace().find("PlaySoundW"); }
};

// With the defaults that the WavFile test shows (22050 Hz, mono, 16-bit), this is half a second of
// PCM.
const std::string kHalfSecond = sim::makeWav(500);

// The call passes "\windows\" while the file lives under "\Windows\", so the lookup ignores case.
// The trace keeps the path exactly as it was passed, and its "t" is the device time when the call
// returned, 500 ms after it began.
TEST(PlaySound, SynchronousPlayLastsTheSoundsLength) {
  SoundRig rig({{"\\Windows\\exclam.WAV", kHalfSecond}});
  BOOL ok = FALSE;
  DWORD took = 0;
  rig.run([&] {
    WCHAR path[80] = {};
    std::u16string p = u"\\windows\\exclam.WAV";
    std::copy(p.begin(), p.end(), path);
    DWORD t0 = GetTickCount();
    ok = PlaySoundW(path, nullptr, SND_FILENAME);
    took = GetTickCount() - t0;
    return 0u;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(took, 500u);
  ASSERT_EQ(rig.played.size(), 1u);
  EXPECT_EQ(rig.played[0].ms, 500u);
  EXPECT_FALSE(rig.played[0].loop);
  auto rec = rig.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["path"], "\\windows\\exclam.WAV");
  EXPECT_EQ(rec[0]["flags"], SND_FILENAME);
  EXPECT_EQ(rec[0]["ms"], 500);
  EXPECT_EQ(rec[0]["ret"], true);
  EXPECT_EQ(rec[0]["t"], 500);  // recorded when the call returns
}

// Back-to-back synchronous plays return 500, 1000 and 1500 ms after the start, and the hardware
// sees the three starts 500 ms apart.
TEST(PlaySound, ThreePlaysFollowOneAnotherWithoutOverlap) {
  SoundRig rig({{"\\Windows\\exclam.wav", kHalfSecond}});
  std::vector<DWORD> returned;
  rig.run([&] {
    DWORD t0 = GetTickCount();
    for (int i = 0; i < 3; ++i) {
      PlaySoundW(u"\\windows\\exclam.WAV", nullptr, SND_FILENAME);
      returned.push_back(GetTickCount() - t0);
    }
    return 0u;
  });
  EXPECT_EQ(returned, (std::vector<DWORD>{500, 1000, 1500}));
  ASSERT_EQ(rig.played.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(rig.played[i].at, rig.played[0].at + 500 * i);
  // Zero stops also shows that a sound ending on its own does not trigger onSoundStop.
  EXPECT_EQ(rig.stops, 0);  // each had ended before the next began
}

TEST(PlaySound, SynchronousPlayBlocksOnlyTheCallingThread) {
  SoundRig rig({{"\\Windows\\exclam.wav", kHalfSecond}});
  // The thread procedure is a lambda without captures so that it converts to a function pointer,
  // which is why its result goes through a static. The static is reset at the start of every run.
  static DWORD otherRanAt;
  otherRanAt = 0;
  DWORD start = 0;
  rig.run([&] {
    start = GetTickCount();
    HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
      Sleep(100);
      otherRanAt = GetTickCount();
      return 0;
    }, nullptr, 0, nullptr);
    PlaySoundW(u"\\Windows\\exclam.wav", nullptr, SND_FILENAME);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return 0u;
  });
  // The other thread wakes at exactly 100 ms, while the main thread is still inside its 500 ms
  // PlaySoundW.
  EXPECT_EQ(otherRanAt - start, 100u);
}

TEST(PlaySound, UnplayableSoundsFailAtOnceAndPlayNothing) {
  std::string notPcm = kHalfSecond;
  // Offset 20 of the canonical 44-byte WAV header is the audio format field.
  notPcm[20] = 3;  // IEEE float
  std::string badAlign = kHalfSecond;
  // Offset 32 is the block align. A value of 7 cannot match mono 16-bit audio, which needs 2.
  badAlign[32] = 7;
  // The first 36 bytes are the RIFF header and the fmt chunk, so cutting there leaves no data
  // chunk.
  std::string noData = kHalfSecond.substr(0, 36);
  // This keeps the RIFF size and the WAVE tag (bytes 4 to 11) and then jumps straight to the data
  // chunk at offset 36. The fmt chunk is dropped, so data arrives with no format before it.
  std::string dataFirst = "RIFF" + kHalfSecond.substr(4, 8) + kHalfSecond.substr(36) ;
  struct Case {
    const char* name;
    std::u16string path;
    DWORD flags;
    DWORD error;
  };
  const Case cases[] = {
      {"missing file", u"\\Windows\\nothere.wav", SND_FILENAME, ERROR_FILE_NOT_FOUND},
      {"missing folder", u"\\Nowhere\\exclam.wav", SND_FILENAME, ERROR_FILE_NOT_FOUND},
      {"a folder", u"\\Windows", SND_FILENAME, ERROR_FILE_NOT_FOUND},
      {"text file", u"\\Windows\\text.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"empty file", u"\\Windows\\empty.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"not PCM", u"\\Windows\\float.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"block size contradicts the format", u"\\Windows\\align.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"no data chunk", u"\\Windows\\nodata.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"data before format", u"\\Windows\\datafirst.wav", SND_FILENAME, ERROR_BAD_FORMAT},
      {"synchronous loop", u"\\Windows\\exclam.wav", SND_FILENAME | SND_LOOP, ERROR_INVALID_PARAMETER},
      {"from memory", u"\\Windows\\exclam.wav", SND_MEMORY, ERROR_NOT_SUPPORTED},
  };
  // One rig serves every case, so the final played.empty() shows that no failing call reached the
  // speaker. The took == 0 check shows that each failure costs no device time.
  SoundRig rig({{"\\Windows\\exclam.wav", kHalfSecond},
                {"\\Windows\\text.wav", "just some text, long enough to hold a header"},
                {"\\Windows\\empty.wav", ""},
                {"\\Windows\\float.wav", notPcm},
                {"\\Windows\\align.wav", badAlign},
                {"\\Windows\\nodata.wav", noData},
                {"\\Windows\\datafirst.wav", dataFirst}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BOOL ok = TRUE;
    DWORD err = 0, took = 99;
    rig.run([&] {
      DWORD t0 = GetTickCount();
      ok = PlaySoundW(c.path.c_str(), nullptr, c.flags);
      err = GetLastError();
      took = GetTickCount() - t0;
      return 0u;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(took, 0u);
    EXPECT_EQ(rig.records().back()["ret"], false);
    EXPECT_EQ(rig.records().back()["path"], sim::utf8(c.path));
  }
  EXPECT_TRUE(rig.played.empty());
}

// Expected timeline: playing at 0 and at 499 ms, and over by itself at 500 ms. A looping sound
// then starts and is still going 5000 ms later, at 5500. A SND_NOSTOP call is refused while that
// loop plays, and the null-path call then stops the loop at once. Four records result: two plays,
// the refused call (rec[2]) and the stop with a null path (rec[3]). The one stop counted is the
// explicit stop.
TEST(PlaySound, AsynchronousPlayReturnsAtOnceAndCanBeStopped) {
  SoundRig rig({{"\\Windows\\exclam.wav", kHalfSecond}});
  std::vector<std::pair<DWORD, bool>> seen;  // ticks since start, playing
  auto& hw = rig.dev->hw();
  rig.run([&] {
    DWORD t0 = GetTickCount();
    auto note = [&] { seen.push_back({GetTickCount() - t0, hw.soundPlaying()}); };
    PlaySoundW(u"\\Windows\\exclam.wav", nullptr, SND_FILENAME | SND_ASYNC);
    note();
    Sleep(499);
    note();
    Sleep(1);
    note();  // ended by itself
    PlaySoundW(u"\\Windows\\exclam.wav", nullptr, SND_FILENAME | SND_ASYNC | SND_LOOP);
    Sleep(5000);
    note();  // a loop goes on
    PlaySoundW(u"exclam.wav", nullptr, SND_FILENAME | SND_ASYNC | SND_NOSTOP);  // refused: one plays
    PlaySoundW(nullptr, nullptr, 0);
    note();
    return 0u;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<DWORD, bool>>{{0, true}, {499, true}, {500, false}, {5500, true}, {5500, false}}));
  ASSERT_EQ(rig.played.size(), 2u);
  EXPECT_TRUE(rig.played[1].loop);
  EXPECT_EQ(rig.stops, 1);
  auto rec = rig.records();
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[2]["ret"], false);
  EXPECT_TRUE(rec[3]["path"].is_null());
}

// A name without a folder is looked up in \Windows, and the hardware receives the full resolved
// path.
TEST(PlaySound, BareFileNameIsLookedForInTheWindowsFolder) {
  SoundRig rig({{"\\Windows\\ding.wav", sim::makeWav(120)}});
  BOOL ok = FALSE;
  rig.run([&] {
    ok = PlaySoundW(u"ding.wav", nullptr, SND_FILENAME);
    return 0u;
  });
  EXPECT_TRUE(ok);
  ASSERT_EQ(rig.played.size(), 1u);
  EXPECT_EQ(rig.played[0].path, u"\\Windows\\ding.wav");
}

TEST(WavFile, LengthAndFormatOfEachLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t rate;
    uint16_t channels, bits;
    uint64_t ms;
  };
  std::string odd = sim::makeWav(250, 8000, 1, 8);
  // An odd-sized chunk before the data is padded to an even length.
  std::string withList = odd.substr(0, 36) + std::string("LIST\x03\0\0\0abc\0", 12) + odd.substr(36);
  // At 8000 Hz mono 16-bit, one second is 16000 bytes. Removing 8000 leaves 8000 bytes, which is
  // 500 ms, so the length comes from the bytes actually present, not from the header.
  std::string cutShort = sim::makeWav(1000, 8000, 1, 16);
  cutShort.resize(cutShort.size() - 8000);  // half the data missing, the header still says 1 s
  // 100 ms of 8000 Hz stereo 16-bit is 3200 bytes, 800 frames of 4 bytes. After dropping one byte
  // only 799 whole frames remain. That is 99.875 ms, and it is expected to come out as 100, so the
  // length rounds up.
  std::string oddBytes = sim::makeWav(100, 8000, 2, 16);
  oddBytes.resize(oddBytes.size() - 1);  // a partial last frame
  // The last case builds a header up to the "data" tag, then writes a size of 2 and one 2-byte
  // mono frame. 1/8000 s is 0.125 ms, which rounds up to 1.
  const Case cases[] = {
      {"16-bit mono", sim::makeWav(500), 22050, 1, 16, 500},
      {"8-bit stereo", sim::makeWav(250, 44100, 2, 8), 44100, 2, 8, 250},
      {"24-bit", sim::makeWav(40, 48000, 2, 24), 48000, 2, 24, 40},
      {"chunk of odd size before the data", withList, 8000, 1, 8, 250},
      {"data chunk longer than the file", cutShort, 8000, 1, 16, 500},
      {"partial last frame dropped", oddBytes, 8000, 2, 16, 100},
      {"one frame rounds up to 1 ms", sim::makeWav(0, 8000).substr(0, 40) + std::string("\x02\0\0\0\0\0", 6), 8000, 1, 16, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = sim::parseWav(c.bytes);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->sampleRate, c.rate);
    EXPECT_EQ(w->channels, c.channels);
    EXPECT_EQ(w->bitsPerSample, c.bits);
    EXPECT_EQ(w->durationMs(), c.ms);
    // Whatever the layout, pcm must hold only whole frames.
    EXPECT_EQ(w->pcm.size() % w->blockAlign(), 0u);
  }
}

// Every prefix of a 20 ms stereo 16-bit file is parsed. Anything shorter than the 44-byte header
// is rejected. Longer prefixes keep the bytes after the header, rounded down to whole 4-byte
// frames; for example, n = 51 leaves 7 bytes and so 4.
TEST(WavFile, EveryTruncationIsRejectedOrCutToWholeFrames) {
  const std::string full = sim::makeWav(20, 8000, 2, 16);
  const size_t header = 44;
  for (size_t n = 0; n < full.size(); ++n) {
    auto w = sim::parseWav(std::string_view(full).substr(0, n));
    if (n < header) {
      ASSERT_FALSE(w) << n;
    } else {
      ASSERT_TRUE(w) << n;
      ASSERT_EQ(w->pcm.size(), (n - header) / 4 * 4) << n;
    }
  }
}

}  // namespace
