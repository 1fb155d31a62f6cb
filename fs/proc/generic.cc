// The process file system's shared pieces.
#include <norvo/bitops.h>
#include <norvo/spinlock.h>
#include <norvo/errno.h>

// Inode numbers of the dynamic entries (namespace files among them) start here; the numbers
// below belong to the fixed entries.
#define PROC_DYNAMIC_FIRST 0xF0000000U
#define PROC_DYNAMIC_NUMBERS 65536U

// Numbers are also freed from RCU callbacks (the last put of a namespace): interrupts off.
static DEFINE_SPINLOCK(proc_inum_lock);
static unsigned long proc_inum_map[PROC_DYNAMIC_NUMBERS / BITS_PER_LONG];

// STAND-IN: the process file system hands out an inode number for a dynamic entry (a namespace file) from its pool, from PROC_DYNAMIC_FIRST up; 0 or -ENOMEM. Until it exists a fixed bitmap holds the numbers, so that no allocation is kept between uses
extern "C" int proc_alloc_inum(unsigned int *inum)
{
	unsigned long i, flags;

	spin_lock_irqsave(&proc_inum_lock, flags);
	i = find_first_zero_bit(proc_inum_map, PROC_DYNAMIC_NUMBERS);
	if (i < PROC_DYNAMIC_NUMBERS)
		__set_bit(i, proc_inum_map);
	spin_unlock_irqrestore(&proc_inum_lock, flags);
	if (i >= PROC_DYNAMIC_NUMBERS)
		return -ENOMEM;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

// STAND-IN: the process file system returns an inode number to its pool
extern "C" void proc_free_inum(unsigned int inum)
{
	unsigned long flags;

	spin_lock_irqsave(&proc_inum_lock, flags);
	__clear_bit(inum - PROC_DYNAMIC_FIRST, proc_inum_map);
	spin_unlock_irqrestore(&proc_inum_lock, flags);
}
