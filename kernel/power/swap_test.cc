// The hibernation image in a swap area on a memory disk: a stream of known pages written,
// compressed or not, marks the area and reads back intact, after which the area is plain swap
// again; a failed write or header read leaves the area as it was and gives the slots back;
// chains that leave the device or loop, a wrong checksum and a wrong block length are refused;
// an area too small for the image is refused without a trace. The stream is the test's own, so
// that nothing of the running machine is taken or overwritten.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include "../../mm/swap_fixture.h"
#include <norvo/moduleparam.h>
#include <norvo/bio.h>
#include <norvo/err.h>
#include <norvo/miscdevice.h>
#include "power.h"
#include "swap.h"

// An area big enough for an uncompressed image with its reserve.
#define IMG_AREA_PAGES 4096U
static const struct header_spec img_area = { "image area", 1, IMG_AREA_PAGES - 1, 0, {},
					      false, false, 0, NULL };

// ---- the test's stream ------------------------------------------------------------------------

static struct {
	unsigned long pages; // header included
	bool incompressible;
	unsigned long next;    // writer: the next page handed out
	unsigned long given;   // reader: places handed out
	unsigned long checked; // reader: places found holding their page
	bool intact;
	void *buf;
	void *want;
} st;

// Page i of the stream: a header naming the length, then pages that either compress well or
// not at all.
static void stream_page(unsigned long i, void *buf)
{
	u32 *w = (u32 *)buf;

	memset(buf, 0, PAGE_SIZE);
	if (!i) {
		((struct swsusp_info *)buf)->pages = st.pages;
		return;
	}
	u32 x = (u32)i * 2654435761u + 1;

	for (unsigned int j = 0; j < PAGE_SIZE / 4; j++) {
		if (st.incompressible) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			w[j] = x;
		} else {
			w[j] = (u32)i << 16 | (j & 7);
		}
	}
}

static unsigned long st_image_size(void) { return st.pages; }

static int st_read_next(struct snapshot_handle *h)
{
	if (st.next >= st.pages)
		return 0;
	stream_page(st.next++, st.buf);
	h->buffer = st.buf;
	return PAGE_SIZE;
}

// The page last handed out is checked when the reader asks for the next place.
static void st_check_given(void)
{
	if (st.checked < st.given) {
		stream_page(st.checked, st.want);
		if (memcmp(st.buf, st.want, PAGE_SIZE))
			st.intact = false;
		st.checked++;
	}
}

static int st_write_next(struct snapshot_handle *h)
{
	st_check_given();
	if (st.given >= st.pages)
		return 0;
	memset(st.buf, 0xa5, PAGE_SIZE);
	h->buffer = st.buf;
	h->sync_read = 0;
	st.given++;
	return PAGE_SIZE;
}

static void st_write_finalize(struct snapshot_handle *) { st_check_given(); }

static int st_image_loaded(struct snapshot_handle *)
{
	return st.checked == st.pages && st.intact;
}

static const struct swsusp_stream_ops test_stream = {
	.image_size = st_image_size,
	.read_next = st_read_next,
	.write_next = st_write_next,
	.write_finalize = st_write_finalize,
	.image_loaded = st_image_loaded,
};

static void stream_reset(unsigned long pages, bool incompressible)
{
	st.pages = pages;
	st.incompressible = incompressible;
	st.next = st.given = st.checked = 0;
	st.intact = true;
}

// ---- fixture ----------------------------------------------------------------------------------

static struct {
	int type;
	dev_t saved_dev;
	u64 saved_block;
	void *page; // scratch for the disk's pages
	void *header_before;
} fx;

static int *ramblk_param(const char *name)
{
	struct module *mod = find_module("ramblk");

	if (!mod)
		return NULL;
	for (unsigned int i = 0; i < mod->num_kp; i++)
		if (!strcmp(mod->kp[i].name, name))
			return (int *)mod->kp[i].arg;
	return NULL;
}

// Failures on pages [first, first + nr) of the disk, count of them (0: none).
static bool inject(unsigned int first, unsigned int nr, int count)
{
	int *sector = ramblk_param("error_sector"), *sectors = ramblk_param("error_sectors");
	int *left = ramblk_param("error_count");

	if (!sector || !sectors || !left)
		return false;
	*left = count;
	*sector = count ? (int)(first * 8) : -1;
	*sectors = (int)(nr * 8);
	return true;
}

