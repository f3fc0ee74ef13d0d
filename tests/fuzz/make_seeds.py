#!/usr/bin/env python3
"""Writes the seed corpus of the control-device fuzzer (tests/fuzz/corpus).

Each seed is a program in the encoding of program.h, as control_fuzz.cpp
decodes it: one valid call per command (after a start where the command needs
a session), and a few sequences the agent makes.
"""
import os
import struct
import sys

OP_IOCTL, OP_OPEN, OP_CLOSE, OP_IO, OP_FS_WRITE, OP_SETTLE = range(6)
# Indices into the target's command table.
CMD = {name: i for i, name in enumerate([
    "start_old", "stop", "get_list", "get_dev", "get_dev_path", "get_backing_file", "get_session_error",
    "get_changed", "unblock_changed", "list_locks", "get_version", "get_list2", "get_list_count", "unload",
    "error_cts", "set_cow_file", "start", "run_io_thread", "thread_wait", "no_thread_shutdown",
    "get_changed_v2"])}
AGENT, OTHER = 0, 1
NAME_CTL, NAME_IO, NAME_DD = 0, 1, 3
WHOLE = [0]  # a record placed whole in mapped memory


def u32(v):
    return list(struct.pack("<I", v & 0xffffffff))


def u16(v):
    return list(struct.pack("<H", v & 0xffff))


def open_ctl(proc=AGENT):
    return [OP_OPEN, proc, NAME_CTL, 3, 1]


def open_file(n=0, proc=AGENT):
    return [OP_OPEN, proc, NAME_CTL, 2 + 4 * n, 1]


def open_replica(minor=1, proc=AGENT, name=NAME_CTL, rdwr=0):
    return [OP_OPEN, proc, name, 4 * minor, rdwr]


def close(index, name=NAME_CTL, on_worker=0):
    return [OP_CLOSE, index, name, on_worker]


def read_replica(index, name=NAME_CTL, chunk=0):
    return [OP_IO, index, name, 1, 1] + u16(chunk) + [1]


def ioctl(cmd, record, proc=AGENT, name=NAME_CTL, fd_sel=0):
    return [OP_IOCTL, proc, name, CMD[cmd], fd_sel] + record


def ssr(sid=1, minor=1, track=False):
    return ([1, sid] + [minor] + [1, 1 if track else 0] + u32(0) + [0] + [0] + [0, 0] + [0, 0] + [1] +
            WHOLE)


def get_string(sid=1):
    return [1, sid, 2] + WHOLE


def changed(count=16):
    # size, tracking 1, inqueue 0, room for `count` records, both placed whole
    return [6 * count + 1] + [1, 1] + u32(0) + [count] + WHOLE + WHOLE


def lend(file_k=0, buffer_sel=0):
    # id 0, session 1, the k-th backing file of the agent, a 64 KiB buffer
    return ioctl("run_io_thread", [1, 0, 1, 1, 6 * file_k, buffer_sel, 1] + WHOLE, name=NAME_IO)


def int_arg():
    return u32(0) + [1] + WHOLE


START = ioctl("start", ssr())
START_TRACK = ioctl("start", ssr(track=True))
STOP = ioctl("stop", ssr())


def fs_write(which=0, off_pages=0, sectors=128, sync=1, fill=0x5a):
    return [OP_FS_WRITE, which] + u16(off_pages) + [sectors - 1, sync, fill]


def settle(ms=5):
    return [OP_SETTLE, ms]


