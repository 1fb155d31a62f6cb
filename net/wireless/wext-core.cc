// Wireless extensions: dispatch of the wireless device requests to the driver's handler table,
// with every argument checked and copied here against a fixed table of command descriptions,
// so that a driver handler only ever sees kernel buffers of the size the description allows;
// and the wireless events, sent as routing-netlink link messages.
//
// Trust boundary: the request (copied in by the device-request code) and every iw_point in it
// come from user space; lengths are checked against the description before any buffer is sized
// or copied. Handlers run under the routing-netlink lock. Events may be sent from any context:
// they are built with atomic allocations, queued on the device's namespace (queue lock) and
// multicast by a work item under the routing-netlink lock.
#include <net/iw_handler.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/rtnl_link.h>
#include <norvo/netdevice.h>
#include <norvo/if_link.h>
#include <norvo/sockios.h>
#include <norvo/capability.h>
#include <norvo/uaccess.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/skbuff.h>
#include <norvo/workqueue.h>
#include <norvo/export.h>
#include <norvo/init.h>
#include <norvo/bug.h>

// ---- Command descriptions ----

enum iw_header_type : u8 {
	IW_HEADER_TYPE_NULL = 0,
	IW_HEADER_TYPE_CHAR = 2,
	IW_HEADER_TYPE_UINT = 4,
	IW_HEADER_TYPE_FREQ = 5,
	IW_HEADER_TYPE_ADDR = 6,
	IW_HEADER_TYPE_POINT = 8,
	IW_HEADER_TYPE_PARAM = 9,
	IW_HEADER_TYPE_QUAL = 10,
};

enum : u8 {
	IW_DESCR_FLAG_DUMP = 0x1, // not part of a dump
	IW_DESCR_FLAG_EVENT = 0x2, // a successful set sends an event
	IW_DESCR_FLAG_RESTRICT = 0x4, // reading needs CAP_NET_ADMIN; the event carries no data
	IW_DESCR_FLAG_NOMAX = 0x8, // a read may ask for more than max_tokens
};

struct iw_ioctl_description {
	u8 header_type;
	u8 token_type; // unused
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};

#define IW_ARG(kind, flg) { .header_type = (kind), .token_type = 0, .token_size = 0, \
			    .min_tokens = 0, .max_tokens = 0, .flags = (flg) }
#define IW_PTR(size, lo, hi, flg) { .header_type = IW_HEADER_TYPE_POINT, .token_type = 0, \
				    .token_size = (size), .min_tokens = (lo), .max_tokens = (hi), \
				    .flags = (flg) }
#define IW_NONE IW_ARG(IW_HEADER_TYPE_NULL, 0)

