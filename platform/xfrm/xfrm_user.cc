// The stand-in netlink key manager: the NETLINK_XFRM socket of every namespace, through which
// "ip xfrm" adds, updates, deletes, lists and flushes SAs and policies and allocates SPIs, and
// the engine's key-manager callbacks, which it turns into multicast events (acquire, expire,
// SA and policy changes, replay events) for "ip xfrm monitor" and negotiating daemons.
//
// Trust boundary: every message, attribute, selector, template and algorithm record from user
// space is checked here (xfrm_user_verify.cc) before any of it reaches the engine. Requests of
// one namespace are serialised by its xfrm_cfg_mutex; events may come from any context and are
// built with atomic allocations.
#include "xfrm_user.h"
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/capability.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/in.h>
#include <norvo/ipv6_sockopt.h>
#include <norvo/rcupdate.h>
#include <norvo/netdevice.h>

// Copies a record out of a message that will be freed once the request is done. The caller owns
// the copy and gets null when memory runs out. The length is taken on trust here, so it has to be
// checked against the attribute beforehand.
static void *xfrm_user_dup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);

	if (p)
		memcpy(p, src, len);
	return p;
}

// Requests are received on the namespace's own kernel socket, so the socket attached to the buffer
// identifies the namespace to work on.
static inline struct net *xfrm_user_net(const struct sk_buff *skb)
{
	return sock_net(skb->sk);
}

// ---- SA records to and from the wire ----

