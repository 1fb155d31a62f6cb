// Data-center bridging over routing netlink: the handler of RTM_GETDCB and RTM_SETDCB, its
// command table, the full IEEE and CEE descriptions of a device (in replies and in
// notifications to RTNLGRP_DCB), and the system-wide application-priority table that drivers
// without a table of their own rely on.
//
// Handlers run under the routing-netlink lock. The application table `dcb_app_list` is guarded
// by `dcb_lock`, taken with bottom halves off; entries are added at the head and never removed
// when a device goes away.
//
// Privilege follows what a command does, not how it was sent: a command that changes state runs
// only inside RTM_SETDCB, whose senders need CAP_NET_ADMIN. A get command may come in either.
#include <net/dcbnl.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <norvo/netdevice.h>
#include <norvo/netlink.h>
#include <norvo/capability.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/if.h>

// Size of a reply: room for a full description with a modest application table.
#define DCB_REPLY_SIZE 3904

// Requests enter at dcb_doit, which checks privilege, parses the top-level attributes, picks a
// handler by command number and resolves the device. The handler unpacks its nested group, calls
// the driver through dcbnl_ops and appends the answer to a reply that dcb_doit owns: zero sends
// it, a negative code frees it. Commands such as SET_ALL, SAPP, IEEE_SET and IEEE_DEL also
// multicast a fresh description, built by the same fill functions that answer the IEEE and CEE get
// commands. This list backs the application commands for drivers without callbacks of their own
// and supplies the application tables in those descriptions.
static LIST_HEAD(dcb_app_list);
// Nothing done under this lock may sleep: dcb_app_add allocates with GFP_ATOMIC for that reason,
// and a driver's getdcbx must not sleep either, because both fill functions call it with the lock
// held. Event listeners are called after it is dropped.
static DEFINE_SPINLOCK(dcb_lock);

// ---- request policies ------------------------------------------------------------------------

static const struct nla_policy dcbnl_rtnl_policy[DCB_ATTR_MAX + 1] = {
	{},				 // undefined
	{ NLA_NUL_STRING, IFNAMSIZ - 1 }, // device name
	{ NLA_U8, 0 },			 // state
	{ NLA_U8, 0 },			 // flow-control state
	{ NLA_NESTED, 0 },		 // flow-control configuration
	{},				 // number of classes
	{ NLA_NESTED, 0 },		 // priority groups
	{ NLA_U8, 0 },			 // set all
	{ NLA_FLAG, 0 },		 // permanent address
	{ NLA_NESTED, 0 },		 // capabilities
	{},				 // class counts
	{ NLA_NESTED, 0 },		 // congestion notification
	{ NLA_NESTED, 0 },		 // application
	{ NLA_NESTED, 0 },		 // IEEE
	{ NLA_U8, 0 },			 // DCBX mode
	{ NLA_NESTED, 0 },		 // features
	{},				 // CEE (replies only)
};

// Attribute numbers index the policy tables, so the position of a row is its meaning. Here
// priority 0 sits at index 1: attribute 4 is priority 3, and handlers subtract DCB_PFC_UP_ATTR_0
// before they talk to the driver.
static const struct nla_policy dcbnl_pfc_up_nest[DCB_PFC_UP_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_U8, 0 },		 // 0
	{ NLA_U8, 0 },		 // 1
	{ NLA_U8, 0 },		 // 2
	{ NLA_U8, 0 },		 // 3
	{ NLA_U8, 0 },		 // 4
	{ NLA_U8, 0 },		 // 5
	{ NLA_U8, 0 },		 // 6
	{ NLA_U8, 0 },		 // 7
	{ NLA_FLAG, 0 },	 // all
};

// Classes 0 to 7 take indexes 1 to 8 and bandwidth groups 0 to 7 take 11 to 18, each run followed
// by an unused limit and an "all" entry. Attribute 13 is therefore bandwidth group 2. The class
// entries are nests, parsed a second time with dcbnl_tc_param_nest; the group entries are plain
// percentages.
static const struct nla_policy dcbnl_pg_nest[DCB_PG_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_NESTED, 0 },	 // traffic class 0
	{ NLA_NESTED, 0 },	 // 1
	{ NLA_NESTED, 0 },	 // 2
	{ NLA_NESTED, 0 },	 // 3
	{ NLA_NESTED, 0 },	 // 4
	{ NLA_NESTED, 0 },	 // 5
	{ NLA_NESTED, 0 },	 // 6
	{ NLA_NESTED, 0 },	 // 7
	{},			 // the classes' limit
	{ NLA_NESTED, 0 },	 // all classes
	{ NLA_U8, 0 },		 // bandwidth group 0
	{ NLA_U8, 0 },		 // 1
	{ NLA_U8, 0 },		 // 2
	{ NLA_U8, 0 },		 // 3
	{ NLA_U8, 0 },		 // 4
	{ NLA_U8, 0 },		 // 5
	{ NLA_U8, 0 },		 // 6
	{ NLA_U8, 0 },		 // 7
	{},			 // the groups' limit
	{ NLA_FLAG, 0 },	 // all groups
};

// Describes the inside of one traffic-class nest. The "all" flag at the end matters to the get
// commands, where it asks for the four values at once.
static const struct nla_policy dcbnl_tc_param_nest[DCB_TC_ATTR_PARAM_MAX + 1] = {
	{},			 // undefined
	{ NLA_U8, 0 },		 // priority group
	{ NLA_U8, 0 },		 // user-priority mapping
	{ NLA_U8, 0 },		 // strict priority
	{ NLA_U8, 0 },		 // bandwidth percentage
	{ NLA_FLAG, 0 },	 // all
};

// The loop of dcbnl_getcap starts right after the "all" flag and runs to the maximum, so a
// capability appended here and to the attribute enum is served without a change to the handler.
static const struct nla_policy dcbnl_cap_nest[DCB_CAP_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_FLAG, 0 },	 // all
	{ NLA_U8, 0 },		 // priority groups
	{ NLA_U8, 0 },		 // flow control
	{ NLA_U8, 0 },		 // priority to class
	{ NLA_U8, 0 },		 // group classes
	{ NLA_U8, 0 },		 // flow-control classes
	{ NLA_U8, 0 },		 // group strict priority
	{ NLA_U8, 0 },		 // congestion notification
	{ NLA_U8, 0 },		 // DCBX
};

// Shared by the get and the set command; the values are class counts, one for priority groups and
// one for flow control.
static const struct nla_policy dcbnl_numtcs_nest[DCB_NUMTCS_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_FLAG, 0 },	 // all
	{ NLA_U8, 0 },		 // priority groups
	{ NLA_U8, 0 },		 // flow control
};

// Two value widths share this group: the rate points are u8 and the parameters after the first
// flag are u32. The handlers walk them in two loops for that reason, and a row of the wrong type
// would let a read run past a short payload.
static const struct nla_policy dcbnl_bcn_nest[DCB_BCN_ATTR_MAX + 1] = {
	{},		 // undefined
	{ NLA_U8, 0 },	 // rate point 0
	{ NLA_U8, 0 },	 // rate point 1
	{ NLA_U8, 0 },	 // rate point 2
	{ NLA_U8, 0 },	 // rate point 3
	{ NLA_U8, 0 },	 // rate point 4
	{ NLA_U8, 0 },	 // rate point 5
	{ NLA_U8, 0 },	 // rate point 6
	{ NLA_U8, 0 },	 // rate point 7
	{ NLA_FLAG, 0 },	 // all rate points
	{ NLA_U32, 0 },	 // BCNA_0
	{ NLA_U32, 0 },	 // BCNA_1
	{ NLA_U32, 0 },	 // alpha
	{ NLA_U32, 0 },	 // beta
	{ NLA_U32, 0 },	 // GD
	{ NLA_U32, 0 },	 // GI
	{ NLA_U32, 0 },	 // TMAX
	{ NLA_U32, 0 },	 // TD
	{ NLA_U32, 0 },	 // RMIN
	{ NLA_U32, 0 },	 // W
	{ NLA_U32, 0 },	 // RD
	{ NLA_U32, 0 },	 // RU
	{ NLA_U32, 0 },	 // WRTT
	{ NLA_U32, 0 },	 // RI
	{ NLA_U32, 0 },	 // C
	{ NLA_FLAG, 0 },	 // all
};

