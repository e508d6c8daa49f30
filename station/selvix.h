// Selvix: the factory hardware test station.
#pragma once
#include <afxwin.h>

#include <string.h>

#include "station/resource.h"

class CSelvixApp : public CWinApp {
 public:
  CSelvixApp();
  virtual BOOL InitInstance();
  DECLARE_MESSAGE_MAP()
};

class CHardwareTestDlg : public CDialog {
 public:
  explicit CHardwareTestDlg(CWnd* pParent = NULL);
  virtual ~CHardwareTestDlg();
  enum { IDD = IDD_HARDWARE_TEST };

  HWND m_hTaskBar;
  SYSTEM_POWER_STATUS_EX2 m_powerStatus;

 protected:
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  afx_msg void OnStartTest();
  afx_msg void OnClose();
  afx_msg void OnDestroy();
  afx_msg void OnGpsTest();
  afx_msg LRESULT OnRunnerDone(WPARAM, LPARAM);
  afx_msg LRESULT OnRunnerGoOn(WPARAM, LPARAM);
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  static UINT TestRunner(LPVOID pParam);
  bool CloseDeferred();

  // Touched on the user-interface thread only: the runner reports its end by a
  // posted message, so no lock is needed.
  bool m_runnerAlive;
  bool m_closePending;
};

// Appends one line to the result log (edit box 1012).
void AppendResult(CHardwareTestDlg* pDlg, CString line);
// The verdict prompt: IDNO gives the FAIL line, every other answer the OK line.
void AskVerdict(CHardwareTestDlg* pDlg, LPCWSTR question, LPCWSTR title, const char* okLine,
                const char* failLine);

// The component tests, in the order the runner calls them.
void TestCalibration(CHardwareTestDlg* pDlg);
void TestBacklight(CHardwareTestDlg* pDlg);
void TestDisplay(CHardwareTestDlg* pDlg);
void TestKey(CHardwareTestDlg* pDlg);
void TestVoice(CHardwareTestDlg* pDlg);
void TestGps(CHardwareTestDlg* pDlg);
void TestCard(CHardwareTestDlg* pDlg);
void TestBattery(CHardwareTestDlg* pDlg);

// The GPS viewer launch, shared by the GPS test and the "GPS Test" button.
LPWSTR GetModuleDirectory(LPWSTR buffer);
HANDLE LaunchProgram(LPCWSTR path, LPCWSTR parameters);
void LaunchViewerAndWait();
