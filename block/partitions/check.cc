// The partition-table probe: each parser of the list in turn until one knows the disk's table,
// and the one-line listing of what it found.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/slab.h>
#include <norvo/ctype.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/gfp.h>
#include <norvo/mm.h>
#include <norvo/vmalloc.h>
#include <norvo/export.h>
#include "check.h"
#include "../genhd_internal.h"

// Runs the parsers over one disk, all filling the same parsed_partitions with slots and listing
// text. They read through read_part_sector, record through put_partition and return positive for a
// table, 0 for none and negative for an error. The first positive result ends the probe, and the
// caller then owns the state and releases it with free_partitions. Otherwise check_partition frees
// it and returns NULL or an ERR_PTR.
int warn_no_part = 1;

// The order matters: GPT before the MBR whose protective entry it owns, LDM before the MBR whose
// 0x42 entry hides its database, the labels without a boot signature after both.
static int (*check_part[])(struct parsed_partitions *) = {
	adfspart_check_ICS,
	efi_partition,
	sgi_partition,
	ldm_partition,
	msdos_partition,
	osf_partition,
	sun_partition,
	amiga_partition,
	atari_partition,
	mac_partition,
	ultrix_partition,
	karma_partition,
	NULL,
};

u64 part_dev_bytes(struct parsed_partitions *state)
{
	if (state->bdev)
		return bdev_size_bytes(state->bdev);
	return (u64)get_capacity(state->disk) << 9;
}

void pp_append(struct parsed_partitions *state, const char *fmt, ...)
{
	size_t used = strlen(state->pp_buf);
	va_list args;

	// Past this test at least two bytes remain, room for one character and the terminator.
	if (used >= PAGE_SIZE - 1)
		return;
	va_start(args, fmt);
	vscnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, args);
	va_end(args);
}

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	// The array has exactly limit elements, so a slot beyond them is dropped without a word in the
	// listing.
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		pp_append(p, " %s%d", p->name, n);
	}
}

void put_dev_sector(Sector p)
{
	if (p.v)
		put_page(p.v);
}
EXPORT_SYMBOL(put_dev_sector);

static unsigned char *bdev_sector_reader(struct parsed_partitions *state, sector_t n, Sector *p)
{
	return read_dev_sector(state->bdev, n, p);
}

part_sector_reader_t *part_sector_reader = bdev_sector_reader;

unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
	// The bound sits in front of the replaceable reader, so it holds for any reader installed. The
	// flag outlives the parser that set it, and the cleared pointer lets put_dev_sector do
	// nothing.
	if (n >= get_capacity(state->disk)) {
		state->access_beyond_eod = true;
		p->v = NULL;
		return NULL;
	}
	return part_sector_reader(state, n, p);
}

static struct parsed_partitions *allocate_partitions(struct gendisk *hd)
{
	struct parsed_partitions *state;
	int nr;

	state = (struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return NULL;
	nr = disk_max_parts(hd);
	state->parts = (decltype(state->parts))vzalloc(nr * sizeof(state->parts[0]));
	if (!state->parts) {
		kfree(state);
		return NULL;
	}
	state->limit = nr;
	return state;
}

void free_partitions(struct parsed_partitions *state)
{
	vfree(state->parts);
	kfree(state);
}

struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev)
{
	struct parsed_partitions *state;
	int i, res, err;

	state = allocate_partitions(hd);
	if (!state)
		return NULL;
	state->pp_buf = (char *)__get_free_page(GFP_KERNEL);
	if (!state->pp_buf) {
		free_partitions(state);
		return NULL;
	}
	state->pp_buf[0] = '\0';
	state->bdev = bdev;
	state->disk = hd;
	state->logical_block_size = disk_logical_block_size(hd);

	disk_name(hd, 0, state->name);
	pp_append(state, " %s:", state->name);
	// A name ending in a digit is cut to "p", so slot 1 is listed as "p1"; "ktsda" gives "ktsda1".
	if (isdigit(state->name[strlen(state->name) - 1]))
		snprintf(state->name, BDEVNAME_SIZE, "p");

	i = res = err = 0;
	while (!res && check_part[i]) {
		// Clears what an earlier parser recorded before it gave up, so the caller sees the slots
		// of the successful one alone.
		memset(state->parts, 0, state->limit * sizeof(state->parts[0]));
		res = check_part[i++](state);
		if (res < 0) {
			// A read failed: remember it and let the other parsers try.
			err = res;
			res = 0;
		}
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->pp_buf);
		free_page((unsigned long)state->pp_buf);
		return state;
	}
	// A read past the end replaces whatever error a parser returned, but matters only when no
	// table was found.
	if (state->access_beyond_eod)
		err = -ENOSPC;
	if (err) {
		if (warn_no_part)
			pp_append(state, " unable to read partition table\n");
		printk(KERN_INFO "%s", state->pp_buf);
	}
	free_page((unsigned long)state->pp_buf);
	free_partitions(state);
	return err ? (struct parsed_partitions *)ERR_PTR(err) : NULL;
}
