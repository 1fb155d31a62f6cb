// Neighbour parameters: the sysctl files of a default and a device set (names, units, modes,
// the unres_qlen view), the default reaching only devices that never set a value, the base
// reachable time re-randomising, proxy entries (any-device entries, exact deletion, the
// constructor's refusal), the proxy bucket of a key, and the proxy queue with its length limit
// and a zero delay.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/delay.h>
#include <norvo/kernel.h>
#include <norvo/nsproxy.h>
#include <norvo/cred.h>
#include <norvo/err.h>
#include <net/net_namespace.h>
#include <net/ipv6.h>
#include "neigh_params_fixture.h"
#include "../../fs/proc/proc_fixture.h"

#define MNT "/neigh-proc"
// The suite's table takes the IPv6 directory, in a namespace of its own: neighbour discovery
// shows its default set in the initial namespace only, and the suite's devices have an MTU
// IPv6 will not run on, so the family keeps no device directory beside the suite's.
#define DFLT MNT "/sys/net/ipv6/neigh/default/"

static char path[96];

static const char *dev_file(struct net_device *dev, const char *name)
{
	snprintf(path, sizeof(path), MNT "/sys/net/ipv6/neigh/%s/%s", dev->name, name);
	return path;
}

static long read_value(const char *file, char *buf, size_t size)
{
	return ktest_read_file(file, buf, size);
}

static long write_value(const char *file, const char *text)
{
	return ktest_write_file(file, text, strlen(text));
}

// Registers the default set's files and one device set's, seen from the suite's namespace;
// tears down whatever was set up, also after a failed start.
struct params_env {
	struct ntf_table t;
	struct net *net;
	struct nsproxy *home; // the namespaces to go back to
	bool mounted, dflt_registered;
	struct net_device *dev;
	struct neigh_parms *p;
	bool ok;
};

// Moves the running thread into net; the namespace set it had, or an error pointer.
static struct nsproxy *enter_net(struct net *net)
{
	struct nsproxy *home = current->nsproxy;
	struct nsproxy *set = create_new_namespaces(0, current, current_user_ns(), current->fs);
	int err;

	if (IS_ERR(set))
		return set;
	err = netns_operations.install(set, &net->ns);
	if (err) {
		free_nsproxy(set);
		return (struct nsproxy *)ERR_PTR(err);
	}
	get_nsproxy(home);
	switch_task_namespaces(current, set);
	return home;
}

// A device of the suite's namespace on which IPv6 does not run (MTU below its minimum).
static struct net_device *env_dev(struct ktest *t, struct params_env *e)
{
	struct net_device *dev = tdev_alloc("nptst%d");

	KTEST_EXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	dev->mtu = IPV6_MIN_MTU - 1;
	dev_net_set(dev, e->net);
	if (register_netdev(dev)) {
		free_netdev(dev);
		KTEST_EXPECT(t, false);
		return nullptr;
	}
	return dev;
}

static void env_setup(struct ktest *t, struct params_env *e, int ndevs)
{
	KTEST_ASSERT(t, ntf_bare_init(&e->t, AF_INET6, "ktest_params"));
	e->net = copy_net_ns(CLONE_NEWNET, current_cred()->user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(e->net));
	write_pnet(&e->t.tbl.parms.net, e->net);
	e->home = enter_net(e->net);
	KTEST_ASSERT(t, !IS_ERR(e->home));
	KTEST_ASSERT(t, proc_fixture_mount(MNT) == 0);
	e->mounted = true;
	KTEST_ASSERT(t, neigh_sysctl_register(NULL, &e->t.tbl.parms, NULL) == 0);
	e->dflt_registered = true;
	if (ndevs) {
		e->dev = env_dev(t, e);
		KTEST_ASSERT(t, e->dev != nullptr);
		e->p = neigh_parms_alloc(e->dev, &e->t.tbl);
		KTEST_ASSERT(t, e->p != nullptr);
		KTEST_ASSERT(t, neigh_sysctl_register(e->dev, e->p, NULL) == 0);
	}
	e->ok = true;
}

static void env_stop(struct params_env *e)
{
	if (e->p) {
		neigh_sysctl_unregister(e->p);
		neigh_parms_release(&e->t.tbl, e->p);
		rcu_barrier_sched();
	}
	tdev_unregister(e->dev);
	if (e->dflt_registered)
		neigh_sysctl_unregister(&e->t.tbl.parms);
	if (e->mounted)
		proc_fixture_unmount(MNT);
	if (e->home && !IS_ERR(e->home))
		switch_task_namespaces(current, e->home);
	if (e->net && !IS_ERR(e->net))
		put_net(e->net);
	ntf_bare_fini(&e->t);
}

