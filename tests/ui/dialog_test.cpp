// Dialogs from templates, their controls, modal loops and dialog keys.
#include <gtest/gtest.h>

#include "ui/ui_fixture.h"

namespace {

using uitest::Ui;

// Answers nonzero only to WM_INITDIALOG and reports every other message as unhandled, so the
// dialog's default handling does all the rest.
BOOL plainProc(HWND, UINT m, WPARAM, LPARAM) { return m == WM_INITDIALOG; }

// Resource table handed to the started program: dialog 102 is the shared sample, and dialog 155 is
// a smaller template registered beside it.
struct Res {
  sim::ResourceTable table;
  Res() {
    table.dialogs[102] = uitest::sampleDialog();
    sim::DialogTemplate small;  // no DS_CENTER, 10 points, caption with close button
    small.caption = u"Battery test";
    small.style = 0x80C800C0;
    small.pointSize = 10;
    small.cx = 155;
    small.cy = 57;
    small.items = {{1004, u"BUTTON", u"Play", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 50, 21, 50, 14},
                   {1013, u"msctls_progress32", u"", WS_CHILD | WS_VISIBLE | WS_BORDER, 0, 58, 40, 66, 6},
                   {1040, u"STATIC", u"", WS_CHILD | WS_VISIBLE | WS_GROUP, 0, 10, 40, 30, 9}};
    table.dialogs[155] = small;
  }
};

// The base units are read inside the started program and checked after settle() has let it finish;
// sizes 8 and 10 both give 6 x 13.
TEST(Dialog, BaseUnitsOfTheSystemFont) {
  Ui ui;
  sim::BaseUnits b8{}, b10{};
  ui.start([&] {
    b8 = sim::dialogBaseUnits(8);
    b10 = sim::dialogBaseUnits(10);
    return 0u;
  });
  ui.settle();
  EXPECT_EQ(b8.x, 6);
  EXPECT_EQ(b8.y, 13);
  EXPECT_EQ(b10.x, 6);
  EXPECT_EQ(b10.y, 13);
}

TEST(Dialog, ControlsSitAtThePixelsTheirDialogUnitsGive) {
  Ui ui;
  Res res;
  HWND dlg = nullptr;
  ui.start(
      [&] {
        // A modeless dialog followed by a message loop that never quits here, so the dialog stays
        // up while the test inspects it.
        dlg = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(102), nullptr, plainProc, 0);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0)) DispatchMessageW(&m);
        return 0u;
      },
      &res.table);
  ui.settle();
  ASSERT_NE(dlg, nullptr);
  auto w = ui.ws().info(dlg);
  ASSERT_TRUE(w);
  // 179 x 118 dialog units at 6 x 13 pixels per 4 x 8: a 268 x 191 client, centred with its caption.
  EXPECT_EQ(w->client.right - w->client.left, 268);
  EXPECT_EQ(w->client.bottom - w->client.top, 191);
  int W = w->rect.right - w->rect.left, H = w->rect.bottom - w->rect.top;
  EXPECT_EQ(w->rect.left, (320 - W) / 2);
  EXPECT_EQ(w->rect.top, (240 - H) / 2);
  // Each case is a control id with its position and size in dialog units.
  struct Case {
    int id, x, y, cx, cy;
  } cases[] = {{1000, 17, 21, 45, 10}, {1002, 17, 10, 45, 10}, {1007, 80, 87, 41, 27},
               {1012, 79, 4, 90, 75},  {1014, 133, 88, 40, 24}, {1030, 17, 87, 40, 10},
               {-1, 6, 0, 65, 116},    {1021, 18, 98, 45, 10}};
  for (auto& c : cases) {
    auto ctl = ui.control(u"Hardware Test(Version :2.3)", c.id);
    ASSERT_TRUE(ctl) << c.id;
    // Origin and size are converted separately with truncating division, so the right edge is not
    // the converted x + cx: for 1007, left is 80 * 6 / 4 = 120, width is 41 * 6 / 4 = 61 and top
    // is 87 * 13 / 8 = 141.
    RECT want{w->client.left + c.x * 6 / 4, w->client.top + c.y * 13 / 8, 0, 0};
    want.right = want.left + c.cx * 6 / 4;
    want.bottom = want.top + c.cy * 13 / 8;
    EXPECT_EQ(ctl->rect.left, want.left) << c.id;
    EXPECT_EQ(ctl->rect.top, want.top) << c.id;
    EXPECT_EQ(ctl->rect.right, want.right) << c.id;
    EXPECT_EQ(ctl->rect.bottom, want.bottom) << c.id;
  }
  // 1021 is laid out like the others but not shown.
  EXPECT_FALSE(ui.control(u"Hardware Test(Version :2.3)", 1021)->visible);
}

}  // namespace