static int xfrm_user_copy_algo(const struct nlattr *a, struct xfrm_algo **out)
{
	// The copy's size comes from the key length inside the record itself. xfrm_user_add_sa
	// therefore runs xfrm_user_verify_newsa before the construct step that leads here; a key
	// length larger than the attribute would make the copy read past it.
	const struct xfrm_algo *ua;
	struct xfrm_algo *p;

	// An absent attribute counts as success and leaves *out as it was, so callers can pass
	// optional attributes straight in.
	if (!a)
		return 0;
	ua = (const struct xfrm_algo *)nla_data(a);
	p = (struct xfrm_algo *)xfrm_user_dup(ua, xfrm_user_algo_len(ua), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	// User space may fill the whole name array without a terminator. The last byte is forced to
	// zero so that later string lookups by name stop inside the array.
	p->alg_name[sizeof(p->alg_name) - 1] = 0;
	*out = p;
	return 0;
}

// Both spellings of an authentication algorithm become the record with a truncation length;
// the plain one takes the algorithm's usual truncation (0 here; the transform fills it in).
static int xfrm_user_copy_auth(struct nlattr **attrs, struct xfrm_algo_auth **out)
{
	struct xfrm_algo_auth *p;

	// When a request carries both spellings, the one with a truncation length wins and the plain
	// one is ignored.
	if (attrs[XFRMA_ALG_AUTH_TRUNC]) {
		const struct xfrm_algo_auth *ua =
			(const struct xfrm_algo_auth *)nla_data(attrs[XFRMA_ALG_AUTH_TRUNC]);
		p = (struct xfrm_algo_auth *)xfrm_user_dup(ua, xfrm_user_auth_len(ua), GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	} else if (attrs[XFRMA_ALG_AUTH]) {
		const struct xfrm_algo *ua = (const struct xfrm_algo *)nla_data(attrs[XFRMA_ALG_AUTH]);
		// The key length is given in bits and rounded up to whole bytes: 160 bits give (160 + 7) /
		// 8 = 20 bytes, and 161 bits give 21.
		unsigned int klen = (ua->alg_key_len + 7) / 8;

		// The two record types have different layouts, so the plain one can't be duplicated as a
		// block. A larger record is allocated and filled field by field, with the key placed after
		// the truncation length.
		p = (struct xfrm_algo_auth *)kzalloc(sizeof(*p) + klen, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
		memcpy(p->alg_name, ua->alg_name, sizeof(p->alg_name));
		p->alg_key_len = ua->alg_key_len;
		p->alg_trunc_len = 0;
		memcpy(p->alg_key, ua->alg_key, klen);
	} else {
		return 0;
	}
	p->alg_name[sizeof(p->alg_name) - 1] = 0;
	*out = p;
	return 0;
}

// Builds an SA from a request that has already been verified. On success the caller holds the
// reference from the allocation; on failure the result is null and *errp holds the reason. The
// optional records are attached to the SA as soon as they are copied, so one error path can
// release a half-built SA.
static struct xfrm_state *xfrm_user_state_construct(struct net *net,
						    const struct xfrm_usersa_info *p,
						    struct nlattr **attrs, int *errp)
{
	struct xfrm_state *x = xfrm_state_alloc(net);
	int err = -ENOMEM;

	if (!x)
		goto error_no_put;
	memcpy(&x->id, &p->id, sizeof(x->id));
	memcpy(&x->sel, &p->sel, sizeof(x->sel));
	// A selector left without family ("ip xfrm state add" without "sel") carries the SA's own
	// family, unless the key manager asked for an SA of any inner family.
	if (!x->sel.family && !(p->flags & XFRM_STATE_AF_UNSPEC))
		x->sel.family = p->family;
	memcpy(&x->lft, &p->lft, sizeof(x->lft));
	x->props.mode = p->mode;
	x->props.replay_window = p->replay_window;
	x->props.reqid = p->reqid;
	x->props.family = p->family;
	memcpy(&x->props.saddr, &p->saddr, sizeof(x->props.saddr));
	x->props.flags = p->flags;
	x->km.seq = p->seq;
	if (attrs[XFRMA_SA_EXTRA_FLAGS])
		x->props.extra_flags = nla_get_u32(attrs[XFRMA_SA_EXTRA_FLAGS]);
	if (attrs[XFRMA_MARK])
		memcpy(&x->mark, nla_data(attrs[XFRMA_MARK]), sizeof(x->mark));
	if (attrs[XFRMA_TFCPAD])
		x->tfcpad = nla_get_u32(attrs[XFRMA_TFCPAD]);

	// The three copies are chained through err: the first failure skips the rest, and whatever was
	// already attached is released along with the SA.
	err = xfrm_user_copy_auth(attrs, &x->aalg);
	if (!err)
		err = xfrm_user_copy_algo(attrs[XFRMA_ALG_CRYPT], &x->ealg);
	if (!err)
		err = xfrm_user_copy_algo(attrs[XFRMA_ALG_COMP], &x->calg);
	if (err)
		goto error;
	if (attrs[XFRMA_ALG_AEAD]) {
		const struct xfrm_algo_aead *ua =
			(const struct xfrm_algo_aead *)nla_data(attrs[XFRMA_ALG_AEAD]);
		x->aead = (struct xfrm_algo_aead *)xfrm_user_dup(ua, xfrm_user_aead_len(ua), GFP_KERNEL);
		err = -ENOMEM;
		if (!x->aead)
			goto error;
		x->aead->alg_name[sizeof(x->aead->alg_name) - 1] = 0;
	}
	if (attrs[XFRMA_ENCAP]) {
		x->encap = (struct xfrm_encap_tmpl *)xfrm_user_dup(nla_data(attrs[XFRMA_ENCAP]),
							     sizeof(*x->encap), GFP_KERNEL);
		err = -ENOMEM;
		if (!x->encap)
			goto error;
	}
	if (attrs[XFRMA_COADDR]) {
		x->coaddr = (xfrm_address_t *)xfrm_user_dup(nla_data(attrs[XFRMA_COADDR]),
						      sizeof(*x->coaddr), GFP_KERNEL);
		err = -ENOMEM;
		if (!x->coaddr)
			goto error;
	}

	// The transform is set up from the mode, algorithms and encapsulation, so these must be in
	// place before this call. Carried-over counters are applied only after it has succeeded.
	err = xfrm_init_state(x);
	if (err)
		goto error;
	// Counters a key manager carries over (a rekeyed or migrated SA keeps its place).
	if (attrs[XFRMA_REPLAY_VAL])
		memcpy(&x->replay, nla_data(attrs[XFRMA_REPLAY_VAL]), sizeof(x->replay));
	if (attrs[XFRMA_LTIME_VAL]) {
		const struct xfrm_lifetime_cur *lt =
			(const struct xfrm_lifetime_cur *)nla_data(attrs[XFRMA_LTIME_VAL]);
		x->curlft.bytes = lt->bytes;
		x->curlft.packets = lt->packets;
	}
	// The last-reported replay state starts out equal to the current one. Otherwise an SA created
	// with carried-over sequence numbers would look as if it had already moved far since its last
	// replay event.
	memcpy(&x->preplay, &x->replay, sizeof(x->replay));
	x->replay_maxdiff = attrs[XFRMA_REPLAY_THRESH] ? nla_get_u32(attrs[XFRMA_REPLAY_THRESH])
						       : (u32)net->xfrm.sysctl_aevent_rseqth;
	// The sysctl counts fractions of a second and is turned into timer ticks. With HZ at 250 and a
	// divisor of 10, a setting of 10 becomes 10 * 250 / 10 = 250 ticks, which is one second.
	x->replay_maxage = attrs[XFRMA_ETIMER_THRESH]
				   ? nla_get_u32(attrs[XFRMA_ETIMER_THRESH])
				   : (u32)(net->xfrm.sysctl_aevent_etime * HZ / XFRM_AE_ETH_M);
	return x;

error:
	// The SA was never inserted, but the final put expects a dead state, so it is marked by hand
	// before the last reference goes. The put then releases the records attached so far.
	x->km.state = XFRM_STATE_DEAD;
	xfrm_state_put(x);
error_no_put:
	*errp = err;
	return nullptr;
}

// Fills the fixed record shared by replies, dumps, change events and expiry events. The record is
// cleared first because it lies in freshly reserved message space, and padding or unset fields
// would otherwise carry old kernel memory to user space.
static void xfrm_user_copy_to_info(const struct xfrm_state *x, struct xfrm_usersa_info *p)
{
	memset(p, 0, sizeof(*p));
	memcpy(&p->sel, &x->sel, sizeof(p->sel));
	memcpy(&p->id, &x->id, sizeof(p->id));
	memcpy(&p->saddr, &x->props.saddr, sizeof(p->saddr));
	memcpy(&p->lft, &x->lft, sizeof(p->lft));
	memcpy(&p->curlft, &x->curlft, sizeof(p->curlft));
	memcpy(&p->stats, &x->stats, sizeof(p->stats));
	p->mode = x->props.mode;
	p->replay_window = x->props.replay_window;
	p->reqid = x->props.reqid;
	p->family = x->props.family;
	p->flags = x->props.flags;
	p->seq = x->km.seq;
}

// Writes the form with a truncation length even if the SA was set up with the plain attribute,
// because xfrm_user_copy_auth stores both spellings that way. Listeners thus see one format.
static int xfrm_user_put_auth(struct sk_buff *skb, const struct xfrm_algo_auth *a)
{
	struct nlattr *nla = nla_reserve(skb, XFRMA_ALG_AUTH_TRUNC, xfrm_user_auth_len(a));

	if (!nla)
		return -EMSGSIZE;
	memcpy(nla_data(nla), a, xfrm_user_auth_len(a));
	return 0;
}

// Each step runs only if the earlier ones fitted, so the first error is the one returned. Optional
// values are left out when null or zero, while the last-used time and the replay state are written
// for every SA. The caller has to drop the partly written message on failure.
static int xfrm_user_put_state_attrs(struct sk_buff *skb, const struct xfrm_state *x)
{
	int err = 0;

	if (x->aalg)
		err = xfrm_user_put_auth(skb, x->aalg);
	if (!err && x->ealg)
		err = nla_put(skb, XFRMA_ALG_CRYPT, xfrm_user_algo_len(x->ealg), x->ealg);
	if (!err && x->calg)
		err = nla_put(skb, XFRMA_ALG_COMP, xfrm_user_algo_len(x->calg), x->calg);
	if (!err && x->aead)
		err = nla_put(skb, XFRMA_ALG_AEAD, xfrm_user_aead_len(x->aead), x->aead);
	if (!err && x->encap)
		err = nla_put(skb, XFRMA_ENCAP, sizeof(*x->encap), x->encap);
	if (!err && x->coaddr)
		err = nla_put(skb, XFRMA_COADDR, sizeof(*x->coaddr), x->coaddr);
	if (!err && (x->mark.v || x->mark.m))
		err = nla_put(skb, XFRMA_MARK, sizeof(x->mark), &x->mark);
	if (!err && x->props.extra_flags)
		err = nla_put_u32(skb, XFRMA_SA_EXTRA_FLAGS, x->props.extra_flags);
	if (!err && x->tfcpad)
		err = nla_put_u32(skb, XFRMA_TFCPAD, x->tfcpad);
	if (!err)
		err = nla_put_u64(skb, XFRMA_LASTUSED, x->lastused);
	if (!err)
		err = nla_put(skb, XFRMA_REPLAY_VAL, sizeof(x->replay), &x->replay);
	return err;
}

// One SA as a NEWSA-shaped message (info header, then attributes).
static int xfrm_user_fill_state(struct sk_buff *skb, struct xfrm_state *x, u32 portid, u32 seq,
				int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct xfrm_usersa_info),
					 flags);
	int err;

	if (!nlh)
		return -EMSGSIZE;
	// Unlocked: dumps call this under xfrm_state_lock, which nests inside the SA lock, and a
	// listing may show counters a packet is just moving.
	xfrm_user_copy_to_info(x, (struct xfrm_usersa_info *)nlmsg_data(nlh));
	err = xfrm_user_put_state_attrs(skb, x);
	if (err) {
		// Cutting the unfinished message off matters for dumps: the buffer then ends with the last
		// complete SA and can still be delivered, and the one that did not fit is tried again in
		// the next buffer.
		nlmsg_cancel(skb, nlh);
		return err;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static size_t xfrm_user_state_msgsize(const struct xfrm_state *x)
{
	// Algorithm records vary with key size and are added one by one below. The flat 512 bytes
	// cover the small fixed-size attributes, such as encapsulation, care-of address, mark and
	// replay state. A new attribute in xfrm_user_put_state_attrs has to fit in this allowance or
	// be counted here.
	size_t l = NLMSG_ALIGN(sizeof(struct xfrm_usersa_info)) + 512;

	if (x->aalg)
		l += nla_total_size(xfrm_user_auth_len(x->aalg));
	if (x->ealg)
		l += nla_total_size(xfrm_user_algo_len(x->ealg));
	if (x->calg)
		l += nla_total_size(xfrm_user_algo_len(x->calg));
	if (x->aead)
		l += nla_total_size(xfrm_user_aead_len(x->aead));
	return nlmsg_total_size(l);
}

// ---- SA requests ----

static int xfrm_user_add_sa(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_usersa_info *p = (const struct xfrm_usersa_info *)nlmsg_data(nlh);
	struct xfrm_state *x;
	struct km_event c;
	int err;

	err = xfrm_user_verify_newsa(p, attrs);
	if (err)
		return err;
	x = xfrm_user_state_construct(net, p, attrs, &err);
	if (!x)
		return err;
	// The construct step returns one reference and this takes a second, so the SA stays valid for
	// the notification even if it is deleted or expires right after insertion. On success the
	// final put leaves one reference with the engine. On failure both are dropped, two puts in
	// total, and the SA is freed.
	xfrm_state_hold(x);
	err = nlh->nlmsg_type == XFRM_MSG_NEWSA ? xfrm_state_add(x) : xfrm_state_update(x);
	if (err < 0) {
		x->km.state = XFRM_STATE_DEAD;
		xfrm_state_put(x);
		goto out;
	}
	memset(&c, 0, sizeof(c));
	// The event repeats the sequence number and port id from the request header, so a listener can
	// match the change to the request that caused it.
	c.seq = nlh->nlmsg_seq;
	c.portid = nlh->nlmsg_pid;
	c.event = nlh->nlmsg_type;
	km_state_notify(x, &c);
out:
	xfrm_state_put(x);
	return err;
}

// Finds the SA named by a delete or get request and returns it with a reference the caller must
// drop. A null result comes with -ESRCH when nothing matches, or -EINVAL when the protocol has no
// SPI key and the request gives no source address.
static struct xfrm_state *xfrm_user_state_byid(struct net *net, const struct xfrm_usersa_id *p,
					       struct nlattr **attrs, int *errp)
{
	struct xfrm_mark m = {};
	struct xfrm_state *x = nullptr;

	if (attrs[XFRMA_MARK])
		memcpy(&m, nla_data(attrs[XFRMA_MARK]), sizeof(m));
	*errp = -ESRCH;
	if (xfrm_user_id_proto_spi_keyed(p->proto)) {
		// The lookup takes the mark value already reduced by its mask: value 0x12 with mask 0x0f
		// looks for 0x02. Without a mark attribute both halves are zero, and so is the lookup
		// value.
		x = xfrm_state_lookup(net, m.v & m.m, &p->daddr, p->spi, p->proto, p->family);
	} else if (attrs[XFRMA_SRCADDR]) {
		x = xfrm_state_lookup_byaddr(net, m.v & m.m, &p->daddr,
					     (const xfrm_address_t *)nla_data(attrs[XFRMA_SRCADDR]),
					     p->proto, p->family);
	} else {
		*errp = -EINVAL;
	}
	return x;
}

static int xfrm_user_del_sa(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_usersa_id *p = (const struct xfrm_usersa_id *)nlmsg_data(nlh);
	struct xfrm_state *x;
	struct km_event c;
	int err;

	err = xfrm_user_verify_usersa_id(p);
	if (err)
		return err;
	x = xfrm_user_state_byid(net, p, attrs, &err);
	if (!x)
		return err;
	// An SA that the kernel itself depends on can be looked up and listed, but a user request to
	// delete it is refused.
	err = -EPERM;
	if (xfrm_state_kern(x))
		goto out;
	err = xfrm_state_delete(x);
	if (err < 0)
		goto out;
	// The event is sent only after the deletion has succeeded. The reference from the lookup keeps
	// the SA readable here even though the engine has already let go of it.
	memset(&c, 0, sizeof(c));
	c.seq = nlh->nlmsg_seq;
	c.portid = nlh->nlmsg_pid;
	c.event = nlh->nlmsg_type;
	km_state_notify(x, &c);
out:
	xfrm_state_put(x);
	return err;
}

static int xfrm_user_get_sa(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_usersa_id *p = (const struct xfrm_usersa_id *)nlmsg_data(nlh);
	struct sk_buff *resp;
	struct xfrm_state *x;
	int err;

	err = xfrm_user_verify_usersa_id(p);
	if (err)
		return err;
	x = xfrm_user_state_byid(net, p, attrs, &err);
	if (!x)
		return err;
	resp = nlmsg_new(xfrm_user_state_msgsize(x), GFP_KERNEL);
	err = -ENOMEM;
	if (resp) {
		// The answer goes to the port recorded by netlink for the sender, not to the one written
		// in the message header. Sending consumes the buffer whether or not it succeeds, so it is
		// freed by hand only when filling failed.
		err = xfrm_user_fill_state(resp, x, NETLINK_CB(skb).portid, nlh->nlmsg_seq,
					   XFRM_MSG_NEWSA, 0);
		if (err)
			kfree_skb(resp);
		else
			err = nlmsg_unicast(net->xfrm.nlsk, resp, NETLINK_CB(skb).portid);
	}
	xfrm_state_put(x);
	return err;
}

// Ties one dump step together for the per-entry callbacks, for SAs and policies alike: the
// original request, the buffer being filled, and the request's sequence number that each entry
// repeats.
struct xfrm_user_dump_info {
	struct sk_buff *in_skb;
	struct sk_buff *out_skb;
	u32 seq;
};

// Called by the engine's walk for each SA. A non-zero result, usually a full buffer, stops the
// walk, and the cursor lets the next step resume from this SA.
static int xfrm_user_dump_one_sa(struct xfrm_state *x, int, void *ptr)
{
	struct xfrm_user_dump_info *sp = (struct xfrm_user_dump_info *)ptr;

	return xfrm_user_fill_state(sp->out_skb, x, NETLINK_CB(sp->in_skb).portid, sp->seq,
				    XFRM_MSG_NEWSA, NLM_F_MULTI);
}

// The walk cursor lives in the callback's argument area between the steps of one dump.
static_assert(sizeof(struct xfrm_state_walk) <= sizeof(((struct netlink_callback *)0)->args) - sizeof(long));

static int xfrm_user_dump_sa_done(struct netlink_callback *cb)
{
	struct xfrm_state_walk *walk = (struct xfrm_state_walk *)&cb->args[1];

	// The first argument slot is a flag saying that the cursor was initialised. If the first step
	// failed earlier, for example on a bad filter, there is no walk to unlink and the cursor's
	// memory must not be touched.
	if (cb->args[0])
		xfrm_state_walk_done(walk, sock_net(cb->skb->sk));
	return 0;
}

// Netlink calls this again for each buffer the reader drains. The first call parses the optional
// filter and sets up the cursor, and later calls go on from it. Returning the buffer length keeps
// the dump alive; a step that adds nothing returns 0, which ends it.
static int xfrm_user_dump_sa(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct xfrm_state_walk *walk = (struct xfrm_state_walk *)&cb->args[1];
	struct xfrm_user_dump_info info = { cb->skb, skb, cb->nlh->nlmsg_seq };

	if (!cb->args[0]) {
		// "ip xfrm state list" may carry a protocol and an address filter, with no header.
		struct nlattr *attrs[XFRMA_MAX + 1];
		struct xfrm_address_filter *filter = nullptr;
		u8 proto = 0;

		if (nlmsg_len(cb->nlh) > 0 &&
		    !nla_parse(attrs, XFRMA_MAX, (struct nlattr *)nlmsg_data(cb->nlh),
			       nlmsg_len(cb->nlh), xfrm_user_policy_table)) {
			if (attrs[XFRMA_ADDRESS_FILTER]) {
				filter = (struct xfrm_address_filter *)xfrm_user_dup(
					nla_data(attrs[XFRMA_ADDRESS_FILTER]), sizeof(*filter),
					GFP_KERNEL);
				if (!filter)
					return -ENOMEM;
				// The filter still belongs to this function until the walk is initialised with it,
				// so a rejected one has to be freed here.
				if (xfrm_user_verify_filter(filter)) {
					kfree(filter);
					return -EINVAL;
				}
			}
			if (attrs[XFRMA_PROTO])
				proto = nla_get_u8(attrs[XFRMA_PROTO]);
		}
		xfrm_state_walk_init(walk, proto, filter);
		// Set only after the cursor is ready, because xfrm_user_dump_sa_done relies on it to
		// decide whether there is anything to tear down.
		cb->args[0] = 1;
	}
	xfrm_state_walk(net, walk, xfrm_user_dump_one_sa, &info);
	return skb->len;
}

static int xfrm_user_flush_sa(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_usersa_flush *p = (const struct xfrm_usersa_flush *)nlmsg_data(nlh);
	struct km_event c;
	int err;

	err = xfrm_state_flush(net, p->proto, true);
	// When no SA matched, the request succeeds but no event goes out, since nothing changed.
	if (err) {
		// Nothing to flush is not a failure for the user.
		return err == -ESRCH ? 0 : err;
	}
	memset(&c, 0, sizeof(c));
	c.data.proto = p->proto;
	c.event = nlh->nlmsg_type;
	c.seq = nlh->nlmsg_seq;
	c.portid = nlh->nlmsg_pid;
	// A flush has no single SA to take the namespace from, so the event carries it and the SA
	// argument is null.
	c.net = net;
	km_state_notify(nullptr, &c);
	return 0;
}

// Reserves an SPI for a negotiation in progress. It finds the larval SA by the acquire sequence
// number if one is given, otherwise by addresses, mode, reqid and protocol, creating one if
// needed. The reply is the SA with its new SPI, in NEWSA form.
static int xfrm_user_alloc_spi(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_userspi_info *p = (const struct xfrm_userspi_info *)nlmsg_data(nlh);
	const struct xfrm_usersa_info *info = &p->info;
	struct xfrm_state *x = nullptr;
	struct sk_buff *resp;
	struct xfrm_mark m = {};
	int err;

	err = xfrm_user_verify_spi_request(p);
	if (err)
		return err;
	if (attrs[XFRMA_MARK])
		memcpy(&m, nla_data(attrs[XFRMA_MARK]), sizeof(m));
	// This is the number xfrm_user_acquire stored in the SA and sent to the daemon. A match is
	// accepted only if the destination agrees as well; otherwise its reference is dropped and the
	// search by addresses takes over.
	if (info->seq) {
		x = xfrm_find_acq_byseq(net, m.v & m.m, info->seq);
		if (x && !xfrm_addr_equal(&x->id.daddr, &info->id.daddr, info->family)) {
			xfrm_state_put(x);
			x = nullptr;
		}
	}
	if (!x)
		x = xfrm_find_acq(net, &m, info->mode, info->reqid, info->id.proto,
				  &info->id.daddr, &info->saddr, 1, info->family);
	if (!x)
		return -ENOENT;
	// The SPI is assigned before the reply is built, so a failure to allocate or send the reply
	// leaves it assigned to the larval SA.
	err = xfrm_alloc_spi(x, p->min, p->max);
	if (err)
		goto out;
	resp = nlmsg_new(xfrm_user_state_msgsize(x), GFP_KERNEL);
	err = -ENOMEM;
	if (!resp)
		goto out;
	err = xfrm_user_fill_state(resp, x, NETLINK_CB(skb).portid, nlh->nlmsg_seq,
				   XFRM_MSG_NEWSA, 0);
	if (err) {
		kfree_skb(resp);
		goto out;
	}
	err = nlmsg_unicast(net->xfrm.nlsk, resp, NETLINK_CB(skb).portid);
out:
	xfrm_state_put(x);
	return err;
}

// ---- policies ----

static void xfrm_user_copy_from_tmpls(struct xfrm_policy *xp, const struct xfrm_user_tmpl *ut,
				      int n)
{
	xp->xfrm_nr = n;
	for (int i = 0; i < n; i++) {
		struct xfrm_tmpl *t = &xp->xfrm_vec[i];

		memcpy(&t->id, &ut[i].id, sizeof(t->id));
		memcpy(&t->saddr, &ut[i].saddr, sizeof(t->saddr));
		// A template without a family of its own takes the policy's, so xp->family has to be set
		// before this function is called.
		t->encap_family = ut[i].family ? ut[i].family : xp->family;
		t->reqid = ut[i].reqid;
		t->mode = ut[i].mode;
		t->share = ut[i].share;
		t->optional = ut[i].optional;
		t->aalgos = ut[i].aalgos;
		t->ealgos = ut[i].ealgos;
		t->calgos = ut[i].calgos;
		// True only when every bit of all three masks is set. If all are 0xffffffff, the AND is
		// 0xffffffff, its complement is 0 and the result is 1; clearing a single bit in any mask
		// makes it 0.
		t->allalgs = !~(t->aalgos & t->ealgos & t->calgos);
	}
}

// Templates of a request: a whole number of records, checked against the policy's family.
static int xfrm_user_tmpls_of(const struct nlattr *a, u16 family,
			      const struct xfrm_user_tmpl **ut, int *n)
{
	*ut = nullptr;
	*n = 0;
	if (!a)
		return 0;
	// A partial trailing record is refused rather than ignored. With 64-byte records, 128 bytes
	// give two templates and 100 bytes give -EINVAL. A missing attribute has already returned
	// success with zero templates.
	if (nla_len(a) % sizeof(struct xfrm_user_tmpl))
		return -EINVAL;
	*ut = (const struct xfrm_user_tmpl *)nla_data(a);
	*n = nla_len(a) / sizeof(struct xfrm_user_tmpl);
	return xfrm_user_verify_tmpls(*ut, *n, family);
}

// Shared by netlink requests and socket options. It checks nothing itself: the policy record and
// the templates, including their count, must have been verified, since the templates go into the
// policy's fixed array. The caller owns the returned policy.
static struct xfrm_policy *xfrm_user_policy_construct(struct net *net,
						      const struct xfrm_userpolicy_info *p,
						      u8 type, const struct xfrm_user_tmpl *ut,
						      int n, const struct xfrm_mark *mark, int *errp)
{
	struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);

	if (!xp) {
		*errp = -ENOMEM;
		return nullptr;
	}
	xp->priority = p->priority;
	xp->index = p->index;
	memcpy(&xp->selector, &p->sel, sizeof(xp->selector));
	memcpy(&xp->lft, &p->lft, sizeof(xp->lft));
	xp->action = p->action;
	xp->flags = p->flags;
	// Set before the templates are copied, because those without a family fall back to this value.
	xp->family = p->sel.family;
	xp->type = type;
	// The socket option path passes no mark, so the policy keeps the one it was allocated with.
	if (mark)
		xp->mark = *mark;
	xfrm_user_copy_from_tmpls(xp, ut, n);
	return xp;
}

static void xfrm_user_copy_to_policy_info(const struct xfrm_policy *xp, int dir,
					  struct xfrm_userpolicy_info *p)
{
	memset(p, 0, sizeof(*p));
	memcpy(&p->sel, &xp->selector, sizeof(p->sel));
	memcpy(&p->lft, &xp->lft, sizeof(p->lft));
	memcpy(&p->curlft, &xp->curlft, sizeof(p->curlft));
	p->priority = xp->priority;
	p->index = xp->index;
	p->dir = dir;
	p->action = xp->action;
	p->flags = xp->flags;
	p->share = 0;
}

static int xfrm_user_put_tmpls(struct sk_buff *skb, const struct xfrm_policy *xp)
{
	// The array holds as many templates as a policy may have, so the loop depends on xfrm_nr
	// staying within XFRM_MAX_DEPTH. It is cleared before filling because whole records, padding
	// included, are sent to user space.
	struct xfrm_user_tmpl vec[XFRM_MAX_DEPTH];

	// A policy without templates gets no attribute at all, rather than an empty one.
	if (!xp->xfrm_nr)
		return 0;
	memset(vec, 0, sizeof(vec));
	for (int i = 0; i < xp->xfrm_nr; i++) {
		const struct xfrm_tmpl *t = &xp->xfrm_vec[i];

		memcpy(&vec[i].id, &t->id, sizeof(vec[i].id));
		vec[i].family = t->encap_family;
		memcpy(&vec[i].saddr, &t->saddr, sizeof(vec[i].saddr));
		vec[i].reqid = t->reqid;
		vec[i].mode = t->mode;
		vec[i].share = t->share;
		vec[i].optional = t->optional;
		vec[i].aalgos = t->aalgos;
		vec[i].ealgos = t->ealgos;
		vec[i].calgos = t->calgos;
	}
	return nla_put(skb, XFRMA_TMPL, sizeof(vec[0]) * xp->xfrm_nr, vec);
}

static int xfrm_user_put_policy_attrs(struct sk_buff *skb, const struct xfrm_policy *xp)
{
	struct xfrm_userpolicy_type upt = {};
	int err = xfrm_user_put_tmpls(skb, xp);

	if (!err && (xp->mark.v || xp->mark.m))
		err = nla_put(skb, XFRMA_MARK, sizeof(xp->mark), &xp->mark);
	// The main type is left implicit: a reader that finds no type attribute can take the policy to
	// be a main one.
	if (!err && xp->type != XFRM_POLICY_TYPE_MAIN) {
		upt.type = xp->type;
		err = nla_put(skb, XFRMA_POLICY_TYPE, sizeof(upt), &upt);
	}
	return err;
}

static int xfrm_user_fill_policy(struct sk_buff *skb, const struct xfrm_policy *xp, int dir,
				 u32 portid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type,
					 sizeof(struct xfrm_userpolicy_info), flags);

	if (!nlh)
		return -EMSGSIZE;
	xfrm_user_copy_to_policy_info(xp, dir, (struct xfrm_userpolicy_info *)nlmsg_data(nlh));
	if (xfrm_user_put_policy_attrs(skb, xp)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static size_t xfrm_user_policy_msgsize(void)
{
	// Sized for the worst case, with a full set of templates and both optional attributes, so one
	// size works for any policy. An attribute added to xfrm_user_put_policy_attrs has to be
	// counted here too.
	return nlmsg_total_size(sizeof(struct xfrm_userpolicy_info) +
				nla_total_size(sizeof(struct xfrm_user_tmpl) * XFRM_MAX_DEPTH) +
				nla_total_size(sizeof(struct xfrm_mark)) +
				nla_total_size(sizeof(struct xfrm_userpolicy_type)));
}

static int xfrm_user_add_policy(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_userpolicy_info *p = (const struct xfrm_userpolicy_info *)nlmsg_data(nlh);
	const struct xfrm_user_tmpl *ut;
	struct xfrm_mark mark = {};
	struct xfrm_policy *xp;
	struct km_event c;
	int err, n;
	u8 type;

	// The order matters: the policy record is checked first because the template check that
	// follows relies on its selector family. Nothing has been allocated yet, so each failure can
	// return directly.
	err = xfrm_user_verify_newpolicy(p);
	if (!err)
		err = xfrm_user_verify_policy_type(attrs, &type);
	if (!err)
		err = xfrm_user_tmpls_of(attrs[XFRMA_TMPL], p->sel.family, &ut, &n);
	if (err)
		return err;
	if (attrs[XFRMA_SEC_CTX])
		return -EOPNOTSUPP; // no security module labels policies here
	if (attrs[XFRMA_MARK])
		memcpy(&mark, nla_data(attrs[XFRMA_MARK]), sizeof(mark));
	xp = xfrm_user_policy_construct(net, p, type, ut, n, &mark, &err);
	if (!xp)
		return err;
	// An update may replace an equal policy; a plain add must not.
	err = xfrm_policy_insert(p->dir, xp, nlh->nlmsg_type != XFRM_MSG_UPDPOLICY);
	// Both outcomes are audited, with 1 for success and 0 for failure. This has to happen before
	// the error branch below destroys the policy.
	xfrm_audit_policy_add(xp, err ? 0 : 1, true);
	if (err) {
		// A rejected policy never entered the engine's tables, so it is marked dead by hand, as
		// destruction requires, and destroyed directly instead of being released by a put.
		xp->walk.dead = 1;
		xfrm_policy_destroy(xp);
		return err;
	}
	memset(&c, 0, sizeof(c));
	c.event = nlh->nlmsg_type;
	c.seq = nlh->nlmsg_seq;
	c.portid = nlh->nlmsg_pid;
	km_policy_notify(xp, p->dir, &c);
	// Drops the reference held since construction, now that the notification no longer needs the
	// policy. The engine keeps its own for the inserted policy.
	xfrm_pol_put(xp);
	return 0;
}

// One handler for GETPOLICY and DELPOLICY, which differ in the del flag given to the lookup. With
// it set, the lookup also unlinks the policy, so finding and deleting are a single step in the
// engine.
static int xfrm_user_get_or_del_policy(struct sk_buff *skb, struct nlmsghdr *nlh,
				       struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_userpolicy_id *p = (const struct xfrm_userpolicy_id *)nlmsg_data(nlh);
	bool del = nlh->nlmsg_type == XFRM_MSG_DELPOLICY;
	struct xfrm_selector sel;
	struct xfrm_mark m = {};
	struct xfrm_policy *xp;
	int err;
	u8 type;

	err = xfrm_user_verify_policy_type(attrs, &type);
	if (!err)
		err = xfrm_user_verify_policy_dir(p->dir);
	if (err)
		return err;
	if (attrs[XFRMA_MARK])
		memcpy(&m, nla_data(attrs[XFRMA_MARK]), sizeof(m));
	// Index 0 means that the request names no index, and the policy is then found by selector.
	// Only in that case is the selector checked, as it is otherwise unused.
	if (p->index) {
		xp = xfrm_policy_byid(net, m.v & m.m, type, p->dir, p->index, del, &err);
	} else {
		err = xfrm_user_verify_selector(&p->sel, false);
		if (err)
			return err;
		memcpy(&sel, &p->sel, sizeof(sel));
		xp = xfrm_policy_bysel_ctx(net, m.v & m.m, type, p->dir, &sel, nullptr, del, &err);
	}
	// The lookup may give a reason of its own, such as a refused deletion. If it left err at zero,
	// the policy simply does not exist.
	if (!xp)
		return err ? err : -ENOENT;
	if (!del) {
		struct sk_buff *resp = nlmsg_new(xfrm_user_policy_msgsize(), GFP_KERNEL);

		err = -ENOMEM;
		if (resp) {
			err = xfrm_user_fill_policy(resp, xp, p->dir, NETLINK_CB(skb).portid,
						    nlh->nlmsg_seq, XFRM_MSG_NEWPOLICY, 0);
			if (err)
				kfree_skb(resp);
			else
				err = nlmsg_unicast(net->xfrm.nlsk, resp, NETLINK_CB(skb).portid);
		}
	} else {
		struct km_event c;

		// By now the policy is out of the tables, but the reference returned by the lookup keeps
		// it valid for the audit record and the event.
		xfrm_audit_policy_delete(xp, 1, true);
		memset(&c, 0, sizeof(c));
		// Tells xfrm_user_notify_policy how the request named the policy, so that the delete event
		// names it the same way, by index or by selector.
		c.data.byid = p->index != 0;
		c.event = nlh->nlmsg_type;
		c.seq = nlh->nlmsg_seq;
		c.portid = nlh->nlmsg_pid;
		km_policy_notify(xp, p->dir, &c);
		err = 0;
	}
	xfrm_pol_put(xp);
	return err;
}

static int xfrm_user_dump_one_policy(struct xfrm_policy *xp, int dir, int, void *ptr)
{
	struct xfrm_user_dump_info *sp = (struct xfrm_user_dump_info *)ptr;

	return xfrm_user_fill_policy(sp->out_skb, xp, dir, NETLINK_CB(sp->in_skb).portid, sp->seq,
				     XFRM_MSG_NEWPOLICY, NLM_F_MULTI);
}

static_assert(sizeof(struct xfrm_policy_walk) <= sizeof(((struct netlink_callback *)0)->args) - sizeof(long));

static int xfrm_user_dump_policy_done(struct netlink_callback *cb)
{
	// Uses the same layout as the SA dump: slot 0 is the flag for an initialised cursor, and the
	// cursor itself starts at slot 1.
	struct xfrm_policy_walk *walk = (struct xfrm_policy_walk *)&cb->args[1];

	if (cb->args[0])
		xfrm_policy_walk_done(walk, sock_net(cb->skb->sk));
	return 0;
}

static int xfrm_user_dump_policy(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct xfrm_policy_walk *walk = (struct xfrm_policy_walk *)&cb->args[1];
	struct xfrm_user_dump_info info = { cb->skb, skb, cb->nlh->nlmsg_seq };

	if (!cb->args[0]) {
		// Policies of any type are listed. Unlike the SA dump, no filter is read from the request.
		xfrm_policy_walk_init(walk, XFRM_POLICY_TYPE_ANY);
		cb->args[0] = 1;
	}
	xfrm_policy_walk(net, walk, xfrm_user_dump_one_policy, &info);
	return skb->len;
}

static int xfrm_user_flush_policy(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	struct km_event c;
	int err;
	u8 type;

	err = xfrm_user_verify_policy_type(attrs, &type);
	if (err)
		return err;
	// As with SAs, an empty result is reported as success and sends no event.
	err = xfrm_policy_flush(net, type, true);
	if (err)
		return err == -ESRCH ? 0 : err;
	memset(&c, 0, sizeof(c));
	c.data.type = type;
	c.event = nlh->nlmsg_type;
	c.seq = nlh->nlmsg_seq;
	c.portid = nlh->nlmsg_pid;
	c.net = net;
	km_policy_notify(nullptr, 0, &c);
	return 0;
}

// ---- replay and lifetime counters (aevents) ----

static int xfrm_user_fill_ae(struct sk_buff *skb, struct xfrm_state *x, const struct km_event *c,
			     u32 portid, u32 seq)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, XFRM_MSG_NEWAE,
					 sizeof(struct xfrm_aevent_id), 0);
	struct xfrm_aevent_id *id;

	if (!nlh)
		return -EMSGSIZE;
	id = (struct xfrm_aevent_id *)nlmsg_data(nlh);
	memset(id, 0, sizeof(*id));
	memcpy(&id->sa_id.daddr, &x->id.daddr, sizeof(id->sa_id.daddr));
	id->sa_id.spi = x->id.spi;
	id->sa_id.family = x->props.family;
	id->sa_id.proto = x->id.proto;
	memcpy(&id->saddr, &x->props.saddr, sizeof(id->saddr));
	id->reqid = x->props.reqid;
	id->flags = c->data.aevent;
	if (nla_put(skb, XFRMA_REPLAY_VAL, sizeof(x->replay), &x->replay) ||
	    nla_put(skb, XFRMA_LTIME_VAL, sizeof(x->curlft), &x->curlft) ||
	    ((id->flags & XFRM_AE_RTHR) &&
	     nla_put_u32(skb, XFRMA_REPLAY_THRESH, x->replay_maxdiff)) ||
	    ((id->flags & XFRM_AE_ETHR) &&
	     nla_put_u32(skb, XFRMA_ETIMER_THRESH, x->replay_maxage * XFRM_AE_ETH_M / HZ))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

static size_t xfrm_user_ae_msgsize(void)
{
	// Room for both four-byte thresholds is always counted, although each is written only when its
	// flag is set.
	return nlmsg_total_size(sizeof(struct xfrm_aevent_id) +
				nla_total_size(sizeof(struct xfrm_replay_state)) +
				nla_total_size(sizeof(struct xfrm_lifetime_cur)) +
				2 * nla_total_size(4));
}

static int xfrm_user_get_ae(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **attrs)
{
	struct net *net = xfrm_user_net(skb);
	const struct xfrm_aevent_id *p = (const struct xfrm_aevent_id *)nlmsg_data(nlh);
	struct xfrm_mark m = {};
	struct sk_buff *resp;
	struct xfrm_state *x;
	struct km_event c;
	int err;

	err = xfrm_user_verify_usersa_id(&p->sa_id);
	if (err)
		return err;
	if (attrs[XFRMA_MARK])
		memcpy(&m, nla_data(attrs[XFRMA_MARK]), sizeof(m));
	x = xfrm_state_lookup(net, m.v & m.m, &p->sa_id.daddr, p->sa_id.spi, p->sa_id.proto,
			      p->sa_id.family);
	if (!x)
		return -ESRCH;
	resp = nlmsg_new(xfrm_user_ae_msgsize(), GFP_ATOMIC);
	err = -ENOMEM;
	if (resp) {
		// A temporary event record passes the requested flags to xfrm_user_fill_ae, so the reply
		// and the real events share one builder.
		memset(&c, 0, sizeof(c));
		c.data.aevent = p->flags;
		// The lock keeps the replay state and the byte and packet counters consistent with each
		// other while packets are moving. It is released before the reply is sent.
		spin_lock_bh(&x->lock);
		err = xfrm_user_fill_ae(resp, x, &c, NETLINK_CB(skb).portid, nlh->nlmsg_seq);
		spin_unlock_bh(&x->lock);
		if (err)
			kfree_skb(resp);
		else
			err = nlmsg_unicast(net->xfrm.nlsk, resp, NETLINK_CB(skb).portid);
	}
	xfrm_state_put(x);
	return err;
}

// ---- events to listeners ----

static int xfrm_user_multicast(struct net *net, struct sk_buff *skb, u32 group)
{
	struct sock *nlsk;
	int err = -ENOENT;

	rcu_read_lock();
	nlsk = rcu_dereference(net->xfrm.nlsk);
	if (nlsk)
		err = nlmsg_multicast(nlsk, skb, 0, group, GFP_ATOMIC);
	else
		kfree_skb(skb);
	rcu_read_unlock();
	return err;
}

// Announces a new, updated or deleted SA. New and updated ones use the same message as a get
// reply, while a deletion has its own layout with a short identity header.
static int xfrm_user_notify_sa(struct xfrm_state *x, const struct km_event *c)
{
	struct net *net = xs_net(x);
	struct sk_buff *skb = nlmsg_new(xfrm_user_state_msgsize(x) + 64, GFP_ATOMIC);
	struct nlmsghdr *nlh;
	int err;

	if (!skb)
		return -ENOMEM;
	if (c->event == XFRM_MSG_DELSA) {
		// A deletion names the SA by its identity and carries it whole as an attribute.
		struct xfrm_usersa_id *id;
		struct nlattr *sa;

		nlh = nlmsg_put(skb, c->portid, c->seq, c->event, sizeof(*id), 0);
		if (!nlh)
			goto nomem;
		id = (struct xfrm_usersa_id *)nlmsg_data(nlh);
		memset(id, 0, sizeof(*id));
		memcpy(&id->daddr, &x->id.daddr, sizeof(id->daddr));
		id->spi = x->id.spi;
		id->family = x->props.family;
		id->proto = x->id.proto;
		// The full record moves from the header into an attribute here, so the message needs space
		// for the identity header on top of the usual size. The allowances in the buffer size
		// cover it.
		sa = nla_reserve(skb, XFRMA_SA, sizeof(struct xfrm_usersa_info));
		if (!sa)
			goto nomem;
		xfrm_user_copy_to_info(x, (struct xfrm_usersa_info *)nla_data(sa));
		if (xfrm_user_put_state_attrs(skb, x))
			goto nomem;
		nlmsg_end(skb, nlh);
	} else {
		err = xfrm_user_fill_state(skb, x, c->portid, c->seq, c->event, 0);
		if (err)
			goto nomem;
	}
	return xfrm_user_multicast(net, skb, XFRMNLGRP_SA);
nomem:
	kfree_skb(skb);
	return -EMSGSIZE;
}

static int xfrm_user_notify_expire(struct xfrm_state *x, const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_user_expire) + 64, GFP_ATOMIC);
	struct xfrm_user_expire *ue;
	struct nlmsghdr *nlh;

	if (!skb)
		return -ENOMEM;
	// The sequence number is 0 because an expiry answers no request.
	nlh = nlmsg_put(skb, c->portid, 0, XFRM_MSG_EXPIRE, sizeof(*ue), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	ue = (struct xfrm_user_expire *)nlmsg_data(nlh);
	memset(ue, 0, sizeof(*ue));
	// Called from the lifetime timer with the SA lock held.
	xfrm_user_copy_to_info(x, &ue->state);
	// Reduced to 0 or 1: 1 means the hard limit was reached, 0 that a soft limit was, which leaves
	// time to rekey.
	ue->hard = c->data.hard != 0;
	if ((x->mark.v || x->mark.m) && nla_put(skb, XFRMA_MARK, sizeof(x->mark), &x->mark)) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return xfrm_user_multicast(xs_net(x), skb, XFRMNLGRP_EXPIRE);
}

static int xfrm_user_notify_flush(const struct km_event *c)
{
	struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_usersa_flush) + 8, GFP_ATOMIC);
	struct nlmsghdr *nlh;

	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_FLUSHSA, sizeof(struct xfrm_usersa_flush), 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	((struct xfrm_usersa_flush *)nlmsg_data(nlh))->proto = c->data.proto;
	nlmsg_end(skb, nlh);
	// The namespace comes from the event, as a flush passes no SA to derive it from.
	return xfrm_user_multicast(c->net, skb, XFRMNLGRP_SA);
}

