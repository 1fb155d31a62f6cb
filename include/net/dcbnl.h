// Data-center bridging, the kernel side: the operation table a driver fills to be configured
// over routing netlink, the system-wide application-priority table for drivers that keep none of
// their own, and the event chain that announces changes to that table.
//
// The table is guarded by dcb_lock with bottom halves off (drivers call it from softirq
// context); handlers run under the routing-netlink lock; event callbacks must not sleep.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/dcbnl.h>

struct net_device;
struct notifier_block;

// The driver's side. Getters of the older dialect that answer u8 return 0 for success.
struct dcbnl_rtnl_ops {
	int (*ieee_getets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_setets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_getmaxrate)(struct net_device *dev, struct ieee_maxrate *rate);
	int (*ieee_setmaxrate)(struct net_device *dev, struct ieee_maxrate *rate);
	int (*ieee_getqcn)(struct net_device *dev, struct ieee_qcn *qcn);
	int (*ieee_setqcn)(struct net_device *dev, struct ieee_qcn *qcn);
	int (*ieee_getqcnstats)(struct net_device *dev, struct ieee_qcn_stats *stats);
	int (*ieee_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);
	int (*ieee_setpfc)(struct net_device *dev, struct ieee_pfc *pfc);
	int (*ieee_getapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_setapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_delapp)(struct net_device *dev, struct dcb_app *app);
	int (*ieee_peer_getets)(struct net_device *dev, struct ieee_ets *ets);
	int (*ieee_peer_getpfc)(struct net_device *dev, struct ieee_pfc *pfc);

	u8 (*getstate)(struct net_device *dev);
	u8 (*setstate)(struct net_device *dev, u8 state);
	void (*getpermhwaddr)(struct net_device *dev, u8 *addr);
	void (*setpgtccfgtx)(struct net_device *dev, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
	void (*setpgbwgcfgtx)(struct net_device *dev, int group, u8 bw_pct);
	void (*setpgtccfgrx)(struct net_device *dev, int tc, u8 prio, u8 pgid, u8 bw_pct, u8 up_map);
	void (*setpgbwgcfgrx)(struct net_device *dev, int group, u8 bw_pct);
	void (*getpgtccfgtx)(struct net_device *dev, int tc, u8 *prio, u8 *pgid, u8 *bw_pct,
			     u8 *up_map);
	void (*getpgbwgcfgtx)(struct net_device *dev, int group, u8 *bw_pct);
	void (*getpgtccfgrx)(struct net_device *dev, int tc, u8 *prio, u8 *pgid, u8 *bw_pct,
			     u8 *up_map);
	void (*getpgbwgcfgrx)(struct net_device *dev, int group, u8 *bw_pct);
	void (*setpfccfg)(struct net_device *dev, int prio, u8 setting);
	void (*getpfccfg)(struct net_device *dev, int prio, u8 *setting);
	u8 (*setall)(struct net_device *dev);
	u8 (*getcap)(struct net_device *dev, int capid, u8 *cap);
	int (*getnumtcs)(struct net_device *dev, int tcid, u8 *num);
	int (*setnumtcs)(struct net_device *dev, int tcid, u8 num);
	u8 (*getpfcstate)(struct net_device *dev);
	void (*setpfcstate)(struct net_device *dev, u8 state);
	void (*getbcncfg)(struct net_device *dev, int attr, u32 *value);
	void (*setbcncfg)(struct net_device *dev, int attr, u32 value);
	void (*getbcnrp)(struct net_device *dev, int prio, u8 *setting);
	void (*setbcnrp)(struct net_device *dev, int prio, u8 setting);
	int (*setapp)(struct net_device *dev, u8 idtype, u16 id, u8 priority);
	int (*getapp)(struct net_device *dev, u8 idtype, u16 id);
	u8 (*getfeatcfg)(struct net_device *dev, int featid, u8 *flags);
	u8 (*setfeatcfg)(struct net_device *dev, int featid, u8 flags);

	u8 (*getdcbx)(struct net_device *dev);
	u8 (*setdcbx)(struct net_device *dev, u8 mode);

	int (*peer_getappinfo)(struct net_device *dev, struct dcb_peer_app_info *info, u16 *count);
	int (*peer_getapptable)(struct net_device *dev, struct dcb_app *table);

	int (*cee_peer_getpg)(struct net_device *dev, struct cee_pg *pg);
	int (*cee_peer_getpfc)(struct net_device *dev, struct cee_pfc *pfc);
};

// An entry of the system-wide application table, and the data of DCB_APP_EVENT.
struct dcb_app_type {
	int ifindex;
	struct dcb_app app;
	struct list_head list;	// in dcb_app_list (dcb_lock)
	u8 dcbx;		// the device's DCBX mode when the event was sent
};

enum dcbevent_notif_type {
	DCB_APP_EVENT = 1,
};

extern "C" {
int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);
int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid);

u8 dcb_getapp(struct net_device *dev, struct dcb_app *app);
int dcb_setapp(struct net_device *dev, struct dcb_app *app);
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *app);
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *app);

int register_dcbevent_notifier(struct notifier_block *nb);
int unregister_dcbevent_notifier(struct notifier_block *nb);
int call_dcbevent_notifiers(unsigned long val, void *v);
}
