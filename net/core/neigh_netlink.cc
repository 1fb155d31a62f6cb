// Neighbour entries, proxy entries and table parameters over routing netlink: the five request
// handlers, the messages they build, and the announcements of entry changes to RTNLGRP_NEIGH.
//
// Requests run under RTNL. Dumps read the entry hash under RCU with bottom halves off and the
// proxy buckets under the table lock; parameter sets are listed under RTNL, which every
// attach and release of a device set holds. Table settings change under the table lock.
//
// Trust boundary: everything in a request is checked here before it reaches the tables: the
// attribute lengths against the table's key and the device's address length, and every number
// against the range its sysctl file accepts, so that no request leaves a negative limit or time.
#include <net/neighbour.h>
#include <net/sock.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/netdevice.h>
#include <norvo/percpu.h>
#include <norvo/printk.h>
#include <norvo/socket.h>
#include <norvo/string.h>
#include <norvo/bug.h>

// The unicast address type of a proxy entry's message.
#define NEIGH_RTN_UNICAST 1

extern "C" {

// ---- entry messages -------------------------------------------------------------------------

static size_t neigh_nlmsg_size(void)
{
	// Both addresses count at their largest size, whatever the table and device use.
	// __neigh_notify allocates by this figure, so an attribute added to neigh_fill_info must be
	// added here too.
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) /* NDA_DST */
	       + nla_total_size(MAX_ADDR_LEN) /* NDA_LLADDR */
	       + nla_total_size(sizeof(struct nda_cacheinfo)) + nla_total_size(4); /* NDA_PROBES */
}