static void env_start(struct ktest *t, struct params_env *e, int ndevs = 1)
{
	memset(e, 0, sizeof(*e));
	env_setup(t, e, ndevs);
	if (!e->ok)
		env_stop(e);
}

// Each file of the default set shows its value in its own unit; the device set shows the same
// values it copied, without the four table-wide files; every file is 0644.
static void sysctl_files_show_units(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *text;
		bool per_device;
	} rows[] = {
		{ "mcast_solicit", "3\n", true },
		{ "ucast_solicit", "3\n", true },
		{ "app_solicit", "0\n", true },
		{ "mcast_resolicit", "0\n", true },
		{ "retrans_time", "100\n", true }, // user ticks
		{ "base_reachable_time", "30\n", true }, // seconds
		{ "delay_first_probe_time", "5\n", true },
		{ "gc_stale_time", "60\n", true },
		{ "unres_qlen_bytes", "65536\n", true },
		{ "proxy_qlen", "64\n", true },
		{ "anycast_delay", "100\n", true },
		{ "proxy_delay", "80\n", true },
		{ "locktime", "100\n", true },
		{ "unres_qlen", "34\n", true }, // 65536 / 1898
		{ "retrans_time_ms", "1000\n", true },
		{ "base_reachable_time_ms", "30000\n", true },
		{ "gc_interval", "30\n", false },
		{ "gc_thresh1", "128\n", false },
		{ "gc_thresh2", "512\n", false },
		{ "gc_thresh3", "1024\n", false },
	};
	static char buf[32];
	struct params_env e;

	env_start(t, &e);
	if (!e.ok)
		return;
	for (const auto &row : rows) {
		char file[96];

		snprintf(file, sizeof(file), DFLT "%s", row.name);
		long n = read_value(file, buf, sizeof(buf));
		KTEST_EXPECT_MSG(t, n > 0 && strcmp(buf, row.text) == 0, "default %s: %ld '%s'",
				 row.name, n, n > 0 ? buf : "");
		KTEST_EXPECT_MSG(t, (ktest_mode_of(file) & 07777) == 0644, "default %s: mode %o",
				 row.name, ktest_mode_of(file) & 07777);

		n = read_value(dev_file(e.dev, row.name), buf, sizeof(buf));
		if (row.per_device)
			KTEST_EXPECT_MSG(t, n > 0 && strcmp(buf, row.text) == 0,
					 "device %s: %ld '%s'", row.name, n, n > 0 ? buf : "");
		else
			KTEST_EXPECT_MSG(t, n == -ENOENT, "device %s: %ld", row.name, n);
	}
	env_stop(&e);
}

// Writes through the files, in their units, with their ranges; unres_qlen is a view of the byte
// limit in full-sized frames.
static void sysctl_writes_and_ranges(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *text;
		bool accepted;
		int index; // value checked in the set's data (-1: none)
		int stored;
	} rows[] = {
		{ "unres_qlen", "3", true, NEIGH_VAR_QUEUE_LEN_BYTES, 5694 },
		{ "unres_qlen", "1131445", true, NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "unres_qlen", "1131446", false, NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "unres_qlen", "-1", false, NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "unres_qlen_bytes", "2147483647", true, NEIGH_VAR_QUEUE_LEN_BYTES, 2147483647 },
		{ "ucast_solicit", "-1", false, NEIGH_VAR_UCAST_PROBES, NTF_UCAST_PROBES },
		{ "proxy_qlen", "2147483648", false, NEIGH_VAR_PROXY_QLEN, NTF_PROXY_QLEN },
		{ "retrans_time", "250", true, NEIGH_VAR_RETRANS_TIME, 250 * HZ / 100 },
		{ "retrans_time_ms", "6", true, NEIGH_VAR_RETRANS_TIME, 2 }, // a part counts whole
		{ "gc_stale_time", "7", true, NEIGH_VAR_GC_STALETIME, 7 * HZ },
		{ "proxy_delay", "0", true, NEIGH_VAR_PROXY_DELAY, 0 },
		{ "locktime", "12", true, NEIGH_VAR_LOCKTIME, 12 * HZ / 100 },
	};
	static char buf[32];
	struct params_env e;

	env_start(t, &e);
	if (!e.ok)
		return;
	for (const auto &row : rows) {
		long n = write_value(dev_file(e.dev, row.name), row.text);

		KTEST_EXPECT_MSG(t, row.accepted ? n == (long)strlen(row.text) : n == -EINVAL,
				 "%s = %s: %ld", row.name, row.text, n);
		KTEST_EXPECT_MSG(t, e.p->data[row.index] == row.stored, "%s = %s: stored %d",
				 row.name, row.text, e.p->data[row.index]);
	}
	// The packet view reads back what was written into the byte limit.
	KTEST_EXPECT(t, write_value(dev_file(e.dev, "unres_qlen"), "3") == 1);
	KTEST_EXPECT(t, read_value(dev_file(e.dev, "unres_qlen"), buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "3\n");
	KTEST_EXPECT(t, read_value(dev_file(e.dev, "unres_qlen_bytes"), buf, sizeof(buf)) > 0);
	KTEST_EXPECT_STREQ(t, buf, "5694\n");
	// The table-wide files write the table.
	KTEST_EXPECT(t, write_value(DFLT "gc_thresh3", "77") == 2);
	KTEST_EXPECT_EQ(t, e.t.tbl.gc_thresh3, 77);
	KTEST_EXPECT_EQ(t, write_value(DFLT "gc_thresh1", "-5"), -EINVAL);
	KTEST_EXPECT_EQ(t, e.t.tbl.gc_thresh1, NTF_GC_THRESH1);
	env_stop(&e);
}

