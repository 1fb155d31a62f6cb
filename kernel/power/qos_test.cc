// Quality-of-service classes: each class's combining rule, a sum that stays within 32 bits,
// the notifier chain told only of real changes, the time-out back to the default, flag sets,
// and the class devices: a request held while the file is open, binary and text writes.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/pm_qos.h>
#include <norvo/notifier.h>
#include <norvo/delay.h>
#include <norvo/fcntl.h>
#include <norvo/syscalls.h>
#include <norvo/string.h>
#include <norvo/errno.h>

static struct pm_qos_request reqs[3];

static void drop_all(void)
{
	for (auto &r : reqs)
		if (pm_qos_request_active(&r))
			pm_qos_remove_request(&r);
	memset(reqs, 0, sizeof(reqs));
}

// The target of each class from the requests held; values past 32 bits saturate in a sum.
static void class_targets(struct ktest *t)
{
	static const struct {
		int pm_qos_class;
		s32 values[3];
		int n;
		s32 target;
		s32 after_first_removed;
	} cases[] = {
		{ PM_QOS_CPU_DMA_LATENCY, { 100, 50, 70 }, 3, 50, 50 },
		{ PM_QOS_CPU_DMA_LATENCY, { 100, 50, 70 }, 1, 100, 2000000000 },
		{ PM_QOS_NETWORK_LATENCY, { 30, 10, 20 }, 3, 10, 10 },
		{ PM_QOS_NETWORK_THROUGHPUT, { 5, 7, 6 }, 3, 7, 7 },
		{ PM_QOS_NETWORK_THROUGHPUT, { 9, 7, 6 }, 3, 9, 7 },
		{ PM_QOS_MEMORY_BANDWIDTH, { 5, 7, 0 }, 2, 12, 7 },
		{ PM_QOS_MEMORY_BANDWIDTH, { 0x7fffffff, 0x7fffffff, 1 }, 3, 0x7fffffff, 0x7fffffff },
		{ PM_QOS_MEMORY_BANDWIDTH, { 2000000000, 2000000000, 0 }, 2, 0x7fffffff, 2000000000 },
		{ PM_QOS_MEMORY_BANDWIDTH, { -2000000000, -2000000000, 0 }, 2, (s32)0x80000000,
		  -2000000000 },
	};

	for (const auto &c : cases) {
		s32 idle = pm_qos_request(c.pm_qos_class);

		for (int i = 0; i < c.n; i++)
			pm_qos_add_request(&reqs[i], c.pm_qos_class, c.values[i]);
		KTEST_EXPECT_EQ(t, pm_qos_request(c.pm_qos_class), c.target);
		pm_qos_remove_request(&reqs[0]);
		KTEST_EXPECT(t, !pm_qos_request_active(&reqs[0]));
		KTEST_EXPECT_EQ(t, pm_qos_request(c.pm_qos_class), c.after_first_removed);
		drop_all();
		KTEST_EXPECT_EQ(t, pm_qos_request(c.pm_qos_class), idle);
	}
}

static int notified;
static unsigned long last_value;

static int qos_notify(struct notifier_block *, unsigned long value, void *)
{
	notified++;
	last_value = value;
	return NOTIFY_OK;
}

static struct notifier_block qos_nb = { .notifier_call = qos_notify };

// The chain hears of changes of the target only.
static void notifier_on_change(struct ktest *t)
{
	KTEST_ASSERT(t, pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &qos_nb) == 0);
	notified = 0;
	pm_qos_add_request(&reqs[0], PM_QOS_CPU_DMA_LATENCY, PM_QOS_DEFAULT_VALUE);
	KTEST_EXPECT_EQ(t, notified, 0);
	KTEST_EXPECT_EQ(t, reqs[0].node.prio, 2000000000);
	pm_qos_update_request(&reqs[0], 0);
	KTEST_EXPECT_EQ(t, notified, 1);
	KTEST_EXPECT_EQ(t, last_value, 0ul);
	pm_qos_update_request(&reqs[0], 0);
	KTEST_EXPECT_EQ(t, notified, 1);
	pm_qos_add_request(&reqs[1], PM_QOS_CPU_DMA_LATENCY, 10);
	KTEST_EXPECT_EQ(t, notified, 1);
	pm_qos_remove_request(&reqs[0]);
	KTEST_EXPECT_EQ(t, notified, 2);
	KTEST_EXPECT_EQ(t, last_value, 10ul);
	pm_qos_remove_request(&reqs[1]);
	KTEST_EXPECT_EQ(t, last_value, 2000000000ul);
	KTEST_EXPECT_EQ(t, pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &qos_nb), 0);
	KTEST_EXPECT_EQ(t, pm_qos_add_notifier(PM_QOS_NUM_CLASSES, &qos_nb), -EINVAL);
	drop_all();
}

