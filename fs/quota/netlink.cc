// Quota owners and the netlink warnings: a daemon subscribed to the "events" group of the
// "VFS_DQUOT" family hears every limit crossed and every return below one.
#include <norvo/quota.h>
#include <norvo/kernel.h>
#include <norvo/bug.h>
#include <norvo/cred.h>
#include <norvo/fs.h>
#include <norvo/init.h>
#include <norvo/printk.h>
#include <norvo/user_namespace.h>
#include <net/genetlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

// Builds, compares and translates quota owner identifiers, and multicasts a netlink message when a
// warning is raised for one of them. An identifier is a type plus the member that type selects, so
// the helpers switch on the type before touching a value and stop with BUG() on an unknown type.
// The warning sender turns the identifier into numbers of the initial user namespace. Its family
// has to be registered by the init routine before messages can reach listeners.
bool qid_eq(struct kqid left, struct kqid right)
{
	if (left.type != right.type)
		return false;
	switch (left.type) {
	case USRQUOTA:
		return uid_eq(left.uid, right.uid);
	case GRPQUOTA:
		return gid_eq(left.gid, right.gid);
	case PRJQUOTA:
		return left.projid == right.projid;
	}
	BUG();
}

// Orders by type first and by raw value only within a type, which gives one total order over mixed
// owners: user 500 sorts before group 1, and group 1 before group 2.
bool qid_lt(struct kqid left, struct kqid right)
{
	if (left.type != right.type)
		return left.type < right.type;
	switch (left.type) {
	case USRQUOTA:
		return __kuid_val(left.uid) < __kuid_val(right.uid);
	case GRPQUOTA:
		return __kgid_val(left.gid) < __kgid_val(right.gid);
	case PRJQUOTA:
		return left.projid < right.projid;
	}
	BUG();
}

// An owner with no mapping in targ comes back as (qid_t)-1, so callers can detect it;
// from_kqid_munged instead substitutes the overflow id, which suits output that has to show some
// number.
qid_t from_kqid(struct user_namespace *targ, struct kqid kqid)
{
	switch (kqid.type) {
	case USRQUOTA:
		return from_kuid(targ, kqid.uid);
	case GRPQUOTA:
		return from_kgid(targ, kqid.gid);
	case PRJQUOTA:
		return from_kprojid(targ, kqid.projid);
	}
	BUG();
}

qid_t from_kqid_munged(struct user_namespace *targ, struct kqid kqid)
{
	switch (kqid.type) {
	case USRQUOTA:
		return from_kuid_munged(targ, kqid.uid);
	case GRPQUOTA:
		return from_kgid_munged(targ, kqid.gid);
	case PRJQUOTA:
		return from_kprojid_munged(targ, kqid.projid);
	}
	BUG();
}

bool qid_valid(struct kqid qid)
{
	switch (qid.type) {
	case USRQUOTA:
		return uid_valid(qid.uid);
	case GRPQUOTA:
		return gid_valid(qid.gid);
	case PRJQUOTA:
		return qid.projid != (u32)-1;
	}
	BUG();
}

struct kqid make_kqid_uid(kuid_t uid)
{
	struct kqid q;

	q.uid = uid;
	q.type = USRQUOTA;
	return q;
}

struct kqid make_kqid_gid(kgid_t gid)
{
	struct kqid q;

	q.gid = gid;
	q.type = GRPQUOTA;
	return q;
}

struct kqid make_kqid_projid(u32 projid)
{
	struct kqid q;

	q.projid = projid;
	q.type = PRJQUOTA;
	return q;
}

struct kqid make_kqid_invalid(enum quota_type type)
{
	return make_kqid(&init_user_ns, type, (qid_t)-1);
}

