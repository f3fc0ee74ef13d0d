/*
 * Control records and command numbers of the "kovdriver" control device.
 *
 * This is the one header an agent includes: it compiles as C and as C++ and
 * fixes the byte layout of every record exchanged through ioctl on x86-64
 * (little-endian, natural alignment). Alignment holes are named `hole*`;
 * the driver never reads them and copies them back as they came.
 */
#ifndef KOVDRIVER_H
#define KOVDRIVER_H

#ifdef __cplusplus
#include <cstddef>
#define KOV_STATIC_ASSERT static_assert
#else
#include <stddef.h>
#define KOV_STATIC_ASSERT _Static_assert
#endif

#define KOV_PATH_LEN 4096
#define KOV_DEVICE_NAME_LEN 256

/* Session start, stop, get-device, thread-wait and no-thread commands. */
struct snap_shot_request {
  int id;
  int major;
  int minor;
  int mode;
  int active_sessions;
  char device_name[KOV_DEVICE_NAME_LEN];
  char device_path[KOV_PATH_LEN];
  char backing_file[KOV_PATH_LEN];
  char backing_dev[KOV_PATH_LEN];
  char hole0[4];
  unsigned long time;
  unsigned long long bfree;
  unsigned long sec_get_freez;
  unsigned long nsec_get_freez;
  unsigned long sec_froze;
  unsigned long nsec_froze;
};

/* Mode bits of snap_shot_request. */
#define KOV_MODE_TRACK_CHANGES 1
#define KOV_MODE_STARTED 2
#define KOV_MODE_USER_SPACE_FILE 4

/* One session summary of the list commands. */
struct session_list {
  int id;
  char hole0[4];
  unsigned long time;
  unsigned long long changed_blocks;
  unsigned long block_size;
  unsigned long sec_get_freez;
  unsigned long nsec_get_freez;
  unsigned long sec_froze;
  unsigned long nsec_froze;
  int mode;
  int error;
};

/* Device-path, backing-file and session-error queries. */
struct get_string {
  int id;
  char string[KOV_PATH_LEN];
};

/* One changed range, version 1 (16-bit device numbers). */
struct change_record_usr {
  unsigned short major;
  unsigned short minor;
  char hole0[4];
  unsigned long long start_sector;
  unsigned long long num_sectors;
};

/* One changed range, version 2. */
struct change_record_usr_v2 {
  unsigned long long major;
  unsigned long long minor;
  unsigned long long start_sector;
  unsigned long long num_sectors;
};

/* Argument of the variable-length list command. */
struct session_list_request {
  int size;
  char hole0[4];
  struct session_list *sl;
};

/* Arguments of the changed-records commands (v1 and v2 share the layout). */
struct change_recrod_request {
  int size;
  int tracking;
  int inqueue;
  char hole0[4];
  struct change_record_usr *cru;
};

struct change_recrod_request_v2 {
  int size;
  int tracking;
  int inqueue;
  char hole0[4];
  struct change_record_usr_v2 *cru;
};

struct version_info {
  unsigned long long major;
  unsigned long long minor;
  unsigned long long maint;
  unsigned long long build;
};

/* Argument of the set-backing-file command. */
struct set_cow_file {
  int id;
  int fd;
  char backing_file[KOV_PATH_LEN];
};

/* Argument of the run-I/O-thread command. */
struct z9_thread_info {
  int id;
  int session_id;
  int file_fd;
  int buffer_size;
  unsigned long user_addr;
};

/*
 * Command numbers: the Linux "write" ioctl encoding (direction 1 in bits
 * 31-30, a 14-bit size in bits 29-16, type '*' in bits 15-8, the ordinal in
 * bits 7-0). The size fields are as fixed by the interface, not always the
 * size of the record transferred; the driver compares whole numbers.
 */
#define KOV_IOCTL_NR(cmd) ((cmd) & 0xff)
#define KOV_IOC_START_OLD 0x71482a15U        /* nr 21 */
#define KOV_IOC_STOP 0x71482a16U             /* nr 22 */
#define KOV_IOC_GET_LIST 0x40482a17U         /* nr 23 */
#define KOV_IOC_GET_DEV 0x71482a19U          /* nr 25 */
#define KOV_IOC_GET_DEV_PATH 0x50042a1aU     /* nr 26 */
#define KOV_IOC_GET_BACKING_FILE 0x50042a1bU /* nr 27 */
#define KOV_IOC_GET_SESSION_ERROR 0x50042a1cU /* nr 28 */
#define KOV_IOC_GET_CHANGED 0x40182a1dU      /* nr 29 */
#define KOV_IOC_UNBLOCK_CHANGED 0x40042a1eU  /* nr 30 */
#define KOV_IOC_LIST_LOCKS 0x40042a1fU       /* nr 31 */
#define KOV_IOC_GET_VERSION 0x40082a20U      /* nr 32 */
#define KOV_IOC_GET_LIST2 0x40102a21U        /* nr 33 */
#define KOV_IOC_GET_LIST_COUNT 0x40042a22U   /* nr 34 */
#define KOV_IOC_UNLOAD 0x40042a23U           /* nr 35 */
#define KOV_IOC_ERROR_CTS 0x40042a24U        /* nr 36 */
#define KOV_IOC_SET_COW_FILE 0x50082a25U     /* nr 37 */
#define KOV_IOC_START 0x71482a26U            /* nr 38 */
#define KOV_IOC_RUN_IO_THREAD 0x40182a27U    /* nr 39 */
#define KOV_IOC_THREAD_WAIT 0x71482a28U      /* nr 40 */
#define KOV_IOC_NO_THREAD_SHUTDOWN 0x71482a29U /* nr 41 */
#define KOV_IOC_GET_CHANGED_V2 0x40182a2aU   /* nr 42 */

