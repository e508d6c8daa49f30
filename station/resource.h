/* Resource ids of the test station, shared by its source and selvix.rc (plain C). */
#ifndef SELVIX_RESOURCE_H
#define SELVIX_RESOURCE_H

#define IDI_SELVIX 128
#define IDD_HARDWARE_TEST 102
#define IDD_KEY_TEST 129
#define IDD_DISPLAY_TEST 130
#define IDD_VOICE_TEST 132
#define IDD_DRAW_CHECK 150
#define IDD_BATTERY_TEST 155
#define IDB_KEY_MENU 136
#define IDB_KEY_UP 137
#define IDB_KEY_DOWN 138

#define IDC_BRIGHTNESS 1000
#define IDC_DISPLAY 1001
#define IDC_CALIBRATION 1002
#define IDC_KEY 1003
#define IDC_VOICE 1004
#define IDC_GPS 1005
#define IDC_START_TEST 1007
#define IDC_RESULT_LOG 1012
#define IDC_GPS_TEST 1014
#define IDC_SDMMC 1020
#define IDC_BLUETOOTH 1021
#define IDC_BATTERY 1030

/* Ids of controls inside the test dialogs. An id need only be unique within its own dialog, so
   some repeat the main dialog's; IDC_PLAY and IDC_VOICE both use 1004. */
#define IDC_PLAY 1004
#define IDC_DRAW_EXIT 1014
#define IDC_DRAW_CLEAR 1027
#define IDC_BATTERY_BAR 1013
#define IDC_BATTERY_LABEL 1030
#define IDC_POWER_SOURCE 1015
#define IDC_CHARGE_TEXT 1040

#ifndef IDC_STATIC
/* Defined only if the framework's headers have not already defined it. */
#define IDC_STATIC (-1)
#endif

#endif
