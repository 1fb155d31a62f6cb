// The per-CPU flow-limit tables behind /proc/sys/net/core/flow_limit_cpu_bitmap: which CPUs
// get one and of what size, what a read shows, and what a bad map leaves behind. The default
// queueing discipline behind default_qdisc: what a new device gets, and which writes are refused.
#include <norvo/bitmap.h>
#include <norvo/cpumask.h>
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/netdevice.h>
#include <norvo/rcupdate.h>
#include <norvo/string.h>
#include <norvo/syscalls.h>
#include <norvo/cred.h>
#include <net/sch_generic.h>
#include "dev_fixture.h"
#include "net_testkit.h"

#define PROC_DIR "/kt-netcore-proc"
#define BITMAP PROC_DIR "/sys/net/core/flow_limit_cpu_bitmap"
#define TABLE_LEN PROC_DIR "/sys/net/core/flow_limit_table_len"
#define DEFAULT_QDISC PROC_DIR "/sys/net/core/default_qdisc"

static bool proc_mounted(struct ktest *t)
{
	return netkit_proc_mounted(t, PROC_DIR);
}

// The bucket count of cpu's table, 0 when it has none.
static unsigned int table_of(int cpu)
{
	struct sd_flow_limit *fl;
	unsigned int n;

	rcu_read_lock();
	fl = rcu_dereference(per_cpu(softnet_data, cpu).flow_limit);
	n = fl ? fl->num_buckets : 0;
	rcu_read_unlock();
	return n;
}

static long write_text(const char *path, const char *text)
{
	return ktest_write_file(path, text, strlen(text));
}

// What a read must show for the CPUs of mask: the map in the CPU-mask format and a newline.
static void expected_map(char *buf, size_t size, const struct cpumask *mask)
{
	int n = scnprintf(buf, size, "%*pb", nr_cpu_ids, cpumask_bits(mask));

	scnprintf(buf + n, size - n, "\n");
}

// A written map gives the CPUs in it a zeroed table sized by the table length of the moment, and
// takes the tables of the others away; tables that stay keep their size; "0" frees them all.
static void flow_limit_tables_follow_the_map(struct ktest *t)
{
	char text[64], want[64];
	struct cpumask mask;
	int cpu, last = -1;

	if (!proc_mounted(t))
		return;
	for_each_possible_cpu(cpu)
		last = cpu;
	KTEST_ASSERT(t, last >= 0);

	KTEST_EXPECT_EQ(t, write_text(BITMAP, "1"), 1L);
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, table_of(cpu), cpu == 0 ? 4096u : 0u);
	KTEST_EXPECT_EQ(t, per_cpu(softnet_data, 0).flow_limit->count, 0ull);
	KTEST_EXPECT_EQ(t, per_cpu(softnet_data, 0).flow_limit->buckets[4095], 0);

	// Later tables take the new length; CPU 0's stays as it was made.
	KTEST_EXPECT_EQ(t, write_text(TABLE_LEN, "256"), 3L);
	cpumask_copy(&mask, cpu_possible_mask);
	snprintf(text, sizeof(text), "%*pb", nr_cpu_ids, cpumask_bits(&mask));
	KTEST_EXPECT_EQ(t, write_text(BITMAP, text), (long)strlen(text));
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, table_of(cpu), cpu == 0 ? 4096u : 256u);
	expected_map(want, sizeof(want), &mask);
	KTEST_EXPECT_EQ(t, ktest_read_file(BITMAP, text, sizeof(text)), (long)strlen(want));
	KTEST_EXPECT_STREQ(t, text, want);

	// Only the last CPU keeps its table.
	cpumask_clear(&mask);
	cpumask_set_cpu(last, &mask);
	snprintf(text, sizeof(text), "%*pb", nr_cpu_ids, cpumask_bits(&mask));
	KTEST_EXPECT_EQ(t, write_text(BITMAP, text), (long)strlen(text));
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, table_of(cpu), cpu != last ? 0u : last == 0 ? 4096u : 256u);
	expected_map(want, sizeof(want), &mask);
	KTEST_EXPECT_EQ(t, ktest_read_file(BITMAP, text, sizeof(text)), (long)strlen(want));
	KTEST_EXPECT_STREQ(t, text, want);

	KTEST_EXPECT_EQ(t, write_text(BITMAP, "0"), 1L);
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, table_of(cpu), 0u);
	cpumask_clear(&mask);
	expected_map(want, sizeof(want), &mask);
	KTEST_EXPECT_EQ(t, ktest_read_file(BITMAP, text, sizeof(text)), (long)strlen(want));
	KTEST_EXPECT_STREQ(t, text, want);
	KTEST_EXPECT_EQ(t, write_text(TABLE_LEN, "4096"), 4L);
}