// Used by the older application commands, which send the three fields as separate attributes; the
// IEEE commands send a whole struct dcb_app instead. The priority's range is not checked here.
static const struct nla_policy dcbnl_app_nest[DCB_APP_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_U8, 0 },		 // selector
	{ NLA_U16, 0 },		 // protocol
	{ NLA_U8, 0 },		 // priority
};

// For NLA_UNSPEC the length is a minimum, so dcbnl_ieee_set compares the exact size of the records
// it applies afterwards. The peer rows carry no rule because they appear in descriptions and no
// handler reads them from a request.
static const struct nla_policy dcbnl_ieee_policy[DCB_ATTR_IEEE_MAX + 1] = {
	{},						 // undefined
	{ NLA_UNSPEC, sizeof(struct ieee_ets) },	 // ETS
	{ NLA_UNSPEC, sizeof(struct ieee_pfc) },	 // PFC
	{ NLA_NESTED, 0 },				 // application table
	{},						 // peer ETS
	{},						 // peer PFC
	{},						 // peer applications
	{ NLA_UNSPEC, sizeof(struct ieee_maxrate) },	 // maximum rates
	{ NLA_UNSPEC, sizeof(struct ieee_qcn) },	 // congestion notification
	{ NLA_UNSPEC, sizeof(struct ieee_qcn_stats) },	 // its statistics
};

// The value of a feature is a u8 whose meaning is left to the driver; the handlers pass it through
// untouched, together with the attribute number.
static const struct nla_policy dcbnl_featcfg_nest[DCB_FEATCFG_ATTR_MAX + 1] = {
	{},			 // undefined
	{ NLA_FLAG, 0 },	 // all
	{ NLA_U8, 0 },		 // priority groups
	{ NLA_U8, 0 },		 // flow control
	{ NLA_U8, 0 },		 // applications
};

// Returns 0 or a negative error. Handlers declare their tables uninitialised and then test slots
// for null, so they depend on nla_parse clearing the whole table, maxtype + 1 slots, before it
// fills in what the request carries. The slots point into the request and are valid as long as it
// is.
static int parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
			const struct nla_policy *policy)
{
	return nla_parse(tb, maxtype, (const struct nlattr *)nla_data(nla), nla_len(nla), policy);
}

// The request's group @type parsed into @data: -EINVAL when the request lacks the group, else
// -EOPNOTSUPP when the driver cannot serve it.
static int dcbnl_parse_group(struct nlattr **data, int maxtype, struct nlattr **tb, int type,
			     bool supported, const struct nla_policy *policy)
{
	// The request is judged before the driver: a missing group gives -EINVAL even on a device that
	// could not have served it.
	if (!tb[type])
		return -EINVAL;
	if (!supported)
		return -EOPNOTSUPP;
	return parse_nested(data, maxtype, tb[type], policy);
}

// Answers a nested group of u8 attributes, first to last: those the request names, or all of
// them when it carries the group's "all" flag. @get returns nonzero when the driver has no
// answer for an attribute; @fail is then the request's error, or 0 to leave that one out.
static int dcbnl_put_u8_group(struct sk_buff *skb, struct net_device *dev, int type,
			      struct nlattr **data, int all_attr, int first, int last,
			      int (*get)(struct net_device *dev, int attr, u8 *value), int fail)
{
	// From here on a failure must cancel the nest, which trims the message back to this point, so
	// that no half-filled group stays in the reply.
	struct nlattr *nest = nla_nest_start(skb, type);

	if (!nest)
		return -EMSGSIZE;
	// The flag counts by its presence alone; it has no payload to read.
	bool all = data[all_attr] != nullptr;

	for (int i = first; i <= last; i++) {
		// Zero is what the reply shows if the getter reports success without storing a value.
		u8 value = 0;

		if (!all && !data[i])
			continue;
		// With fail 0 the attribute is skipped and the loop goes on, as for capabilities. With a
		// nonzero fail the first refusal ends the whole request: getnumtcs passes -EINVAL and
		// getfeatcfg -EIO, and the getter's own code is dropped.
		if (get(dev, i, &value)) {
			if (!fail)
				continue;
			nla_nest_cancel(skb, nest);
			return fail;
		}
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

// Hands @set each u8 of the group the request carries, first to last, up to the first value
// it refuses; returns that refusal, else 0.
static int dcbnl_set_u8_group(struct net_device *dev, struct nlattr **data, int first, int last,
			      int (*set)(struct net_device *dev, int attr, u8 value))
{
	// Values are applied as the loop reaches them and nothing is rolled back: if the third of
	// three is refused, the first two stay in force.
	for (int i = first; i <= last; i++) {
		if (!data[i])
			continue;
		int ret = set(dev, i, nla_get_u8(data[i]));
		if (ret)
			return ret;
	}
	return 0;
}

// ---- system-wide application table ----------------------------------------------------------

// The first entry of the device for the application; prio < 0 matches any priority.
static struct dcb_app_type *dcb_app_lookup(const struct dcb_app *app, int ifindex, int prio)
{
	// The caller must hold dcb_lock, and the returned entry may be used only until the lock is
	// released, since a delete frees it. New entries go in at the head, so of several that match,
	// the one added last is found. A stored priority is a u8 and can't be negative, which leaves
	// -1 free as the wildcard.
	struct dcb_app_type *itr;

	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->app.selector == app->selector && itr->app.protocol == app->protocol &&
		    itr->ifindex == ifindex && (prio < 0 || itr->app.priority == prio))
			return itr;
	}
	return nullptr;
}

// Called with dcb_lock held, hence GFP_ATOMIC. It doesn't look for duplicates: the callers search
// first, under the same hold of the lock, so no other writer can slip in between search and
// insertion.
static int dcb_app_add(const struct dcb_app *app, int ifindex)
{
	struct dcb_app_type *entry = (struct dcb_app_type *)kzalloc(sizeof(*entry), GFP_ATOMIC);

	if (!entry)
		return -ENOMEM;
	entry->app = *app;
	entry->ifindex = ifindex;
	list_add(&entry->list, &dcb_app_list);
	return 0;
}

// Fills the event before the lock is taken, so the driver's getdcbx runs unlocked here. The dcbx
// field stays 0 for a driver without that callback. The event lives on the caller's stack, so a
// listener has to copy whatever it wants to keep.
static void dcb_app_event_init(struct dcb_app_type *event, struct net_device *dev,
			       const struct dcb_app *app)
{
	memset(event, 0, sizeof(*event));
	event->ifindex = dev->ifindex;
	event->app = *app;
	if (dev->dcbnl_ops && dev->dcbnl_ops->getdcbx)
		event->dcbx = dev->dcbnl_ops->getdcbx(dev);
}

// Returns 0 when the device has no entry for the application. That is not distinguishable from an
// entry of priority 0, which dcb_ieee_setapp can store. The priority in app is ignored by the
// search.
extern "C" u8 dcb_getapp(struct net_device *dev, struct dcb_app *app)
{
	u8 prio = 0;

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, -1);
	if (itr)
		prio = itr->app.priority;
	spin_unlock_bh(&dcb_lock);
	return prio;
}
EXPORT_SYMBOL(dcb_getapp);

// One priority per application: a new priority replaces the old, priority 0 removes the entry.
extern "C" int dcb_setapp(struct net_device *dev, struct dcb_app *app)
{
	struct dcb_app_type event;
	int err = 0;

	dcb_app_event_init(&event, dev, app);

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, -1);
	// With an entry of priority 3 stored, a call with 5 rewrites it in place and a call with 0
	// unlinks and frees it. With none stored, 5 adds an entry and 0 does nothing and still returns
	// 0.
	if (itr) {
		if (app->priority) {
			itr->app.priority = app->priority;
		} else {
			list_del(&itr->list);
			kfree(itr);
		}
	} else if (app->priority) {
		err = dcb_app_add(app, dev->ifindex);
	}
	spin_unlock_bh(&dcb_lock);
	// The chain runs after the unlock: a listener that called back into dcb_getapp would otherwise
	// spin on a lock its own CPU holds. A failed insertion is not announced.
	if (!err)
		call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return err;
}
EXPORT_SYMBOL(dcb_setapp);

