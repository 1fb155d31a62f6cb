// /dev/hpet against a fixture block (plain memory standing in for the registers, so that the
// counter holds whatever a case puts there) registered beside the machine's own block, and the
// refusals of blocks that cannot be used.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/hpet.h>
#include <norvo/fs.h>
#include <norvo/fdtable.h>
#include <norvo/file.h>
#include <norvo/mm_types.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include <norvo/capability.h>
#include <norvo/cred.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/io.h>
#include "hpet_internal.h"

#define FIXTURE_TIMERS 3
// The period of a 14.31818 MHz counter, as the first HPETs had.
#define FIXTURE_PERIOD 69841279u

struct hpet_fixture {
	u32 regs[HPET_MMAP_SIZE / 4];
	unsigned long phys;
	struct hpets *block;
	struct hpets **link; // where the block was appended
};

static void fixture_set(struct hpet_fixture *f, unsigned int off, u32 v)
{
	f->regs[off / 4] = v;
}

static u32 fixture_get(struct hpet_fixture *f, unsigned int off)
{
	return f->regs[off / 4];
}

// A block of ntimer timers with the given period; timer 2 can run periodically. Every address
// is one no real block has.
static void fixture_init(struct hpet_fixture *f, unsigned int ntimer, u32 period)
{
	static unsigned long next_phys = 0xfebf0000;

	memset(f->regs, 0, sizeof(f->regs));
	f->phys = next_phys;
	next_phys += 0x1000;
	f->block = NULL;
	f->link = NULL;
	fixture_set(f, HPET_ID, ((ntimer - 1) << HPET_ID_NUMBER_SHIFT) | HPET_ID_LEGSUP);
	fixture_set(f, HPET_PERIOD, period);
	fixture_set(f, HPET_Tn_CFG(2), HPET_TN_PERIODIC_CAP);
}

static void fixture_data(struct hpet_fixture *f, struct hpet_data *hd, unsigned int nirqs,
			 unsigned int reserved)
{
	memset(hd, 0, sizeof(*hd));
	hd->hd_phys_address = f->phys;
	hd->hd_address = (void __iomem *)f->regs;
	hd->hd_nirqs = (unsigned short)nirqs;
	hd->hd_state = reserved;
}

static unsigned int hpet_count_blocks(void)
{
	unsigned int n = 0;

	for (struct hpets *hp = hpets; hp; hp = hp->hp_next)
		n++;
	return n;
}

// Registered with every timer reserved (so that the calibration, which needs a moving counter,
// has nothing to measure), then the cases free what they use.
static bool fixture_register(struct ktest *t, struct hpet_fixture *f)
{
	struct hpet_data hd;
	struct hpets **link = &hpets;

	fixture_init(f, FIXTURE_TIMERS, FIXTURE_PERIOD);
	fixture_data(f, &hd, FIXTURE_TIMERS, (1u << FIXTURE_TIMERS) - 1);
	while (*link)
		link = &(*link)->hp_next;
	KTEST_EXPECT_EQ(t, hpet_alloc(&hd), 0);
	if (!*link)
		return false;
	f->link = link;
	f->block = *link;
	return true;
}

// Blocks are never removed; the fixture's leaves the list behind the test's back.
static void fixture_unregister(struct hpet_fixture *f)
{
	if (f->link) {
		*f->link = NULL;
		kfree(f->block);
	}
}

static void blocks_that_cannot_be_used(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int id_timers, nirqs;
		u32 period;
	} cases[] = {
		{ "period 0", 3, 3, 0 },
		{ "period below 100,000 fs", 3, 3, 99999 },
		{ "period above 100,000,000 fs", 3, 3, 100000001 },
		{ "more timers described than the block has", 3, 4, FIXTURE_PERIOD },
		{ "fewer timers described than the block has", 3, 2, FIXTURE_PERIOD },
	};
	static struct hpet_fixture f;
	struct hpet_data hd;
	unsigned int before = hpet_count_blocks();

	for (const auto &c : cases) {
		fixture_init(&f, c.id_timers, c.period);
		fixture_data(&f, &hd, c.nirqs, 0x7);
		KTEST_EXPECT_MSG(t, hpet_alloc(&hd) == -ENODEV, "%s", c.what);
		KTEST_EXPECT_EQ(t, hpet_count_blocks(), before);
	}
}

// The machine's block, registered at start-up, is not registered a second time.
static void duplicate_block_ignored(struct ktest *t)
{
	struct hpet_data hd;
	unsigned int before = hpet_count_blocks();

	KTEST_ASSERT(t, hpets);
	memset(&hd, 0, sizeof(hd));
	hd.hd_phys_address = hpets->hp_hpet_phys;
	hd.hd_address = hpets->hp_hpet;
	hd.hd_nirqs = (unsigned short)hpets->hp_ntimer;
	KTEST_EXPECT_EQ(t, hpet_alloc(&hd), 0);
	KTEST_EXPECT_EQ(t, hpet_count_blocks(), before);
}

