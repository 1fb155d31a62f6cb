// The process file system's shared pieces.
#include <norvo/idr.h>
#include <norvo/gfp.h>
#include <norvo/errno.h>

// Inode numbers of the dynamic entries (namespace files among them) start here; the numbers
// below belong to the fixed entries.
#define PROC_DYNAMIC_FIRST 0xF0000000U

static DEFINE_IDA(proc_inum_ida);

// STAND-IN: the process file system hands out an inode number for a dynamic entry (a namespace file) from its pool, from PROC_DYNAMIC_FIRST up; 0 or -ENOMEM
extern "C" int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_simple_get(&proc_inum_ida, 0, 0xFFFFFFFFU - PROC_DYNAMIC_FIRST,
			       GFP_KERNEL);

	if (i < 0)
		return i == -ENOSPC ? -ENOMEM : i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

// STAND-IN: the process file system returns an inode number to its pool
extern "C" void proc_free_inum(unsigned int inum)
{
	ida_simple_remove(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}