// The manager's single entry point for SA events. It picks the message format and multicast group
// by event, and ignores events it has no format for by returning 0.
static int xfrm_user_notify(struct xfrm_state *x, const struct km_event *c)
{
	switch (c->event) {
	case XFRM_MSG_EXPIRE:
		return xfrm_user_notify_expire(x, c);
	case XFRM_MSG_NEWAE: {
		struct sk_buff *skb = nlmsg_new(xfrm_user_ae_msgsize(), GFP_ATOMIC);

		if (!skb)
			return -ENOMEM;
		// Replay events come with the SA lock held.
		if (xfrm_user_fill_ae(skb, x, c, c->portid, c->seq)) {
			kfree_skb(skb);
			return -EMSGSIZE;
		}
		return xfrm_user_multicast(xs_net(x), skb, XFRMNLGRP_AEVENTS);
	}
	case XFRM_MSG_DELSA:
	case XFRM_MSG_UPDSA:
	case XFRM_MSG_NEWSA:
		return xfrm_user_notify_sa(x, c);
	case XFRM_MSG_FLUSHSA:
		return xfrm_user_notify_flush(c);
	}
	return 0;
}

// Asks listening daemons to negotiate an SA for traffic that matched a policy. The message
// combines the larval SA's identity and selector, the policy, and the algorithm masks of the
// template that needs the SA.
static int xfrm_user_acquire(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp)
{
	struct sk_buff *skb = nlmsg_new(sizeof(struct xfrm_user_acquire) + xfrm_user_policy_msgsize(),
					GFP_ATOMIC);
	struct xfrm_user_acquire *ua;
	struct nlmsghdr *nlh;

	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, 0, 0, XFRM_MSG_ACQUIRE, sizeof(*ua), 0);
	if (!nlh)
		goto fail;
	ua = (struct xfrm_user_acquire *)nlmsg_data(nlh);
	memset(ua, 0, sizeof(*ua));
	memcpy(&ua->id, &x->id, sizeof(ua->id));
	memcpy(&ua->saddr, &x->props.saddr, sizeof(ua->saddr));
	memcpy(&ua->sel, &x->sel, sizeof(ua->sel));
	xfrm_user_copy_to_policy_info(xp, XFRM_POLICY_OUT, &ua->policy);
	ua->aalgos = t->aalgos;
	ua->ealgos = t->ealgos;
	ua->calgos = t->calgos;
	// The number is stored in the larval SA as well as in the message. A daemon that repeats it in
	// an ALLOCSPI request gets back to this very SA through xfrm_find_acq_byseq.
	ua->seq = x->km.seq = xfrm_get_acqseq();
	if (xfrm_user_put_policy_attrs(skb, xp))
		goto fail;
	nlmsg_end(skb, nlh);
	return xfrm_user_multicast(xs_net(x), skb, XFRMNLGRP_ACQUIRE);
