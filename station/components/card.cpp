// SD/MMC card test: one 4096-byte block written to a scratch file on the card.
#include "station/selvix.h"

namespace {
const DWORD kBlockSize = 4096;

// Information box owned by the main window when there is one.
void CardNotice(LPCWSTR text) {
  CWnd* owner = AfxGetMainWnd();
  MessageBoxW(owner ? owner->GetSafeHwnd() : NULL, text, _T("SD/MMC"), MB_OK | MB_ICONINFORMATION);
}
}  // namespace

void TestCard(CHardwareTestDlg* pDlg) {
  CardNotice(_T("Please put the SD card in the socket"));

  BYTE* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kBlockSize));
  HANDLE file = INVALID_HANDLE_VALUE;
  bool ok = false;
  if (block) {
    // Repeating alphabet: byte 26 is 'a' again, and byte 4095 is 'n'.
    for (DWORD i = 0; i < kBlockSize; ++i) block[i] = static_cast<BYTE>('a' + i % 26);
    // OPEN_ALWAYS reuses a file left on the card and writes over its first 4096 bytes.
    file = CreateFileW(_T("\\SDMMC\\test.txt"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       NULL, OPEN_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      if (!WriteFile(file, block, kBlockSize, &written, NULL)) written = 0;
      // A short write counts as a failure just as a failed call does.
      ok = written == kBlockSize;
    }
  }

  if (ok) {
    CloseHandle(file);
    DeleteFileW(_T("\\SDMMC\\test.txt"));
    LocalFree(block);
    CardNotice(_T("SD/MMC:OK"));
    AppendResult(pDlg, CString("SD:OK\r\n"));
    return;
  }
  // Frees whatever was acquired; on this path the file stays on the card.
  if (block) LocalFree(block);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  CardNotice(_T("SD/MMC:FAIL"));
  AppendResult(pDlg, CString("SD/MMC:FAIL\r\n"));
}
