// Hibernation's tunables that the snapshot reads, and its speed report.
#include "power.h"

#include <norvo/math64.h>
#include <norvo/mm.h>
#include <norvo/printk.h>
#include <norvo/time64.h>

// Preferred upper bound of the image, and memory kept free for drivers during the snapshot;
// both in bytes and written through /sys/power.
unsigned long image_size;
unsigned long reserved_size;

void hibernate_image_size_init(void)
{
	image_size = hibernate_image_size_default(totalram_pages);
}

void hibernate_reserved_size_init(void)
{
	reserved_size = 1024 * 1024;
}

void swsusp_show_speed(u64 start, u64 stop, unsigned int nr_pages, const char *msg)
{
	unsigned int centisecs = (u32)div_u64(stop - start, NSEC_PER_SEC / 100);
	u64 k, kps, mbps;
	u32 rest;

	if (!centisecs)
		centisecs = 1;
	k = (u64)nr_pages * (PAGE_SIZE / 1024);
	kps = div_u64(k * 100, centisecs);
	mbps = div_u64_rem(kps, 1000, &rest);
	pr_info("PM: %s %u kbytes in %u.%02u seconds (%u.%02u MB/s)\n", msg, (unsigned int)k,
		centisecs / 100, centisecs % 100, (unsigned int)mbps, rest / 10);
}