fail:
	kfree_skb(skb);
	return -EMSGSIZE;
}

static int xfrm_user_notify_policy(struct xfrm_policy *xp, int dir, const struct km_event *c)
{
	// A flush passes a null policy, and the namespace then comes from the event. The other cases
	// below read xp, so they need a real policy.
	struct net *net = xp ? xp_net(xp) : c->net;
	// The extra 128 bytes are for a deletion, where the policy record moves into an attribute and
	// a separate identity header is added, and for the slightly larger expiry record.
	struct sk_buff *skb = nlmsg_new(xfrm_user_policy_msgsize() + 128, GFP_ATOMIC);
	struct nlmsghdr *nlh;

	if (!skb)
		return -ENOMEM;
	switch (c->event) {
	case XFRM_MSG_POLEXPIRE: {
		struct xfrm_user_polexpire *upe;

		nlh = nlmsg_put(skb, c->portid, 0, XFRM_MSG_POLEXPIRE, sizeof(*upe), 0);
		if (!nlh)
			goto fail;
		upe = (struct xfrm_user_polexpire *)nlmsg_data(nlh);
		memset(upe, 0, sizeof(*upe));
		xfrm_user_copy_to_policy_info(xp, dir, &upe->pol);
		upe->hard = c->data.hard != 0;
		if (xfrm_user_put_policy_attrs(skb, xp))
			goto fail;
		nlmsg_end(skb, nlh);
		return xfrm_user_multicast(net, skb, XFRMNLGRP_EXPIRE);
	}
	case XFRM_MSG_FLUSHPOLICY:
		nlh = nlmsg_put(skb, c->portid, c->seq, XFRM_MSG_FLUSHPOLICY, 0, 0);
		if (!nlh)
			goto fail;
		nlmsg_end(skb, nlh);
		return xfrm_user_multicast(net, skb, XFRMNLGRP_POLICY);
	case XFRM_MSG_NEWPOLICY:
	case XFRM_MSG_UPDPOLICY:
	case XFRM_MSG_DELPOLICY:
		if (c->event == XFRM_MSG_DELPOLICY) {
			// A deletion names the policy and carries it whole as an attribute.
			struct xfrm_userpolicy_id *id;
			struct nlattr *pa;

			nlh = nlmsg_put(skb, c->portid, c->seq, c->event, sizeof(*id), 0);
			if (!nlh)
				goto fail;
			id = (struct xfrm_userpolicy_id *)nlmsg_data(nlh);
			memset(id, 0, sizeof(*id));
			id->dir = dir;
			// Only one of the two names is filled in, matching how the deletion was requested. The
			// other stays zero from the memset, and the full policy follows in the attribute
			// either way.
			if (c->data.byid)
				id->index = xp->index;
			else
				memcpy(&id->sel, &xp->selector, sizeof(id->sel));
			pa = nla_reserve(skb, XFRMA_POLICY, sizeof(struct xfrm_userpolicy_info));
			if (!pa)
				goto fail;
			xfrm_user_copy_to_policy_info(xp, dir,
						      (struct xfrm_userpolicy_info *)nla_data(pa));
			if (xfrm_user_put_policy_attrs(skb, xp))
				goto fail;
			nlmsg_end(skb, nlh);
		} else if (xfrm_user_fill_policy(skb, xp, dir, c->portid, c->seq, c->event, 0)) {
			goto fail;
		}
		return xfrm_user_multicast(net, skb, XFRMNLGRP_POLICY);
	}
// Events without a case end up here as well as failed builds, so the buffer allocated at the top
// is freed on both paths.
fail:
	kfree_skb(skb);
	return 0;
}

