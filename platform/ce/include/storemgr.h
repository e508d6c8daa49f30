// The storage manager: stores (physical media) and their partitions. CE only, plain C
// over either target's windows.h.
#pragma once
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// These counts are the WCHAR element counts of the name arrays in the records below.
#define DEVICENAMESIZE 8
#define STORENAMESIZE 32
#define PROFILENAMESIZE 32
#define PARTITIONNAMESIZE 32
#define FILESYSNAMESIZE 32
#define VOLUMENAMESIZE 64

#define STORAGE_DEVICE_CLASS_BLOCK 0x1u
#define STORAGE_DEVICE_TYPE_FLASH 0x00000008u
#define STORE_ATTRIBUTE_READONLY 0x00000001u
#define PARTITION_ATTRIBUTE_MOUNTED 0x00000004u

// Sector numbers and counts are 64-bit.
typedef ULONGLONG SECTORNUM;

// Has its own cbSize, which must also be filled in when the record is embedded in STOREINFO.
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
  // A full device-information record sits inside the store record, so STOREINFO's size includes
  // it.
  STORAGEDEVICEINFO sdi;
  DWORD dwDeviceFlags;
  // Store capacity is given in sectors of dwBytesPerSector bytes each.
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

typedef struct _PARTINFO {
  DWORD cbSize;
  WCHAR szPartitionName[PARTITIONNAMESIZE];
  WCHAR szFileSys[FILESYSNAMESIZE];
  WCHAR szVolumeName[VOLUMENAMESIZE];
  // A partition's size is given in sectors, with no sector size in this record.
  SECTORNUM snNumSectors;
  FILETIME ftCreated;
  FILETIME ftLastModified;
  DWORD dwAttributes;
  BYTE bPartType;
} PARTINFO, *PPARTINFO;

// cbSize must be set to the record's size before each call.
HANDLE WINAPI FindFirstStore(PSTOREINFO pStoreInfo);
// Continues a search begun by FindFirstStore with its handle, filling the same record again.
// FindCloseStore ends the search.
BOOL WINAPI FindNextStore(HANDLE hSearch, PSTOREINFO pStoreInfo);
BOOL WINAPI FindCloseStore(HANDLE hSearch);
HANDLE WINAPI OpenStore(LPCWSTR szDeviceName);
BOOL WINAPI GetStoreInfo(HANDLE hStore, PSTOREINFO pStoreInfo);
// Partition searches run within one store handle from OpenStore, with the same first/next/close
// pattern as stores.
HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo);
BOOL WINAPI FindNextPartition(HANDLE hSearch, PPARTINFO pPartInfo);
BOOL WINAPI FindClosePartition(HANDLE hSearch);
HANDLE WINAPI OpenPartition(HANDLE hStore, LPCWSTR szPartitionName);
BOOL WINAPI GetPartitionInfo(HANDLE hPartition, PPARTINFO pPartInfo);

#ifdef __cplusplus
}
#endif