static constexpr struct iw_ioctl_description standard_ioctl[] = {
	/* 0x8B00 commit */ IW_NONE,
	/* 0x8B01 get name */ IW_ARG(IW_HEADER_TYPE_CHAR, IW_DESCR_FLAG_DUMP),
	/* 0x8B02 set nwid */ IW_ARG(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_EVENT),
	/* 0x8B03 get nwid */ IW_ARG(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_DUMP),
	/* 0x8B04 set freq */ IW_ARG(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_EVENT),
	/* 0x8B05 get freq */ IW_ARG(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_DUMP),
	/* 0x8B06 set mode */ IW_ARG(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_EVENT),
	/* 0x8B07 get mode */ IW_ARG(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_DUMP),
	/* 0x8B08 set sens */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B09 get sens */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B0A */ IW_NONE,
	/* 0x8B0B get range */ IW_PTR(1, 0, 568, IW_DESCR_FLAG_DUMP),
	/* 0x8B0C */ IW_NONE,
	/* 0x8B0D get private list */ IW_PTR(sizeof(struct iw_priv_args), 0, 16, IW_DESCR_FLAG_NOMAX),
	/* 0x8B0E */ IW_NONE,
	/* 0x8B0F get statistics */ IW_PTR(1, 0, sizeof(struct iw_statistics), IW_DESCR_FLAG_DUMP),
	/* 0x8B10 set spy */ IW_PTR(sizeof(struct sockaddr), 0, IW_MAX_SPY, 0),
	/* 0x8B11 get spy */
	IW_PTR(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, IW_MAX_SPY, 0),
	/* 0x8B12 set spy threshold */ IW_PTR(sizeof(struct iw_thrspy), 1, 1, 0),
	/* 0x8B13 get spy threshold */ IW_PTR(sizeof(struct iw_thrspy), 1, 1, 0),
	/* 0x8B14 set access point */ IW_ARG(IW_HEADER_TYPE_ADDR, 0),
	/* 0x8B15 get access point */ IW_ARG(IW_HEADER_TYPE_ADDR, IW_DESCR_FLAG_DUMP),
	/* 0x8B16 set MLME */ IW_PTR(1, 20, 20, 0),
	/* 0x8B17 get access point list */
	IW_PTR(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, 64, IW_DESCR_FLAG_NOMAX),
	/* 0x8B18 set scan */ IW_PTR(1, 0, 316, 0),
	/* 0x8B19 get scan */ IW_PTR(1, 0, 4096, IW_DESCR_FLAG_NOMAX),
	/* 0x8B1A set network name */ IW_PTR(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_EVENT),
	/* 0x8B1B get network name */ IW_PTR(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_DUMP),
	/* 0x8B1C set nickname */ IW_PTR(1, 0, IW_ESSID_MAX_SIZE, 0),
	/* 0x8B1D get nickname */ IW_PTR(1, 0, IW_ESSID_MAX_SIZE, 0),
	/* 0x8B1E */ IW_NONE,
	/* 0x8B1F */ IW_NONE,
	/* 0x8B20 set rate */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B21 get rate */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B22 set RTS */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B23 get RTS */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B24 set fragmentation */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B25 get fragmentation */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B26 set power */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B27 get power */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B28 set retry */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B29 get retry */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B2A set encoding */ IW_PTR(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT),
	/* 0x8B2B get encoding */ IW_PTR(1, 0, 64, IW_DESCR_FLAG_DUMP | IW_DESCR_FLAG_RESTRICT),
	/* 0x8B2C set power management */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B2D get power management */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B2E */ IW_NONE,
	/* 0x8B2F */ IW_NONE,
	/* 0x8B30 set generic element */ IW_PTR(1, 0, 1024, 0),
	/* 0x8B31 get generic element */ IW_PTR(1, 0, 1024, 0),
	/* 0x8B32 set authentication */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B33 get authentication */ IW_ARG(IW_HEADER_TYPE_PARAM, 0),
	/* 0x8B34 set extended encoding */ IW_PTR(1, sizeof(struct iw_encode_ext), 104, 0),
	/* 0x8B35 get extended encoding */ IW_PTR(1, sizeof(struct iw_encode_ext), 104, 0),
	/* 0x8B36 set PMKSA */ IW_PTR(1, 36, 36, 0),
};
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == SIOCSIWPMKSA - SIOCIWFIRST + 1);

static constexpr struct iw_ioctl_description standard_event[] = {
	/* 0x8C00 transmit dropped */ IW_ARG(IW_HEADER_TYPE_ADDR, 0),
	/* 0x8C01 quality */ IW_ARG(IW_HEADER_TYPE_QUAL, 0),
	/* 0x8C02 custom */ IW_PTR(1, 0, 256, 0),
	/* 0x8C03 registered */ IW_ARG(IW_HEADER_TYPE_ADDR, 0),
	/* 0x8C04 expired */ IW_ARG(IW_HEADER_TYPE_ADDR, 0),
	/* 0x8C05 generic element */ IW_PTR(1, 0, 1024, 0),
	/* 0x8C06 MIC failure */ IW_PTR(1, 0, 28, 0),
	/* 0x8C07 association request element */ IW_PTR(1, 0, 1024, 0),
	/* 0x8C08 association response element */ IW_PTR(1, 0, 1024, 0),
	/* 0x8C09 PMKID candidate */ IW_PTR(1, 0, 24, 0),
};

static constexpr unsigned int standard_ioctl_num = sizeof(standard_ioctl) / sizeof(standard_ioctl[0]);
static constexpr unsigned int standard_event_num = sizeof(standard_event) / sizeof(standard_event[0]);