extern "C" u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app)
{
	u8 mask = 0;

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, -1);
	// Priorities are 0..7; anything else has no bit to set.
	if (itr && itr->app.priority < 8)
		mask = (u8)(1u << itr->app.priority);
	spin_unlock_bh(&dcb_lock);
	return mask;
}
EXPORT_SYMBOL(dcb_ieee_getapp_mask);

// Several priorities per application: each (selector, protocol, priority) once.
extern "C" int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *app)
{
	struct dcb_app_type event;
	int err;

	dcb_app_event_init(&event, dev, app);

	spin_lock_bh(&dcb_lock);
	// The priority is part of the key here. With priority 3 stored, adding 5 for the same selector
	// and protocol gives a second entry, while adding 3 again gives -EEXIST and leaves the list
	// alone.
	if (dcb_app_lookup(app, dev->ifindex, app->priority))
		err = -EEXIST;
	else
		err = dcb_app_add(app, dev->ifindex);
	spin_unlock_bh(&dcb_lock);
	if (!err)
		call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return err;
}
EXPORT_SYMBOL(dcb_ieee_setapp);

// Removes the entry whose selector, protocol and priority all match: deleting priority 5 leaves a
// priority 3 entry of the same application in place. Without a match the result is -ENOENT and no
// event is sent.
extern "C" int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *app)
{
	struct dcb_app_type event;
	int err = -ENOENT;

	dcb_app_event_init(&event, dev, app);

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, app->priority);
	if (itr) {
		list_del(&itr->list);
		kfree(itr);
		err = 0;
	}
	spin_unlock_bh(&dcb_lock);
	if (!err)
		call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return err;
}
EXPORT_SYMBOL(dcb_ieee_delapp);

// ---- descriptions ----------------------------------------------------------------------------

// The peer's application list under `nest_type`, with its info record under `info_type` (0:
// none) and each entry under `entry_type`. A driver failure adds nothing.
static int dcbnl_build_peer_app(struct net_device *dev, struct sk_buff *skb, int nest_type,
				int info_type, int entry_type)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct dcb_peer_app_info info = {};
	struct dcb_app *table = nullptr;
	u16 count = 0;
	int err;

	// Both callbacks are needed: one tells how many entries there are, the other fills an array of
	// that size. A driver with only one of them is treated as having no peer information.
	if (!ops->peer_getappinfo || !ops->peer_getapptable)
		return 0;
	err = ops->peer_getappinfo(dev, &info, &count);
	// A peer with no entries skips the allocation. The table pointer then stays null, the loop
	// below doesn't run, and the nest is still written, with the info record if one was asked for.
	if (!err && count) {
		// GFP_KERNEL may sleep, so the fill functions call this after they have released dcb_lock.
		// Zeroed memory keeps entries the driver doesn't fill from carrying old kernel data to
		// user space.
		table = (struct dcb_app *)kcalloc(count, sizeof(*table), GFP_KERNEL);
		if (!table)
			return -ENOMEM;
		err = ops->peer_getapptable(dev, table);
	}
	// A driver error is swallowed and the nest is simply absent, so one missing peer table doesn't
	// cost the reader the rest of the description. Lack of memory, above, does fail it.
	if (err) {
		kfree(table);
		return 0;
	}

	struct nlattr *nest = nla_nest_start(skb, nest_type);

	// Set before the first goto so that each early exit reports lack of room; it is cleared once
	// the nest is closed.
	err = -EMSGSIZE;
	if (!nest)
		goto out;
	if (info_type && nla_put(skb, info_type, sizeof(info), &info))
		goto out;
	for (unsigned int i = 0; i < count; i++) {
		if (nla_put(skb, entry_type, sizeof(table[i]), &table[i]))
			goto out;
	}
	nla_nest_end(skb, nest);
	err = 0;
out:
	kfree(table);
	return err;
}

// Puts what a getter of record type T produced, when the getter exists and succeeds.
template <typename T>
static int put_record(struct sk_buff *skb, struct net_device *dev, int type,
		      int (*get)(struct net_device *, T *))
{
	if (!get)
		return 0;

	T rec;

	// The record is copied to user space whole, padding included. Clearing it first means that
	// fields a driver leaves unset go out as zeros and not as leftovers of the stack.
	memset(&rec, 0, sizeof(rec));
	// A getter that fails is treated like a missing one: the record is left out and the
	// description goes on. The error returned below therefore means one thing, that the message is
	// full.
	if (get(dev, &rec))
		return 0;
	return nla_put(skb, type, sizeof(rec), &rec) ? -EMSGSIZE : 0;
}

// Error paths leave open nests behind. That works because the callers, dcb_doit and dcbnl_notify,
// free the whole message on a negative result; a caller that wanted to keep the message would have
// to cancel the nests itself.
static int dcbnl_ieee_fill(struct sk_buff *skb, struct net_device *dev)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	// A negative start value marks "no answer"; getdcbx yields a mode that is not negative, so the
	// test at the end leaves the attribute out exactly when the driver lacks the callback.
	int dcbx = -EOPNOTSUPP;
	int err;

	if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
		return -EMSGSIZE;

	struct nlattr *ieee = nla_nest_start(skb, DCB_ATTR_IEEE);

	if (!ieee)
		return -EMSGSIZE;
	if (put_record(skb, dev, DCB_ATTR_IEEE_ETS, ops->ieee_getets) ||
	    put_record(skb, dev, DCB_ATTR_IEEE_MAXRATE, ops->ieee_getmaxrate) ||
	    put_record(skb, dev, DCB_ATTR_IEEE_QCN, ops->ieee_getqcn) ||
	    put_record(skb, dev, DCB_ATTR_IEEE_QCN_STATS, ops->ieee_getqcnstats) ||
	    put_record(skb, dev, DCB_ATTR_IEEE_PFC, ops->ieee_getpfc))
		return -EMSGSIZE;

	struct nlattr *app = nla_nest_start(skb, DCB_ATTR_IEEE_APP_TABLE);

	if (!app)
		return -EMSGSIZE;
	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr;
	list_for_each_entry(itr, &dcb_app_list, list) {
		// An entry costs 8 bytes, a 4-byte attribute header and the 4-byte record. The reply has a
		// fixed size, so a device with a long enough table gets -EMSGSIZE instead of a shortened
		// list.
		if (itr->ifindex == dev->ifindex &&
		    nla_put(skb, DCB_ATTR_IEEE_APP, sizeof(itr->app), &itr->app)) {
			spin_unlock_bh(&dcb_lock);
			return -EMSGSIZE;
		}
	}
	if (ops->getdcbx)
		dcbx = ops->getdcbx(dev);
	spin_unlock_bh(&dcb_lock);
	nla_nest_end(skb, app);

	if (put_record(skb, dev, DCB_ATTR_IEEE_PEER_ETS, ops->ieee_peer_getets) ||
	    put_record(skb, dev, DCB_ATTR_IEEE_PEER_PFC, ops->ieee_peer_getpfc))
		return -EMSGSIZE;
	// DCB_ATTR_IEEE_APP_UNSPEC is 0, which here means that no info record is written; the CEE
	// description passes a real type in this place.
	err = dcbnl_build_peer_app(dev, skb, DCB_ATTR_IEEE_PEER_APP, DCB_ATTR_IEEE_APP_UNSPEC,
				   DCB_ATTR_IEEE_APP);
	if (err)
		return err;
	nla_nest_end(skb, ieee);
	// The mode goes after the closed IEEE nest, as a top-level attribute beside the device name.
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, dcbx))
		return -EMSGSIZE;
	return 0;
}