int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type,
		    unsigned int flags)
{
	// Writes one whole entry message or none: when room runs out the started message is cancelled,
	// and -EMSGSIZE tells a dump to stop and continue in the next buffer.
	unsigned long now = jiffies;
	struct nda_cacheinfo ci;
	struct nlmsghdr *nlh;
	struct ndmsg *ndm;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndm), flags);
	if (nlh == NULL)
		return -EMSGSIZE;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = neigh->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = neigh->flags;
	ndm->ndm_type = neigh->type;
	ndm->ndm_ifindex = neigh->dev->ifindex;

	if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
		goto nla_put_failure;

	// State, address and ages are read under one hold of the entry lock, so that they describe the
	// same moment.
	read_lock_bh(&neigh->lock);
	ndm->ndm_state = neigh->nud_state;
	// Without a valid state the entry has no usable link-layer address, so NDA_LLADDR is left out.
	if (neigh->nud_state & NUD_VALID) {
		char haddr[MAX_ADDR_LEN];

		neigh_ha_snapshot(haddr, neigh, neigh->dev);
		if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
			read_unlock_bh(&neigh->lock);
			goto nla_put_failure;
		}
	}
	// These are ages and not points in time, and the unsigned difference stays right when jiffies
	// wraps. An entry used 500 jiffies ago at 250 Hz is 2 seconds old, which is 200 in clock ticks
	// of a hundredth of a second.
	ci.ndm_used = jiffies_to_clock_t(now - neigh->used);
	ci.ndm_confirmed = jiffies_to_clock_t(now - neigh->confirmed);
	ci.ndm_updated = jiffies_to_clock_t(now - neigh->updated);
	// One reference is left out of the reported count: an entry with three shows two.
	ci.ndm_refcnt = atomic_read(&neigh->refcnt) - 1;
	read_unlock_bh(&neigh->lock);

	if (nla_put_u32(skb, NDA_PROBES, atomic_read(&neigh->probes)) ||
	    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq,
			    int type, unsigned int flags, struct neigh_table *tbl)
{
	struct nlmsghdr *nlh;
	struct ndmsg *ndm;

	nlh = nlmsg_put(skb, pid, seq, type, sizeof(*ndm), flags);
	if (nlh == NULL)
		return -EMSGSIZE;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = tbl->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	// Sets the proxy flag whatever the stored flags are, so that a receiver can tell these
	// messages from those of ordinary entries, which have the same type.
	ndm->ndm_flags = pn->flags | NTF_PROXY;
	ndm->ndm_type = NEIGH_RTN_UNICAST;
	// Index 0 stands for a proxy entry that is not tied to a device.
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;

	if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Sends the entry's present state to the group's listeners. The allocation must not sleep, as
// entry changes also happen in timers and the packet path. When the message cannot be built, the
// error is set on the listeners' sockets, so they can learn that they missed a change.
void __neigh_notify(struct neighbour *n, int type, int flags)
{
	struct net *net = dev_net(n->dev);
	struct sk_buff *skb;
	int err = -ENOBUFS;

	skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	if (skb == NULL)
		goto errout;

	err = neigh_fill_info(skb, n, 0, 0, type, flags);
	if (err < 0) {
		// The message is sized for the largest entry: running out of room is a bug here.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	// rtnl_notify takes over the buffer, so it is not freed on this path.
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, NULL, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}
EXPORT_SYMBOL(__neigh_notify);

// Asks user space to resolve the address: listeners of the same group receive the entry as a
// request instead of a change.
void neigh_app_ns(struct neighbour *n)
{
	__neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST);
}
EXPORT_SYMBOL(neigh_app_ns);

// ---- adding and deleting entries ------------------------------------------------------------

int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	int flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev = NULL;
	struct neigh_table *tbl;
	struct neighbour *neigh;
	struct ndmsg *ndm;
	void *dst, *lladdr;
	int err;

	ASSERT_RTNL();
	err = nlmsg_parse(nlh, sizeof(*ndm), tb, NDA_MAX, NULL);
	if (err < 0)
		goto out;

	// The answer for each check below that jumps to out without setting its own.
	err = -EINVAL;
	if (tb[NDA_DST] == NULL)
		goto out;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	// Index 0 leaves dev null, which is accepted for proxy entries only; other requests end with
	// -EINVAL further down.
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (dev == NULL) {
			err = -ENODEV;
			goto out;
		}
		// The address is later read at the device's length, so a shorter attribute would be read
		// past its end. On Ethernet, 5 bytes are refused and 6 accepted; a longer one also passes.
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
			goto out;
	}

	tbl = neigh_find_table(ndm->ndm_family);
	if (tbl == NULL)
		return -EAFNOSUPPORT;

	// The key is read at the table's length in the same way: 4 bytes for IPv4, 16 for IPv6.
	if (nla_len(tb[NDA_DST]) < tbl->key_len)
		goto out;
	dst = nla_data(tb[NDA_DST]);
	lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : NULL;

	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn;

		err = -ENOBUFS;
		// The last argument asks for a missing entry to be created, so null means that creation
		// failed. The create, exclusive and replace flags of the request play no part for proxy
		// entries; an existing one just gets the new flags.
		pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (pn) {
			pn->flags = ndm->ndm_flags;
			err = 0;
		}
		goto out;
	}

	if (dev == NULL)
		goto out;

	neigh = neigh_lookup(tbl, dst, dev);
	if (neigh == NULL) {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
			err = -ENOENT;
			goto out;
		}
		// The packet path creates entries without RTNL, so one may have appeared since the first
		// lookup. Failure of neigh_create comes as an error pointer and not as null.
		neigh = neigh_lookup(tbl, dst, dev);
		if (neigh == NULL)
			neigh = neigh_create(tbl, dst, dev);
		if (IS_ERR(neigh)) {
			err = PTR_ERR(neigh);
			goto out;
		}
	} else {
		// The lookup took a reference, which has to be dropped on this early exit as well.
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			err = -EEXIST;
			neigh_release(neigh);
			goto out;
		}
		// Without NLM_F_REPLACE the update loses its right to override, so a different link-layer
		// address already in the entry is not simply replaced.
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}

	// NTF_USE starts resolution as if a packet were waiting to be sent; the address and state in
	// the request are ignored.
	if (ndm->ndm_flags & NTF_USE) {
		neigh_event_send(neigh, NULL);
		err = 0;
	} else {
		err = neigh_update(neigh, (const u8 *)lladdr, ndm->ndm_state, flags);
	}
	// Drops the reference from the lookup or the creation; the table keeps its own.
	neigh_release(neigh);
out:
	return err;
}

