// Private to net/sched: what the registry and the routing-netlink handlers share.
#pragma once
#include <net/pkt_sched.h>

struct nlmsghdr;
struct netlink_callback;

extern "C" {
// Takes a reference on the kind's module; nullptr for an absent attribute or unknown kind.
struct Qdisc_ops *qdisc_lookup_ops(struct nlattr *kind);

int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n);
int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n);
int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb);
int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n);
int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb);
}
