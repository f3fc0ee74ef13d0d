// The kernel interface of the host: everything driver code may use.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/atomic.h"
#include "host/bio.h"
#include "host/blkdev.h"
#include "host/debug.h"
#include "host/fs.h"
#include "host/hash.h"
#include "host/list.h"
#include "host/locks.h"
#include "host/mem.h"
#include "host/module.h"
#include "host/printk.h"
#include "host/rbtree.h"
#include "host/sched.h"
#include "host/slab.h"
#include "host/timekeeping.h"
#include "host/types.h"
#include "host/uaccess.h"
#include "host/wait.h"