int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = NULL;
	struct neigh_table *tbl;
	struct nlattr *dst_attr;
	struct neighbour *neigh;
	struct ndmsg *ndm;
	int err = -EINVAL;

	ASSERT_RTNL();
	// nla_find does not check the header as nlmsg_parse does, so the length is tested here before
	// the ndmsg is read.
	if (nlmsg_len(nlh) < (int)sizeof(*ndm))
		goto out;

	dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)),
			    NDA_DST);
	if (dst_attr == NULL)
		goto out;

	ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (dev == NULL) {
			err = -ENODEV;
			goto out;
		}
	}

	tbl = neigh_find_table(ndm->ndm_family);
	if (tbl == NULL)
		return -EAFNOSUPPORT;

	if (nla_len(dst_attr) < tbl->key_len)
		goto out;

	if (ndm->ndm_flags & NTF_PROXY) {
		// A null dev selects the proxy entry that was added without a device.
		err = pneigh_delete(tbl, net, nla_data(dst_attr), dev);
		goto out;
	}

	if (dev == NULL)
		goto out;

	// The lookup takes a reference that keeps the entry in memory during the update, and it is
	// released right after.
	neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (neigh == NULL) {
		err = -ENOENT;
		goto out;
	}

	// The entry stays, failed, until the collector takes it: its waiting packets are
	// reported unreachable now.
	err = neigh_update(neigh, NULL, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(neigh);
out:
	return err;
}

// ---- entry dumps ----------------------------------------------------------------------------

// Continuation: args[0] table index; args[1], args[2] bucket and index of entries; args[3],
// args[4] bucket and index of proxy entries.
static int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb,
			    struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct neigh_hash_table *nht;
	struct neighbour *n;
	// The walk resumes at the saved bucket and skips the entries of that bucket already sent. Only
	// entries of the caller's namespace are counted, so the saved index is a position among those.
	unsigned int h, s_h = (unsigned int)cb->args[1];
	int idx, s_idx = (int)cb->args[2];
	int rc;

	rcu_read_lock_bh();
	nht = rcu_dereference_bh(tbl->nht);
	// The saved bucket came from an earlier hash; one past the current end stops the walk.
	for (h = s_h; h < (1U << nht->hash_shift); h++) {
		// The saved index belongs to the first bucket of this call; later ones start at their
		// first entry.
		if (h > s_h)
			s_idx = 0;
		for (n = rcu_dereference_bh(nht->hash_buckets[h]), idx = 0; n != NULL;
		     n = rcu_dereference_bh(n->next)) {
			if (!net_eq(dev_net(n->dev), net))
				continue;
			if (idx < s_idx)
				goto next;
			// When the buffer is full, idx names the entry that did not fit. If the third entry of
			// bucket 3 fails, 3 and 2 are saved, and the next call skips entries 0 and 1 and
			// starts with that one.
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					    RTM_NEWNEIGH, NLM_F_MULTI) < 0) {
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
	// The table is finished: h is now past the last bucket, so another call with these values
	// would send nothing from it.
	idx = 0;
	rc = skb->len;
out:
	rcu_read_unlock_bh();
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

static int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb,
			     struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct pneigh_entry *n;
	unsigned int h, s_h = (unsigned int)cb->args[3];
	int idx, s_idx = (int)cb->args[4];
	int rc;

	read_lock_bh(&tbl->lock);
	// The mask is itself the highest bucket number, hence the inclusive bound. Positions are kept
	// as in neigh_dump_table, but in arguments of their own.
	for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
		if (h > s_h)
			s_idx = 0;
		for (n = tbl->phash_buckets[h], idx = 0; n; n = n->next) {
			if (!net_eq(pneigh_net(n), net))
				continue;
			if (idx < s_idx)
				goto next;
			if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					     RTM_NEWNEIGH, NLM_F_MULTI, tbl) < 0) {
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
	idx = 0;
	rc = skb->len;
out:
	read_unlock_bh(&tbl->lock);
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	const struct nlmsghdr *nlh = cb->nlh;
	// rtgenmsg and ndmsg both begin with the family byte, so the short header is enough to read
	// it. Family 0 selects all tables.
	int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	int t, s_t = (int)cb->args[0];
	bool proxy = false;
	int err;

	// Only a full ndmsg asking for exactly the proxy flag lists proxy entries.
	if (nlmsg_len(nlh) >= (int)sizeof(struct ndmsg) &&
	    ((struct ndmsg *)nlmsg_data(nlh))->ndm_flags == NTF_PROXY)
		proxy = true;

	for (t = 0; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *tbl = neigh_tables[t];

		if (!tbl)
			continue;
		if (t < s_t || (family && tbl->family != family))
			continue;
		// The saved positions belong to the table where the last call stopped, so a later table
		// must start from zero.
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		if (proxy)
			err = pneigh_dump_table(tbl, skb, cb);
		else
			err = neigh_dump_table(tbl, skb, cb);
		// Leaving the loop keeps t at the unfinished table. After the last table t equals
		// NEIGH_NR_TABLES, so the next call adds nothing, and its zero length ends the dump.
		if (err < 0)
			break;
	}
	cb->args[0] = t;
	return skb->len;
}

