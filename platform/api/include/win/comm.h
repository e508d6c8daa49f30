// Serial ports ("COM1:" ...), opened with CreateFileW and read with ReadFile.
#pragma once
#include "win/kernel.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

// ReadIntervalTimeout MAXDWORD with both read totals zero: ReadFile returns at once
// with what has arrived (the port's setting when it is opened). A total of zero
// otherwise means no total limit; an interval of zero, none between bytes.
typedef struct _COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

BOOL GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
BOOL SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);

#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u
// Drops what the receive buffer holds (PURGE_RXCLEAR); nothing is ever waiting to be sent.
BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
