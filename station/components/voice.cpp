// Audio playback test: the operator plays the system sound as often as wanted.
#include "station/selvix.h"

namespace {

// Window whose Play button plays a fixed sound file as often as it is pressed.
class CVoiceTestDlg : public CDialog {
 public:
  explicit CVoiceTestDlg(CWnd* pParent) : CDialog(IDD_VOICE_TEST, pParent) {}

 protected:
  virtual BOOL OnInitDialog() {
    CDialog::OnInitDialog();
    return TRUE;
  }

  afx_msg void OnPlay() {
    WCHAR path[80];
    memset(path, 0, sizeof path);
    wcscpy(path, _T("\\windows\\exclam.WAV"));
    // Without SND_ASYNC the call returns only when the sound ends, so the window does not respond
    // in the meantime.
    PlaySoundW(path, NULL, SND_FILENAME);
  }

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CVoiceTestDlg, CDialog)
  ON_BN_CLICKED(IDC_PLAY, OnPlay)
END_MESSAGE_MAP()

}  // namespace

// The verdict is asked after the window closes.
void TestVoice(CHardwareTestDlg* pDlg) {
  CVoiceTestDlg dlg(pDlg);
  dlg.DoModal();
  AskVerdict(pDlg, _T("Are you hear?"), _T("Voice"), "Voice:OK\r\n", "Voice:FAIL\r\n");
}