/* The list command nr 23 reads and writes this many session_list records. */
#define KOV_FIXED_LIST_LEN 16

KOV_STATIC_ASSERT(sizeof(struct snap_shot_request) == 12616, "snap_shot_request size");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, id) == 0, "id");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, major) == 4, "major");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, minor) == 8, "minor");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, mode) == 12, "mode");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, active_sessions) == 16, "active_sessions");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, device_name) == 20, "device_name");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, device_path) == 276, "device_path");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, backing_file) == 4372, "backing_file");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, backing_dev) == 8468, "backing_dev");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, hole0) == 12564, "hole");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, time) == 12568, "time");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, bfree) == 12576, "bfree");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, sec_get_freez) == 12584, "sec_get_freez");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, nsec_get_freez) == 12592, "nsec_get_freez");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, sec_froze) == 12600, "sec_froze");
KOV_STATIC_ASSERT(offsetof(struct snap_shot_request, nsec_froze) == 12608, "nsec_froze");

KOV_STATIC_ASSERT(sizeof(struct session_list) == 72, "session_list size");
KOV_STATIC_ASSERT(offsetof(struct session_list, hole0) == 4, "hole");
KOV_STATIC_ASSERT(offsetof(struct session_list, time) == 8, "time");
KOV_STATIC_ASSERT(offsetof(struct session_list, changed_blocks) == 16, "changed_blocks");
KOV_STATIC_ASSERT(offsetof(struct session_list, block_size) == 24, "block_size");
KOV_STATIC_ASSERT(offsetof(struct session_list, sec_get_freez) == 32, "sec_get_freez");
KOV_STATIC_ASSERT(offsetof(struct session_list, nsec_get_freez) == 40, "nsec_get_freez");
KOV_STATIC_ASSERT(offsetof(struct session_list, sec_froze) == 48, "sec_froze");
KOV_STATIC_ASSERT(offsetof(struct session_list, nsec_froze) == 56, "nsec_froze");
KOV_STATIC_ASSERT(offsetof(struct session_list, mode) == 64, "mode");
KOV_STATIC_ASSERT(offsetof(struct session_list, error) == 68, "error");

KOV_STATIC_ASSERT(sizeof(struct get_string) == 4100, "get_string size");
KOV_STATIC_ASSERT(offsetof(struct get_string, string) == 4, "string");

KOV_STATIC_ASSERT(sizeof(struct change_record_usr) == 24, "change_record_usr size");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr, minor) == 2, "minor");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr, hole0) == 4, "hole");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr, start_sector) == 8, "start_sector");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr, num_sectors) == 16, "num_sectors");

KOV_STATIC_ASSERT(sizeof(struct change_record_usr_v2) == 32, "change_record_usr_v2 size");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr_v2, minor) == 8, "minor");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr_v2, start_sector) == 16, "start_sector");
KOV_STATIC_ASSERT(offsetof(struct change_record_usr_v2, num_sectors) == 24, "num_sectors");

KOV_STATIC_ASSERT(sizeof(struct session_list_request) == 16, "session_list_request size");
KOV_STATIC_ASSERT(offsetof(struct session_list_request, hole0) == 4, "hole");
KOV_STATIC_ASSERT(offsetof(struct session_list_request, sl) == 8, "sl");

KOV_STATIC_ASSERT(sizeof(struct change_recrod_request) == 24, "change_recrod_request size");
KOV_STATIC_ASSERT(offsetof(struct change_recrod_request, tracking) == 4, "tracking");
KOV_STATIC_ASSERT(offsetof(struct change_recrod_request, inqueue) == 8, "inqueue");
KOV_STATIC_ASSERT(offsetof(struct change_recrod_request, hole0) == 12, "hole");
KOV_STATIC_ASSERT(offsetof(struct change_recrod_request, cru) == 16, "cru");
KOV_STATIC_ASSERT(sizeof(struct change_recrod_request_v2) == 24, "change_recrod_request_v2 size");
KOV_STATIC_ASSERT(offsetof(struct change_recrod_request_v2, cru) == 16, "cru");

KOV_STATIC_ASSERT(sizeof(struct version_info) == 32, "version_info size");
KOV_STATIC_ASSERT(offsetof(struct version_info, build) == 24, "build");

KOV_STATIC_ASSERT(sizeof(struct set_cow_file) == 4104, "set_cow_file size");
KOV_STATIC_ASSERT(offsetof(struct set_cow_file, fd) == 4, "fd");
KOV_STATIC_ASSERT(offsetof(struct set_cow_file, backing_file) == 8, "backing_file");

KOV_STATIC_ASSERT(sizeof(struct z9_thread_info) == 24, "z9_thread_info size");
KOV_STATIC_ASSERT(offsetof(struct z9_thread_info, session_id) == 4, "session_id");
KOV_STATIC_ASSERT(offsetof(struct z9_thread_info, file_fd) == 8, "file_fd");
KOV_STATIC_ASSERT(offsetof(struct z9_thread_info, buffer_size) == 12, "buffer_size");
KOV_STATIC_ASSERT(offsetof(struct z9_thread_info, user_addr) == 16, "user_addr");

#endif /* KOVDRIVER_H */