seeds = {
    "cmd21_start_old": open_ctl() + ioctl("start_old", ssr()),
    "cmd22_stop": open_ctl() + START + STOP,
    "cmd23_get_list": open_ctl() + START + ioctl("get_list", [0, 0] + WHOLE),
    "cmd25_get_dev": open_ctl() + START + ioctl("get_dev", ssr()),
    "cmd26_get_dev_path": open_ctl() + START + ioctl("get_dev_path", get_string()),
    "cmd27_get_backing_file": open_ctl() + START + ioctl("get_backing_file", get_string()),
    "cmd28_get_session_error": open_ctl() + START + ioctl("get_session_error", get_string()),
    "cmd29_get_changed": open_ctl() + START_TRACK + fs_write() + settle() + STOP + ioctl("get_changed", changed()),
    "cmd30_unblock_changed": open_ctl() + ioctl("unblock_changed", int_arg()),
    "cmd31_list_locks": open_ctl() + ioctl("list_locks", int_arg()),
    "cmd32_get_version": open_ctl() + ioctl("get_version", WHOLE),
    "cmd33_get_list2": open_ctl() + START + ioctl("get_list2", [6 * 16 + 1, 16] + WHOLE + WHOLE),
    "cmd34_get_list_count": open_ctl() + START + ioctl("get_list_count", u32(0) + WHOLE),
    "cmd35_unload": open_ctl() + START + ioctl("unload", int_arg()),
    "cmd36_error_cts": open_ctl() + START_TRACK + ioctl("error_cts", int_arg()),
    "cmd37_set_cow_file": open_ctl() + open_file() + START + ioctl("set_cow_file", [1, 1, 0, 0, 0] + WHOLE),
    "cmd38_start": open_ctl() + START,
    "cmd39_run_io_thread": open_ctl() + open_file() + START + lend() + settle(),
    "cmd40_thread_wait": open_ctl() + open_file() + START + lend() + ioctl("thread_wait", ssr()),
    "cmd41_no_thread_shutdown": open_ctl() + START + ioctl("no_thread_shutdown", ssr()),
    "cmd42_get_changed_v2": open_ctl() + START_TRACK + fs_write() + settle() + STOP +
                            ioctl("get_changed_v2", changed()),
    # The agent's snapshot: start, lend two threads, write the origin, read
    # the replica, close it, stop.
    "seq_snapshot": (open_ctl() + open_file(0) + open_file(1) + START + lend(0) + ioctl("thread_wait", ssr()) +
                     lend(1) + ioctl("thread_wait", ssr()) + fs_write(0, 0, 256) + settle() + open_replica(1) +
                     [OP_IO, 3, NAME_CTL, 1, 1] + u16(0) + [1] + settle() + [OP_CLOSE, 3, 0, 0] + STOP),
    # A replica held open by another process across the stop.
    "seq_replica_other": (open_ctl() + open_file() + START + lend() + ioctl("thread_wait", ssr()) +
                          open_replica(1, OTHER, NAME_DD) + [OP_IO, 2, NAME_DD, 1, 1] + u16(1) + [1] + settle() +
                          STOP + [OP_CLOSE, 2, NAME_DD, 1]),
    # Tiny and huge staging buffers.
    "seq_odd_buffers": (open_ctl() + open_file(0) + open_file(1) + START + lend(0, 2 + 5 * 1) + lend(1, 3) +
                        fs_write(0, 0, 256) + settle(10) + STOP),
    # Start twice, a second device, the list, unload with both running.
    "seq_two_sessions": (open_ctl() + START + ioctl("start", ssr()) + ioctl("start", ssr(sid=2, minor=2)) +
                         ioctl("get_list2", [6 * 16 + 1, 16] + WHOLE + WHOLE) + ioctl("unload", int_arg())),
    # The unload while another program holds the replica open.
    "seq_unload_with_replica_held": (open_ctl() + START + open_replica(1, OTHER, NAME_DD) +
                                     ioctl("unload", int_arg()) + fs_write(0, 0, 256) + settle(10)),
    # Regressions. A replica opened on one thread and closed on another.
    "reg_replica_close_other_thread": open_ctl() + START + open_replica(1) + close(1, on_worker=1) + settle() + STOP,
    # The agent closes its replica after the stop.
    "reg_replica_close_after_stop": open_ctl() + START + open_replica(1) + STOP + close(1),
    # Opened under another task name, closed by an agent task: the stop must
    # go through.
    "reg_replica_open_other_name_close_agent": open_ctl() + START + open_replica(1, AGENT, NAME_DD) + close(1) + STOP,
    # Opened by an agent task, closed under another name; then another
    # program holds the replica across the stop and reads it.
    "reg_replica_open_agent_close_other_name": (open_ctl() + START + open_replica(1) + close(1, NAME_DD) +
                                                open_replica(1, OTHER, NAME_DD) + STOP + read_replica(2, NAME_DD) +
                                                settle()),
    # A lent thread whose backing file is the session's own replica: once a
    # self-deadlock of the thread on its own copy, now refused at the run
    # command.
    "reg_replica_as_backing_file": (open_ctl() + START + open_replica(1, rdwr=1) +
                                    ioctl("run_io_thread", [1, 0, 1, 1, 6, 0, 1] + WHOLE, name=NAME_IO) +
                                    ioctl("thread_wait", ssr()) + fs_write(0, 0, 256) + settle(10)),
}

# Programs that still hang or break the driver: kept apart from the corpus
# until mended (tests/fuzz/findings).
findings = {}

here = os.path.dirname(os.path.abspath(__file__))
if len(sys.argv) > 1 and sys.argv[1] == "--findings":
    seeds, out = findings, os.path.join(here, "findings")
else:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)
for name, prog in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(prog))
print(f"{len(seeds)} seeds in {out}")