// Bytes of an event before its variable data, by header kind: the len/cmd pair and the
// argument; a variable-length argument contributes its length and flags only.
static constexpr int event_type_size[] = {
	/* 0 none */ IW_EV_LCP_LEN,
	/* 1 */ 0,
	/* 2 name */ IW_EV_LCP_LEN + IFNAMSIZ,
	/* 3 */ 0,
	/* 4 u32 */ IW_EV_LCP_LEN + (int)sizeof(__u32),
	/* 5 frequency */ IW_EV_LCP_LEN + (int)sizeof(struct iw_freq),
	/* 6 address */ IW_EV_LCP_LEN + (int)sizeof(struct sockaddr),
	/* 7 */ 0,
	/* 8 variable-length */ IW_EV_POINT_LEN,
	/* 9 parameter */ IW_EV_LCP_LEN + (int)sizeof(struct iw_param),
	/* 10 quality */ IW_EV_LCP_LEN + (int)sizeof(struct iw_quality),
};

// Element sizes of private-command argument types (bits 12-14 of an argument word).
static constexpr int iw_priv_type_size[] = {
	0, // none
	1, // byte
	1, // character
	0,
	sizeof(__s32), // integer
	sizeof(struct iw_freq), // frequency
	sizeof(struct sockaddr), // address
	0,
};

// ---- Events ----

// Per-namespace queue of built event messages, waiting for the work item.
static int wext_net_id;

static struct sk_buff_head *wext_nlevents(struct net *net)
{
	struct sk_buff_head *q;

	rcu_read_lock();
	q = (struct sk_buff_head *)net_generic(net, wext_net_id);
	rcu_read_unlock();
	return q;
}

static void wireless_nlevent_flush(void)
{
	struct sk_buff *skb;
	struct net *net;

	ASSERT_RTNL();
	for_each_net(net) {
		while ((skb = skb_dequeue(wext_nlevents(net))))
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
	}
}

static void wireless_nlevent_process(struct work_struct *)
{
	rtnl_lock();
	wireless_nlevent_flush();
	rtnl_unlock();
}

static DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

static int wext_pernet_init(struct net *net)
{
	skb_queue_head_init(wext_nlevents(net));
	return 0;
}

static void wext_pernet_exit(struct net *net)
{
	skb_queue_purge(wext_nlevents(net));
}

static struct pernet_operations wext_pernet_ops = {
	.init = wext_pernet_init,
	.exit = wext_pernet_exit,
	.id = &wext_net_id,
	.size = sizeof(struct sk_buff_head),
};

static int __init wireless_nlevent_init(void)
{
	return register_pernet_subsys(&wext_pernet_ops);
}
subsys_initcall(wireless_nlevent_init);

// The link message every event rides in: header and interface name; the event is added after.
static struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb)
{
	struct ifinfomsg *r;
	struct nlmsghdr *nlh;

	nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(*r), 0);
	if (!nlh)
		return nullptr;
	r = (struct ifinfomsg *)nlmsg_data(nlh);
	r->ifi_family = AF_UNSPEC;
	r->__ifi_pad = 0;
	r->ifi_type = dev->type;
	r->ifi_index = dev->ifindex;
	r->ifi_flags = dev_get_flags(dev);
	r->ifi_change = 0;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name)) {
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

extern "C" {

void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
			 const char *extra)
{
	const struct iw_ioctl_description *descr = nullptr;
	int extra_len = 0, hdr_len, event_len;
	int wrqu_off = 0;
	struct iw_event *event;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	struct nlattr *nla;
	unsigned int cmd_index;

	// Scan results are too large for an event; their event only says they are ready.
	if (WARN_ON(cmd == SIOCGIWSCAN && extra))
		extra = nullptr;

	if (cmd <= SIOCIWLAST) {
		cmd_index = cmd - SIOCIWFIRST;
		if (cmd >= SIOCIWFIRST && cmd_index < standard_ioctl_num)
			descr = &standard_ioctl[cmd_index];
	} else {
		cmd_index = cmd - IWEVFIRST;
		if (cmd >= IWEVFIRST && cmd_index < standard_event_num)
			descr = &standard_event[cmd_index];
	}
	if (!descr) {
		netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
		return;
	}

	if (descr->header_type == IW_HEADER_TYPE_POINT) {
		if (wrqu->data.length > descr->max_tokens) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd,
				   wrqu->data.length);
			return;
		}
		if (wrqu->data.length < descr->min_tokens) {
			netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd,
				   wrqu->data.length);
			return;
		}
		if (extra)
			extra_len = wrqu->data.length * descr->token_size;
		wrqu_off = IW_EV_POINT_OFF;
	}
	hdr_len = event_type_size[descr->header_type];
	event_len = hdr_len + extra_len;

	skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
	if (!skb)
		return;
	nlh = rtnetlink_ifinfo_prep(dev, skb);
	if (!nlh)
		goto free;
	nla = nla_reserve(skb, IFLA_WIRELESS, event_len);
	if (!nla)
		goto free;
	event = (struct iw_event *)nla_data(nla);
	memset(event, 0, hdr_len);
	event->len = event_len;
	event->cmd = cmd;
	memcpy(&event->u, (const char *)wrqu + wrqu_off, hdr_len - IW_EV_LCP_LEN);
	if (extra_len)
		memcpy((char *)event + hdr_len, extra, extra_len);
	nlmsg_end(skb, nlh);

	skb_queue_tail(wext_nlevents(dev_net(dev)), skb);
	schedule_work(&wireless_nlevent_work);
	return;