// ---- table messages -------------------------------------------------------------------------

static int nla_put_msecs(struct sk_buff *skb, int attrtype, unsigned long njiffies)
{
	// Times are kept in jiffies and sent in milliseconds: 75 jiffies at 250 Hz become 300.
	return nla_put_u64(skb, attrtype, jiffies_to_msecs(njiffies));
}

static int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	struct nlattr *nest;

	nest = nla_nest_start(skb, NDTA_PARMS);
	if (nest == NULL)
		return -ENOBUFS;

	// A set without a device is the table's default and is sent without an index. The queue limit
	// goes out in bytes and also in packets, rounded down: a limit of two and a half
	// NEIGH_SKB_UNIT shows as 2 packets.
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, parms->dev->ifindex)) ||
	    nla_put_u32(skb, NDTPA_REFCNT, atomic_read(&parms->refcnt)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, NEIGH_VAR(parms, QUEUE_LEN_BYTES) / NEIGH_SKB_UNIT) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, NEIGH_VAR(parms, PROXY_QLEN)) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, NEIGH_VAR(parms, APP_PROBES)) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, NEIGH_VAR(parms, UCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, NEIGH_VAR(parms, MCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_REPROBES, NEIGH_VAR(parms, MCAST_REPROBES)) ||
	    nla_put_msecs(skb, NDTPA_REACHABLE_TIME, parms->reachable_time) ||
	    nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR(parms, BASE_REACHABLE_TIME)) ||
	    nla_put_msecs(skb, NDTPA_GC_STALETIME, NEIGH_VAR(parms, GC_STALETIME)) ||
	    nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, NEIGH_VAR(parms, DELAY_PROBE_TIME)) ||
	    nla_put_msecs(skb, NDTPA_RETRANS_TIME, NEIGH_VAR(parms, RETRANS_TIME)) ||
	    nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, NEIGH_VAR(parms, ANYCAST_DELAY)) ||
	    nla_put_msecs(skb, NDTPA_PROXY_DELAY, NEIGH_VAR(parms, PROXY_DELAY)) ||
	    nla_put_msecs(skb, NDTPA_LOCKTIME, NEIGH_VAR(parms, LOCKTIME)))
		goto nla_put_failure;
	return nla_nest_end(skb, nest);

nla_put_failure:
	// Takes the partly written nest out again; the callers then cancel the whole message.
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

// A table message's header with the table's family; null when the buffer has no room.
static struct nlmsghdr *neightbl_msg_put(struct sk_buff *skb, struct neigh_table *tbl, u32 pid,
					 u32 seq, int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), (int)flags);
	struct ndtmsg *ndtmsg;

	if (nlh == NULL)
		return NULL;
	ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	ndtmsg->ndtm_family = tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	return nlh;
}

