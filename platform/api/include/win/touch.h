// The touch panel: the pen's samples between move messages, and its calibration.
#pragma once
#include "win/kernel.h"

// Fills up to nBufPoints samples (screen coordinates in quarter pixels) gathered since
// the previous WM_MOUSEMOVE the calling thread received; *pnPointsRetrieved gets the count.
BOOL GetMouseMovePoints(LPPOINT pptBuf, UINT nBufPoints, UINT* pnPointsRetrieved);

// Shows the calibration screen: a cross at five points in turn, each to be tapped;
// keeps the fitted calibration in the registry (HKLM\HARDWARE\DEVICEMAP\TOUCH,
// CalibrationData). TRUE once the panel is calibrated.
BOOL TouchCalibrate(void);