free:
	kfree_skb(skb);
}
EXPORT_SYMBOL(wireless_send_event);

// ---- Statistics and the private-command list ----

struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
	// The newer wireless configuration layer, whose devices could offer a table through their
	// wireless description, is not part of this system: only the device's own table counts.
	if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
		return dev->wireless_handlers->get_wireless_stats(dev);
	return nullptr;
}

int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
			   char *extra)
{
	struct iw_statistics *stats = get_wireless_stats(dev);

	wrqu->data.length = sizeof(struct iw_statistics);
	if (!stats)
		return -EOPNOTSUPP;
	memcpy(extra, stats, sizeof(struct iw_statistics));
	// A reader that asks (non-zero flags) consumes the "updated" marks.
	if (wrqu->data.flags != 0)
		stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_iwstats);

int iw_handler_get_private(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
			   char *extra)
{
	const struct iw_handler_def *def = dev->wireless_handlers;

	if (!def || def->num_private_args == 0 || !def->private_args)
		return -EOPNOTSUPP;
	// The list is copied into the caller's buffer; a call without one has nowhere to put it.
	if (!extra)
		return -EINVAL;
	// Too small a buffer: the caller learns the size it needs and asks again.
	if (wrqu->data.length < def->num_private_args) {
		wrqu->data.length = def->num_private_args;
		return -E2BIG;
	}
	wrqu->data.length = def->num_private_args;
	memcpy(extra, def->private_args, sizeof(struct iw_priv_args) * wrqu->data.length);
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_private);

} // extern "C"

// ---- Dispatch ----

static iw_handler get_handler(struct net_device *dev, unsigned int cmd)
{
	const struct iw_handler_def *handlers = dev->wireless_handlers;
	unsigned int index;

	if (!handlers)
		return nullptr;
	index = cmd - SIOCIWFIRST;
	if (index < handlers->num_standard)
		return handlers->standard[index];
	index = cmd - SIOCIWFIRSTPRIV;
	if (cmd >= SIOCIWFIRSTPRIV && index < handlers->num_private)
		return handlers->private_[index];
	return nullptr;
}

// An accepted change applies now if the device is up and its driver has a commit handler.
static int call_commit_handler(struct net_device *dev)
{
	const struct iw_handler_def *handlers = dev->wireless_handlers;

	if (netif_running(dev) && handlers && handlers->num_standard > 0 && handlers->standard[0])
		return handlers->standard[0](dev, nullptr, nullptr, nullptr);
	return 0;
}

static bool is_name_request(unsigned int cmd)
{
	return cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == SIOCSIWNICKN ||
	       cmd == SIOCGIWNICKN;
}

// A variable-length argument: the user buffer behind iwp is checked against descr and staged
// in a kernel buffer the handler works on.
static int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd,
				   const struct iw_ioctl_description *descr, iw_handler handler,
				   struct net_device *dev, struct iw_request_info *info)
{
	int err, extra_size, user_length = 0, essid_compat = 0;
	char *extra;

