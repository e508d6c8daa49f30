// Notifications (CE only): run an application or set a named event when a system event
// happens or when the local clock reaches a given time.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NOTIFICATION_EVENT_NONE 0
#define NOTIFICATION_EVENT_TIME_CHANGE 1
#define NOTIFICATION_EVENT_SYNC_END 2
#define NOTIFICATION_EVENT_DEVICE_CHANGE 7
#define NOTIFICATION_EVENT_RS232_DETECTED 9
#define NOTIFICATION_EVENT_RESTORE_END 10
#define NOTIFICATION_EVENT_WAKEUP 11
#define NOTIFICATION_EVENT_TZ_CHANGE 12

// "\\.\Notifications\NamedEvents\NAME" as the application sets the named event NAME.
BOOL WINAPI CeRunAppAtEvent(LPCWSTR pwszAppName, LONG lWhichEvent);
// A null time clears the application's registration.
BOOL WINAPI CeRunAppAtTime(LPCWSTR pwszAppName, CONST SYSTEMTIME* lpTime);

#ifdef __cplusplus
}
#endif