// One direction's priority groups, every class and group: transmit when tx, else receive.
static int dcbnl_cee_pg_fill(struct sk_buff *skb, struct net_device *dev, bool tx)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *pg = nla_nest_start(skb, tx ? DCB_ATTR_CEE_TX_PG : DCB_ATTR_CEE_RX_PG);

	if (!pg)
		return -EMSGSIZE;
	// Attribute numbers start at 1 and the driver counts classes from 0, hence the subtraction:
	// attribute 4 asks the driver for class 3.
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		struct nlattr *tc = nla_nest_start(skb, i);
		// The getters report no status. A value the driver doesn't store therefore goes out as
		// "undefined" and can't be mistaken for a real setting.
		u8 pgid = DCB_ATTR_VALUE_UNDEFINED, prio = DCB_ATTR_VALUE_UNDEFINED;
		u8 pct = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;

		if (!tc)
			return -EMSGSIZE;
		if (tx)
			ops->getpgtccfgtx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &pct, &up_map);
		else
			ops->getpgtccfgrx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &pct, &up_map);
		if (nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, pct))
			return -EMSGSIZE;
		nla_nest_end(skb, tc);
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		u8 pct = DCB_ATTR_VALUE_UNDEFINED;

		if (tx)
			ops->getpgbwgcfgtx(dev, i - DCB_PG_ATTR_BW_ID_0, &pct);
		else
			ops->getpgbwgcfgrx(dev, i - DCB_PG_ATTR_BW_ID_0, &pct);
		if (nla_put_u8(skb, i, pct))
			return -EMSGSIZE;
	}
	nla_nest_end(skb, pg);
	return 0;
}

// Like the IEEE description, it leaves nests open on failure and relies on the caller to free the
// message. Parts whose callbacks the driver lacks are left out, so the set of attributes in the
// result varies by device.
static int dcbnl_cee_fill(struct sk_buff *skb, struct net_device *dev)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	int dcbx = -EOPNOTSUPP;
	int err;
	u8 value;

	if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
		return -EMSGSIZE;

	struct nlattr *cee = nla_nest_start(skb, DCB_ATTR_CEE);

	if (!cee)
		return -EMSGSIZE;
	// A direction is described when both its class and its group getter exist; dcbnl_cee_pg_fill
	// calls the two without testing them.
	if (ops->getpgtccfgtx && ops->getpgbwgcfgtx && dcbnl_cee_pg_fill(skb, dev, true))
		return -EMSGSIZE;
	if (ops->getpgtccfgrx && ops->getpgbwgcfgrx && dcbnl_cee_pg_fill(skb, dev, false))
		return -EMSGSIZE;
	if (ops->getpfccfg) {
		struct nlattr *pfc = nla_nest_start(skb, DCB_ATTR_CEE_PFC);

		if (!pfc)
			return -EMSGSIZE;
		for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
			value = 0;
			ops->getpfccfg(dev, i - DCB_PFC_UP_ATTR_0, &value);
			if (nla_put_u8(skb, i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, pfc);
	}

	spin_lock_bh(&dcb_lock);
	struct nlattr *app = nla_nest_start(skb, DCB_ATTR_CEE_APP_TABLE);
	struct dcb_app_type *itr;

	// The failure value is in place before the jumps, so that the code after the unlock can tell a
	// full message from a finished table. Every exit from this section passes through the label,
	// which releases the lock.
	err = -EMSGSIZE;
	if (!app)
		goto unlock;
	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->ifindex != dev->ifindex)
			continue;

		// CEE spells an entry out as three attributes in a nest: 4 bytes for the nest header and 8
		// for each padded value, 28 in all against 8 in the IEEE form. The same table fills a
		// message much sooner here.
		struct nlattr *one = nla_nest_start(skb, DCB_ATTR_APP);

		if (!one || nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, itr->app.selector) ||
		    nla_put_u16(skb, DCB_APP_ATTR_ID, itr->app.protocol) ||
		    nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, itr->app.priority))
			goto unlock;
		nla_nest_end(skb, one);
	}
	nla_nest_end(skb, app);
	if (ops->getdcbx)
		dcbx = ops->getdcbx(dev);
	err = 0;
unlock:
	spin_unlock_bh(&dcb_lock);
	if (err)
		return err;

	if (ops->getfeatcfg) {
		struct nlattr *feat = nla_nest_start(skb, DCB_ATTR_CEE_FEAT);

		if (!feat)
			return -EMSGSIZE;
		// Starts after the "all" flag, which is no feature. A feature the driver refuses is left
		// out of this description, while the GFEATCFG command turns the same refusal into an
		// error.
		for (int i = DCB_FEATCFG_ATTR_ALL + 1; i <= DCB_FEATCFG_ATTR_MAX; i++) {
			value = 0;
			if (!ops->getfeatcfg(dev, i, &value) && nla_put_u8(skb, i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, feat);
	}
	if (put_record(skb, dev, DCB_ATTR_CEE_PEER_PG, ops->cee_peer_getpg) ||
	    put_record(skb, dev, DCB_ATTR_CEE_PEER_PFC, ops->cee_peer_getpfc))
		return -EMSGSIZE;
	err = dcbnl_build_peer_app(dev, skb, DCB_ATTR_CEE_PEER_APP_TABLE,
				   DCB_ATTR_CEE_PEER_APP_INFO, DCB_ATTR_CEE_PEER_APP);
	if (err)
		return err;
	nla_nest_end(skb, cee);
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, dcbx))
		return -EMSGSIZE;
	return 0;
}

// ---- messages --------------------------------------------------------------------------------

static struct sk_buff *dcbnl_newmsg(int type, u8 cmd, u32 portid, u32 seq, u32 flags,
				    struct nlmsghdr **nlhp)
{
	// May sleep, so neither a reply nor a notification can be started with dcb_lock held or from
	// atomic context. Null means that no memory was left or the header didn't fit; nothing is left
	// to free then.
	struct sk_buff *skb = nlmsg_new(DCB_REPLY_SIZE, GFP_KERNEL);

	if (!skb)
		return nullptr;

	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct dcbmsg), flags);

	if (!nlh) {
		nlmsg_free(skb);
		return nullptr;
	}

	struct dcbmsg *dcb = (struct dcbmsg *)nlmsg_data(nlh);

	// The header lies in message memory that goes to user space, so each of its fields is set, the
	// padding too.
	dcb->dcb_family = 0;
	dcb->cmd = cmd;
	dcb->dcb_pad = 0;
	if (nlhp)
		*nlhp = nlh;
	return skb;
}

// Builds one full description and multicasts it to RTNLGRP_DCB. The sequence number is that of the
// request that caused the change, which lets its sender match the two. The handlers here ignore
// the result: the change has been made by then, whether or not it can be announced.
static int dcbnl_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid,
			int dcbx_ver)
{
	struct net *net = dev_net(dev);
	struct nlmsghdr *nlh;
	int err;

	if (!dev->dcbnl_ops)
		return -EOPNOTSUPP;

	struct sk_buff *skb = dcbnl_newmsg(event, cmd, portid, seq, 0, &nlh);

	if (!skb)
		return -ENOBUFS;
	if (dcbx_ver == DCB_CAP_DCBX_VER_IEEE)
		err = dcbnl_ieee_fill(skb, dev);
	else
		err = dcbnl_cee_fill(skb, dev);
	// With no message to send, the error is raised on the sockets of the group instead, so
	// listeners learn that they missed a change and can read the state again.
	if (err < 0) {
		nlmsg_free(skb);
		rtnl_set_sk_err(net, RTNLGRP_DCB, err);
		return err;
	}
	nlmsg_end(skb, nlh);
	// The message belongs to netlink from here on and must not be freed or touched.
	rtnl_notify(skb, net, 0, RTNLGRP_DCB, nullptr, GFP_KERNEL);
	return 0;
}

extern "C" int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_IEEE);
}
EXPORT_SYMBOL(dcbnl_ieee_notify);

extern "C" int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_CEE);
}
EXPORT_SYMBOL(dcbnl_cee_notify);

// ---- command handlers ------------------------------------------------------------------------

typedef int (*dcbnl_handler)(struct net_device *dev, struct nlmsghdr *nlh, u32 seq,
			     struct nlattr **tb, struct sk_buff *skb);

