// A disk image in memory for the suites of the table parsers: a few sectors given by number,
// zeros elsewhere, sectors that fail to read, and a count of reads of another.
#pragma once
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/vmalloc.h>
#include <norvo/ktest_log.h>
#include <norvo/errno.h>
#include "check.h"

#define KT_IMAGE_SECTORS 16
#define KT_IMAGE_FAILS 4

struct kt_image {
	int nr;
	struct {
		sector_t n;
		unsigned char data[512];
	} sect[KT_IMAGE_SECTORS];
	sector_t fail_sector;
	sector_t fail_more[KT_IMAGE_FAILS];	// further unreadable sectors; ~0 = none
	sector_t count_sector;
	int counted_reads;
};

// One entry of a boot record: slot 0 to 3.
struct kt_entry {
	int slot;
	u8 boot, type;
	u32 start, size;
};

static struct kt_image *kt_img;
static part_sector_reader_t *kt_saved_reader;
static unsigned char kt_zero_sector[512];

static inline void kt_put32(unsigned char *p, u32 v)
{
	p[0] = v & 0xff;
	p[1] = (v >> 8) & 0xff;
	p[2] = (v >> 16) & 0xff;
	p[3] = v >> 24;
}

static unsigned char *kt_image_reader(struct parsed_partitions *, sector_t n, Sector *p)
{
	p->v = NULL;
	if (!kt_img || n == kt_img->fail_sector)
		return NULL;
	for (int i = 0; i < KT_IMAGE_FAILS; i++)
		if (n == kt_img->fail_more[i])
			return NULL;
	if (n == kt_img->count_sector)
		kt_img->counted_reads++;
	for (int i = 0; i < kt_img->nr; i++)
		if (kt_img->sect[i].n == n)
			return kt_img->sect[i].data;
	return kt_zero_sector;
}

static inline struct kt_image *kt_image_new(void)
{
	struct kt_image *img = (struct kt_image *)kzalloc(sizeof(*img), GFP_KERNEL);

	if (img) {
		img->fail_sector = ~(sector_t)0;
		for (int i = 0; i < KT_IMAGE_FAILS; i++)
			img->fail_more[i] = ~(sector_t)0;
		img->count_sector = ~(sector_t)0;
	}
	return img;
}

// The sector's bytes in the image, added zeroed when new; NULL when the image is full.
static inline unsigned char *kt_image_sector(struct kt_image *img, sector_t n)
{
	for (int i = 0; i < img->nr; i++)
		if (img->sect[i].n == n)
			return img->sect[i].data;
	if (img->nr == KT_IMAGE_SECTORS)
		return NULL;
	img->sect[img->nr].n = n;
	return img->sect[img->nr++].data;
}

// A boot record at sector `at` with the given entries and disk signature.
static inline void kt_record(struct kt_image *img, sector_t at, const struct kt_entry *e, int n,
			     u32 disksig)
{
	unsigned char *d = kt_image_sector(img, at);

	if (!d)
		return;
	kt_put32(d + 440, disksig);
	for (int i = 0; i < n; i++) {
		unsigned char *p = d + 446 + 16 * e[i].slot;

		p[0] = e[i].boot;
		p[4] = e[i].type;
		kt_put32(p + 8, e[i].start);
		kt_put32(p + 12, e[i].size);
	}
	d[510] = 0x55;
	d[511] = 0xaa;
}

static inline void kt_image_attach(struct kt_image *img)
{
	kt_img = img;
	kt_saved_reader = part_sector_reader;
	part_sector_reader = kt_image_reader;
}

static inline void kt_image_detach(void)
{
	kt_img = NULL;
	part_sector_reader = kt_saved_reader;
}

static inline void kt_put16(unsigned char *p, u16 v)
{
	p[0] = v & 0xff;
	p[1] = v >> 8;
}

static inline void kt_put64(unsigned char *p, u64 v)
{
	kt_put32(p, (u32)v);
	kt_put32(p + 4, (u32)(v >> 32));
}

static inline void kt_put32be(unsigned char *p, u32 v)
{
	p[0] = v >> 24;
	p[1] = (v >> 16) & 0xff;
	p[2] = (v >> 8) & 0xff;
	p[3] = v & 0xff;
}

static inline void kt_put16be(unsigned char *p, u16 v)
{
	p[0] = v >> 8;
	p[1] = v & 0xff;
}

static inline void kt_put64be(unsigned char *p, u64 v)
{
	kt_put32be(p, (u32)(v >> 32));
	kt_put32be(p + 4, (u32)v);
}

// The listing as check_partition printed it for the disk: the records since the cursor that
// begin with " NAME:", each with its newline; the parsers' own messages are other records.
static inline void kt_listing(struct ktest_log *log, char *buf, size_t size, const char *disk)
{
	char line[320], head[40];
	size_t used = 0;

	buf[0] = '\0';
	snprintf(head, sizeof(head), " %s:", disk);
	while (ktest_log_next(log, line, sizeof(line))) {
		// A record of several lines comes back with each later line's own level and time
		// stamp ("<6>[    1.000000] "): only the text counts.
		char *p = line;

		if (strncmp(p, head, strlen(head)))
			continue;
		while (*p) {
			char *nl = strchr(p, '\n');

			if (nl)
				*nl = '\0';
			used += scnprintf(buf + used, size - used, "%s\n", p);
			if (!nl)
				break;
			p = nl + 1;
			if (*p == '<' && strchr(p, ']'))
				p = strchr(p, ']') + 2;
		}
	}
}

// One parser on its own, with a logical block size the disk's queue would report; its result
// in *res, and the state (to be freed with free_partitions) when it found its table.
static inline struct parsed_partitions *kt_parse(struct gendisk *disk, unsigned int block_size,
						  int (*parser)(struct parsed_partitions *),
						  int *res, char *listing, size_t size)
{
	struct parsed_partitions *state =
		(struct parsed_partitions *)kzalloc(sizeof(*state), GFP_KERNEL);

	listing[0] = '\0';
	*res = -ENOMEM;
	if (!state)
		return NULL;
	state->limit = disk_max_parts(disk);
	// As check_partition allocates them, so that free_partitions frees them.
	state->parts = (decltype(state->parts))vzalloc(state->limit * sizeof(state->parts[0]));
	state->pp_buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!state->parts || !state->pp_buf) {
		kfree(state->pp_buf);
		vfree(state->parts);
		kfree(state);
		return NULL;
	}
	state->disk = disk;
	state->logical_block_size = block_size;
	disk_name(disk, 0, state->name);
	pp_append(state, " %s:", state->name);
	*res = parser(state);
	strlcpy(listing, state->pp_buf, size);
	kfree(state->pp_buf);
	if (*res <= 0) {
		free_partitions(state);
		return NULL;
	}
	return state;
}
