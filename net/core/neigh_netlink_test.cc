// Neighbour routing messages: table settings checked against the ranges of their sysctl files
// (a refused request changes nothing), the table and parameter-set lookups of a setting, and the
// request checks of adding and deleting entries and proxy entries.
#include <norvo/ktest.h>
#include "neigh_params_fixture.h"

#define KTEST_FAMILY 12 // the slot of the suite's table

// The suite's table sits in the third slot for the length of a case.
static bool slot_take(struct ktest *t, struct ntf_table *tb)
{
	KTEST_EXPECT(t, neigh_tables[NEIGH_DN_TABLE] == nullptr);
	if (neigh_tables[NEIGH_DN_TABLE])
		return false;
	if (!ntf_bare_init(tb, KTEST_FAMILY, "ktest_tbl"))
		return false;
	neigh_tables[NEIGH_DN_TABLE] = &tb->tbl;
	return true;
}

static void slot_give_back(struct ntf_table *tb)
{
	neigh_tables[NEIGH_DN_TABLE] = nullptr;
	ntf_bare_fini(tb);
}

static const struct ndtmsg ktest_ndtm = { .ndtm_family = KTEST_FAMILY };

// A setting of one parameter of the default set (or one table-wide value), as u32 or u64.
static int set_one(int type, bool nested, int len, u64 value, const char *name = "ktest_tbl",
		   u8 family = KTEST_FAMILY, int ifindex = 0)
{
	struct ndtmsg ndtm = { .ndtm_family = family };
	struct ntf_req r;

	if (!ntf_req_start(&r, RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm)))
		return -ENOMEM;
	if (name)
		ntf_req_put(&r, NDTA_NAME, name, strlen(name) + 1);
	if (nested) {
		struct nlattr *nest = ntf_req_nest_start(&r, NDTA_PARMS);

		if (ifindex)
			nla_put_u32(r.skb, NDTPA_IFINDEX, ifindex);
		if (type)
			nla_put(r.skb, type, len, &value);
		ntf_req_nest_end(&r, nest);
	} else if (type) {
		ntf_req_put(&r, type, &value, len);
	}
	return ntf_req_run(&r, neightbl_set);
}