// The handlers share one contract: a negative return discards the reply, 0 sends it. dcb_doit has
// made sure that dcbnl_ops is there, but each callback in it is optional and is tested before use.
static int dcbnl_getstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			  struct sk_buff *skb)
{
	if (!dev->dcbnl_ops->getstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_STATE, dev->dcbnl_ops->getstate(dev));
}

static int dcbnl_setstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			  struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_STATE])
		return -EINVAL;
	if (!dev->dcbnl_ops->setstate)
		return -EOPNOTSUPP;
	// The attribute in the reply is the driver's status for the change and not the new state. A
	// refusal thus reaches the sender inside a successful reply.
	return nla_put_u8(skb, DCB_ATTR_STATE,
			  dev->dcbnl_ops->setstate(dev, nla_get_u8(tb[DCB_ATTR_STATE])));
}

static int dcbnl_getpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			   struct sk_buff *skb)
{
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_PFC_UP_ATTR_MAX, tb, DCB_ATTR_PFC_CFG,
				dev->dcbnl_ops->getpfccfg != nullptr, dcbnl_pfc_up_nest);
	if (err)
		return err;
	return dcbnl_put_u8_group(skb, dev, DCB_ATTR_PFC_CFG, data, DCB_PFC_UP_ATTR_ALL,
				  DCB_PFC_UP_ATTR_0, DCB_PFC_UP_ATTR_7,
				  [](struct net_device *dev, int attr, u8 *value) {
					  // The helper hands over attribute numbers and the driver wants priorities
					  // from 0. The callback reports no status, so 0 is returned for it and no
					  // priority is ever left out. The lambda captures nothing because it has to
					  // convert to a plain function pointer.
					  dev->dcbnl_ops->getpfccfg(dev, attr - DCB_PFC_UP_ATTR_0,
								    value);
					  return 0;
				  },
				  0);
}

static int dcbnl_setpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			   struct sk_buff *skb)
{
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_PFC_UP_ATTR_MAX, tb, DCB_ATTR_PFC_CFG,
				dev->dcbnl_ops->setpfccfg != nullptr, dcbnl_pfc_up_nest);
	if (err)
		return err;
	// The result can be ignored: the lambda returns 0 for each value, so the loop runs to the end
	// and the reply below can state success.
	dcbnl_set_u8_group(dev, data, DCB_PFC_UP_ATTR_0, DCB_PFC_UP_ATTR_7,
			   [](struct net_device *dev, int attr, u8 value) {
				   dev->dcbnl_ops->setpfccfg(dev, attr - DCB_PFC_UP_ATTR_0, value);
				   return 0;
			   });
	return nla_put_u8(skb, DCB_ATTR_PFC_CFG, 0);
}

static int dcbnl_setall(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
			struct sk_buff *skb)
{
	// The attribute has to be there, but its value is not looked at; the command itself is the
	// instruction to apply the settings.
	if (!tb[DCB_ATTR_SET_ALL])
		return -EINVAL;
	if (!dev->dcbnl_ops->setall)
		return -EOPNOTSUPP;

	int ret = nla_put_u8(skb, DCB_ATTR_SET_ALL, dev->dcbnl_ops->setall(dev));

	// Sent whatever status the driver returned, since that status is inside the reply. Listeners
	// get the CEE description as it stands after the call.
	dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SET_ALL, seq, 0);
	return ret;
}

static int dcbnl_getperm_hwaddr(struct net_device *dev, struct nlmsghdr *, u32,
				struct nlattr **, struct sk_buff *skb)
{
	u8 perm_addr[32];

	if (!dev->dcbnl_ops->getpermhwaddr)
		return -EOPNOTSUPP;
	// All 32 bytes go into the reply, whatever the length of the address, so the tail the driver
	// doesn't write has to be cleared.
	memset(perm_addr, 0, sizeof(perm_addr));
	dev->dcbnl_ops->getpermhwaddr(dev, perm_addr);
	return nla_put(skb, DCB_ATTR_PERM_HWADDR, sizeof(perm_addr), perm_addr);
}

static int dcbnl_getcap(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			struct sk_buff *skb)
{
	struct nlattr *data[DCB_CAP_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_CAP_ATTR_MAX, tb, DCB_ATTR_CAP,
				dev->dcbnl_ops->getcap != nullptr, dcbnl_cap_nest);
	if (err)
		return err;
	// A capability the driver cannot answer is left out of the reply.
	return dcbnl_put_u8_group(skb, dev, DCB_ATTR_CAP, data, DCB_CAP_ATTR_ALL,
				  DCB_CAP_ATTR_ALL + 1, DCB_CAP_ATTR_MAX,
				  [](struct net_device *dev, int attr, u8 *value) {
					  return (int)dev->dcbnl_ops->getcap(dev, attr, value);
				  },
				  0);
}

static int dcbnl_getnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			   struct sk_buff *skb)
{
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_NUMTCS_ATTR_MAX, tb, DCB_ATTR_NUMTCS,
				dev->dcbnl_ops->getnumtcs != nullptr, dcbnl_numtcs_nest);
	if (err)
		return err;
	return dcbnl_put_u8_group(skb, dev, DCB_ATTR_NUMTCS, data, DCB_NUMTCS_ATTR_ALL,
				  DCB_NUMTCS_ATTR_ALL + 1, DCB_NUMTCS_ATTR_MAX,
				  [](struct net_device *dev, int attr, u8 *value) {
					  return dev->dcbnl_ops->getnumtcs(dev, attr, value);
				  },
				  -EINVAL);
}

static int dcbnl_setnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			   struct sk_buff *skb)
{
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_NUMTCS_ATTR_MAX, tb, DCB_ATTR_NUMTCS,
				dev->dcbnl_ops->setnumtcs != nullptr, dcbnl_numtcs_nest);
	if (err)
		return err;
	// Stops at the first count the driver refuses; a count accepted before it stays set. The reply
	// below reduces the outcome to 1 for a refusal and 0 for success, without the driver's code.
	int ret = dcbnl_set_u8_group(dev, data, DCB_NUMTCS_ATTR_ALL + 1, DCB_NUMTCS_ATTR_MAX,
				     [](struct net_device *dev, int attr, u8 value) {
					     return dev->dcbnl_ops->setnumtcs(dev, attr, value);
				     });

	return nla_put_u8(skb, DCB_ATTR_NUMTCS, ret ? 1 : 0);
}

static int dcbnl_getpfcstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			     struct sk_buff *skb)
{
	if (!dev->dcbnl_ops->getpfcstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, dev->dcbnl_ops->getpfcstate(dev));
}

static int dcbnl_setpfcstate(struct net_device *dev, struct nlmsghdr *, u32,
			     struct nlattr **tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_PFC_STATE])
		return -EINVAL;
	if (!dev->dcbnl_ops->setpfcstate)
		return -EOPNOTSUPP;
	// The callback returns nothing, so the 0 in the reply says that the request was passed on, not
	// that the hardware took it.
	dev->dcbnl_ops->setpfcstate(dev, nla_get_u8(tb[DCB_ATTR_PFC_STATE]));
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, 0);
}

// Selector and protocol of an older-dialect application request; -EINVAL when either is
// missing or the selector is unknown.
static int dcbnl_app_id(struct nlattr **app_tb, u8 *idtype, u16 *id)
{
	if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID])
		return -EINVAL;
	*idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
	if (*idtype != DCB_APP_IDTYPE_ETHTYPE && *idtype != DCB_APP_IDTYPE_PORTNUM)
		return -EINVAL;
	*id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
	return 0;
}

static int dcbnl_getapp(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	u8 idtype, up;
	u16 id;
	int err;

	if (!tb[DCB_ATTR_APP])
		return -EINVAL;
	err = parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest);
	if (err)
		return err;
	err = dcbnl_app_id(app_tb, &idtype, &id);
	if (err)
		return err;
	// The driver's own table wins when it has one; otherwise the system-wide list answers. A
	// negative driver result fails the request, while the list reports an unknown application as
	// priority 0.
	if (dev->dcbnl_ops->getapp) {
		int ret = dev->dcbnl_ops->getapp(dev, idtype, id);

		if (ret < 0)
			return ret;
		up = (u8)ret;
	} else {
		// The initialisers are selector, priority, protocol in the order of the struct. The
		// priority given here has no effect, because dcb_getapp matches any.
		struct dcb_app app = { idtype, 0, id };

		up = dcb_getapp(dev, &app);
	}

	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_APP);

	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, idtype) || nla_put_u16(skb, DCB_APP_ATTR_ID, id) ||
	    nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, up)) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, nest);
	return 0;
}

