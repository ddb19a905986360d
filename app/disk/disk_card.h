// The card and its mount: finding the card's partition in the kernel's
// lists, mounting and unmounting it at "/mnt/SD0", its file system's
// cluster size, and the sizes of the mounted file system.
//
// The card's device name comes from "/proc/partitions"; only names of
// lower-case letters and digits are taken, so a name never changes what a
// command line that carries it does. Entries of "/proc/partitions" and
// "/proc/mounts" are compared field by field, whole ("/dev/mmcblk0" is not
// "/dev/mmcblk0p1").
#pragma once

#include <cstddef>
#include <cstdint>

// The file-system choices of mount_disk.
inline constexpr int DISK_FS_EXT3 = 1, DISK_FS_EXT2 = 2, DISK_FS_VFAT = 3, DISK_FS_MSDOS = 4, DISK_FS_ISO9660 = 5,
                     DISK_FS_NTFS = 6;

// 1 when name is a device name the recorder takes: 1 to 31 lower-case
// letters and digits.
int disk_device_name_valid(const char* name);

// ---- finding the card -------------------------------------------------------------------
// 1 when a partition of that name is listed in "/proc/partitions"; 0 when
// not, for an empty name or when the list cannot be read.
int disk_detection(const char* name);
// The card's partition name: of the first two "mmcblk" entries of
// "/proc/partitions" the longer (the second on a tie), into out (size
// bytes). 0; -1 with out empty when there is none.
int DiskManagerGetSDcardDevName(char* out, int size);

// ---- mounting -------------------------------------------------------------------------------
// Mounts device at dir with the first file system of "/proc/filesystems"
// that fits fstype (DISK_FS_; any other value: every one but "msdos"),
// creating dir when missing. 1 when mounted (also when the device already
// was), 0 when no file system mounted it.
int mount_disk(const char* device, const char* dir, unsigned long flags, int fstype);
// Up to 80 attempts, 25 ms apart, to mount the card at "/mnt/SD0". 0 once
// mounted, 1 after the last failure.
int XApp_SdCard_WaitForMount(void);
// 1 when "/proc/mounts" lists the device, or the mount point.
int DiskManagerGetMountedDevInfo(const char* device);
int DiskManagerGetMountedDiskInfo(const char* dir);
// "sync", then unmounts dir: 0, or -1 after logging the error and this
// process's open files.
int DiskManagerUmountDir(const char* dir);
// DiskManagerUmountDir("/mnt/SD0").
int _DiskManagerUmount_SDCard(void);

// ---- the file system ------------------------------------------------------------------------
// The device's first 512 bytes (its FAT boot sector) into out: the bytes
// read, 0 when it cannot be opened or read.
inline constexpr size_t DISK_BOOT_SECTOR_BYTES = 512;
size_t disk_read_boot_sector(const char* device, unsigned char (&out)[DISK_BOOT_SECTOR_BYTES]);
// Bytes per cluster from the device's FAT boot sector; 0 when the device
// cannot be opened or read.
int DiskManagerGetClusterSize(const char* device);
// Creates the folder (mode 0755) unless it exists. 1, or 0 after logging.
int DiskManagerCheckPath(const char* dir);

// ---- sizes ------------------------------------------------------------------------------------
// The mounted file system's size and the space left to the recorder, in
// KiB; 0 on a failure. verbose logs the free-space figures.
uint64_t DiskManagerGetDiskSize(const char* path);
uint64_t DiskManagerGetFreeDiskSize(const char* path, int verbose);
// The card's size and free space in KiB, for the user interface.
uint64_t _XApp_SensMon_Get_DiskTotalMega(void);
uint64_t _XApp_SensMon_Get_DiskFreeMega(void);
// The file system's size in bytes; 0 on a failure.
int64_t get_disk_size(const char* path);