// One page of disk 0, past the page cache.
static int disk_rw(int rw, u64 page_index, void *buf)
{
	struct block_device *bdev = blkdev_get_by_dev(disk_dev(0), FM_READ | FM_WRITE, NULL);
	struct bio *bio;
	int err;

	if (IS_ERR(bdev))
		return (int)PTR_ERR(bdev);
	bio = bio_alloc(GFP_KERNEL, 1);
	bio->bi_bdev = bdev;
	bio->bi_iter.bi_sector = (sector_t)(page_index * 8);
	bio_add_page(bio, virt_to_page(buf), PAGE_SIZE, 0);
	err = submit_bio_wait(rw, bio);
	bio_put(bio);
	blkdev_put(bdev, FM_READ | FM_WRITE);
	return err;
}

static struct swsusp_header *read_header(void)
{
	memset(fx.page, 0, PAGE_SIZE);
	if (disk_rw(READ, 0, fx.page))
		return NULL;
	return (struct swsusp_header *)fx.page;
}

#define SETUP_CHECK(t, cond)                                             \
	do {                                                             \
		if (!(cond)) {                                           \
			KTEST_EXPECT_MSG(t, false, "setup: %s", #cond); \
			return false;                                    \
		}                                                        \
	} while (0)

static bool setup(struct ktest *t, const struct header_spec &area)
{
	// A rotating disk hands out its slots from the area's start, so every image lands on the
	// pages the memory disk already holds; a solid-state area's clusters move each write to
	// fresh ones, and a small guest cannot back the whole area.
	SETUP_CHECK(t, disks_with(t, "rotational=1"));
	KTEST_EXPECT_EQ(t, write_header(0, area), 0L);
	SETUP_CHECK(t, swapon_disk(0, 0) == 0);
	fx.type = swap_type_of(disk_dev(0), 0, NULL);
	SETUP_CHECK(t, fx.type >= 0);
	fx.saved_dev = swsusp_resume_device;
	fx.saved_block = swsusp_resume_block;
	swsusp_resume_device = disk_dev(0);
	swsusp_resume_block = 0;
	st.buf = (void *)__get_free_page(GFP_KERNEL);
	st.want = (void *)__get_free_page(GFP_KERNEL);
	fx.page = (void *)__get_free_page(GFP_KERNEL);
	fx.header_before = (void *)__get_free_page(GFP_KERNEL);
	SETUP_CHECK(t, st.buf && st.want && fx.page && fx.header_before);
	SETUP_CHECK(t, read_header());
	memcpy(fx.header_before, fx.page, PAGE_SIZE);
	swsusp_stream = &test_stream;
	return true;
}

static void teardown(struct ktest *t)
{
	inject(0, 0, 0);
	free_all_swap_pages(fx.type);
	KTEST_EXPECT_EQ(t, swapoff_disk(0), 0L);
	default_disks(t);
	swsusp_resume_device = fx.saved_dev;
	swsusp_resume_block = fx.saved_block;
	void *pages[] = { st.buf, st.want, fx.page, fx.header_before };

	for (void *p : pages)
		if (p)
			free_page((unsigned long)p);
	st.buf = st.want = fx.page = fx.header_before = NULL;
}

// The snapshot, which the cases stand in for while they run.
static const struct swsusp_stream_ops *real_stream;

static bool begin(struct ktest *t, const struct header_spec &area)
{
	real_stream = swsusp_stream;
	if (setup(t, area))
		return true;
	swsusp_stream = real_stream;
	return false;
}

static void end(struct ktest *t)
{
	teardown(t);
	swsusp_stream = real_stream;
}

static bool header_is_plain(struct swsusp_header *h)
{
	return h && !memcmp(h->sig, SWAP_SIG_V2, 10);
}

// ---- cases ----------------------------------------------------------------------------------

struct round_trip {
	const char *what;
	unsigned long pages;
	bool nocompress;
	bool incompressible;
	bool two_map_pages; // the stream needs more than one swap-map page
};

static void image_round_trips(struct ktest *t)
{
	static const struct round_trip cases[] = {
		{ "compressed, whole blocks", 1 + 3 * 32, false, false, false },
		{ "compressed, one page past whole blocks", 1 + 3 * 32 + 1, false, false, false },
		{ "compressed, incompressible, past one map page", 1 + 600, false, true, true },
		{ "uncompressed, one map page not yet full", 510, true, false, false },
		// The 511th entry fills the page, and the next one is started at once.
		{ "uncompressed, a full map page", 511, true, false, true },
		{ "uncompressed, one page into the second map page", 512, true, false, true },
	};

	KTEST_ASSERT(t, begin(t, img_area));
	const unsigned int free0 = count_swap_pages(fx.type, 1);

	for (const auto &c : cases) {
		const unsigned int flags =
			c.nocompress ? IMAGE_FLAG_NOCOMPRESS : IMAGE_FLAG_CRC32;
		struct swsusp_header *h;
		unsigned int got_flags = 0;

		stream_reset(c.pages, c.incompressible);
		KTEST_EXPECT_MSG(t, swsusp_write(flags) == 0, "%s: write", c.what);
		KTEST_EXPECT_MSG(t, st.next == c.pages, "%s: %lu of %lu pages taken", c.what,
				 st.next, c.pages);
		KTEST_EXPECT_MSG(t, swsusp_swap_in_use(), "%s: slots held", c.what);
		h = read_header();
		KTEST_ASSERT(t, h);
		KTEST_EXPECT_MSG(t, !memcmp(h->sig, HIBERNATE_SIG, 10), "%s: marked", c.what);
		KTEST_EXPECT_MSG(t, !memcmp(h->orig_sig, SWAP_SIG_V2, 10), "%s: kept", c.what);
		KTEST_EXPECT_MSG(t, h->flags == flags, "%s: flags %x", c.what, h->flags);
		KTEST_EXPECT_MSG(t, !memcmp(h->reserved, fx.header_before, sizeof(h->reserved)),
				 "%s: the area's own header data changed", c.what);
		const u64 first_map = h->image;

		KTEST_EXPECT_MSG(t, first_map > 0 && first_map < IMG_AREA_PAGES, "%s: image at %llu",
				 c.what, (unsigned long long)first_map);
		KTEST_ASSERT(t, disk_rw(READ, first_map, fx.page) == 0);
		const struct swap_map_page *map = (const struct swap_map_page *)fx.page;

		KTEST_EXPECT_MSG(t, (map->next_swap != 0) == c.two_map_pages,
				 "%s: next map page %llu", c.what, (unsigned long long)map->next_swap);

		KTEST_EXPECT_MSG(t, swsusp_check() == 0, "%s: found", c.what);
		KTEST_EXPECT_MSG(t, header_is_plain(read_header()), "%s: plain swap at once", c.what);
		KTEST_EXPECT_MSG(t, swsusp_read(&got_flags) == 0, "%s: read", c.what);
		swsusp_close();
		KTEST_EXPECT_MSG(t, got_flags == flags, "%s: flags read %x", c.what, got_flags);
		KTEST_EXPECT_MSG(t, st.checked == c.pages && st.intact, "%s: %lu pages, intact %d",
				 c.what, st.checked, st.intact);
		free_all_swap_pages(fx.type);
		KTEST_EXPECT_MSG(t, count_swap_pages(fx.type, 1) == free0, "%s: slots back", c.what);
	}
	end(t);
}

struct failure {
	const char *what;
	unsigned int first, nr; // pages whose I/O fails once
	bool spoil_signature;
	int want;
	const char *message;
};

// The area is left exactly as it was and every slot the writer took is given back.
static void failed_write_leaves_the_area(struct ktest *t)
{
	static const struct failure cases[] = {
		{ "a stream page cannot be written", 1, IMG_AREA_PAGES - 1, false, -EIO, NULL },
		{ "the header cannot be read", 0, 1, false, -EIO, NULL },
		{ "the header carries no swap signature", 0, 0, true, -ENODEV,
		  "PM: Swap header not found!" },
	};

	KTEST_ASSERT(t, begin(t, img_area));
	const unsigned int free0 = count_swap_pages(fx.type, 1);

	for (const auto &c : cases) {
		struct ktest_log log;

		if (c.spoil_signature) {
			KTEST_ASSERT(t, read_header());
			memcpy(((struct swsusp_header *)fx.page)->sig, "NOTASWAP!!", 10);
			KTEST_ASSERT(t, disk_rw(WRITE, 0, fx.page) == 0);
		}
		KTEST_ASSERT(t, read_header());
		memcpy(fx.header_before, fx.page, PAGE_SIZE);
		stream_reset(1 + 40, false);
		if (c.nr)
			KTEST_ASSERT(t, inject(c.first, c.nr, 1));
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, swsusp_write(IMAGE_FLAG_CRC32) == c.want, "%s", c.what);
		if (c.message)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.message) == 1, "%s: message",
					 c.what);
		inject(0, 0, 0);
		KTEST_ASSERT(t, read_header());
		KTEST_EXPECT_MSG(t, !memcmp(fx.page, fx.header_before, PAGE_SIZE),
				 "%s: the header changed", c.what);
		KTEST_EXPECT_MSG(t, !swsusp_swap_in_use(), "%s: slots still held", c.what);
		KTEST_EXPECT_MSG(t, count_swap_pages(fx.type, 1) == free0, "%s: %u free, was %u",
				 c.what, count_swap_pages(fx.type, 1), free0);
		if (c.spoil_signature) {
			memcpy(((struct swsusp_header *)fx.page)->sig, SWAP_SIG_V2, 10);
			KTEST_ASSERT(t, disk_rw(WRITE, 0, fx.page) == 0);
		}
	}
	end(t);
}

