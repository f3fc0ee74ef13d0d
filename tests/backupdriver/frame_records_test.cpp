// The control records and command numbers shared with the agent: byte
// layout on x86-64, the same in C and C++, and the encoding of every number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "backupdriver/kovdriver.h"

extern "C" {
// One row of the table built on the C side. The name is either a bare record name, with the
// record's size as value, or "record.field", with that field's offset as value.
// CLayoutEqualsCppLayout builds its keys in the same two forms, so the spelling on both sides must
// agree.
struct kov_c_layout {
  const char *name;
  size_t value;
};
extern const struct kov_c_layout kovdriver_c_layout[];
// The array is declared without a bound, so sizeof cannot count it here and the C side has to
// supply the length.
extern const size_t kovdriver_c_layout_len;
}

namespace {

struct Field {
  const char *record;
  const char *field;
  // Filled in by offsetof and sizeof in the F macro, so these follow the header and the compiler's
  // alignment.
  size_t offset, size;            // as compiled
  size_t want_offset, want_size;  // as the interface fixes them
};

struct Record {
  const char *name;
  size_t size, want_size;
};

// The stringized names become the map keys and trace text. The null pointer is never dereferenced,
// because sizeof does not evaluate its operand.
#define F(rec, f, off, sz) \
  { #rec, #f, offsetof(rec, f), sizeof(((rec *)nullptr)->f), off, sz }
#define R(rec, sz) \
  { #rec, sizeof(rec), sz }

// A record listed here also needs its fields in kFields, or the layout test stops at the missing
// end offset.
const Record kRecords[] = {
    R(snap_shot_request, 12616),  R(session_list, 72),
    R(get_string, 4100),          R(change_record_usr, 24),
    R(change_record_usr_v2, 32),  R(session_list_request, 16),
    R(change_recrod_request, 24), R(change_recrod_request_v2, 24),
    R(version_info, 32),          R(set_cow_file, 4104),
    R(z9_thread_info, 24),
};

// Every field and every hole, in order.
const Field kFields[] = {
    F(snap_shot_request, id, 0, 4),
    F(snap_shot_request, major, 4, 4),
    F(snap_shot_request, minor, 8, 4),
    F(snap_shot_request, mode, 12, 4),
    F(snap_shot_request, active_sessions, 16, 4),
    F(snap_shot_request, device_name, 20, 256),
    F(snap_shot_request, device_path, 276, 4096),
    F(snap_shot_request, backing_file, 4372, 4096),
    F(snap_shot_request, backing_dev, 8468, 4096),
    F(snap_shot_request, hole0, 12564, 4),
    F(snap_shot_request, time, 12568, 8),
    F(snap_shot_request, bfree, 12576, 8),
    F(snap_shot_request, sec_get_freez, 12584, 8),
    F(snap_shot_request, nsec_get_freez, 12592, 8),
    F(snap_shot_request, sec_froze, 12600, 8),
    F(snap_shot_request, nsec_froze, 12608, 8),

    F(session_list, id, 0, 4),
    F(session_list, hole0, 4, 4),
    F(session_list, time, 8, 8),
    F(session_list, changed_blocks, 16, 8),
    F(session_list, block_size, 24, 8),
    F(session_list, sec_get_freez, 32, 8),
    F(session_list, nsec_get_freez, 40, 8),
    F(session_list, sec_froze, 48, 8),
    F(session_list, nsec_froze, 56, 8),
    F(session_list, mode, 64, 4),
    F(session_list, error, 68, 4),

    F(get_string, id, 0, 4),
    F(get_string, string, 4, 4096),

    F(change_record_usr, major, 0, 2),
    F(change_record_usr, minor, 2, 2),
    F(change_record_usr, hole0, 4, 4),
    F(change_record_usr, start_sector, 8, 8),
    F(change_record_usr, num_sectors, 16, 8),

    F(change_record_usr_v2, major, 0, 8),
    F(change_record_usr_v2, minor, 8, 8),
    F(change_record_usr_v2, start_sector, 16, 8),
    F(change_record_usr_v2, num_sectors, 24, 8),

    F(session_list_request, size, 0, 4),
    F(session_list_request, hole0, 4, 4),
    F(session_list_request, sl, 8, 8),

    F(change_recrod_request, size, 0, 4),
    F(change_recrod_request, tracking, 4, 4),
    F(change_recrod_request, inqueue, 8, 4),
    F(change_recrod_request, hole0, 12, 4),
    F(change_recrod_request, cru, 16, 8),

    F(change_recrod_request_v2, size, 0, 4),
    F(change_recrod_request_v2, tracking, 4, 4),
    F(change_recrod_request_v2, inqueue, 8, 4),
    F(change_recrod_request_v2, hole0, 12, 4),
    F(change_recrod_request_v2, cru, 16, 8),

    F(version_info, major, 0, 8),
    F(version_info, minor, 8, 8),
    F(version_info, maint, 16, 8),
    F(version_info, build, 24, 8),

    F(set_cow_file, id, 0, 4),
    F(set_cow_file, fd, 4, 4),
    F(set_cow_file, backing_file, 8, 4096),

    F(z9_thread_info, id, 0, 4),
    F(z9_thread_info, session_id, 4, 4),
    F(z9_thread_info, file_fd, 8, 4),
    F(z9_thread_info, buffer_size, 12, 4),
    F(z9_thread_info, user_addr, 16, 8),
};

#undef F
#undef R

// Size, every offset and every hole; the listed fields must tile each record
// exactly, so an alignment hole that is not named would show as a gap.
TEST(ControlRecords, LayoutMatchesTheInterface) {
  // A record seen for the first time gets 0 from operator[], so its first field must start at
  // offset 0. This also makes the order of kFields matter: each record's fields must be listed by
  // rising offset.
  std::map<std::string, size_t> end_of;  // where the previous field ended
  for (const Field &f : kFields) {
    SCOPED_TRACE(std::string(f.record) + "." + f.field);
    EXPECT_EQ(f.offset, f.want_offset);
    EXPECT_EQ(f.size, f.want_size);
    // For example, backing_dev ends at 8468 + 4096 = 12564, and the 8-byte time starts at 12568.
    // Only the entry for hole0, 4 bytes at 12564, closes that gap.
    EXPECT_EQ(f.offset, end_of[f.record]) << "gap or overlap before this field";
    end_of[f.record] = f.offset + f.size;
  }
  for (const Record &r : kRecords) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.size, r.want_size);
    ASSERT_TRUE(end_of.count(r.name));
    // The last field must reach sizeof: nsec_froze ends at 12608 + 8 = 12616, the full size of
    // snap_shot_request.
    EXPECT_EQ(end_of[r.name], r.size) << "unnamed tail padding";
  }
}

// An agent written in C sees the same layout.
TEST(ControlRecords, CLayoutEqualsCppLayout) {
  // Sizes and offsets can share one map because a C identifier cannot contain the dot used in the
  // field keys.
  std::map<std::string, size_t> cpp;
  for (const Record &r : kRecords) cpp[r.name] = r.size;
  for (const Field &f : kFields) cpp[std::string(f.record) + "." + f.field] = f.offset;
  // With an empty table the loop below would check nothing and the test would still pass.
  ASSERT_GT(kovdriver_c_layout_len, 0u);
  for (size_t i = 0; i < kovdriver_c_layout_len; i++) {
    const kov_c_layout &c = kovdriver_c_layout[i];
    SCOPED_TRACE(c.name);
    // Checked before the lookup because operator[] would insert 0 for an unknown name, which would
    // match any field at offset 0.
    ASSERT_TRUE(cpp.count(c.name));
    EXPECT_EQ(c.value, cpp[c.name]);
  }
}

// Each number is a "write" ioctl of type '*' with the fixed size field and
// its ordinal; nr 24 is not assigned.
TEST(ControlRecords, CommandNumbersEncodeTheirFields) {
  // The size field is part of the command's value and is written out by hand, not taken from
  // kRecords: KOV_IOC_GET_VERSION carries 8, while version_info measures 32 bytes.
  struct {
    unsigned int cmd;
    unsigned int nr;
    unsigned int size_field;
  } const table[] = {
      {KOV_IOC_START_OLD, 21, 12616},
      {KOV_IOC_STOP, 22, 12616},
      {KOV_IOC_GET_LIST, 23, 72},
      {KOV_IOC_GET_DEV, 25, 12616},
      {KOV_IOC_GET_DEV_PATH, 26, 4100},
      {KOV_IOC_GET_BACKING_FILE, 27, 4100},
      {KOV_IOC_GET_SESSION_ERROR, 28, 4100},
      {KOV_IOC_GET_CHANGED, 29, 24},
      {KOV_IOC_UNBLOCK_CHANGED, 30, 4},
      {KOV_IOC_LIST_LOCKS, 31, 4},
      {KOV_IOC_GET_VERSION, 32, 8},
      {KOV_IOC_GET_LIST2, 33, 16},
      {KOV_IOC_GET_LIST_COUNT, 34, 4},
      {KOV_IOC_UNLOAD, 35, 4},
      {KOV_IOC_ERROR_CTS, 36, 4},
      {KOV_IOC_SET_COW_FILE, 37, 4104},
      {KOV_IOC_START, 38, 12616},
      {KOV_IOC_RUN_IO_THREAD, 39, 24},
      {KOV_IOC_THREAD_WAIT, 40, 12616},
      {KOV_IOC_NO_THREAD_SHUTDOWN, 41, 12616},
      {KOV_IOC_GET_CHANGED_V2, 42, 24},
  };
  for (const auto &t : table) {
    SCOPED_TRACE(t.nr);
    // The top two bits hold the direction, the next 14 the size, then 8 for the type and 8 for the
    // number. KOV_IOC_START is thus 0x71482a26: direction 1, size 0x3148 = 12616, type 0x2a = '*',
    // number 0x26 = 38.
    EXPECT_EQ(t.cmd >> 30, 1u);
    EXPECT_EQ((t.cmd >> 16) & 0x3fffu, t.size_field);
    EXPECT_EQ((t.cmd >> 8) & 0xffu, unsigned('*'));
    // Read through the header's own macro instead of a mask, so the macro is tested along with the
    // number.
    EXPECT_EQ(KOV_IOCTL_NR(t.cmd), t.nr);
  }
}

}  // namespace