// Every value is taken within the range its sysctl file accepts and refused outside it;
// milliseconds become jiffies (a part of a jiffy counting whole), packets become 1898 bytes;
// an attribute shorter than its type is refused by the validation.
static void settings_within_sysctl_ranges(struct ktest *t)
{
	static const u64 ms_max = (u64)INT_MAX * 1000 / HZ;
	static const struct {
		const char *what;
		int type;
		bool nested;
		int len;
		u64 value;
		int err;
		int index; // the set's value checked, or -1 - NEIGH_VAR_GC_*: the table's
		int stored;
	} rows[] = {
		{ "queue of 2", NDTPA_QUEUE_LEN, true, 4, 2, 0, NEIGH_VAR_QUEUE_LEN_BYTES, 3796 },
		{ "queue at the sysctl limit", NDTPA_QUEUE_LEN, true, 4, 1131445, 0,
		  NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "queue past it", NDTPA_QUEUE_LEN, true, 4, 1131446, -EINVAL,
		  NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "queue bytes 2^31", NDTPA_QUEUE_LENBYTES, true, 4, 0x80000000u, -EINVAL,
		  NEIGH_VAR_QUEUE_LEN_BYTES, 1131445 * 1898 },
		{ "queue bytes 2^31-1", NDTPA_QUEUE_LENBYTES, true, 4, 0x7fffffff, 0,
		  NEIGH_VAR_QUEUE_LEN_BYTES, 0x7fffffff },
		{ "unicast probes 2^32-1", NDTPA_UCAST_PROBES, true, 4, 0xffffffffu, -EINVAL,
		  NEIGH_VAR_UCAST_PROBES, NTF_UCAST_PROBES },
		{ "unicast probes 7", NDTPA_UCAST_PROBES, true, 4, 7, 0, NEIGH_VAR_UCAST_PROBES, 7 },
		{ "proxy queue 2^31", NDTPA_PROXY_QLEN, true, 4, 0x80000000u, -EINVAL,
		  NEIGH_VAR_PROXY_QLEN, NTF_PROXY_QLEN },
		{ "proxy delay 0", NDTPA_PROXY_DELAY, true, 8, 0, 0, NEIGH_VAR_PROXY_DELAY, 0 },
		{ "proxy delay 2^40 ms", NDTPA_PROXY_DELAY, true, 8, 1ull << 40, -EINVAL,
		  NEIGH_VAR_PROXY_DELAY, 0 },
		{ "retransmit 6 ms", NDTPA_RETRANS_TIME, true, 8, 6, 0, NEIGH_VAR_RETRANS_TIME, 2 },
		{ "base reachable at the limit", NDTPA_BASE_REACHABLE_TIME, true, 8, ms_max, 0,
		  NEIGH_VAR_BASE_REACHABLE_TIME, INT_MAX },
		{ "base reachable past it", NDTPA_BASE_REACHABLE_TIME, true, 8, ms_max + 1, -EINVAL,
		  NEIGH_VAR_BASE_REACHABLE_TIME, INT_MAX },
		{ "lock time 2^63 ms", NDTPA_LOCKTIME, true, 8, 1ull << 63, -EINVAL,
		  NEIGH_VAR_LOCKTIME, NTF_LOCKTIME },
		{ "u64 sent as u32", NDTPA_GC_STALETIME, true, 4, 1000, -ERANGE, NEIGH_VAR_GC_STALETIME,
		  NTF_GC_STALETIME },
		{ "u32 sent as u16", NDTPA_APP_PROBES, true, 2, 1, -ERANGE, NEIGH_VAR_APP_PROBES,
		  NTF_APP_PROBES },
		{ "threshold 2^31", NDTA_THRESH1, false, 4, 0x80000000u, -EINVAL,
		  -1 - NEIGH_VAR_GC_THRESH1, NTF_GC_THRESH1 },
		{ "threshold 5", NDTA_THRESH3, false, 4, 5, 0, -1 - NEIGH_VAR_GC_THRESH3, 5 },
		{ "interval 1000 ms", NDTA_GC_INTERVAL, false, 8, 1000, 0, -1 - NEIGH_VAR_GC_INTERVAL,
		  HZ },
		{ "interval 2^33 ms", NDTA_GC_INTERVAL, false, 8, 1ull << 33, -EINVAL,
		  -1 - NEIGH_VAR_GC_INTERVAL, HZ },
	};
	struct ntf_table tb;

	KTEST_ASSERT(t, slot_take(t, &tb));
	for (const auto &row : rows) {
		int err = set_one(row.type, row.nested, row.len, row.value);
		int stored;

		KTEST_EXPECT_MSG(t, err == row.err, "%s: %d", row.what, err);
		switch (row.index) {
		case -1 - NEIGH_VAR_GC_THRESH1:
			stored = tb.tbl.gc_thresh1;
			break;
		case -1 - NEIGH_VAR_GC_THRESH3:
			stored = tb.tbl.gc_thresh3;
			break;
		case -1 - NEIGH_VAR_GC_INTERVAL:
			stored = tb.tbl.gc_interval;
			break;
		default:
			stored = tb.tbl.parms.data[row.index];
			if (row.err == 0)
				KTEST_EXPECT_MSG(t, test_bit(row.index, tb.tbl.parms.data_state),
						 "%s: not marked as set", row.what);
			break;
		}
		KTEST_EXPECT_MSG(t, stored == row.stored, "%s: stored %d", row.what, stored);
	}
	slot_give_back(&tb);
}

// One refused value refuses the whole request: the valid values beside it are not stored.
static void refused_setting_changes_nothing(struct ktest *t)
{
	struct ndtmsg ndtm = ktest_ndtm;
	struct ntf_table tb;
	struct ntf_req r;
	u32 probes = 9, qlen = 0xffffffffu, thresh = 99;

	KTEST_ASSERT(t, slot_take(t, &tb));
	KTEST_ASSERT(t, ntf_req_start(&r, RTM_SETNEIGHTBL, 0, &ndtm, sizeof(ndtm)));
	ntf_req_put(&r, NDTA_NAME, "ktest_tbl", 10);
	ntf_req_put(&r, NDTA_THRESH2, &thresh, 4);
	struct nlattr *nest = ntf_req_nest_start(&r, NDTA_PARMS);
	nla_put(r.skb, NDTPA_MCAST_PROBES, 4, &probes);
	nla_put(r.skb, NDTPA_QUEUE_LENBYTES, 4, &qlen);
	ntf_req_nest_end(&r, nest);
	KTEST_EXPECT_EQ(t, ntf_req_run(&r, neightbl_set), -EINVAL);
	KTEST_EXPECT_EQ(t, tb.tbl.parms.data[NEIGH_VAR_MCAST_PROBES], NTF_MCAST_PROBES);
	KTEST_EXPECT_EQ(t, tb.tbl.parms.data[NEIGH_VAR_QUEUE_LEN_BYTES], NTF_QUEUE_LEN_BYTES);
	KTEST_EXPECT_EQ(t, tb.tbl.gc_thresh2, NTF_GC_THRESH2);
	KTEST_EXPECT_EQ(t, (int)tb.tbl.parms.data_state[0], 0);
	slot_give_back(&tb);
}