enum damage { LOOP_ON_ITSELF, LOOP_TO_FIRST, MAP_OFF_DEVICE, IMAGE_OFF_DEVICE, ENTRY_OFF_DEVICE,
	      WRONG_CRC, BLOCK_LENGTH_ZERO };

struct damaged {
	const char *what;
	enum damage how;
	bool nocompress;
	int want;
	const char *message;
};

// Patches the written image on the disk; false when it could not.
static bool spoil(const struct damaged &c)
{
	struct swsusp_header *h = read_header();
	struct swap_map_page *map = (struct swap_map_page *)st.want;
	const u64 first = h ? h->image : 0;

	if (!h)
		return false;
	if (c.how == IMAGE_OFF_DEVICE || c.how == WRONG_CRC) {
		if (c.how == IMAGE_OFF_DEVICE)
			h->image = (u64)DISK_PAGES * 4;
		else
			h->crc32 ^= 1;
		return disk_rw(WRITE, 0, h) == 0;
	}
	if (disk_rw(READ, first, map))
		return false;
	switch (c.how) {
	case LOOP_ON_ITSELF:
		map->next_swap = first;
		break;
	case LOOP_TO_FIRST: {
		const u64 second = map->next_swap;

		if (!second || disk_rw(READ, second, map))
			return false;
		map->next_swap = first;
		return disk_rw(WRITE, second, map) == 0;
	}
	case MAP_OFF_DEVICE:
		map->next_swap = (u64)DISK_PAGES + 5;
		break;
	case ENTRY_OFF_DEVICE:
		map->entries[3] = 1ULL << 40;
		break;
	case BLOCK_LENGTH_ZERO: {
		// Entry 0 is the stream's header page; entry 1 begins the first block.
		const u64 block = map->entries[1];

		if (!block || disk_rw(READ, block, fx.page))
			return false;
		*(u32 *)fx.page = 0;
		return disk_rw(WRITE, block, fx.page) == 0;
	}
	default:
		return false;
	}
	return disk_rw(WRITE, first, map) == 0;
}

