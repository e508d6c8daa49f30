// Device contexts, bitmaps, brushes and text over the screen framebuffer.
#pragma once
#include "win/kernel.h"

// Raster operations for the rop argument of BitBlt and PatBlt: WHITENESS and BLACKNESS fill with a
// fixed colour, PATCOPY paints the selected brush, SRCCOPY copies the source and DSTINVERT inverts
// what is already there.
#define WHITENESS 0x00FF0062u
#define BLACKNESS 0x00000042u
#define PATCOPY 0x00F00021u
#define SRCCOPY 0x00CC0020u
#define DSTINVERT 0x00550009u

// The failure result of the COLORREF calls below, such as GetPixel on a point outside the clip
// area.
#define CLR_INVALID 0xFFFFFFFFu

// SetBkMode values: with TRANSPARENT, text leaves the background untouched; with OPAQUE, the
// background is first filled with the SetBkColor colour.
#define TRANSPARENT 1
#define OPAQUE 2

#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define GRAY_BRUSH 2
#define DKGRAY_BRUSH 3
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define SYSTEM_FONT 13

// DrawTextW format bits, combined with |. DT_TOP and DT_LEFT are zero, so they apply when no other
// alignment bit is set. DT_CALCRECT measures the text into lprc instead of drawing it.
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400

#define OBJ_BITMAP 7

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP;

HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy);
HBITMAP LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
BOOL DeleteObject(HGDIOBJ ho);
HGDIOBJ GetStockObject(int i);
int GetObjectW(HGDIOBJ h, int c, LPVOID pv);
HBRUSH CreateSolidBrush(COLORREF color);
int FillRect(HDC hDC, CONST RECT* lprc, HBRUSH hbr);
BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop);
BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
COLORREF GetPixel(HDC hdc, int x, int y);
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
int SetBkMode(HDC hdc, int mode);
BOOL ExtTextOutW(HDC hdc, int X, int Y, UINT fuOptions, CONST RECT* lprc, LPCWSTR lpString, UINT cbCount,
                 CONST INT* lpDx);
int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format);
BOOL GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE lpsz);