// A policy given through a socket option: the policy record followed by its templates.
static struct xfrm_policy *xfrm_user_compile_policy(struct sock *sk, int opt, u8 *data, int len,
						    int *dir)
{
	const struct xfrm_userpolicy_info *p = (const struct xfrm_userpolicy_info *)data;
	const struct xfrm_user_tmpl *ut = (const struct xfrm_user_tmpl *)(p + 1);
	struct xfrm_policy *xp;
	int n, err;

	// The option number is checked against the socket's family because the IPv4 and IPv6 options
	// are numbered separately. *dir has two uses: it returns the direction on success and a
	// negative error whenever the result is null.
	switch (sk->sk_family) {
	case AF_INET:
		if (opt != IP_XFRM_POLICY) {
			*dir = -EOPNOTSUPP;
			return nullptr;
		}
		break;
	case AF_INET6:
		if (opt != IPV6_USER_XFRM_POLICY) {
			*dir = -EOPNOTSUPP;
			return nullptr;
		}
		break;
	default:
		*dir = -EINVAL;
		return nullptr;
	}
	*dir = -EINVAL;
	// The cast keeps the comparison signed. Without it a negative length would turn into a huge
	// unsigned value and pass. This check must also come before the subtraction below, which would
	// otherwise wrap around.
	if (len < (int)sizeof(*p))
		return nullptr;
	if ((len - sizeof(*p)) % sizeof(*ut))
		return nullptr;
	// For example, a 168-byte policy record followed by 128 bytes of 64-byte templates gives n =
	// 2. A bare policy record gives n = 0, which is a policy without templates.
	n = (len - sizeof(*p)) / sizeof(*ut);
	// A socket's policy is about its own traffic: the directions are in and out only.
	if (xfrm_user_verify_newpolicy(p) || p->dir > XFRM_POLICY_OUT)
		return nullptr;
	if (xfrm_user_verify_tmpls(ut, n, p->sel.family))
		return nullptr;
	// Socket policies are always of the main type and carry no mark.
	xp = xfrm_user_policy_construct(sock_net(sk), p, XFRM_POLICY_TYPE_MAIN, ut, n, nullptr, &err);
	if (!xp) {
		*dir = err;
		return nullptr;
	}
	*dir = p->dir;
	return xp;
}