// A time-out returns the request to the default; an update before it ends cancels it.
static void update_with_timeout(struct ktest *t)
{
	pm_qos_add_request(&reqs[0], PM_QOS_NETWORK_LATENCY, 500);
	pm_qos_update_request_timeout(&reqs[0], 40, 1000);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 40);
	msleep(30);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 2000000000);
	KTEST_EXPECT_EQ(t, reqs[0].node.prio, 2000000000);

	pm_qos_update_request_timeout(&reqs[0], 40, 50000);
	pm_qos_update_request(&reqs[0], 60);
	msleep(100);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_LATENCY), 60);
	drop_all();
}

// The effective flags are the OR of the requests; the answer says whether they changed.
static void flag_sets(struct ktest *t)
{
	static struct pm_qos_flags f;
	static struct pm_qos_flags_request a, b;
	static const struct {
		struct pm_qos_flags_request *req;
		enum pm_qos_req_action action;
		s32 value;
		bool changed;
		s32 effective;
	} steps[] = {
		{ &a, PM_QOS_ADD_REQ, 0x1, true, 0x1 },
		{ &b, PM_QOS_ADD_REQ, 0x2, true, 0x3 },
		{ &a, PM_QOS_UPDATE_REQ, 0x2, true, 0x2 },
		{ &b, PM_QOS_REMOVE_REQ, 0, false, 0x2 },
		{ &a, PM_QOS_REMOVE_REQ, 0, true, 0 },
		{ &a, PM_QOS_ADD_REQ, 0, false, 0 },
	};

	INIT_LIST_HEAD(&f.list);
	f.effective_flags = 0;
	for (const auto &s : steps) {
		KTEST_EXPECT_EQ(t, pm_qos_update_flags(&f, s.req, s.action, s.value), s.changed);
		KTEST_EXPECT_EQ(t, f.effective_flags, s.effective);
	}
}

#define DEVDIR "/kt-qos-dev"

static long open_class(const char *name)
{
	char path[64];

	snprintf(path, sizeof(path), DEVDIR "/%s", name);
	return sys_open(ktest_user_str(path), O_RDWR, 0);
}

static s32 read_s32(long fd)
{
	static s32 v;

	v = -12345;
	if (sys_pread64((unsigned int)fd, ktest_user_ptr((char *)&v), sizeof(v), 0, 0) != sizeof(v))
		return -12345;
	return v;
}

// Opening adds a request with the default; binary and hexadecimal text writes set it; the value
// reads as four bytes once; closing ends the request.
static void class_devices(struct ktest *t)
{
	static s32 zero = 0;
	static char more[8];
	long fd, fd2;

	KTEST_ASSERT(t, ktest_mount_devtmpfs(DEVDIR) == 0);
	fd = open_class("cpu_dma_latency");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(more), 8), 4L);
	KTEST_EXPECT_EQ(t, *(s32 *)more, 2000000000);
	KTEST_EXPECT_EQ(t, sys_read((unsigned int)fd, ktest_user_ptr(more), 8), 0L);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_ptr((char *)&zero), 4), 4L);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 0);
	KTEST_EXPECT_EQ(t, read_s32(fd), 0);
	ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);

	static const struct {
		const char *text;
		long ret;
		s32 target;
	} writes[] = {
		{ "a", 1, 10 },
		{ "a\n", 2, 10 },
		{ "1f", 2, 31 },
		{ "zz\n", -EINVAL, 0 },
	};
	fd = open_class("network_throughput");
	fd2 = open_class("network_throughput");
	KTEST_ASSERT(t, fd >= 0 && fd2 >= 0);
	for (const auto &w : writes) {
		KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_str(w.text), strlen(w.text)),
				w.ret);
		KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), w.target);
		KTEST_EXPECT_EQ(t, read_s32(fd2), w.target);
		if (w.ret > 0)
			KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_str("0"), 1), 1L);
	}
	// Each open file is a request of its own.
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd2, ktest_user_str("5"), 1), 1L);
	KTEST_EXPECT_EQ(t, sys_write((unsigned int)fd, ktest_user_str("3"), 1), 1L);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 5);
	ktest_close_now(fd2);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 3);
	ktest_close_now(fd);
	KTEST_EXPECT_EQ(t, pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);

	fd = open_class("memory_bandwidth");
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, read_s32(fd), 0);
	ktest_close_now(fd);
}

KTEST_SUITE(pm_qos, KTEST_CASE(class_targets), KTEST_CASE(notifier_on_change),
	    KTEST_CASE(update_with_timeout), KTEST_CASE(flag_sets), KTEST_CASE(class_devices));
