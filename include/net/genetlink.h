// Generic netlink: families multiplexed over netlink unit 16, their command tables and named
// multicast groups, and the controller family through which user space finds them.
//
// A family's structure belongs to its subsystem; between registration and unregistration the
// registry links it and assigns its id and group numbers (registry locks: cb_lock, then
// genl_mutex).
#pragma once
#include <net/netlink.h>
#include <norvo/list.h>
#include <net/net_namespace.h>

#define GENL_NAMSIZ 16
#define GENL_MIN_ID NLMSG_MIN_TYPE
#define GENL_MAX_ID 1023
#define GENL_ID_GENERATE 0
#define GENL_ID_CTRL NLMSG_MIN_TYPE
#define GENL_ID_VFS_DQUOT (NLMSG_MIN_TYPE + 1)
#define GENL_ID_PMCRAID (NLMSG_MIN_TYPE + 2)

#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08

struct genlmsghdr {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(struct genlmsghdr) == 4);
#define GENL_HDRLEN NLMSG_ALIGN(sizeof(struct genlmsghdr))

enum {
	CTRL_CMD_UNSPEC = 0,
	CTRL_CMD_NEWFAMILY = 1,
	CTRL_CMD_DELFAMILY = 2,
	CTRL_CMD_GETFAMILY = 3,
	CTRL_CMD_NEWOPS = 4,
	CTRL_CMD_DELOPS = 5,
	CTRL_CMD_GETOPS = 6,
	CTRL_CMD_NEWMCAST_GRP = 7,
	CTRL_CMD_DELMCAST_GRP = 8,
	CTRL_CMD_GETMCAST_GRP = 9,
};

enum {
	CTRL_ATTR_UNSPEC = 0,
	CTRL_ATTR_FAMILY_ID = 1,
	CTRL_ATTR_FAMILY_NAME = 2,
	CTRL_ATTR_VERSION = 3,
	CTRL_ATTR_HDRSIZE = 4,
	CTRL_ATTR_MAXATTR = 5,
	CTRL_ATTR_OPS = 6,
	CTRL_ATTR_MCAST_GROUPS = 7,
	CTRL_ATTR_MAX = CTRL_ATTR_MCAST_GROUPS,
};

enum { CTRL_ATTR_OP_UNSPEC = 0, CTRL_ATTR_OP_ID = 1, CTRL_ATTR_OP_FLAGS = 2 };
enum { CTRL_ATTR_MCAST_GRP_UNSPEC = 0, CTRL_ATTR_MCAST_GRP_NAME = 1, CTRL_ATTR_MCAST_GRP_ID = 2 };

struct genl_info;
struct sock;
struct net;

struct genl_multicast_group {
	char name[GENL_NAMSIZ];
};

struct genl_ops {
	const struct nla_policy *policy;
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
	int (*done)(struct netlink_callback *cb);
	u8 cmd;
	u8 internal_flags;
	u8 flags;
};

struct genl_family {
	unsigned int id;
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	bool netnsok;
	bool parallel_ops;
	int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
	int (*mcast_bind)(struct net *net, int group);
	void (*mcast_unbind)(struct net *net, int group);
	struct nlattr **attrbuf;
	const struct genl_ops *ops;
	unsigned int n_ops;
	const struct genl_multicast_group *mcgrps;
	unsigned int n_mcgrps;
	unsigned int mcgrp_offset;
	struct list_head family_list;
	struct module *module;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_portid;
	struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	void *userhdr;
	struct nlattr **attrs;
	struct net *_net;
	void *user_ptr[2];
	struct sock *dst_sk;
};

static inline struct net *genl_info_net(struct genl_info *info) { return info->_net; }

extern "C" {
int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family,
		  int flags, u8 cmd);
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags);
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid,
		 u32 group, struct nlmsghdr *nlh, gfp_t flags);
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid,
			    unsigned int group, gfp_t flags);
void genl_lock(void);
void genl_unlock(void);
int genl_bind(struct net *net, int group);
void genl_unbind(struct net *net, int group);
}

static inline int genl_register_family(struct genl_family *family)
{
	return __genl_register_family(family);
}

static inline int genlmsg_msg_size(int payload) { return GENL_HDRLEN + payload; }
static inline int genlmsg_total_size(int payload) { return NLMSG_ALIGN(genlmsg_msg_size(payload)); }

static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
	return nlmsg_new(genlmsg_total_size(payload), flags);
}

static inline void genlmsg_end(struct sk_buff *skb, void *hdr)
{
	nlmsg_end(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
	if (hdr)
		nlmsg_cancel(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void *genlmsg_data(const struct genlmsghdr *gnlh)
{
	return (unsigned char *)gnlh + GENL_HDRLEN;
}

static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
	return nlmsg_unicast(genl_info_net(info)->genl_sock, skb, info->snd_portid);
}

// Sends to a family's group (an index within the family) in one namespace.
static inline int genlmsg_multicast_netns(struct genl_family *family, struct net *net,
					  struct sk_buff *skb, u32 portid, unsigned int group,
					  gfp_t flags)
{
	if (WARN_ON_ONCE(group >= family->n_mcgrps))
		return -EINVAL;
	group = family->mcgrp_offset + group;
	return nlmsg_multicast(net->genl_sock, skb, portid, group, flags);
}