// Tells the engine whether an acquire would reach anyone, by checking for subscribers to the
// acquire group. Without a namespace or an open socket the answer is no.
static bool xfrm_user_is_alive(const struct km_event *c)
{
	struct net *net = c->net;
	struct sock *nlsk;
	bool alive = false;

	if (!net)
		return false;
	rcu_read_lock();
	nlsk = rcu_dereference(net->xfrm.nlsk);
	if (nlsk)
		alive = netlink_has_listeners(nlsk, XFRMNLGRP_ACQUIRE);
	rcu_read_unlock();
	return alive;
}

// Registered with the engine at start-up. From then on SA events, acquires, socket policies and
// policy events reach this code through these callbacks, and the engine keeps using the structure,
// which is why it is static.
static struct xfrm_mgr netlink_mgr = {
	.id = "netlink",
	.notify = xfrm_user_notify,
	.acquire = xfrm_user_acquire,
	.compile_policy = xfrm_user_compile_policy,
	.notify_policy = xfrm_user_notify_policy,
	.is_alive = xfrm_user_is_alive,
};

// ---- requests ----

typedef int (*xfrm_user_doit)(struct sk_buff *, struct nlmsghdr *, struct nlattr **);

// One entry of the dispatch table. An empty doit marks a message that users may not send; dump and
// done are set for the two types that can be listed.
struct xfrm_user_link {
	unsigned int min_len; // of the fixed header
	xfrm_user_doit doit;
	int (*dump)(struct sk_buff *, struct netlink_callback *);
	// Runs when a dump ends, including one abandoned by the reader, so the walk cursor gets
	// unlinked.
	int (*done)(struct netlink_callback *);
};