// A write to the default set reaches every device set that never set the value itself (a
// write through its own file counts) and leaves the others.
static void default_reaches_devices_that_never_set(struct ktest *t)
{
	struct params_env e;
	struct net_device *dev2;
	struct neigh_parms *p2;

	env_start(t, &e);
	if (!e.ok)
		return;
	dev2 = env_dev(t, &e);
	p2 = dev2 ? neigh_parms_alloc(dev2, &e.t.tbl) : nullptr;
	if (!p2 || neigh_sysctl_register(dev2, p2, NULL)) {
		KTEST_EXPECT(t, false);
		if (p2)
			neigh_parms_release(&e.t.tbl, p2);
		tdev_unregister(dev2);
		env_stop(&e);
		return;
	}

	KTEST_EXPECT_EQ(t, write_value(dev_file(dev2, "ucast_solicit"), "9"), 1);
	KTEST_EXPECT_EQ(t, write_value(DFLT "ucast_solicit", "5"), 1);
	KTEST_EXPECT_EQ(t, e.t.tbl.parms.data[NEIGH_VAR_UCAST_PROBES], 5);
	KTEST_EXPECT_EQ(t, e.p->data[NEIGH_VAR_UCAST_PROBES], 5);
	KTEST_EXPECT_EQ(t, p2->data[NEIGH_VAR_UCAST_PROBES], 9);
	// The view files mark the value they show: a ms write to the device keeps it its own.
	KTEST_EXPECT_EQ(t, write_value(dev_file(e.dev, "retrans_time_ms"), "2000"), 4);
	KTEST_EXPECT_EQ(t, write_value(DFLT "retrans_time", "300"), 3);
	KTEST_EXPECT_EQ(t, e.p->data[NEIGH_VAR_RETRANS_TIME], 2 * HZ);
	KTEST_EXPECT_EQ(t, p2->data[NEIGH_VAR_RETRANS_TIME], 3 * HZ);
	// A read marks nothing.
	static char buf[16];
	KTEST_EXPECT(t, read_value(dev_file(dev2, "mcast_solicit"), buf, sizeof(buf)) > 0);
	KTEST_EXPECT_EQ(t, write_value(DFLT "mcast_solicit", "7"), 1);
	KTEST_EXPECT_EQ(t, p2->data[NEIGH_VAR_MCAST_PROBES], 7);

	neigh_sysctl_unregister(p2);
	neigh_parms_release(&e.t.tbl, p2);
	tdev_unregister(dev2);
	env_stop(&e);
}

// A new base reachable time, in either unit, draws a new randomised time in [base/2, 3base/2).
static void base_reachable_time_rerandomises(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *text;
		int base;
	} rows[] = {
		{ "base_reachable_time_ms", "1000", HZ },
		{ "base_reachable_time", "4", 4 * HZ },
	};
	struct params_env e;

	env_start(t, &e);
	if (!e.ok)
		return;
	for (const auto &row : rows) {
		for (int round = 0; round < 8; round++) {
			KTEST_EXPECT(t, write_value(dev_file(e.dev, row.name), row.text) > 0);
			int r = e.p->reachable_time;
			KTEST_EXPECT_MSG(t, r >= row.base / 2 && r < row.base * 3 / 2,
					 "%s %s: reachable time %d", row.name, row.text, r);
		}
	}
	env_stop(&e);
}