	extra_size = descr->max_tokens * descr->token_size;

	// Older tools count the terminating NUL of a name: a length of max + 1, or a set whose
	// last byte is NUL, stands for one token less while the handler runs.
	if (is_name_request(cmd)) {
		if (iwp->length == descr->max_tokens + 1) {
			essid_compat = 1;
		} else if (IW_IS_SET(cmd) && iwp->length != 0) {
			char essid[IW_ESSID_MAX_SIZE + 1];
			unsigned int len = iwp->length * descr->token_size;

			if (len > IW_ESSID_MAX_SIZE)
				return -EFAULT;
			if (copy_from_user(essid, iwp->pointer, len))
				return -EFAULT;
			if (essid[iwp->length - 1] == '\0')
				essid_compat = 1;
		}
	}
	iwp->length -= essid_compat;

	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > descr->max_tokens)
			return -E2BIG;
		if (iwp->length < descr->min_tokens)
			return -EINVAL;
	} else {
		if (!iwp->pointer)
			return -EFAULT;
		user_length = iwp->length;
		if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
			extra_size = user_length * descr->token_size;
	}

	extra = (char *)kzalloc(extra_size, GFP_KERNEL);
	if (!extra)
		return -ENOMEM;

	if (IW_IS_SET(cmd) && iwp->length != 0) {
		if (copy_from_user(extra, iwp->pointer, iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
		if (cmd == SIOCSIWENCODEEXT) {
			const struct iw_encode_ext *ee = (const struct iw_encode_ext *)extra;

			// The key the record announces must be in what was copied.
			if (iwp->length < sizeof(*ee) + ee->key_len) {
				err = -EFAULT;
				goto out;
			}
		}
	}

	if (IW_IS_GET(cmd) && !(descr->flags & IW_DESCR_FLAG_NOMAX))
		iwp->length = descr->max_tokens;

	err = handler(dev, info, (union iwreq_data *)iwp, extra);

	iwp->length += essid_compat;

	if (!err && IW_IS_GET(cmd)) {
		if (user_length < iwp->length) {
			err = -E2BIG;
			goto out;
		}
		if (copy_to_user(iwp->pointer, extra, iwp->length * descr->token_size)) {
			err = -EFAULT;
			goto out;
		}
	}

	if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EIWCOMMIT)) {
		union iwreq_data *data = (union iwreq_data *)iwp;

		if (descr->flags & IW_DESCR_FLAG_RESTRICT)
			wireless_send_event(dev, cmd, data, nullptr);
		else
			wireless_send_event(dev, cmd, data, extra);
	}
out:
	kfree(extra);
	return err;
}