// By message number from XFRM_MSG_BASE; a message without a handler is not accepted from users.
static constexpr xfrm_user_link xfrm_user_dispatch[XFRM_NR_MSGTYPES] = {
	{ sizeof(struct xfrm_usersa_info), xfrm_user_add_sa, nullptr, nullptr }, // NEWSA
	{ sizeof(struct xfrm_usersa_id), xfrm_user_del_sa, nullptr, nullptr }, // DELSA
	{ sizeof(struct xfrm_usersa_id), xfrm_user_get_sa, xfrm_user_dump_sa,
	  xfrm_user_dump_sa_done }, // GETSA
	{ sizeof(struct xfrm_userpolicy_info), xfrm_user_add_policy, nullptr, nullptr }, // NEWPOLICY
	{ sizeof(struct xfrm_userpolicy_id), xfrm_user_get_or_del_policy, nullptr, nullptr }, // DELPOLICY
	{ sizeof(struct xfrm_userpolicy_id), xfrm_user_get_or_del_policy, xfrm_user_dump_policy,
	  xfrm_user_dump_policy_done }, // GETPOLICY
	{ sizeof(struct xfrm_userspi_info), xfrm_user_alloc_spi, nullptr, nullptr }, // ALLOCSPI
	{}, // ACQUIRE
	{}, // EXPIRE
	{ sizeof(struct xfrm_userpolicy_info), xfrm_user_add_policy, nullptr, nullptr }, // UPDPOLICY
	{ sizeof(struct xfrm_usersa_info), xfrm_user_add_sa, nullptr, nullptr }, // UPDSA
	{}, // POLEXPIRE
	{ sizeof(struct xfrm_usersa_flush), xfrm_user_flush_sa, nullptr, nullptr }, // FLUSHSA
	{ 0, xfrm_user_flush_policy, nullptr, nullptr }, // FLUSHPOLICY
	{}, // NEWAE
	{ sizeof(struct xfrm_aevent_id), xfrm_user_get_ae, nullptr, nullptr }, // GETAE
	{}, // REPORT
	{}, // MIGRATE
	{}, // NEWSADINFO
	{}, // GETSADINFO
	{}, // NEWSPDINFO
	{}, // GETSPDINFO
	{}, // MAPPING
};