static int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq,
			      int type, int flags)
{
	struct nlmsghdr *nlh = neightbl_msg_put(skb, tbl, pid, seq, type, flags);

	if (nlh == NULL)
		return -EMSGSIZE;
	// Held until the default parameters are written, so that settings changed under this lock are
	// reported as one consistent set. Every failure after this point must pass through the label
	// that unlocks.
	read_lock_bh(&tbl->lock);

	if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
	    nla_put_msecs(skb, NDTA_GC_INTERVAL, tbl->gc_interval) ||
	    nla_put_u32(skb, NDTA_THRESH1, tbl->gc_thresh1) ||
	    nla_put_u32(skb, NDTA_THRESH2, tbl->gc_thresh2) ||
	    nla_put_u32(skb, NDTA_THRESH3, tbl->gc_thresh3))
		goto nla_put_failure;
	{
		unsigned long now = jiffies;
		// Time since the last flush and the last new random value, shortened to 32 bits and sent
		// in milliseconds.
		unsigned int flush_delta = now - tbl->last_flush;
		unsigned int rand_delta = now - tbl->last_rand;
		struct neigh_hash_table *nht;
		struct ndt_config ndc = {
			.ndtc_key_len = (u16)tbl->key_len,
			.ndtc_entry_size = (u16)tbl->entry_size,
			.ndtc_entries = (u32)atomic_read(&tbl->entries),
			.ndtc_last_flush = jiffies_to_msecs(flush_delta),
			.ndtc_last_rand = jiffies_to_msecs(rand_delta),
			.ndtc_hash_rnd = 0,
			.ndtc_hash_mask = 0,
			.ndtc_hash_chain_gc = 0,
			.ndtc_proxy_qlen = tbl->proxy_queue.qlen,
		};

		// The hash may be replaced by a larger one; RCU keeps this one in memory while it is read.
		// A hash_shift of 3 means 8 buckets and a reported mask of 7.
		rcu_read_lock_bh();
		nht = rcu_dereference_bh(tbl->nht);
		ndc.ndtc_hash_rnd = nht->hash_rnd[0];
		ndc.ndtc_hash_mask = ((1U << nht->hash_shift) - 1);
		rcu_read_unlock_bh();

		if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct ndt_stats ndst;
		int cpu;

		// Clearing the whole structure makes any field not summed below go out as 0, and not as
		// leftover stack content.
		memset(&ndst, 0, sizeof(ndst));
		// Each CPU has its own counters, read here while others may be counting, so the totals are
		// approximate. Going over possible CPUs keeps the counts of those now offline.
		for_each_possible_cpu(cpu) {
			struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);

			ndst.ndts_allocs += st->allocs;
			ndst.ndts_destroys += st->destroys;
			ndst.ndts_hash_grows += st->hash_grows;
			ndst.ndts_res_failed += st->res_failed;
			ndst.ndts_lookups += st->lookups;
			ndst.ndts_hits += st->hits;
			ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
			ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
			ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
			ndst.ndts_forced_gc_runs += st->forced_gc_runs;
		}
		if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
			goto nla_put_failure;
	}

	// The set embedded in the table is the default one; with a device it would be reported as that
	// device's settings.
	BUG_ON(tbl->parms.dev);
	if (neightbl_fill_parms(skb, &tbl->parms) < 0)
		goto nla_put_failure;

	read_unlock_bh(&tbl->lock);
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	read_unlock_bh(&tbl->lock);
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl,
				    struct neigh_parms *parms, u32 pid, u32 seq, int type,
				    unsigned int flags)
{
	// A device set is sent as a message of its own with just the table name and the parameters;
	// limits, configuration and statistics are in the table's message.
	struct nlmsghdr *nlh = neightbl_msg_put(skb, tbl, pid, seq, type, flags);

	if (nlh == NULL)
		return -EMSGSIZE;
	read_lock_bh(&tbl->lock);

	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0)
		goto errout;

	read_unlock_bh(&tbl->lock);
	nlmsg_end(skb, nlh);
	return 0;
errout:
	read_unlock_bh(&tbl->lock);
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Continuation: args[0] table index, args[1] device sets of that table already sent.
int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int family, tidx, nidx = 0;
	int tbl_skip = (int)cb->args[0];
	int neigh_skip = (int)cb->args[1];

	family = ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;

	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_table *tbl = neigh_tables[tidx];
		struct neigh_parms *p;

		if (!tbl)
			continue;
		// Tables before the saved one are complete. A family of 0 matches every table.
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;

		if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
				       RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
			break;

		nidx = 0;
		// The embedded default set comes first in the list and has gone out in the table's
		// message, so the walk begins with the set after it.
		p = list_next_entry(&tbl->parms, list);
		list_for_each_entry_from(p, &tbl->parms_list, list) {
			// Sets of other namespaces are passed over without being counted, so nidx is a
			// position among the caller's own sets.
			if (!net_eq(neigh_parms_net(p), net))
				continue;
			if (nidx < neigh_skip)
				goto next;
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid,
						     cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
						     NLM_F_MULTI) < 0)
				goto out;
