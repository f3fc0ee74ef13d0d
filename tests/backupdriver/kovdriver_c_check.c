/*
 * The control records as a C compiler lays them out: the agent side may be
 * written in C, so the shared header must compile as C11 and give the same
 * layout as in C++.
 */
#include <stddef.h>

#include "backupdriver/kovdriver.h"

struct kov_c_layout {
  const char *name; /* "record" for its size, "record.field" for an offset */
  size_t value;
};

#define KOV_C_SIZE(rec) {#rec, sizeof(struct rec)}
#define KOV_C_OFF(rec, f) {#rec "." #f, offsetof(struct rec, f)}

const struct kov_c_layout kovdriver_c_layout[] = {
    KOV_C_SIZE(snap_shot_request),
    KOV_C_OFF(snap_shot_request, backing_dev),
    KOV_C_OFF(snap_shot_request, hole0),
    KOV_C_OFF(snap_shot_request, time),
    KOV_C_OFF(snap_shot_request, nsec_froze),
    KOV_C_SIZE(session_list),
    KOV_C_OFF(session_list, time),
    KOV_C_OFF(session_list, error),
    KOV_C_SIZE(get_string),
    KOV_C_OFF(get_string, string),
    KOV_C_SIZE(change_record_usr),
    KOV_C_OFF(change_record_usr, start_sector),
    KOV_C_SIZE(change_record_usr_v2),
    KOV_C_OFF(change_record_usr_v2, num_sectors),
    KOV_C_SIZE(session_list_request),
    KOV_C_OFF(session_list_request, sl),
    KOV_C_SIZE(change_recrod_request),
    KOV_C_OFF(change_recrod_request, cru),
    KOV_C_SIZE(change_recrod_request_v2),
    KOV_C_OFF(change_recrod_request_v2, cru),
    KOV_C_SIZE(version_info),
    KOV_C_OFF(version_info, build),
    KOV_C_SIZE(set_cow_file),
    KOV_C_OFF(set_cow_file, backing_file),
    KOV_C_SIZE(z9_thread_info),
    KOV_C_OFF(z9_thread_info, user_addr),
};

const size_t kovdriver_c_layout_len = sizeof(kovdriver_c_layout) / sizeof(kovdriver_c_layout[0]);