static int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			       struct iw_request_info *info, iw_handler handler)
{
	const struct iw_ioctl_description *descr;
	unsigned int index = cmd - SIOCIWFIRST;
	int ret;

	if (index >= standard_ioctl_num)
		return -EOPNOTSUPP;
	descr = &standard_ioctl[index];

	if (descr->header_type != IW_HEADER_TYPE_POINT) {
		ret = handler(dev, info, &iwr->u, nullptr);
		if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
			wireless_send_event(dev, cmd, &iwr->u, nullptr);
	} else {
		ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
	}

	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

static int get_priv_size(__u16 args)
{
	int num = args & IW_PRIV_SIZE_MASK;
	int type = (args & IW_PRIV_TYPE_MASK) >> 12;

	return num * iw_priv_type_size[type];
}

static int adjust_priv_size(__u16 args, struct iw_point *iwp)
{
	int num = iwp->length;
	int max = args & IW_PRIV_SIZE_MASK;
	int type = (args & IW_PRIV_TYPE_MASK) >> 12;

	if (max < num)
		num = max;
	return num * iw_priv_type_size[type];
}

// The size of the buffer a private command needs outside the union (0: it fits inside).
static int get_priv_descr_and_size(struct net_device *dev, unsigned int cmd,
				   const struct iw_priv_args **descrp)
{
	const struct iw_handler_def *handlers = dev->wireless_handlers;
	const struct iw_priv_args *descr = nullptr;
	int extra_size = 0;

	for (int i = 0; i < handlers->num_private_args; i++) {
		if (cmd == handlers->private_args[i].cmd) {
			descr = &handlers->private_args[i];
			break;
		}
	}
	if (descr) {
		if (IW_IS_SET(cmd)) {
			// An unnamed sub-command keeps its index in the first word of the union.
			int offset = descr->name[0] == '\0' ? sizeof(__u32) : 0;

			extra_size = get_priv_size(descr->set_args);
			if ((descr->set_args & IW_PRIV_SIZE_FIXED) &&
			    extra_size + offset <= (int)sizeof(union iwreq_data))
				extra_size = 0;
		} else {
			extra_size = get_priv_size(descr->get_args);
			if ((descr->get_args & IW_PRIV_SIZE_FIXED) &&
			    extra_size <= (int)sizeof(union iwreq_data))
				extra_size = 0;
		}
	}
	*descrp = descr;
	return extra_size;
}

static int ioctl_private_iw_point(struct iw_point *iwp, unsigned int cmd,
				  const struct iw_priv_args *descr, iw_handler handler,
				  struct net_device *dev, struct iw_request_info *info, int extra_size)
{
	char *extra;
	int err;

	if (IW_IS_SET(cmd)) {
		if (!iwp->pointer && iwp->length != 0)
			return -EFAULT;
		if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
			return -E2BIG;
	} else if (!iwp->pointer) {
		return -EFAULT;
	}

	extra = (char *)kzalloc(extra_size, GFP_KERNEL);
	if (!extra)
		return -ENOMEM;

	if (IW_IS_SET(cmd) && iwp->length != 0) {
		if (copy_from_user(extra, iwp->pointer, extra_size)) {
			err = -EFAULT;
			goto out;
		}
	}

	err = handler(dev, info, (union iwreq_data *)iwp, extra);

	if (!err && IW_IS_GET(cmd)) {
		if (!(descr->get_args & IW_PRIV_SIZE_FIXED))
			extra_size = adjust_priv_size(descr->get_args, iwp);
		if (copy_to_user(iwp->pointer, extra, extra_size))
			err = -EFAULT;
	}
out:
	kfree(extra);
	return err;
}

static int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd,
			      struct iw_request_info *info, iw_handler handler)
{
	const struct iw_priv_args *descr;
	int extra_size, ret;

	extra_size = get_priv_descr_and_size(dev, cmd, &descr);
	if (extra_size == 0)
		ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
	else
		ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info,
					     extra_size);
	if (ret == -EIWCOMMIT)
		ret = call_commit_handler(dev);
	return ret;
}

static int wireless_process_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd,
				  struct iw_request_info *info)
{
	struct net_device *dev;
	iw_handler handler;

	dev = __dev_get_by_name(net, iwr->ifr_name);
	if (!dev)
		return -ENODEV;

	// Statistics are answered here for any device; the private list for any wireless one.
	if (cmd == SIOCGIWSTATS)
		return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
	if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
		return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_private);

	if (!netif_device_present(dev))
		return -ENODEV;

	handler = get_handler(dev, cmd);
	if (handler) {
		if (cmd < SIOCIWFIRSTPRIV)
			return ioctl_standard_call(dev, iwr, cmd, info, handler);
		return ioctl_private_call(dev, iwr, cmd, info, handler);
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_do_ioctl)
		return dev->netdev_ops->ndo_do_ioctl(dev, (struct ifreq *)iwr, cmd);
	return -EOPNOTSUPP;
}

// Changes, and reading the encryption keys, are for the network administrator.
static int wext_permission_check(struct net *net, unsigned int cmd)
{
	if ((IW_IS_SET(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) &&
	    !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

extern "C" int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd,
				 void __user *arg)
{
	struct iw_request_info info = { .cmd = (__u16)cmd, .flags = 0 };
	int ret;

	ret = wext_permission_check(net, cmd);
	if (ret)
		return ret;

	iwr->ifr_name[IFNAMSIZ - 1] = '\0';
	dev_load(net, iwr->ifr_name);
	rtnl_lock();
	ret = wireless_process_ioctl(net, iwr, cmd, &info);
	rtnl_unlock();

	if (ret >= 0 && IW_IS_GET(cmd) && copy_to_user(arg, iwr, sizeof(struct iwreq)))
		return -EFAULT;
	return ret;
}