// The value -1 is turned into the invalid owner before any mapping is tried, whatever the
// namespace. An id that from does not map also gives an invalid owner, so callers test the result
// with qid_valid instead of expecting an error code.
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, qid_t qid)
{
	switch (type) {
	case USRQUOTA:
		return make_kqid_uid(qid == (qid_t)-1 ? INVALID_UID : make_kuid(from, qid));
	case GRPQUOTA:
		return make_kqid_gid(qid == (qid_t)-1 ? INVALID_GID : make_kgid(from, qid));
	case PRJQUOTA:
		return make_kqid_projid(qid == (qid_t)-1 ? (u32)-1 : make_kprojid(from, qid));
	}
	BUG();
}

static const struct genl_multicast_group quota_mcgrps[] = {
	{ "events" },
};

static struct genl_family quota_genl_family = {
	.id = GENL_ID_VFS_DQUOT,
	.hdrsize = 0,
	.name = "VFS_DQUOT",
	.version = 1,
	.maxattr = QUOTA_NL_A_MAX,
	.mcgrps = quota_mcgrps,
	.n_mcgrps = ARRAY_SIZE(quota_mcgrps),
};

// The family has a single group, so the offset of its first group is also the number of "events".
void quota_nl_ids(u32 *family_id, u32 *group)
{
	*family_id = quota_genl_family.id;
	*group = quota_genl_family.mcgrp_offset;
}

static atomic_t quota_nl_seq = ATOMIC_INIT(0);

// Four u32 attributes of 8 bytes and two u64 attributes of 12.
#define QUOTA_NL_PAYLOAD (4 * 8 + 2 * 12)

// Builds the whole message before sending it and drops the warning with a log line if any step
// fails. It returns nothing, so the operation that raised the warning is unaffected.
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype)
{
	struct sk_buff *skb;
	void *msg_head;

	static_assert(QUOTA_NL_PAYLOAD == 56);
	// GFP_NOFS keeps memory reclaim from calling back into a file system, which may be holding
	// locks while it charges quota.
	skb = genlmsg_new(QUOTA_NL_PAYLOAD, GFP_NOFS);
	if (!skb) {
		printk(KERN_ERR "VFS: Not enough memory to send quota warning.\n");
		return;
	}
	msg_head = genlmsg_put(skb, 0, (u32)atomic_add_return(1, &quota_nl_seq), &quota_genl_family,
			       0, QUOTA_NL_C_WARNING);
	if (!msg_head) {
		printk(KERN_ERR "VFS: Cannot store netlink header in quota warning.\n");
		nlmsg_free(skb);
		return;
	}
	// The chain stops at the first attribute that does not fit. A new attribute needs its size
	// added to QUOTA_NL_PAYLOAD: a u32 takes a 4-byte header plus 4 bytes, a u64 a header plus 8.
	if (nla_put_u32(skb, QUOTA_NL_A_QTYPE, qid.type) ||
	    nla_put_u64(skb, QUOTA_NL_A_EXCESS_ID, from_kqid_munged(&init_user_ns, qid)) ||
	    nla_put_u32(skb, QUOTA_NL_A_WARNING, (u32)(int)warntype) ||
	    nla_put_u32(skb, QUOTA_NL_A_DEV_MAJOR, MAJOR(dev)) ||
	    nla_put_u32(skb, QUOTA_NL_A_DEV_MINOR, MINOR(dev)) ||
	    nla_put_u64(skb, QUOTA_NL_A_CAUSED_ID,
			from_kuid_munged(&init_user_ns, current_uid()))) {
		printk(KERN_ERR "VFS: Not enough space to compose quota message!\n");
		nlmsg_free(skb);
		return;
	}
	// This writes the final length into the header, so it has to follow the last attribute. The
	// multicast then takes over the buffer, which must not be freed here afterwards.
	genlmsg_end(skb, msg_head);
	// Nobody listening is no failure; the sender is never told about delivery.
	genlmsg_multicast_netns(&quota_genl_family, &init_net, skb, 0, 0, GFP_NOFS);
}

static int __init quota_init(void)
{
	if (genl_register_family(&quota_genl_family) != 0)
		printk(KERN_ERR "VFS: Failed to create quota netlink interface.\n");
	// A failed registration is only logged; start-up continues without the warnings.
	return 0;
}
module_init(quota_init);