// A released device set is dead and out of the list; the default set is never released.
static void parms_release(struct ktest *t)
{
	struct ntf_table tb;
	struct net_device *dev;
	struct neigh_parms *p;
	int refs;

	KTEST_ASSERT(t, ntf_bare_init(&tb, AF_INET, "ktest_release"));
	dev = tdev_register(t, "nptst%d");
	KTEST_ASSERT(t, dev != nullptr);
	refs = netdev_refcnt_read(dev);
	p = neigh_parms_alloc(dev, &tb.tbl);
	KTEST_ASSERT(t, p != nullptr);
	KTEST_EXPECT(t, tb.tbl.parms.list.next == &p->list);
	KTEST_EXPECT(t, p->dev == dev && p->tbl == &tb.tbl && !p->dead);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 1);
	KTEST_EXPECT_EQ(t, (int)p->data_state[0], 0);
	neigh_parms_clone(p); // an entry's reference
	neigh_parms_release(&tb.tbl, p);
	KTEST_EXPECT(t, p->dead);
	KTEST_EXPECT(t, tb.tbl.parms.list.next == &tb.tbl.parms_list);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	rcu_barrier_sched();
	KTEST_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
	neigh_parms_put(p);
	neigh_parms_release(&tb.tbl, &tb.tbl.parms);
	KTEST_EXPECT(t, !tb.tbl.parms.dead);
	tdev_unregister(dev);
	ntf_bare_fini(&tb);
}

// The bucket is the last four bytes of the key folded to four bits.
static void proxy_bucket_of_a_key(struct ktest *t)
{
	static const struct {
		u8 key[8];
		int len;
		u32 bucket;
	} rows[] = {
		{ { 10, 0, 0, 1 }, 4, 11 },
		{ { 0, 0, 0, 0 }, 4, 0 },
		{ { 1, 2, 3, 4, 0, 0, 0, 0x20 }, 8, 2 },
		{ { 9, 9, 9, 9, 0, 0, 0, 0x20 }, 8, 2 },
	};

	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, pneigh_hash(row.key, row.len), row.bucket);
}

// An entry without device answers for every device; one with a device only for it. Deletion
// matches key and device exactly and gives the device reference back.
static void proxy_entries(struct ktest *t)
{
	static const u8 any_key[4] = { 10, 0, 0, 1 };
	static const u8 dev_key[4] = { 10, 0, 0, 2 };
	static const u8 other_key[4] = { 10, 0, 0, 3 };
	struct ntf_table tb;
	struct net_device *dev, *dev2;
	struct pneigh_entry *any, *on_dev;
	int refs;

	KTEST_ASSERT(t, ntf_bare_init(&tb, AF_INET, "ktest_proxy"));
	dev = tdev_register(t, "nptst%d");
	dev2 = tdev_register(t, "nptst%d");
	KTEST_ASSERT(t, dev && dev2);
	refs = netdev_refcnt_read(dev);

	rtnl_lock();
	any = pneigh_lookup(&tb.tbl, &init_net, any_key, NULL, 1);
	on_dev = pneigh_lookup(&tb.tbl, &init_net, dev_key, dev, 1);
	rtnl_unlock();
	KTEST_ASSERT(t, any && on_dev);
	KTEST_EXPECT_EQ(t, tb.pconstructed, 2);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 1);

	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, any_key, dev, 0) == any);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, any_key, dev2, 0) == any);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, dev_key, dev, 0) == on_dev);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, dev_key, dev2, 0) == nullptr);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, other_key, dev, 0) == nullptr);
	// Looking up with create finds the existing entry rather than making a second one.
	rtnl_lock();
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, dev_key, dev, 1) == on_dev);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, tb.pconstructed, 2);

	KTEST_EXPECT_EQ(t, pneigh_delete(&tb.tbl, &init_net, dev_key, dev2), -ENOENT);
	KTEST_EXPECT_EQ(t, pneigh_delete(&tb.tbl, &init_net, any_key, dev), -ENOENT);
	KTEST_EXPECT_EQ(t, pneigh_delete(&tb.tbl, &init_net, dev_key, dev), 0);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	KTEST_EXPECT_EQ(t, pneigh_delete(&tb.tbl, &init_net, any_key, NULL), 0);
	KTEST_EXPECT_EQ(t, tb.pdestroyed, 2);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, any_key, dev, 0) == nullptr);

	// A refusing constructor leaves nothing behind, not even the device reference.
	tb.pconstructor_err = -EINVAL;
	rtnl_lock();
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, other_key, dev, 1) == nullptr);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	KTEST_EXPECT(t, pneigh_lookup(&tb.tbl, &init_net, other_key, dev, 0) == nullptr);

	tdev_unregister(dev2);
	tdev_unregister(dev);
	ntf_bare_fini(&tb);
}