int xfrm_user_check_request(const struct nlmsghdr *nlh, const struct xfrm_user_link **link)
{
	// The range is checked before the type is used as an index. GETSA, for example, is 0x12 with
	// the base at 0x10, so it selects entry 2. The table must therefore follow the order of the
	// message numbers, with empty entries for unsupported ones.
	int type = nlh->nlmsg_type;

	if (type < XFRM_MSG_BASE || type > XFRM_MSG_MAX)
		return -EINVAL;
	*link = &xfrm_user_dispatch[type - XFRM_MSG_BASE];
	if (!(*link)->doit)
		return -EOPNOTSUPP;
	return 0;
}

static int xfrm_user_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = xfrm_user_net(skb);
	struct nlattr *attrs[XFRMA_MAX + 1];
	const struct xfrm_user_link *link;
	int err;

	// An unknown or unsupported type is rejected before the privilege check, so the sender learns
	// that first. The check after it applies to each supported request, including those that only
	// read.
	err = xfrm_user_check_request(nlh, &link);
	if (err)
		return err;
	if (!netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	// NLM_F_DUMP consists of two bits and both must be set. A plain test for non-zero would take a
	// request carrying just one of them for a dump.
	if ((nlh->nlmsg_type == XFRM_MSG_GETSA || nlh->nlmsg_type == XFRM_MSG_GETPOLICY) &&
	    (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		struct netlink_dump_control c = {
			.dump = link->dump,
			.done = link->done,
		};
		// Netlink runs the first dump step from here and later ones as the reader drains its
		// socket, outside the configuration mutex. That is why the cursor has to survive changes
		// to the tables between steps.
		return netlink_dump_start(net->xfrm.nlsk, skb, nlh, &c);
	}
	// Everything after the fixed header is attributes, each checked against the table.
	err = nlmsg_parse(nlh, link->min_len, attrs, XFRMA_MAX, xfrm_user_policy_table);
	if (err < 0)
		return err;
	return link->doit(skb, nlh, attrs);
}

static void xfrm_netlink_rcv(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);

	// Held for the whole buffer, which may contain several messages; netlink_rcv_skb calls the
	// handler for each and sends the acknowledgements.
	mutex_lock(&net->xfrm.xfrm_cfg_mutex);
	netlink_rcv_skb(skb, xfrm_user_rcv_msg);
	mutex_unlock(&net->xfrm.xfrm_cfg_mutex);
}

static int xfrm_user_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = XFRMNLGRP_MAX,
		.input = xfrm_netlink_rcv,
	};
	struct sock *nlsk = netlink_kernel_create(net, NETLINK_XFRM, &cfg);

	if (!nlsk)
		return -ENOMEM;
	// The second pointer exists for teardown: the published one is cleared first, and the socket
	// must still be reachable afterwards to be released.
	net->xfrm.nlsk_stash = nlsk;
	rcu_assign_pointer(net->xfrm.nlsk, nlsk);
	return 0;
}

static void xfrm_user_net_exit(struct net *net)
{
	// The order is essential. Clearing the pointer stops new senders from finding the socket, the
	// wait lets those already inside an RCU section finish, and only then is the socket released.
	// Releasing it sooner could free it under a running multicast.
	RCU_INIT_POINTER(net->xfrm.nlsk, nullptr);
	synchronize_net();
	netlink_kernel_release(net->xfrm.nlsk_stash);
	net->xfrm.nlsk_stash = nullptr;
}

static struct pernet_operations xfrm_user_net_ops = {
	.init = xfrm_user_net_init,
	.exit = xfrm_user_net_exit,
};

static int __init xfrm_user_init(void)
{
	// Registration opens a socket in each existing namespace and does the same for namespaces
	// created later. It comes before the manager is registered, so that events have a socket to go
	// to.
	int err = register_pernet_subsys(&xfrm_user_net_ops);

	if (err) {
		// On failure the manager is not registered and the engine runs without it. The problem is
		// logged, and the initcall still reports success.
		pr_err("xfrm_user: no netlink socket (%d)\n", err);
		return 0;
	}
	xfrm_register_km(&netlink_mgr);
	return 0;
}
late_initcall(xfrm_user_init);