static int dcbnl_setapp(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
			struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	u8 idtype, up;
	u16 id;
	int err, ret;

	if (!tb[DCB_ATTR_APP])
		return -EINVAL;
	err = parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest);
	if (err)
		return err;
	// A lookup can do without a priority but a change can't: 0 is a meaningful value, the one that
	// removes an entry from the system-wide table, so a missing attribute must not be read as 0.
	if (!app_tb[DCB_APP_ATTR_PRIORITY])
		return -EINVAL;
	err = dcbnl_app_id(app_tb, &idtype, &id);
	if (err)
		return err;
	up = nla_get_u8(app_tb[DCB_APP_ATTR_PRIORITY]);
	if (dev->dcbnl_ops->setapp) {
		ret = dev->dcbnl_ops->setapp(dev, idtype, id, up);
		if (ret < 0)
			return ret;
	} else {
		struct dcb_app app = { idtype, up, id };

		ret = dcb_setapp(dev, &app);
	}
	ret = nla_put_u8(skb, DCB_ATTR_APP, (u8)ret);
	// Reached when the driver or the table has been asked to make the change; a request refused
	// earlier, or by a driver with a negative code, announces nothing.
	dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SAPP, seq, 0);
	return ret;
}

// Priority-group configuration of one direction (receive when rx) into the reply.
static int __dcbnl_pg_getcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb,
			     bool rx)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
	int err;

	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	// The getters of both directions are required although a call reads only one of them, so a
	// driver that supports a single direction is refused for either command.
	if (!ops->getpgtccfgtx || !ops->getpgtccfgrx || !ops->getpgbwgcfgtx || !ops->getpgbwgcfgrx)
		return -EOPNOTSUPP;
	err = parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest);
	if (err)
		return err;

	struct nlattr *pg_nest = nla_nest_start(skb, DCB_ATTR_PG_CFG);

	if (!pg_nest)
		return -EMSGSIZE;
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		// A nest under the "all classes" attribute overrides the individual ones: it is parsed
		// anew for each of the eight classes and selects the same parameters for every one of
		// them.
		const struct nlattr *data = pg_tb[DCB_PG_ATTR_TC_ALL] ? pg_tb[DCB_PG_ATTR_TC_ALL]
								     : pg_tb[i];

		if (!data)
			continue;
		err = parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, data, dcbnl_tc_param_nest);
		if (err)
			goto fail;

		struct nlattr *param_nest = nla_nest_start(skb, i);
		// As the getters report no status, a value the driver leaves alone is sent as undefined.
		// The driver is asked for all four values even if the request names one; the tests below
		// choose what goes into the reply.
		u8 pgid = DCB_ATTR_VALUE_UNDEFINED, prio = DCB_ATTR_VALUE_UNDEFINED;
		u8 pct = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;
		bool all = param_tb[DCB_TC_ATTR_PARAM_ALL] != nullptr;

		// Parsing left err at 0, so it has to be set again before the jumps below, or a full
		// message would be returned as success.
		err = -EMSGSIZE;
		if (!param_nest)
			goto fail;
		if (rx)
			ops->getpgtccfgrx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &pct, &up_map);
		else
			ops->getpgtccfgtx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &pct, &up_map);
		if ((all || param_tb[DCB_TC_ATTR_PARAM_PGID]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid))
			goto fail;
		if ((all || param_tb[DCB_TC_ATTR_PARAM_UP_MAPPING]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map))
			goto fail;
		if ((all || param_tb[DCB_TC_ATTR_PARAM_STRICT_PRIO]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio))
			goto fail;
		if ((all || param_tb[DCB_TC_ATTR_PARAM_BW_PCT]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, pct))
			goto fail;
		nla_nest_end(skb, param_nest);
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		u8 pct = DCB_ATTR_VALUE_UNDEFINED;

		if (!pg_tb[DCB_PG_ATTR_BW_ID_ALL] && !pg_tb[i])
			continue;
		if (rx)
			ops->getpgbwgcfgrx(dev, i - DCB_PG_ATTR_BW_ID_0, &pct);
		else
			ops->getpgbwgcfgtx(dev, i - DCB_PG_ATTR_BW_ID_0, &pct);
		err = -EMSGSIZE;
		if (nla_put_u8(skb, i, pct))
			goto fail;
	}
	nla_nest_end(skb, pg_nest);
	return 0;
fail:
	// Cancelling the outer nest trims the message to where it began, which also drops a class nest
	// that is still open.
	nla_nest_cancel(skb, pg_nest);
	return err;
}

static int dcbnl_pgtx_getcfg(struct net_device *dev, struct nlmsghdr *, u32,
			     struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(dev, tb, skb, false);
}

static int dcbnl_pgrx_getcfg(struct net_device *dev, struct nlmsghdr *, u32,
			     struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(dev, tb, skb, true);
}

static int __dcbnl_pg_setcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb,
			     bool rx)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
	int err;

	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	if (!ops->setpgtccfgtx || !ops->setpgtccfgrx || !ops->setpgbwgcfgtx || !ops->setpgbwgcfgrx)
		return -EOPNOTSUPP;
	err = parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest);
	if (err)
		return err;
	// Each class is parsed and applied in turn, and it is the numbered attributes that are read. A
	// malformed nest for class 2 ends the request after classes 0 and 1 have been handed to the
	// driver.
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		if (!pg_tb[i])
			continue;
		err = parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, pg_tb[i], dcbnl_tc_param_nest);
		if (err)
			return err;

		// A parameter the request omits reaches the driver as DCB_ATTR_VALUE_UNDEFINED, so a
		// request that carries just a percentage still makes one call with four values, three of
		// them undefined.
		auto param = [&](int type) {
			return param_tb[type] ? nla_get_u8(param_tb[type]) : (u8)DCB_ATTR_VALUE_UNDEFINED;
		};
		u8 prio = param(DCB_TC_ATTR_PARAM_STRICT_PRIO), pgid = param(DCB_TC_ATTR_PARAM_PGID);
		u8 pct = param(DCB_TC_ATTR_PARAM_BW_PCT), up_map = param(DCB_TC_ATTR_PARAM_UP_MAPPING);

		if (rx)
			ops->setpgtccfgrx(dev, i - DCB_PG_ATTR_TC_0, prio, pgid, pct, up_map);
		else
			ops->setpgtccfgtx(dev, i - DCB_PG_ATTR_TC_0, prio, pgid, pct, up_map);
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		if (!pg_tb[i])
			continue;
		if (rx)
			ops->setpgbwgcfgrx(dev, i - DCB_PG_ATTR_BW_ID_0, nla_get_u8(pg_tb[i]));
		else
			ops->setpgbwgcfgtx(dev, i - DCB_PG_ATTR_BW_ID_0, nla_get_u8(pg_tb[i]));
	}
	return nla_put_u8(skb, DCB_ATTR_PG_CFG, 0);
}

static int dcbnl_pgtx_setcfg(struct net_device *dev, struct nlmsghdr *, u32,
			     struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(dev, tb, skb, false);
}

static int dcbnl_pgrx_setcfg(struct net_device *dev, struct nlmsghdr *, u32,
			     struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(dev, tb, skb, true);
}