// A damaged image is refused, and the area is plain swap again all the same.
static void damaged_images_are_refused(struct ktest *t)
{
	static const struct damaged cases[] = {
		{ "a map page names itself", LOOP_ON_ITSELF, true, -EINVAL, NULL },
		{ "the second map page names the first", LOOP_TO_FIRST, true, -EINVAL, NULL },
		{ "a map page past the device", MAP_OFF_DEVICE, true, -EINVAL, NULL },
		{ "the image past the device", IMAGE_OFF_DEVICE, true, -EINVAL, NULL },
		{ "a stream page past the device", ENTRY_OFF_DEVICE, true, -EINVAL, NULL },
		{ "the checksum does not match", WRONG_CRC, false, -ENODATA,
		  "PM: Invalid image CRC32!" },
		{ "a block of length 0", BLOCK_LENGTH_ZERO, false, -1,
		  "PM: Invalid LZO compressed length" },
	};

	KTEST_ASSERT(t, begin(t, img_area));
	for (const auto &c : cases) {
		struct ktest_log log;
		unsigned int flags = 0;

		stream_reset(c.nocompress ? 600 : 1 + 100, false);
		KTEST_ASSERT(t, swsusp_write(c.nocompress ? IMAGE_FLAG_NOCOMPRESS
							  : IMAGE_FLAG_CRC32) == 0);
		KTEST_EXPECT_MSG(t, spoil(c), "%s: could not damage the image", c.what);
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, swsusp_check() == 0, "%s: found", c.what);
		KTEST_EXPECT_MSG(t, swsusp_read(&flags) == c.want, "%s", c.what);
		swsusp_close();
		if (c.message)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.message) == 1, "%s: message",
					 c.what);
		KTEST_EXPECT_MSG(t, header_is_plain(read_header()), "%s: not plain swap", c.what);
		free_all_swap_pages(fx.type);
	}
	end(t);
}

