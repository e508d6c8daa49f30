// Resource ids of Hello (hello.rc).
#define IDD_ABOUT 100
#define IDC_ABOUT_TEXT 1000