// The table is found by name and family (0 matches any), the set by device index (0: the
// default set); a device set's values are its own and marked as set.
static void setting_finds_table_and_set(struct ktest *t)
{
	struct ntf_table tb;
	struct net_device *dev;
	struct neigh_parms *p;

	KTEST_ASSERT(t, slot_take(t, &tb));
	dev = tdev_register(t, "nltst%d");
	KTEST_ASSERT(t, dev != nullptr);
	p = neigh_parms_alloc(dev, &tb.tbl);
	KTEST_ASSERT(t, p != nullptr);

	static const struct {
		const char *what;
		const char *name;
		u8 family;
		bool use_dev;
		int ifindex;
		int err;
	} rows[] = {
		{ "no name", nullptr, KTEST_FAMILY, false, 0, -EINVAL },
		{ "other name", "ktest_tb", KTEST_FAMILY, false, 0, -ENOENT },
		{ "other family", "ktest_tbl", 2, false, 0, -ENOENT },
		{ "any family", "ktest_tbl", 0, false, 0, 0 },
		{ "unknown device", "ktest_tbl", KTEST_FAMILY, false, 0x7ffffff0, -ENOENT },
		{ "device set", "ktest_tbl", KTEST_FAMILY, true, 0, 0 },
	};
	for (const auto &row : rows) {
		int ifindex = row.use_dev ? dev->ifindex : row.ifindex;
		int err = set_one(NDTPA_MCAST_REPROBES, true, 4, 4, row.name, row.family, ifindex);

		KTEST_EXPECT_MSG(t, err == row.err, "%s: %d", row.what, err);
	}
	KTEST_EXPECT_EQ(t, tb.tbl.parms.data[NEIGH_VAR_MCAST_REPROBES], 4);
	KTEST_EXPECT_EQ(t, p->data[NEIGH_VAR_MCAST_REPROBES], 4);
	KTEST_EXPECT(t, test_bit(NEIGH_VAR_MCAST_REPROBES, p->data_state));
	KTEST_EXPECT(t, !test_bit(NEIGH_VAR_UCAST_PROBES, p->data_state));

	// A base reachable time draws the set's randomised time around it.
	KTEST_EXPECT_EQ(t, set_one(NDTPA_BASE_REACHABLE_TIME, true, 8, 2000, "ktest_tbl",
				   KTEST_FAMILY, dev->ifindex),
			0);
	KTEST_EXPECT_EQ(t, p->data[NEIGH_VAR_BASE_REACHABLE_TIME], 2 * HZ);
	KTEST_EXPECT(t, p->reachable_time >= HZ && p->reachable_time < 3 * HZ);

	// A header shorter than ndtmsg is refused before anything else.
	struct ntf_req r;
	KTEST_ASSERT(t, ntf_req_start(&r, RTM_SETNEIGHTBL, 0, &ktest_ndtm, 2));
	KTEST_EXPECT_EQ(t, ntf_req_run(&r, neightbl_set), -EINVAL);

	neigh_parms_release(&tb.tbl, p);
	rcu_barrier_sched();
	tdev_unregister(dev);
	slot_give_back(&tb);
}

static int entry_request(int type, u16 flags, u8 family, int ifindex, u8 ndm_flags,
			 const void *dst, int dst_len, const void *lladdr = nullptr, int ll_len = 0)
{
	struct ndmsg ndm = {};
	struct ntf_req r;

	ndm.ndm_family = family;
	ndm.ndm_ifindex = ifindex;
	ndm.ndm_flags = ndm_flags;
	ndm.ndm_state = NUD_PERMANENT;
	if (!ntf_req_start(&r, type, flags, &ndm, sizeof(ndm)))
		return -ENOMEM;
	if (dst)
		ntf_req_put(&r, NDA_DST, dst, dst_len);
	if (lladdr)
		ntf_req_put(&r, NDA_LLADDR, lladdr, ll_len);
	return ntf_req_run(&r, type == RTM_NEWNEIGH ? neigh_add : neigh_delete);
}