// Without an image the area is left alone; an image is dropped by unmarking it, once.
static void unmark_and_check_without_image(struct ktest *t)
{
	struct ktest_log log;

	KTEST_ASSERT(t, begin(t, img_area));
	const unsigned int free0 = count_swap_pages(fx.type, 1);

	KTEST_EXPECT_EQ(t, swsusp_check(), -EINVAL);
	KTEST_ASSERT(t, read_header());
	KTEST_EXPECT(t, !memcmp(fx.page, fx.header_before, PAGE_SIZE));
	stream_reset(1 + 64, false);
	KTEST_ASSERT(t, swsusp_write(IMAGE_FLAG_CRC32) == 0);
	KTEST_EXPECT(t, count_swap_pages(fx.type, 1) < free0);
	KTEST_EXPECT_EQ(t, swsusp_unmark(), 0);
	KTEST_ASSERT(t, read_header());
	KTEST_EXPECT(t, header_is_plain((struct swsusp_header *)fx.page));
	KTEST_EXPECT(t, !swsusp_swap_in_use());
	KTEST_EXPECT_EQ(t, count_swap_pages(fx.type, 1), free0);
	ktest_log_start(&log);
	KTEST_EXPECT_EQ(t, swsusp_unmark(), -ENODEV);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "PM: Cannot find swsusp signature!"), 1);
	end(t);
}

// An area too small: refused up front uncompressed, out of slots during a compressed write;
// either way nothing is marked or held.
static void too_little_swap(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags;
		unsigned long pages;
		const char *message;
	} cases[] = {
		{ "uncompressed, image plus reserve above the free slots", IMAGE_FLAG_NOCOMPRESS, 40,
		  "PM: Not enough free swap" },
		{ "compressed, more pages than slots", IMAGE_FLAG_CRC32, AREA_PAGES + 200, NULL },
	};

	KTEST_ASSERT(t, begin(t, good));
	const unsigned int free0 = count_swap_pages(fx.type, 1);

	for (const auto &c : cases) {
		struct ktest_log log;

		stream_reset(c.pages, true);
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, swsusp_write(c.flags) == -ENOSPC, "%s", c.what);
		if (c.message)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.message) == 1, "%s: message",
					 c.what);
		KTEST_EXPECT_MSG(t, header_is_plain(read_header()), "%s: marked", c.what);
		KTEST_EXPECT_MSG(t, count_swap_pages(fx.type, 1) == free0, "%s: slots held", c.what);
	}
	end(t);
}

// The snapshot device's swap commands, as a user-space hibernation tool uses them: slots of the
// area it names, handed out as byte offsets on the device and given back on command or at close.
static long snapshot_cmd(long fd, unsigned int cmd, void *arg)
{
	return sys_ioctl((unsigned int)fd, cmd, (unsigned long)ktest_user_ptr(arg));
}

