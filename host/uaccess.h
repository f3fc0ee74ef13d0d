// Access to the memory of the calling process.
//
// A user address is valid only for the tasks of the process that mapped it
// (user side: u_alloc/u_map, host/user.h). Any other address, or an address
// of another process, faults: nothing is copied for the faulting range.
#pragma once

#include <source_location>

#include "host/types.h"

// Both return the number of bytes NOT copied (0 on success). May sleep
// (page faults). Fault points "copy_from_user" and "copy_to_user".
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
                             std::source_location loc = std::source_location::current());
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n,
                           std::source_location loc = std::source_location::current());
// True when [addr, addr + size) lies in the calling process's memory.
bool access_ok(const void __user *addr, unsigned long size);
