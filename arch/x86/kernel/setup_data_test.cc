// The setup_data chain as /sys/kernel/boot_params shows it, and the bound on walking a chain
// that loops back on itself. The cases point the boot block at a chain of their own and put the
// loader's back afterwards.
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/setup.h>
#include <asm/page.h>

// Two records of 16 header bytes and up to 16 data bytes each.
static u8 chain_mem[2][32] __aligned(16);

static void build_chain(bool loop)
{
	struct setup_data *r0 = (struct setup_data *)chain_mem[0];
	struct setup_data *r1 = (struct setup_data *)chain_mem[1];

	memset(chain_mem, 0, sizeof(chain_mem));
	r0->next = __pa(r1);
	r0->type = 3;
	r0->len = 5;
	memcpy(r0->data, "abcde", 5);
	r1->next = loop ? __pa(r0) : 0;
	r1->type = 0x1234;
	r1->len = 8;
	memcpy(r1->data, "01234567", 8);
	boot_params.hdr.setup_data = __pa(r0);
}

static void sysfs_reads(struct ktest *t)
{
	u64 saved = boot_params.hdr.setup_data;
	char buf[64];

	build_chain(false);
	KTEST_EXPECT_EQ(t, setup_data_type_show(0, buf), 4);
	KTEST_EXPECT_STREQ(t, buf, "0x3\n");
	KTEST_EXPECT_EQ(t, setup_data_type_show(1, buf), 7);
	KTEST_EXPECT_STREQ(t, buf, "0x1234\n");
	KTEST_EXPECT_EQ(t, setup_data_type_show(2, buf), -EINVAL);

	// Slices of a record's data; a read may end at the data's end but not start past it.
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, setup_data_data_read(0, buf, 0, sizeof(buf)), 5);
	KTEST_EXPECT_MEMEQ(t, buf, "abcde", 6);
	KTEST_EXPECT_EQ(t, setup_data_data_read(1, buf, 6, 4), 2);
	KTEST_EXPECT_MEMEQ(t, buf, "67", 2);
	KTEST_EXPECT_EQ(t, setup_data_data_read(1, buf, 8, 4), 0);
	KTEST_EXPECT_EQ(t, setup_data_data_read(1, buf, 9, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, setup_data_data_read(7, buf, 0, 4), -EINVAL);

	boot_params.hdr.setup_data = saved;
}

static void chain_loop_is_bounded(struct ktest *t)
{
	u64 saved = boot_params.hdr.setup_data;
	char buf[16];

	build_chain(true);
	// A looping chain reads like a long one up to the bound, and ends there.
	KTEST_EXPECT_EQ(t, setup_data_type_show(SETUP_DATA_MAX_RECORDS - 1, buf), 7);
	KTEST_EXPECT_EQ(t, setup_data_type_show(SETUP_DATA_MAX_RECORDS, buf), -EINVAL);
	KTEST_EXPECT_EQ(t, setup_data_data_read(100000, buf, 0, 4), -EINVAL);

	int n = 0;
	for (u64 pa = boot_params.hdr.setup_data; pa; n++)
		pa = setup_data_next(setup_data_map(pa, sizeof(struct setup_data)), n);
	KTEST_EXPECT_EQ(t, n, SETUP_DATA_MAX_RECORDS);

	boot_params.hdr.setup_data = saved;
}

static void unmappable_record(struct ktest *t)
{
	u64 saved = boot_params.hdr.setup_data;
	char buf[16];

	// Far above what the boot page tables map.
	boot_params.hdr.setup_data = 0x3f000000;
	KTEST_EXPECT_EQ(t, setup_data_type_show(0, buf), -ENOMEM);
	KTEST_EXPECT_EQ(t, setup_data_type_show(1, buf), -ENOMEM);
	boot_params.hdr.setup_data = saved;
}

static void boot_block_files(struct ktest *t)
{
	char buf[32];

	KTEST_EXPECT_EQ(t, boot_params_version_show(buf), 7);
	KTEST_EXPECT_STREQ(t, buf, "0x020c\n");
	KTEST_EXPECT_EQ(t, boot_params_data_read(buf, 0x1fe, 2), 2);
	KTEST_EXPECT_EQ(t, (u8)buf[0], 0x55);
	KTEST_EXPECT_EQ(t, (u8)buf[1], 0xaa);
	KTEST_EXPECT_EQ(t, boot_params_data_read(buf, 4090, 32), 6);
	KTEST_EXPECT_EQ(t, boot_params_data_read(buf, 4096, 32), 0);
}

KTEST_SUITE(boot_params_sysfs, KTEST_CASE(sysfs_reads), KTEST_CASE(chain_loop_is_bounded),
	    KTEST_CASE(unmappable_record), KTEST_CASE(boot_block_files));