static void snapshot_device_hands_out_slots(struct ktest *t)
{
	struct {
		s64 offset;
		u32 dev;
	} __attribute__((packed)) area = { 0, 0 };
	s64 avail = 0, slot[3] = {};
	long fd;

	KTEST_ASSERT(t, begin(t, img_area));
	const unsigned int free0 = count_swap_pages(fx.type, 1);
	mm_segment_t old = get_fs();

	set_fs(KERNEL_DS);
	if (!ktest_mode_of("/kt-snapshot"))
		KTEST_EXPECT_EQ(t, sys_mknod(ktest_user_str("/kt-snapshot"), S_IFCHR | 0600,
					     new_encode_dev(MKDEV(10, SNAPSHOT_MINOR))),
				0L);
	fd = sys_open(ktest_user_str("/kt-snapshot"), O_RDONLY, 0);
	KTEST_EXPECT(t, fd >= 0);
	if (fd >= 0) {
		area.dev = new_encode_dev(disk_dev(0));
		KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x400C330Du, &area), 0L);
		KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x80083313u, &avail), 0L);
		KTEST_EXPECT_EQ(t, avail, (s64)free0 * PAGE_SIZE);
		for (int i = 0; i < 3; i++) {
			KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x80083314u, &slot[i]), 0L);
			KTEST_EXPECT(t, slot[i] > 0 && slot[i] % PAGE_SIZE == 0 &&
						slot[i] / PAGE_SIZE < IMG_AREA_PAGES);
			for (int j = 0; j < i; j++)
				KTEST_EXPECT(t, slot[i] != slot[j]);
		}
		KTEST_EXPECT_EQ(t, count_swap_pages(fx.type, 1), free0 - 3);
		// The area cannot change under slots already handed out.
		KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x400C330Du, &area), (long)-EPERM);
		KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x3309u, NULL), 0L);
		KTEST_EXPECT_EQ(t, count_swap_pages(fx.type, 1), free0);
		KTEST_EXPECT(t, !swsusp_swap_in_use());
		KTEST_EXPECT_EQ(t, snapshot_cmd(fd, 0x80083314u, &slot[0]), 0L);
		ktest_close_now(fd);
		KTEST_EXPECT_EQ(t, count_swap_pages(fx.type, 1), free0);
	}
	set_fs(old);
	end(t);
}

// Pages of [addr, addr + n pages) whose entries name a swap slot.
static unsigned int swapped_out(struct mm_struct *mm, unsigned long addr, unsigned int n)
{
	unsigned int out = 0;

	for (unsigned int i = 0; i < n; i++) {
		spinlock_t *ptl;
		pte_t *pte = kt_pte(mm, addr + i * PAGE_SIZE, &ptl);

		if (!pte)
			continue;
		if (!pte_none(*pte) && !pte_present(*pte))
			out++;
		kt_pte_done(pte, ptl);
	}
	return out;
}

// Hibernation makes room for its image with anonymous memory too: asked for more than the page
// cache holds, the shrinking writes a process's pages to swap, and they come back intact.
static void shrinking_swaps_out_anonymous_pages(struct ktest *t)
{
	// Small beside the 32 MB machine too, whose own reclaim must not have taken them already.
	const unsigned int n = 512;

	KTEST_ASSERT(t, begin(t, img_area));
	struct mm_struct *mm = user_mm_enter();

	KTEST_ASSERT(t, mm);
	KTEST_ASSERT(t, anon_mmap(KT_ADDR, n * PAGE_SIZE, RW, PRIV) == (long)KT_ADDR);
	const unsigned long out0 = vm_event(PSWPOUT);

	fill_pages(KT_ADDR, n, 0x5100);
	const unsigned long want = global_page_state(NR_ACTIVE_FILE) +
				   global_page_state(NR_INACTIVE_FILE) + n;
	const unsigned long freed = shrink_all_memory(want);
	const unsigned int gone = swapped_out(mm, KT_ADDR, n);

	KTEST_EXPECT_MSG(t, gone >= n / 2, "%u of %u pages swapped out, %lu pages freed", gone, n,
			 freed);
	KTEST_EXPECT(t, vm_event(PSWPOUT) - out0 >= gone);
	KTEST_EXPECT(t, !(current->flags & PF_MEMALLOC));
	bool intact = true;

	for (unsigned int i = 0; i < n && intact; i++)
		intact = get_user_u32(KT_ADDR + i * PAGE_SIZE) == 0x5100 + i * 1000;
	KTEST_EXPECT(t, intact);
	user_mm_leave(mm);
	end(t);
}

KTEST_SUITE(swap_image, KTEST_CASE(image_round_trips), KTEST_CASE(failed_write_leaves_the_area),
	    KTEST_CASE(damaged_images_are_refused), KTEST_CASE(unmark_and_check_without_image),
	    KTEST_CASE(too_little_swap), KTEST_CASE(snapshot_device_hands_out_slots),
	    KTEST_CASE(shrinking_swaps_out_anonymous_pages));
