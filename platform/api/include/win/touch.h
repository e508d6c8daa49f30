// Touch samples of the pen between move messages.
#pragma once
#include "win/kernel.h"

// Fills up to nBufPoints samples (screen coordinates in quarter pixels) gathered since
// the previous WM_MOUSEMOVE the calling thread received; *pnPointsRetrieved gets the count.
BOOL GetMouseMovePoints(LPPOINT pptBuf, UINT nBufPoints, UINT* pnPointsRetrieved);
