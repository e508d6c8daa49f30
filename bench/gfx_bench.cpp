// The screen's pixel work per frame at 320x240: a 60 fps window leaves 16 ms.
#include <benchmark/benchmark.h>

#include "platform/sim/gfx.h"

namespace {

using namespace sim::gfx;

void BM_FillScreen(benchmark::State& st) {
  Surface s(320, 240);
  Pixel p = 0;
  for (auto _ : st) {
    // Pre-incrementing `p` gives each frame a different fill value, so no two consecutive fills
    // write the same pixels.
    s.fill(s.bounds(), ++p);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_FillScreen);

void BM_BlitScreen(benchmark::State& st) {
  // The source surface is built once with a solid colour; only the copy into `screen` is timed.
  Surface back(320, 240, 0x336699), screen(320, 240);
  for (auto _ : st) {
    screen.blit(0, 0, back);
    benchmark::DoNotOptimize(screen.data());
  }
}
BENCHMARK(BM_BlitScreen);

void BM_DimScreen(benchmark::State& st) {
  Surface screen(320, 240, 0xC0C0C0), out;
  for (auto _ : st) {
    // `out` starts default-constructed and is reused on every iteration, so only the first call
    // starts from an empty surface.
    dimInto(screen, 40, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DimScreen);

// A screenful of text: 16 lines of a dialog's log.
void BM_TextScreen(benchmark::State& st) {
  Surface s(320, 240, 0xFFFFFF);
  auto f = Font::get(11);
  const std::u16string line = u"Brightness:OK Display:FAIL Voice:OK Battery:OK";
  for (auto _ : st) {
    // Rows advance by the font's own height from y = 0 while below 240, so the number of lines
    // drawn follows from the height that size 11 has.
    for (int y = 0; y < 240; y += f->height()) f->draw(s, 2, y, line, 0);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_TextScreen);

void BM_WrapMessage(benchmark::State& st) {
  auto f = Font::get(11);
  const std::u16string text =
      u"The application image on the card is newer than the installed one.\r\nInstall it now? The device restarts afterwards.";
  // The message contains a \r\n break and is wrapped at width 200, so both the explicit break and
  // width-driven breaks are exercised.
  for (auto _ : st) benchmark::DoNotOptimize(f->wrap(text, 200));
}
BENCHMARK(BM_WrapMessage);

void BM_PngScreenshot(benchmark::State& st) {
  Surface s(320, 240, 0xFFFFFF);
  // The content is drawn once outside the loop, so only the PNG encoding is timed.
  Font::get(11)->drawBox(s, s.bounds(), u"Result\r\n\r\nBrightness:OK\r\nDisplay:OK", 0);
  for (auto _ : st) benchmark::DoNotOptimize(encodePng(s));
}
BENCHMARK(BM_PngScreenshot);

}  // namespace

BENCHMARK_MAIN();