static long hpet_open_node(const char *path, int flags)
{
	return sys_open(ktest_user_str(path), flags, 0);
}

static long hpet_ioctl_fd(long fd, unsigned int cmd, unsigned long arg)
{
	return sys_ioctl((unsigned int)fd, cmd, arg);
}

// Opens take the free timers in block order, then timer order; the fixture's timer answers the
// frequency and info requests from its counter period.
static void opens_and_requests(struct ktest *t)
{
	static struct hpet_fixture f;
	static struct hpet_info info;
	struct hpet_dev *mine;
	long fds[4], extra;
	unsigned int nfds = 0;
	u32 word;

	KTEST_ASSERT(t, ktest_mount_devtmpfs("/hpet-devtmpfs") == 0);
	KTEST_ASSERT(t, fixture_register(t, &f));
	KTEST_EXPECT_EQ(t, f.block->hp_tick_freq, 14318180ull);
	mine = &f.block->hp_dev[2];
	mine->hd_flags = 0;
	init_waitqueue_head(&mine->hd_waitqueue);

	KTEST_EXPECT_EQ(t, hpet_open_node("/hpet-devtmpfs/hpet", O_RDWR), -EINVAL);
	// Every free timer of the blocks before the fixture's first, then the fixture's.
	while (nfds < 4) {
		long fd = hpet_open_node("/hpet-devtmpfs/hpet", O_RDONLY | O_NONBLOCK);

		if (fd < 0)
			break;
		fds[nfds++] = fd;
		if (mine->hd_flags & HPET_OPEN)
			break;
	}
	KTEST_ASSERT(t, nfds > 0 && (mine->hd_flags & HPET_OPEN));
	extra = hpet_open_node("/hpet-devtmpfs/hpet", O_RDONLY);
	KTEST_EXPECT_EQ(t, extra, -EBUSY);
	if (extra >= 0)
		ktest_close_now(extra);

	long fd = fds[nfds - 1];
	// Nothing to read or enable before a frequency is set.
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)ktest_user_ptr(&word), 4), -EIO);
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_IE_ON, 0), -EIO);

	static const struct {
		unsigned int cmd;
		unsigned long arg;
		long ret;
	} requests[] = {
		{ HPET_IRQFREQ, 0, -EINVAL },
		{ HPET_IRQFREQ, 64, 0 },
		{ 0x6807, 0, -EINVAL },
		{ HPET_EPI, 0, 0 }, // timer 2 is periodic-capable
		{ HPET_DPI, 0, 0 },
		{ HPET_IE_OFF, 0, 0 }, // not enabled: nothing to do
		{ HPET_IE_ON, 0, -EIO }, // a fixture timer has no line to raise
	};
	for (const auto &r : requests)
		KTEST_EXPECT_MSG(t, hpet_ioctl_fd(fd, r.cmd, r.arg) == r.ret, "cmd %#x arg %lu", r.cmd,
				 r.arg);
	// 14318180 / 64 rounded.
	KTEST_EXPECT_EQ(t, mine->hd_ireqfreq, 223722ul);
	KTEST_EXPECT_EQ(t, mine->hd_flags & (HPET_IE | HPET_PERIODIC), 0u);

	memset(&info, 0xff, sizeof(info));
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_INFO, (unsigned long)ktest_user_ptr(&info)), 0);
	KTEST_EXPECT_EQ(t, info.hi_ireqfreq, 64ul);
	KTEST_EXPECT_EQ(t, info.hi_flags, (unsigned long)HPET_INFO_PERIODIC);
	KTEST_EXPECT_EQ(t, info.hi_hpet, (unsigned short)f.block->hp_which);
	KTEST_EXPECT_EQ(t, info.hi_timer, 2);
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_INFO, 16), -EFAULT);

	// Above the user limit only with the resource capability.
	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_SYS_RESOURCE);
	const struct cred *old = override_creds(weak);
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_IRQFREQ, 128), -EACCES);
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_IRQFREQ, 64), 0);
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, hpet_ioctl_fd(fd, HPET_IRQFREQ, 128), 0);

	// A read takes the interrupts counted since the last one; then there are none.
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)ktest_user_ptr(&word), 2), -EINVAL);
	mine->hd_irqdata = 3;
	word = 0;
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)ktest_user_ptr(&word), 8), 4);
	KTEST_EXPECT_EQ(t, word, 3u);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, (char __user *)ktest_user_ptr(&word), 8), -EAGAIN);

	// Mapping refused when the option forbade it, and for a block not on a page boundary (the
	// one page would then show another device's registers).
	struct file *file = fget((unsigned int)fd);
	KTEST_ASSERT(t, file);
	struct vm_area_struct vma = {};
	int enabled = hpet_mmap_enabled;
	hpet_mmap_enabled = 0;
	KTEST_EXPECT_EQ(t, file->f_op->mmap(file, &vma), -EACCES);
	hpet_mmap_enabled = 1;
	f.block->hp_hpet_phys += 0x400;
	KTEST_EXPECT_EQ(t, file->f_op->mmap(file, &vma), -ENOSYS);
	f.block->hp_hpet_phys -= 0x400;
	hpet_mmap_enabled = enabled;
	fput(file);

	// Closing frees the timer with everything off.
	for (unsigned int i = 0; i < nfds; i++)
		ktest_close_now(fds[i]);
	KTEST_EXPECT_EQ(t, mine->hd_flags & (HPET_OPEN | HPET_IE | HPET_PERIODIC), 0u);
	KTEST_EXPECT_EQ(t, mine->hd_ireqfreq, 0ul);

	mine->hd_flags = HPET_OPEN;
	fixture_unregister(&f);
	KTEST_EXPECT_EQ(t, sys_umount(ktest_user_str("/hpet-devtmpfs"), 0), 0);
	sys_rmdir(ktest_user_str("/hpet-devtmpfs"));
}

