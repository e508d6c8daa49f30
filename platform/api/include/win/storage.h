// The storage manager: stores (physical media) and their partitions.
#pragma once
#include "win/files.h"

// Name sizes count WCHARs, not bytes: STORENAMESIZE 32 gives szStoreName 64 bytes, and
// VOLUMENAMESIZE 64 gives szVolumeName 128.
#define DEVICENAMESIZE 8
#define STORENAMESIZE 32
#define PROFILENAMESIZE 32
#define PARTITIONNAMESIZE 32
#define FILESYSNAMESIZE 32
#define VOLUMENAMESIZE 64

// The class and type values are compared with dwDeviceClass and dwDeviceType; the attribute bits
// are tested in the records' dwAttributes fields.
#define STORAGE_DEVICE_CLASS_BLOCK 0x1u
#define STORAGE_DEVICE_TYPE_FLASH 0x00000008u
#define STORE_ATTRIBUTE_READONLY 0x00000001u
#define PARTITION_ATTRIBUTE_MOUNTED 0x00000004u

// Sector counts are 64-bit, so a store's size is not capped at 2^32 sectors.
typedef ULONGLONG SECTORNUM;

typedef struct _STORAGEDEVICEINFO {
  DWORD cbSize;
  WCHAR szProfile[PROFILENAMESIZE];
  DWORD dwDeviceClass;
  DWORD dwDeviceType;
  DWORD dwDeviceFlags;
} STORAGEDEVICEINFO, *PSTORAGEDEVICEINFO;

typedef struct _STOREINFO {
  DWORD cbSize;
  WCHAR szDeviceName[DEVICENAMESIZE];
  WCHAR szStoreName[STORENAMESIZE];
  DWORD dwDeviceClass;
  DWORD dwDeviceType;
  STORAGEDEVICEINFO sdi;
  DWORD dwDeviceFlags;
  SECTORNUM snNumSectors;
  DWORD dwBytesPerSector;
  SECTORNUM snFreeSectors;
  SECTORNUM snBiggestPartCreatable;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  DWORD dwPartitionCount;
  DWORD dwMountCount;
} STOREINFO, *PSTOREINFO;
// Pins the record's byte layout: adding a field or changing padding fails the build instead of
// silently shifting offsets.
static_assert(sizeof(STOREINFO) == 240);

typedef struct _PARTINFO {
  DWORD cbSize;
  WCHAR szPartitionName[PARTITIONNAMESIZE];
  WCHAR szFileSys[FILESYSNAMESIZE];
  WCHAR szVolumeName[VOLUMENAMESIZE];
  SECTORNUM snNumSectors;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  BYTE bPartType;
} PARTINFO, *PPARTINFO;
static_assert(sizeof(PARTINFO) == 296);
// The fields end at 292 + 1 = 293 bytes; SECTORNUM's 8-byte alignment rounds the record up to 296,
// leaving 3 bytes of tail padding.
static_assert(offsetof(PARTINFO, bPartType) == 292);

// cbSize must be set to the record's size before each call.
HANDLE FindFirstStore(PSTOREINFO pStoreInfo);
// FindNextStore continues a search that FindFirstStore started, and FindCloseStore ends it.
BOOL FindNextStore(HANDLE hSearch, PSTOREINFO pStoreInfo);
BOOL FindCloseStore(HANDLE hSearch);
HANDLE OpenStore(LPCWSTR szDeviceName);
BOOL GetStoreInfo(HANDLE hStore, PSTOREINFO pStoreInfo);
HANDLE FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo);
BOOL FindNextPartition(HANDLE hSearch, PPARTINFO pPartInfo);
BOOL FindClosePartition(HANDLE hSearch);
HANDLE OpenPartition(HANDLE hStore, LPCWSTR szPartitionName);
BOOL GetPartitionInfo(HANDLE hPartition, PPARTINFO pPartInfo);