static int dcbnl_bcn_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			    struct sk_buff *skb)
{
	struct nlattr *bcn_tb[DCB_BCN_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(bcn_tb, DCB_BCN_ATTR_MAX, tb, DCB_ATTR_BCN,
				dev->dcbnl_ops->getbcnrp && dev->dcbnl_ops->getbcncfg,
				dcbnl_bcn_nest);
	if (err)
		return err;

	// This group isn't answered by dcbnl_put_u8_group because it mixes widths: the rate points are
	// u8 and the parameters u32.
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_BCN);

	if (!nest)
		return -EMSGSIZE;
	bool all = bcn_tb[DCB_BCN_ATTR_ALL] != nullptr;

	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
		u8 value = 0;

		if (!all && !bcn_tb[i])
			continue;
		dev->dcbnl_ops->getbcnrp(dev, i - DCB_BCN_ATTR_RP_0, &value);
		if (nla_put_u8(skb, i, value))
			goto fail;
	}
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
		u32 value = 0;

		if (!all && !bcn_tb[i])
			continue;
		// The parameter getter takes the attribute number itself, without an offset, unlike the
		// rate-point getter above, which counts from 0.
		dev->dcbnl_ops->getbcncfg(dev, i, &value);
		if (nla_put_u32(skb, i, value))
			goto fail;
	}
	nla_nest_end(skb, nest);
	return 0;
fail:
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

static int dcbnl_bcn_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			    struct sk_buff *skb)
{
	struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
	int err;

	err = dcbnl_parse_group(data, DCB_BCN_ATTR_MAX, tb, DCB_ATTR_BCN,
				dev->dcbnl_ops->setbcncfg && dev->dcbnl_ops->setbcnrp,
				dcbnl_bcn_nest);
	if (err)
		return err;
	// The rate points are applied before the parameters. Neither setter's result is looked at, so
	// the reply carries a plain 0.
	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
		if (data[i])
			dev->dcbnl_ops->setbcnrp(dev, i - DCB_BCN_ATTR_RP_0, nla_get_u8(data[i]));
	}
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
		if (data[i])
			dev->dcbnl_ops->setbcncfg(dev, i, nla_get_u32(data[i]));
	}
	return nla_put_u8(skb, DCB_ATTR_BCN, 0);
}

// Hands the driver a copy of the record in @attr, if both are there: attribute payloads need
// not be aligned for the records' u64 fields.
template <typename Rec>
static int dcbnl_set_record(struct net_device *dev, const struct nlattr *attr,
			    int (*set)(struct net_device *dev, Rec *rec))
{
	Rec rec;

	if (!attr || !set)
		return 0;
	// Copies a fixed size without looking at the attribute's length. The caller must have checked
	// it: dcbnl_ieee_set does so through its table of sizes, and a record type newly passed here
	// needs a row there.
	memcpy(&rec, nla_data(attr), sizeof(rec));
	return set(dev, &rec);
}

// Applies @driver (or, for a driver without one, @table_op on the system-wide table) to each
// entry of an application table, up to the first failure.
static int dcbnl_apply_apps(struct net_device *dev, const struct nlattr *table,
			    int (*driver)(struct net_device *dev, struct dcb_app *app),
			    int (*table_op)(struct net_device *dev, struct dcb_app *app))
{
	const struct nlattr *attr;
	int rem;

	// No table means nothing to do and counts as success, so a request may change the other
	// records alone.
	if (!table)
		return 0;
	nla_for_each_nested(attr, table, rem) {
		struct dcb_app app;

		// Entries of other types are skipped, here and in dcbnl_check_app_table alike; the two
		// must agree on which entries count, because the copy below relies on that check.
		if (nla_type(attr) != DCB_ATTR_IEEE_APP)
			continue;
		memcpy(&app, nla_data(attr), sizeof(app));
		int err = driver ? driver(dev, &app) : table_op(dev, &app);
		// Entries before the failing one stay applied and those after it are not tried. The code
		// returned doesn't say which entry it was.
		if (err)
			return err;
	}
	return 0;
}

// Every DCB_ATTR_IEEE_APP entry of an application table must hold a whole record: a shorter
// one would have the driver or the table read past the attribute.
static int dcbnl_check_app_table(const struct nlattr *table)
{
	const struct nlattr *attr;
	int rem;

	if (!table)
		return 0;
	nla_for_each_nested(attr, table, rem) {
		// A longer entry is accepted, and the bytes past the record are ignored when it is
		// applied.
		if (nla_type(attr) == DCB_ATTR_IEEE_APP && nla_len(attr) < (int)sizeof(struct dcb_app))
			return -EINVAL;
	}
	return 0;
}

static int dcbnl_ieee_set(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
			  struct sk_buff *skb)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	int err;

	if (!tb[DCB_ATTR_IEEE])
		return -EINVAL;
	err = parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
	if (err)
		return err;
	// The records are fixed-size: a longer one is as wrong as a shorter one.
	static const struct {
		// Indexes the parsed table, so it has to be one of the types dcbnl_ieee_policy covers.
		int type;
		int len;
	} sizes[] = {
		{ DCB_ATTR_IEEE_ETS, sizeof(struct ieee_ets) },
		{ DCB_ATTR_IEEE_PFC, sizeof(struct ieee_pfc) },
		{ DCB_ATTR_IEEE_MAXRATE, sizeof(struct ieee_maxrate) },
		{ DCB_ATTR_IEEE_QCN, sizeof(struct ieee_qcn) },
	};
	// All lengths are checked before the first record is applied, so a malformed request changes
	// nothing.
	for (const auto &s : sizes) {
		if (ieee[s.type] && nla_len(ieee[s.type]) != s.len)
			return -EINVAL;
	}
	err = dcbnl_check_app_table(ieee[DCB_ATTR_IEEE_APP_TABLE]);
	if (err)
		return err;

	// In this order, up to the first failure.
	err = dcbnl_set_record(dev, ieee[DCB_ATTR_IEEE_ETS], ops->ieee_setets);
	// Each step runs only if the ones before it returned 0, and err keeps the first failure for
	// the reply. A record that is absent, or that the driver has no setter for, counts as success.
	if (!err)
		err = dcbnl_set_record(dev, ieee[DCB_ATTR_IEEE_MAXRATE], ops->ieee_setmaxrate);
	if (!err)
		err = dcbnl_set_record(dev, ieee[DCB_ATTR_IEEE_QCN], ops->ieee_setqcn);
	if (!err)
		err = dcbnl_set_record(dev, ieee[DCB_ATTR_IEEE_PFC], ops->ieee_setpfc);
	if (!err)
		err = dcbnl_apply_apps(dev, ieee[DCB_ATTR_IEEE_APP_TABLE], ops->ieee_setapp,
				       dcb_ieee_setapp);
	// The outcome travels as a u8 in the reply: -EEXIST, which is -17, arrives as 239. After this
	// line err says only whether the attribute fitted, so a refused change still gets a reply.
	err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
	// Sent also when a step failed, since earlier steps may have taken effect; listeners receive
	// the state as it is now.
	dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_SET, seq, 0);
	return err;
}

static int dcbnl_ieee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			  struct sk_buff *skb)
{
	return dcbnl_ieee_fill(skb, dev);
}

// Deletes entries of the application table; the other records in the request have to satisfy the
// policy but are otherwise ignored. A device without ieee_delapp has the entries taken from the
// system-wide list.
static int dcbnl_ieee_del(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb,
			  struct sk_buff *skb)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	int err;

	if (!tb[DCB_ATTR_IEEE])
		return -EINVAL;
	err = parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
	if (err)
		return err;
	err = dcbnl_check_app_table(ieee[DCB_ATTR_IEEE_APP_TABLE]);
	if (err)
		return err;
	err = dcbnl_apply_apps(dev, ieee[DCB_ATTR_IEEE_APP_TABLE], ops->ieee_delapp,
			       dcb_ieee_delapp);
	// Deleting an entry that isn't there gives -ENOENT, which is -2 and reads as 254 in the reply.
	// Entries listed before it are gone by then.
	err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
	dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_DEL, seq, 0);
	return err;
}

static int dcbnl_getdcbx(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			 struct sk_buff *skb)
{
	if (!dev->dcbnl_ops->getdcbx)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_DCBX, dev->dcbnl_ops->getdcbx(dev));
}

