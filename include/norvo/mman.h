// The values of the mapping system calls that user space passes: protections, mapping flags,
// remap, sync, lock and advice codes.
#pragma once
#include <norvo/types.h>
#include <norvo/linkage.h>
#include <norvo/compiler.h>

#define PROT_NONE 0x0
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_ATOMIC_OPS 0x8
#define PROT_GROWS_DOWN 0x01000000
#define PROT_GROWS_UP 0x02000000

#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_TYPE 0x0f
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20
#define MAP_GROWS_DOWN 0x0100
#define MAP_DENY_WRITE 0x0800
#define MAP_EXEC_IMAGE 0x1000
#define MAP_LOCK_PAGES 0x2000
#define MAP_NO_RESERVE 0x4000
#define MAP_PREFAULT 0x8000
#define MAP_NO_BLOCK 0x10000
#define MAP_HUGE_PAGES 0x40000
// Bits 26 and up of the flags: log2 of the huge-page size (0: the default size).
#define MAP_HUGE_SHIFT 26
#define MAP_HUGE_MASK 0x3f

#define REMAP_MAY_MOVE 1
#define REMAP_FIXED_ADDR 2

#define MS_ASYNC 1
#define MS_INVALIDATE 2
#define MS_SYNC 4

#define MCL_CURRENT 1
#define MCL_FUTURE 2

#define MEMADV_NORMAL 0
#define MEMADV_RANDOM 1
#define MEMADV_SEQUENTIAL 2
#define MEMADV_WILL_NEED 3
#define MEMADV_DONT_NEED 4
#define MEMADV_REMOVE 9
#define MEMADV_DONT_FORK 10
#define MEMADV_DO_FORK 11
#define MEMADV_MERGEABLE 12
#define MEMADV_UNMERGEABLE 13
#define MEMADV_HUGEPAGE 14
#define MEMADV_NO_HUGEPAGE 15
#define MEMADV_DONT_DUMP 16
#define MEMADV_DO_DUMP 17
#define MEMADV_HW_POISON 100
#define MEMADV_SOFT_OFFLINE 101

// The old mmap call's argument block.
struct mmap_arg_struct {
	unsigned long addr;
	unsigned long len;
	unsigned long prot;
	unsigned long flags;
	unsigned long fd;
	unsigned long offset;
};
static_assert(sizeof(struct mmap_arg_struct) == 24);