static struct sk_buff *proxy_request(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (skb) {
		skb_put(skb, 28);
		skb->dev = dev;
	}
	return skb;
}

static void enqueue_bh(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	local_bh_disable();
	pneigh_enqueue(tbl, p, skb);
	local_bh_enable();
}

// The queue holds requests with a device reference each; past its length a new one is dropped;
// a purge gives the references back.
static void proxy_queue_limit(struct ktest *t)
{
	struct ntf_table tb;
	struct net_device *dev;
	int refs;

	KTEST_ASSERT(t, ntf_bare_init(&tb, AF_INET, "ktest_pqueue"));
	dev = tdev_register(t, "nptst%d");
	KTEST_ASSERT(t, dev != nullptr);
	refs = netdev_refcnt_read(dev);
	NEIGH_VAR_SET(&tb.tbl.parms, PROXY_QLEN, 1);
	NEIGH_VAR_SET(&tb.tbl.parms, PROXY_DELAY, 100 * HZ);

	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = proxy_request(dev);

		KTEST_ASSERT(t, skb != nullptr);
		enqueue_bh(&tb.tbl, &tb.tbl.parms, skb);
	}
	// The limit is checked before adding: a queue of one takes a second, not a third.
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&tb.tbl.proxy_queue), 2);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs + 2);
	KTEST_EXPECT(t, timer_pending(&tb.tbl.proxy_timer));
	// Within the delay drawn at random, stretched by the timer's own slack (up to 1/256 of the
	// distance) at each of the two arms.
	KTEST_EXPECT(t, time_before_eq(tb.tbl.proxy_timer.expires,
				       jiffies + 100 * HZ + 2 * (100 * HZ / 256)));
	del_timer_sync(&tb.tbl.proxy_timer);
	pneigh_queue_purge(&tb.tbl.proxy_queue);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), refs);
	KTEST_EXPECT_EQ(t, tb.redone, 0);

	tdev_unregister(dev);
	ntf_bare_fini(&tb);
}

// A proxy delay of zero, written through its file, sends the request at the next timer run
// instead of drawing a random wait from nothing; a stopped device's request is dropped.
static void proxy_delay_zero(struct ktest *t)
{
	struct params_env e;
	int refs;

	env_start(t, &e);
	if (!e.ok)
		return;
	KTEST_EXPECT_EQ(t, write_value(dev_file(e.dev, "proxy_delay"), "0"), 1);
	KTEST_EXPECT_EQ(t, e.p->data[NEIGH_VAR_PROXY_DELAY], 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_open(e.dev), 0);
	rtnl_unlock();
	refs = netdev_refcnt_read(e.dev);

	struct sk_buff *skb = proxy_request(e.dev);
	KTEST_ASSERT(t, skb != nullptr);
	unsigned long before = jiffies;
	enqueue_bh(&e.t.tbl, e.p, skb);
	KTEST_EXPECT(t, time_before_eq(e.t.tbl.proxy_timer.expires, before + 1));
	for (int i = 0; i < 50 && e.t.redone == 0; i++)
		msleep(4);
	KTEST_EXPECT_EQ(t, e.t.redone, 1);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&e.t.tbl.proxy_queue), 0);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(e.dev), refs);

	rtnl_lock();
	dev_close(e.dev);
	rtnl_unlock();
	skb = proxy_request(e.dev);
	KTEST_ASSERT(t, skb != nullptr);
	enqueue_bh(&e.t.tbl, e.p, skb);
	for (int i = 0; i < 50 && skb_queue_len(&e.t.tbl.proxy_queue); i++)
		msleep(4);
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(&e.t.tbl.proxy_queue), 0);
	KTEST_EXPECT_EQ(t, e.t.redone, 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(e.dev), refs);
	env_stop(&e);
}

KTEST_SUITE(neigh_params, KTEST_CASE(sysctl_files_show_units), KTEST_CASE(sysctl_writes_and_ranges),
	    KTEST_CASE(default_reaches_devices_that_never_set),
	    KTEST_CASE(base_reachable_time_rerandomises), KTEST_CASE(parms_release),
	    KTEST_CASE(proxy_bucket_of_a_key), KTEST_CASE(proxy_entries),
	    KTEST_CASE(proxy_queue_limit), KTEST_CASE(proxy_delay_zero));
