// Window system speed: messages sent across threads (the test runner's way to the
// main dialog) and full-screen copies from a back buffer (the colour and keypad screens).
#include <benchmark/benchmark.h>

#include "platform/sim/device.h"
#include "windows.h"

namespace {

// Only the image folder is set; every other field keeps ImageConfig's defaults.
sim::ImageConfig bare() {
  sim::ImageConfig c;
  c.dir = std::filesystem::temp_directory_path() / "devemu-ui-bench";
  return c;
}

constexpr int kSends = 1000;

void CrossThreadSendMessage(benchmark::State& state) {
  for (auto _ : state) {
    sim::Device d(bare());
    // Static so that the captureless thread lambda, which must convert to a plain thread-procedure
    // pointer for CreateThread, can reach the window.
    static HWND edit;
    d.spawnProcess("bench.exe", [] {
      edit = CreateWindowExW(0, u"EDIT", u"Result\r\n", WS_POPUP | WS_VISIBLE | ES_MULTILINE, 0, 0, 100, 100, nullptr,
                             nullptr, nullptr, nullptr);
      HANDLE t = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        WCHAR buf[64];
        // Each GetWindowTextW comes from a thread that does not own the window, so it has to be
        // served by the owner's GetMessageW loop below; 1000 such round trips are made per
        // iteration.
        for (int i = 0; i < kSends; ++i) GetWindowTextW(edit, buf, 64);
        PostMessageW(edit, WM_QUIT, 0, 0);
        return 0;
      }, nullptr, 0, nullptr);
      // WM_QUIT posted by the second thread makes GetMessageW return 0 and ends this loop.
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
      CloseHandle(t);
      return 0u;
    });
    // A new Device is built on each iteration, so the measured time also includes device setup and
    // teardown; 1000 is the run bound passed to runFor.
    d.sched().runFor(1000);
  }
  state.SetItemsProcessed(state.iterations() * kSends);
}
BENCHMARK(CrossThreadSendMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kBlits = 100;

void FullScreenBackBufferCopy(benchmark::State& state) {
  for (auto _ : state) {
    sim::Device d(bare());
    d.spawnProcess("bench.exe", [] {
      HWND h = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 0, 0, 320, 240, nullptr, nullptr, nullptr,
                               nullptr);
      HDC dc = GetDC(h);
      HDC mem = CreateCompatibleDC(dc);
      HBITMAP bmp = CreateCompatibleBitmap(dc, 320, 240);
      SelectObject(mem, bmp);
      HBRUSH b = CreateSolidBrush(RGB(0, 0, 255));
      RECT r{0, 0, 320, 240};
      FillRect(mem, &r, b);
      // The back buffer was filled blue once; each of the 100 BitBlt calls copies all 320x240 of
      // it to the window.
      for (int i = 0; i < kBlits; ++i) BitBlt(dc, 0, 0, 320, 240, mem, 0, 0, SRCCOPY);
      ReleaseDC(h, dc);
      return 0u;
    });
    d.sched().settle();
  }
  state.SetItemsProcessed(state.iterations() * kBlits);
}
BENCHMARK(FullScreenBackBufferCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
