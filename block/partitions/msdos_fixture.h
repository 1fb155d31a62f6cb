// A disk image in memory for the suites of the table parsers: a few sectors given by number,
// zeros elsewhere, one sector that fails to read, and a count of reads of another.
#pragma once
#include <norvo/genhd.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include "check.h"

#define KT_IMAGE_SECTORS 8

struct kt_image {
	int nr;
	struct {
		sector_t n;
		unsigned char data[512];
	} sect[KT_IMAGE_SECTORS];
	sector_t fail_sector;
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
