// Building and reading netlink messages in socket buffers: message headers, attributes (put,
// nest, cancel) and the parse of a message's attributes against a policy.
//
// A message under construction is always the tail of its buffer, so cancelling it trims the
// buffer back to where it started; every put checks the tail room first and appends nothing
// when it lacks room (-EMSGSIZE).
#pragma once
#include <norvo/netlink.h>
#include <norvo/nlattr.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/errno.h>

#define NETLINK_CB(skb) (*(struct netlink_skb_parms *)&((skb)->cb))
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)0)->cb));

// ---- messages ----
static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline int nlmsg_padlen(int payload)
{
	return nlmsg_total_size(payload) - nlmsg_msg_size(payload);
}
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }

static inline struct nlattr *nlmsg_attrdata(const struct nlmsghdr *nlh, int hdrlen)
{
	return (struct nlattr *)((unsigned char *)nlmsg_data(nlh) + NLMSG_ALIGN(hdrlen));
}
static inline int nlmsg_attrlen(const struct nlmsghdr *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - NLMSG_ALIGN(hdrlen);
}

// A header is usable when it fits in what remains and its own length covers itself and stays
// within what remains: the caller's loop ends on the first message that fails this.
static inline bool nlmsg_ok(const struct nlmsghdr *nlh, int remaining)
{
	return remaining >= (int)sizeof(struct nlmsghdr) &&
	       nlh->nlmsg_len >= sizeof(struct nlmsghdr) && (int)nlh->nlmsg_len <= remaining;
}

static inline struct nlmsghdr *nlmsg_next(const struct nlmsghdr *nlh, int *remaining)
{
	int totlen = NLMSG_ALIGN(nlh->nlmsg_len);

	*remaining -= totlen;
	return (struct nlmsghdr *)((unsigned char *)nlh + totlen);
}

static inline int nlmsg_parse(const struct nlmsghdr *nlh, int hdrlen, struct nlattr *tb[],
			      int maxtype, const struct nla_policy *policy)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type,
					 int payload, int flags)
{
	if ((int)skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	return __nlmsg_put(skb, portid, seq, type, payload, flags);
}

static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb(nlmsg_total_size(payload), flags);
}

static inline void nlmsg_free(struct sk_buff *skb)
{
	kfree_skb(skb);
}

// Closes a message: its length becomes everything appended since its header.
static inline void nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = skb_tail_pointer(skb) - (unsigned char *)nlh;
}

static inline void nlmsg_trim(struct sk_buff *skb, const void *mark)
{
	if (mark)
		skb_trim(skb, (const unsigned char *)mark - skb->data);
}

static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlmsg_trim(skb, nlh);
}

static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
	int err = netlink_unicast(sk, skb, portid, 0x40 /* MSG_DONTWAIT */);

	return err > 0 ? 0 : err;
}

static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid,
				  unsigned int group, gfp_t flags)
{
	NETLINK_CB(skb).dst_group = group;
	return netlink_broadcast(sk, skb, portid, group, flags);
}

// A dump's message to the requester, with the request's sequence number.
static inline struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb,
						int type, int payload, int flags)
{
	return nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, type, payload, flags);
}

// Marks a dump message when the table changed since the previous one was written.
static inline void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
}

#define nlmsg_for_each_msg(pos, head, len, rem) \
	for (pos = head, rem = len; nlmsg_ok(pos, rem); pos = nlmsg_next(pos, &(rem)))

// ---- attributes ----
// The writers (nla_put, nla_reserve and their header-less forms) are in <norvo/nlattr.h>.

static inline int nla_put_u8(struct sk_buff *skb, int t, u8 v) { return nla_put(skb, t, 1, &v); }
static inline int nla_put_u16(struct sk_buff *skb, int t, u16 v) { return nla_put(skb, t, 2, &v); }
static inline int nla_put_u32(struct sk_buff *skb, int t, u32 v) { return nla_put(skb, t, 4, &v); }
static inline int nla_put_u64(struct sk_buff *skb, int t, u64 v) { return nla_put(skb, t, 8, &v); }
static inline int nla_put_flag(struct sk_buff *skb, int t) { return nla_put(skb, t, 0, nullptr); }
static inline int nla_put_string(struct sk_buff *skb, int t, const char *s)
{
	return nla_put(skb, t, strlen(s) + 1, s);
}

static inline u8 nla_get_u8(const struct nlattr *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return *(const u32 *)nla_data(nla); }

static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}

static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = skb_tail_pointer(skb) - (unsigned char *)start;
	return skb->len;
}

static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	nlmsg_trim(skb, start);
}

#define nla_for_each_nested(pos, nla, rem) \
	nla_for_each_attr(pos, (struct nlattr *)nla_data(nla), nla_len(nla), rem)