next:
			nidx++;
		}
		// The saved count applies to the table where the previous call stopped; the sets of later
		// tables are sent from the first.
		neigh_skip = 0;
	}
out:
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	return skb->len;
}

// ---- setting table parameters ---------------------------------------------------------------

static const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = { .type = NLA_STRING },
	[NDTA_THRESH1] = { .type = NLA_U32 },
	[NDTA_THRESH2] = { .type = NLA_U32 },
	[NDTA_THRESH3] = { .type = NLA_U32 },
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = { .type = NLA_NESTED },
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = { .type = NLA_U64 },
};

// The types make the parser refuse attributes too short for the 4 and 8 byte reads further down.
// The entries left empty, apart from the unused number 0, are values that are reported but cannot
// be set.
static const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = { .type = NLA_U32 },
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = { .type = NLA_U64 },
	[NDTPA_RETRANS_TIME] = { .type = NLA_U64 },
	[NDTPA_GC_STALETIME] = { .type = NLA_U64 },
	[NDTPA_DELAY_PROBE_TIME] = { .type = NLA_U64 },
	[NDTPA_QUEUE_LEN] = { .type = NLA_U32 },
	[NDTPA_APP_PROBES] = { .type = NLA_U32 },
	[NDTPA_UCAST_PROBES] = { .type = NLA_U32 },
	[NDTPA_MCAST_PROBES] = { .type = NLA_U32 },
	[NDTPA_ANYCAST_DELAY] = { .type = NLA_U64 },
	[NDTPA_PROXY_DELAY] = { .type = NLA_U64 },
	[NDTPA_PROXY_QLEN] = { .type = NLA_U32 },
	[NDTPA_LOCKTIME] = { .type = NLA_U64 },
	[NDTPA_QUEUE_LENBYTES] = { .type = NLA_U32 },
	[NDTPA_MCAST_REPROBES] = { .type = NLA_U32 },
};