// The request checks of adding and deleting, in the order the handlers make them, and proxy
// entries made and removed through them.
static void entry_request_checks(struct ktest *t)
{
	static const u8 key[4] = { 192, 0, 2, 1 };
	static const u8 mac[6] = { 2, 0, 0, 0, 0, 1 };
	struct ntf_table tb;
	struct net_device *dev;

	KTEST_ASSERT(t, slot_take(t, &tb));
	dev = tdev_register(t, "nltst%d");
	KTEST_ASSERT(t, dev != nullptr);
	const int ifi = dev->ifindex;

	static const struct {
		const char *what;
		int type;
		u8 family;
		bool dev;
		int ifindex;
		u8 flags;
		int dst_len; // -1: no NDA_DST
		int ll_len; // 0: no NDA_LLADDR
		int err;
	} rows[] = {
		{ "add without destination", RTM_NEWNEIGH, KTEST_FAMILY, true, 0, 0, -1, 0, -EINVAL },
		{ "add on unknown device", RTM_NEWNEIGH, KTEST_FAMILY, false, 0x7ffffff0, 0, 4, 0,
		  -ENODEV },
		{ "add short address", RTM_NEWNEIGH, KTEST_FAMILY, true, 0, 0, 4, 5, -EINVAL },
		{ "add unknown family", RTM_NEWNEIGH, 99, true, 0, 0, 4, 6, -EAFNOSUPPORT },
		{ "add short destination", RTM_NEWNEIGH, KTEST_FAMILY, true, 0, 0, 3, 6, -EINVAL },
		{ "add without device", RTM_NEWNEIGH, KTEST_FAMILY, false, 0, 0, 4, 6, -EINVAL },
		{ "delete without destination", RTM_DELNEIGH, KTEST_FAMILY, true, 0, 0, -1, 0,
		  -EINVAL },
		{ "delete on unknown device", RTM_DELNEIGH, KTEST_FAMILY, false, 0x7ffffff0, 0, 4, 0,
		  -ENODEV },
		{ "delete unknown family", RTM_DELNEIGH, 99, true, 0, 0, 4, 0, -EAFNOSUPPORT },
		{ "delete short destination", RTM_DELNEIGH, KTEST_FAMILY, true, 0, 0, 2, 0, -EINVAL },
		{ "delete without device", RTM_DELNEIGH, KTEST_FAMILY, false, 0, 0, 4, 0, -EINVAL },
		{ "delete missing proxy", RTM_DELNEIGH, KTEST_FAMILY, false, 0, NTF_PROXY, 4, 0,
		  -ENOENT },
		{ "add proxy for any device", RTM_NEWNEIGH, KTEST_FAMILY, false, 0,
		  NTF_PROXY | NTF_ROUTER, 4, 0, 0 },
		{ "add proxy again", RTM_NEWNEIGH, KTEST_FAMILY, false, 0, NTF_PROXY, 4, 0, 0 },
		{ "delete proxy on the device", RTM_DELNEIGH, KTEST_FAMILY, true, 0, NTF_PROXY, 4, 0,
		  -ENOENT },
		{ "delete proxy", RTM_DELNEIGH, KTEST_FAMILY, false, 0, NTF_PROXY, 4, 0, 0 },
		{ "delete proxy twice", RTM_DELNEIGH, KTEST_FAMILY, false, 0, NTF_PROXY, 4, 0, -ENOENT },
	};
	for (const auto &row : rows) {
		int ifindex = row.dev ? ifi : row.ifindex;
		int err = entry_request(row.type, NLM_F_CREATE, row.family, ifindex, row.flags,
					row.dst_len < 0 ? nullptr : key, row.dst_len < 0 ? 0 : row.dst_len,
					row.ll_len ? mac : nullptr, row.ll_len);

		KTEST_EXPECT_MSG(t, err == row.err, "%s: %d", row.what, err);
		if (!strcmp(row.what, "add proxy again")) {
			struct pneigh_entry *pn = pneigh_lookup(&tb.tbl, &init_net, key, dev, 0);

			KTEST_EXPECT(t, pn != nullptr && pn->dev == nullptr);
			// The flags of the last request replace those of the first.
			KTEST_EXPECT(t, pn != nullptr && pn->flags == NTF_PROXY);
			KTEST_EXPECT_EQ(t, tb.pconstructed, 1);
		}
	}
	KTEST_EXPECT_EQ(t, tb.pdestroyed, 1);
	tdev_unregister(dev);
	slot_give_back(&tb);
}

KTEST_SUITE(neigh_netlink, KTEST_CASE(settings_within_sysctl_ranges),
	    KTEST_CASE(refused_setting_changes_nothing), KTEST_CASE(setting_finds_table_and_set),
	    KTEST_CASE(entry_request_checks));