static int dcbnl_setdcbx(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			 struct sk_buff *skb)
{
	if (!dev->dcbnl_ops->setdcbx)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_DCBX])
		return -EINVAL;
	// What goes back is the driver's status, not the mode now in force; GDCBX reads that.
	return nla_put_u8(skb, DCB_ATTR_DCBX,
			  dev->dcbnl_ops->setdcbx(dev, nla_get_u8(tb[DCB_ATTR_DCBX])));
}

static int dcbnl_getfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			    struct sk_buff *skb)
{
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
	int err;

	// Support is tested before the request here, the reverse of dcbnl_parse_group, so a driver
	// without the callback is reported even if the group is missing too.
	if (!dev->dcbnl_ops->getfeatcfg)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	err = parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest);
	if (err)
		return err;
	// The driver answers a positive code on failure: the request fails with an error
	// rather than with a reply that looks complete.
	return dcbnl_put_u8_group(skb, dev, DCB_ATTR_FEATCFG, data, DCB_FEATCFG_ATTR_ALL,
				  DCB_FEATCFG_ATTR_ALL + 1, DCB_FEATCFG_ATTR_MAX,
				  [](struct net_device *dev, int attr, u8 *value) {
					  return (int)dev->dcbnl_ops->getfeatcfg(dev, attr, value);
				  },
				  -EIO);
}

static int dcbnl_setfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
			    struct sk_buff *skb)
{
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
	int err;

	if (!dev->dcbnl_ops->setfeatcfg)
		return -ENOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	err = parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest);
	if (err)
		return err;
	// The reply carries the driver's own code for the first feature it refused.
	int ret = dcbnl_set_u8_group(dev, data, DCB_FEATCFG_ATTR_ALL + 1, DCB_FEATCFG_ATTR_MAX,
				     [](struct net_device *dev, int attr, u8 value) {
					     return (int)dev->dcbnl_ops->setfeatcfg(dev, attr, value);
				     });

	return nla_put_u8(skb, DCB_ATTR_FEATCFG, (u8)ret);
}

static int dcbnl_cee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			 struct sk_buff *skb)
{
	return dcbnl_cee_fill(skb, dev);
}

// Ties a handler to the message type its command belongs to. The type does two jobs in dcb_doit:
// it decides whether the request needs to have come as RTM_SETDCB, and it becomes the type of the
// reply.
struct reply_func {
	int type;		// RTM_GETDCB for commands that read, RTM_SETDCB for those that change
	dcbnl_handler cb;
};

// Indexed by command number, so the rows must stay in the order of the DCB_CMD enum; a misplaced
// row would run another command's handler under the wrong privilege. A slot without a handler is
// answered with -EOPNOTSUPP.
static const struct reply_func reply_funcs[DCB_CMD_MAX + 1] = {
	{ 0, nullptr },				 // undefined
	{ RTM_GETDCB, dcbnl_getstate },		 // GSTATE
	{ RTM_SETDCB, dcbnl_setstate },		 // SSTATE
	{ RTM_GETDCB, dcbnl_pgtx_getcfg },	 // PGTX_GCFG
	{ RTM_SETDCB, dcbnl_pgtx_setcfg },	 // PGTX_SCFG
	{ RTM_GETDCB, dcbnl_pgrx_getcfg },	 // PGRX_GCFG
	{ RTM_SETDCB, dcbnl_pgrx_setcfg },	 // PGRX_SCFG
	{ RTM_GETDCB, dcbnl_getpfccfg },	 // PFC_GCFG
	{ RTM_SETDCB, dcbnl_setpfccfg },	 // PFC_SCFG
	{ RTM_SETDCB, dcbnl_setall },		 // SET_ALL
	{ RTM_GETDCB, dcbnl_getperm_hwaddr },	 // GPERM_HWADDR
	{ RTM_GETDCB, dcbnl_getcap },		 // GCAP
	{ RTM_GETDCB, dcbnl_getnumtcs },	 // GNUMTCS
	{ RTM_SETDCB, dcbnl_setnumtcs },	 // SNUMTCS
	{ RTM_GETDCB, dcbnl_getpfcstate },	 // PFC_GSTATE
	{ RTM_SETDCB, dcbnl_setpfcstate },	 // PFC_SSTATE
	{ RTM_GETDCB, dcbnl_bcn_getcfg },	 // BCN_GCFG
	{ RTM_SETDCB, dcbnl_bcn_setcfg },	 // BCN_SCFG
	{ RTM_GETDCB, dcbnl_getapp },		 // GAPP
	{ RTM_SETDCB, dcbnl_setapp },		 // SAPP
	{ RTM_SETDCB, dcbnl_ieee_set },		 // IEEE_SET
	{ RTM_GETDCB, dcbnl_ieee_get },		 // IEEE_GET
	{ RTM_GETDCB, dcbnl_getdcbx },		 // GDCBX
	{ RTM_SETDCB, dcbnl_setdcbx },		 // SDCBX
	{ RTM_GETDCB, dcbnl_getfeatcfg },	 // GFEATCFG
	{ RTM_SETDCB, dcbnl_setfeatcfg },	 // SFEATCFG
	{ RTM_GETDCB, dcbnl_cee_get },		 // CEE_GET
	{ RTM_SETDCB, dcbnl_ieee_del },		 // IEEE_DEL
};

static int dcb_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[DCB_ATTR_MAX + 1];
	u32 portid = skb->sk ? NETLINK_CB(skb).portid : 0;
	char ifname[IFNAMSIZ];
	int ret;

	// Comes first, before anything in the message is read. For RTM_GETDCB no capability is asked,
	// which is why the type of the command is compared further down.
	if (nlh->nlmsg_type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	// The header must be complete before dcb->cmd is read below.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct dcbmsg)))
		return -EINVAL;
	ret = nlmsg_parse(nlh, sizeof(struct dcbmsg), tb, DCB_ATTR_MAX, dcbnl_rtnl_policy);
	if (ret < 0)
		return ret;

	const struct dcbmsg *dcb = (const struct dcbmsg *)nlmsg_data(nlh);

	// Keeps the index into reply_funcs within the table: the command is a number the sender chose.
	if (dcb->cmd > DCB_CMD_MAX)
		return -EINVAL;

	const struct reply_func *fn = &reply_funcs[dcb->cmd];

	if (!fn->cb)
		return -EOPNOTSUPP;
	// What the command does decides the privilege it needs, whatever message carried it.
	if (fn->type == RTM_SETDCB && nlh->nlmsg_type != RTM_SETDCB)
		return -EPERM;
	if (!tb[DCB_ATTR_IFNAME])
		return -EINVAL;
	// The policy allows 15 characters, IFNAMSIZ - 1, so with its terminator a name fits the buffer
	// without being cut.
	nla_strlcpy(ifname, tb[DCB_ATTR_IFNAME], sizeof(ifname));

	// Takes no reference on the device. The routing-netlink lock, asserted at the top, keeps it
	// from going away while the handler works with it.
	struct net_device *dev = __dev_get_by_name(net, ifname);

	if (!dev)
		return -ENODEV;
	if (!dev->dcbnl_ops)
		return -EOPNOTSUPP;

	// The reply takes its type from the command and not from the request: GSTATE sent inside
	// RTM_SETDCB is answered with RTM_GETDCB. Sequence number and flags are copied from the
	// request.
	struct sk_buff *reply = dcbnl_newmsg(fn->type, dcb->cmd, portid, nlh->nlmsg_seq,
					     nlh->nlmsg_flags, nullptr);

	if (!reply)
		return -ENOBUFS;
	ret = fn->cb(dev, nlh, nlh->nlmsg_seq, tb, reply);
	// This is the one place that frees the reply after a failure, so a handler must never free it
	// itself.
	if (ret < 0) {
		nlmsg_free(reply);
		return ret;
	}
	// The reply holds a single message, so its header is at the start of the data. The length is
	// final only now that the handler has added its attributes.
	nlmsg_end(reply, (struct nlmsghdr *)reply->data);
	return rtnl_unicast(reply, net, portid);
}

// Both message types go to one function; dcb_doit tells them apart by the type in the header.
static int __init dcbnl_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_GETDCB, dcb_doit, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_SETDCB, dcb_doit, nullptr, nullptr);
	return 0;
}
device_initcall(dcbnl_init);