static u32 neigh_nla_u32(const struct nlattr *nla)
{
	u32 v;

	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

// Netlink aligns payloads to 4 bytes only, so a 64-bit value may lie on an address unfit for a
// direct load; memcpy works at any alignment. The policy has already made sure that 8 bytes are
// there.
static u64 neigh_nla_u64(const struct nlattr *nla)
{
	u64 v;

	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

// The largest time in milliseconds whose jiffies (a part of a jiffy counting whole) still fit
// the int the sysctl files keep it in.
#define NEIGH_MSECS_MAX ((u64)INT_MAX * MSEC_PER_SEC / HZ)

// Rounds up, so that a short time does not turn into 0: at 250 Hz, 1 ms gives 1 jiffy and 10 ms
// gives 3, while 0 stays 0. The argument must have passed the NEIGH_MSECS_MAX check, which keeps
// the product within 64 bits and the result within an int.
static int neigh_msecs_to_jiffies(u64 ms)
{
	return (int)((ms * HZ + MSEC_PER_SEC - 1) / MSEC_PER_SEC);
}

// Whether a value lies in the range the sysctl file of the same value accepts: a table-wide
// one (NDTA_*) or one of a parameter set (NDTPA_*).
static bool ndta_in_range(int type, const struct nlattr *nla)
{
	// Limits are stored as int, so 2147483648 would turn negative and is refused. Attributes
	// without a number to check, such as the name, pass.
	switch (type) {
	case NDTA_THRESH1:
	case NDTA_THRESH2:
	case NDTA_THRESH3:
		return neigh_nla_u32(nla) <= (u32)INT_MAX;
	case NDTA_GC_INTERVAL:
		return neigh_nla_u64(nla) <= NEIGH_MSECS_MAX;
	default:
		return true;
	}
}

// How a parameter-set attribute (NDTPA_*) maps onto its variable: a count or byte limit taken
// as it is, a queue length in packets kept as bytes, or milliseconds kept as jiffies.
enum ndtpa_unit : u8 { NDTPA_AS_IS = 1, NDTPA_PACKETS, NDTPA_MSECS };

// Indexed by attribute number. The units start at 1, so an entry left empty has unit 0, which
// marks an attribute that cannot be set. The two queue length attributes share one variable, which
// holds bytes.
static constexpr struct {
	u8 var;
	ndtpa_unit unit;
} ndtpa_vars[NDTPA_MAX + 1] = {
	[0] = {}, // NDTPA_UNSPEC
	[NDTPA_IFINDEX] = {},
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = { NEIGH_VAR_BASE_REACHABLE_TIME, NDTPA_MSECS },
	[NDTPA_RETRANS_TIME] = { NEIGH_VAR_RETRANS_TIME, NDTPA_MSECS },
	[NDTPA_GC_STALETIME] = { NEIGH_VAR_GC_STALETIME, NDTPA_MSECS },
	[NDTPA_DELAY_PROBE_TIME] = { NEIGH_VAR_DELAY_PROBE_TIME, NDTPA_MSECS },
	[NDTPA_QUEUE_LEN] = { NEIGH_VAR_QUEUE_LEN_BYTES, NDTPA_PACKETS },
	[NDTPA_APP_PROBES] = { NEIGH_VAR_APP_PROBES, NDTPA_AS_IS },
	[NDTPA_UCAST_PROBES] = { NEIGH_VAR_UCAST_PROBES, NDTPA_AS_IS },
	[NDTPA_MCAST_PROBES] = { NEIGH_VAR_MCAST_PROBES, NDTPA_AS_IS },
	[NDTPA_ANYCAST_DELAY] = { NEIGH_VAR_ANYCAST_DELAY, NDTPA_MSECS },
	[NDTPA_PROXY_DELAY] = { NEIGH_VAR_PROXY_DELAY, NDTPA_MSECS },
	[NDTPA_PROXY_QLEN] = { NEIGH_VAR_PROXY_QLEN, NDTPA_AS_IS },
	[NDTPA_LOCKTIME] = { NEIGH_VAR_LOCKTIME, NDTPA_MSECS },
	[NDTPA_QUEUE_LENBYTES] = { NEIGH_VAR_QUEUE_LEN_BYTES, NDTPA_AS_IS },
	[NDTPA_MCAST_REPROBES] = { NEIGH_VAR_MCAST_REPROBES, NDTPA_AS_IS },
};

static bool ndtpa_in_range(int type, const struct nlattr *nla)
{
	// Values are checked in the unit they arrive in, before any conversion. The packet count has a
	// bound of its own because it is multiplied by NEIGH_SKB_UNIT when stored.
	switch (ndtpa_vars[type].unit) {
	case NDTPA_AS_IS:
		return neigh_nla_u32(nla) <= (u32)INT_MAX;
	case NDTPA_PACKETS:
		return neigh_nla_u32(nla) <= (u32)NEIGH_QUEUE_LEN_MAX;
	case NDTPA_MSECS:
		return neigh_nla_u64(nla) <= NEIGH_MSECS_MAX;
	default:
		return true;
	}
}

static struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net,
					      int ifindex)
{
	// Index 0 means the default set, which can be reached from the initial namespace only. Any
	// other index must belong to a device of the caller's namespace, as the same number can occur
	// in several. Null means that no set matches.
	struct neigh_parms *p;

	list_for_each_entry(p, &tbl->parms_list, list) {
		if ((p->dev && p->dev->ifindex == ifindex && net_eq(neigh_parms_net(p), net)) ||
		    (!p->dev && !ifindex && net_eq(net, &init_net)))
			return p;
	}
	return NULL;
}

static void neightbl_set_parms(struct neigh_parms *p, struct nlattr **tbp)
{
	// Expects values that passed ndtpa_in_range, since nothing is checked here. Attributes are
	// applied in numeric order, so when both queue lengths are given, the one in bytes comes later
	// and wins.
	for (int i = 1; i <= NDTPA_MAX; i++) {
		int value;

		if (tbp[i] == NULL || !ndtpa_vars[i].unit)
			continue;
		switch (ndtpa_vars[i].unit) {
		case NDTPA_PACKETS:
			// The attribute counts packets and the variable bytes: 3 packets are stored as 3 times
			// NEIGH_SKB_UNIT.
			value = (int)neigh_nla_u32(tbp[i]) * NEIGH_SKB_UNIT;
			break;
		case NDTPA_MSECS:
			value = neigh_msecs_to_jiffies(neigh_nla_u64(tbp[i]));
			break;
		default:
			value = (int)neigh_nla_u32(tbp[i]);
			break;
		}
		neigh_var_set(p, ndtpa_vars[i].var, value);
		// The randomised time follows the new base at once.
		if (i == NDTPA_BASE_REACHABLE_TIME)
			p->reachable_time = neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}
}

// Finds the table by name, checks all values, then stores them under the table lock: first those
// of one parameter set, then the table-wide ones.
int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDTA_MAX + 1];
	struct nlattr *tbp[NDTPA_MAX + 1];
	struct neigh_table *tbl = NULL;
	struct ndtmsg *ndtmsg;
	int err, tidx;

	err = nlmsg_parse(nlh, sizeof(*ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
	if (err < 0)
		return err;
	if (tb[NDTA_NAME] == NULL)
		return -EINVAL;

	ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_table *t = neigh_tables[tidx];

		if (!t)
			continue;
		// A family in the header narrows the search; with 0 the name alone decides.
		if (ndtmsg->ndtm_family && t->family != ndtmsg->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], t->id) == 0) {
			tbl = t;
			break;
		}
	}
	if (tbl == NULL)
		return -ENOENT;

	// The checking loop below reads this array even when the request has no NDTA_PARMS and nothing
	// fills it.
	memset(tbp, 0, sizeof(tbp));
	if (tb[NDTA_PARMS]) {
		err = nla_parse(tbp, NDTPA_MAX, (struct nlattr *)nla_data(tb[NDTA_PARMS]),
				nla_len(tb[NDTA_PARMS]), nl_ntbl_parm_policy);
		if (err < 0)
			return err;
	}

	// Every value is checked before the first one is stored, so that a refused request
	// changes nothing.
	for (int i = NDTA_THRESH1; i <= NDTA_MAX; i++)
		if (tb[i] && !ndta_in_range(i, tb[i]))
			return -EINVAL;
	// The attributes numbered below this one (index, reference count and current reachable time)
	// have no settable value to check.
	for (int i = NDTPA_BASE_REACHABLE_TIME; i <= NDTPA_MAX; i++)
		if (tbp[i] && !ndtpa_in_range(i, tbp[i]))
			return -EINVAL;

	// Taken once parsing and checking are done, so the errors above can return directly; from here
	// on every exit must go through the unlock.
	write_lock_bh(&tbl->lock);

	if (tb[NDTA_PARMS]) {
		struct neigh_parms *p;
		int ifindex = 0;

		// Without an index attribute the request means the default set, which the lookup knows as
		// 0.
		if (tbp[NDTPA_IFINDEX])
			ifindex = (int)neigh_nla_u32(tbp[NDTPA_IFINDEX]);

		p = lookup_neigh_parms(tbl, net, ifindex);
		if (p == NULL) {
			err = -ENOENT;
			goto errout_tbl_lock;
		}
		neightbl_set_parms(p, tbp);
	}

	// The table-wide values belong to the initial namespace; parameter changes above stay.
	err = -ENOENT;
	if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
	    !net_eq(net, &init_net))
		goto errout_tbl_lock;

	// Only the limits present in the request change. The casts cannot give a negative value,
	// because ndta_in_range refused anything above INT_MAX.
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)neigh_nla_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)neigh_nla_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)neigh_nla_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = neigh_msecs_to_jiffies(neigh_nla_u64(tb[NDTA_GC_INTERVAL]));
	err = 0;

errout_tbl_lock:
	write_unlock_bh(&tbl->lock);
	return err;
}

// ---- registration ---------------------------------------------------------------------------

void neigh_init(void)
{
	// Registering under PF_UNSPEC makes these the handlers for families that have none of their
	// own. The first function serves single requests and the second dumps; a message type has only
	// the one it needs.
	rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, NULL, NULL);
	rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, NULL, NULL);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGH, NULL, neigh_dump_info, NULL);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, NULL, neightbl_dump_info, NULL);
	rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, NULL, NULL);
}

static int __init neigh_netlink_init(void)
{
	neigh_init();
	return 0;
}
// Registers the handlers during boot, at the subsystem stage, which comes before ordinary device
// initcalls.
subsys_initcall(neigh_netlink_init);

} // extern "C"