// A one-shot interrupt that came late goes to the next multiple of the period after counter +
// delta, never to the old expiry plus one period (already past).
static void one_shot_reprograms_past_a_late_interrupt(struct ktest *t)
{
	static const struct {
		u32 counter, period, delta, cmp;
	} cases[] = {
		{ 12345, 1000, 50, 13345 },
		{ 12960, 1000, 50, 13960 },
		// The counter three periods past where the comparator was.
		{ 40001, 10000, 0, 50001 },
		{ 999, 1000, 1, 1999 },
	};
	static struct hpet_fixture f;

	KTEST_ASSERT(t, fixture_register(t, &f));
	struct hpet_dev *devp = &f.block->hp_dev[2];

	for (const auto &c : cases) {
		devp->hd_flags = HPET_OPEN | HPET_IE;
		devp->hd_ireqfreq = c.period;
		devp->hd_irqdata = 0;
		f.block->hp_delta = c.delta;
		fixture_set(&f, HPET_COUNTER, c.counter);
		fixture_set(&f, HPET_Tn_CMP(2), 0);
		init_waitqueue_head(&devp->hd_waitqueue);
		KTEST_EXPECT_EQ(t, hpet_interrupt(0, devp), IRQ_HANDLED);
		KTEST_EXPECT_MSG(t, fixture_get(&f, HPET_Tn_CMP(2)) == c.cmp,
				 "counter %u period %u: comparator %u", c.counter, c.period,
				 fixture_get(&f, HPET_Tn_CMP(2)));
		KTEST_EXPECT_EQ(t, devp->hd_irqdata, 1ul);
	}

	// Periodic: the block reloads the comparator itself.
	devp->hd_flags = HPET_OPEN | HPET_IE | HPET_PERIODIC;
	fixture_set(&f, HPET_Tn_CMP(2), 777);
	KTEST_EXPECT_EQ(t, hpet_interrupt(0, devp), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, fixture_get(&f, HPET_Tn_CMP(2)), 777u);

	// A shared line that this timer did not raise is someone else's interrupt.
	devp->hd_flags = HPET_OPEN | HPET_IE | HPET_SHARED_IRQ;
	devp->hd_irqdata = 0;
	fixture_set(&f, HPET_STATUS, 1u << 1);
	KTEST_EXPECT_EQ(t, hpet_interrupt(0, devp), IRQ_NONE);
	KTEST_EXPECT_EQ(t, devp->hd_irqdata, 0ul);
	fixture_set(&f, HPET_STATUS, 1u << 2);
	KTEST_EXPECT_EQ(t, hpet_interrupt(0, devp), IRQ_HANDLED);
	KTEST_EXPECT_EQ(t, devp->hd_irqdata, 1ul);

	devp->hd_flags = HPET_OPEN;
	fixture_unregister(&f);
}

KTEST_SUITE(hpet_dev,
	    KTEST_CASE(blocks_that_cannot_be_used),
	    KTEST_CASE(duplicate_block_ignored),
	    KTEST_CASE(opens_and_requests),
	    KTEST_CASE(one_shot_reprograms_past_a_late_interrupt));
