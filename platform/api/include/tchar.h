// Generic text: the program's text and entry point named once for every target. With
// UNICODE, as the device's programs are built, text is WCHAR and the entry is WinMain.
#pragma once
#include "windows.h"

#define _T(x) __TEXT(x)
#define _TEXT(x) __TEXT(x)
#define _tWinMain WinMain
#define _tcslen wcslen
#define _tcscpy wcscpy
#define _tcscat wcscat
#define _tcscmp wcscmp
#define _tcsicmp _wcsicmp
#define _tcsncmp wcsncmp
#define _tcsrchr wcsrchr
#define _tcschr wcschr
#define _stprintf wsprintfW
#define _tfopen _wfopen