// A map that does not parse changes nothing.
static void flow_limit_bad_maps_change_nothing(struct ktest *t)
{
	static const char *const bad[] = { "xyz", "1 2", "1,00000000" };
	int cpu;

	if (!proc_mounted(t))
		return;
	KTEST_EXPECT_EQ(t, write_text(BITMAP, "1"), 1L);
	for (const char *b : bad) {
		KTEST_EXPECT_MSG(t, write_text(BITMAP, b) < 0, "\"%s\" taken", b);
		for_each_possible_cpu(cpu)
			KTEST_EXPECT_EQ(t, table_of(cpu), cpu == 0 ? 4096u : 0u);
	}
	KTEST_EXPECT_EQ(t, write_text(BITMAP, "0"), 1L);
	KTEST_EXPECT_EQ(t, table_of(0), 0u);
}

KTEST_SUITE(net_core_flow_limit_sysctl,
	KTEST_CASE(flow_limit_tables_follow_the_map),
	KTEST_CASE(flow_limit_bad_maps_change_nothing));

// The root discipline a new test device with a transmit queue gets when it comes up.
static bool new_device_qdisc(struct ktest *t, char *id, size_t size)
{
	struct net_device *dev = tdev_alloc();
	bool ok = false;

	if (!dev) {
		KTEST_EXPECT(t, false);
		return false;
	}
	dev->tx_queue_len = 16;
	if (register_netdev(dev)) {
		free_netdev(dev);
		KTEST_EXPECT(t, false);
		return false;
	}
	rtnl_lock();
	if (dev_open(dev) == 0 && dev->qdisc && dev->qdisc->ops) {
		strlcpy(id, dev->qdisc->ops->id, size);
		ok = true;
	}
	rtnl_unlock();
	KTEST_EXPECT(t, ok);
	tdev_unregister(dev);
	return ok;
}

// A written name becomes the discipline of devices that come up later; an unknown or cut name
// and a writer without the capability are refused and change nothing.
static void default_qdisc_names_new_devices_discipline(struct ktest *t)
{
	char text[32], id[IFNAMSIZ];

	if (!proc_mounted(t))
		return;
	KTEST_EXPECT_EQ(t, ktest_read_file(DEFAULT_QDISC, text, sizeof(text)), 11L);
	KTEST_EXPECT_STREQ(t, text, "pfifo_fast\n");
	if (new_device_qdisc(t, id, sizeof(id)))
		KTEST_EXPECT_STREQ(t, id, "pfifo_fast");

	KTEST_EXPECT_EQ(t, write_text(DEFAULT_QDISC, "pfifo\n"), 6L);
	KTEST_EXPECT_EQ(t, ktest_read_file(DEFAULT_QDISC, text, sizeof(text)), 6L);
	KTEST_EXPECT_STREQ(t, text, "pfifo\n");
	if (new_device_qdisc(t, id, sizeof(id)))
		KTEST_EXPECT_STREQ(t, id, "pfifo");

	// A name no kind has is refused, also one that a cut to 15 characters leaves unknown.
	static const char *const refused[] = { "nosuchqdisc", "pfifoxxxxxxxxxxfast" };
	for (const char *name : refused) {
		KTEST_EXPECT_EQ(t, write_text(DEFAULT_QDISC, name), (long)-ENOENT);
		KTEST_EXPECT_EQ(t, ktest_read_file(DEFAULT_QDISC, text, sizeof(text)), 6L);
		KTEST_EXPECT_STREQ(t, text, "pfifo\n");
	}
	// The name is cut to 15 characters: "pfifo_head_drop" with one more is still that kind.
	KTEST_EXPECT_EQ(t, write_text(DEFAULT_QDISC, "pfifo_head_dropx"), 16L);
	KTEST_EXPECT_EQ(t, ktest_read_file(DEFAULT_QDISC, text, sizeof(text)), 16L);
	KTEST_EXPECT_STREQ(t, text, "pfifo_head_drop\n");

	struct cred *weak = prepare_creds();
	KTEST_ASSERT(t, weak);
	cap_lower(weak->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(weak);
	long err = write_text(DEFAULT_QDISC, "bfifo");
	revert_creds(old);
	put_cred(weak);
	KTEST_EXPECT_EQ(t, err, (long)-EPERM);
	KTEST_EXPECT_EQ(t, ktest_read_file(DEFAULT_QDISC, text, sizeof(text)), 16L);
	KTEST_EXPECT_STREQ(t, text, "pfifo_head_drop\n");

	KTEST_EXPECT_EQ(t, write_text(DEFAULT_QDISC, "pfifo_fast"), 10L);
	KTEST_EXPECT_STREQ(t, default_qdisc_ops->id, "pfifo_fast");
}

KTEST_SUITE(net_core_default_qdisc_sysctl,
	KTEST_CASE(default_qdisc_names_new_devices_discipline));
