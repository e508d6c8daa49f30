/* Resource ids of the launcher, shared by its source and launcher.rc (plain C). */
#ifndef LAUNCHER_RESOURCE_H
#define LAUNCHER_RESOURCE_H

#define IDI_LAUNCHER 101

#endif
