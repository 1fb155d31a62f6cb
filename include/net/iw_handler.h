// What a wireless driver plugs into the wireless extensions: its handler table (hung on
// net_device.wireless_handlers), its private-command descriptions, the spy records it owns, and
// the calls it makes to send events and feed the spy list.
//
// Handlers run under the routing-netlink lock, one at a time. A handler returns 0 or a negative
// error; -EIWCOMMIT means "accepted, apply it with the commit handler" (standard handler 0).
#pragma once
#include <norvo/wireless.h>
#include <norvo/errno.h>

struct net_device;
struct net;
struct seq_file;

#define EIWCOMMIT EINPROGRESS

struct iw_request_info {
	__u16 cmd;
	__u16 flags; // always 0
};

typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info,
			  union iwreq_data *wrqu, char *extra);

struct iw_handler_def {
	const iw_handler *standard; // indexed by command - SIOCIWFIRST
	__u16 num_standard;
	__u16 num_private;
	__u16 num_private_args;
	const iw_handler *private_; // indexed by command - SIOCIWFIRSTPRIV
	const struct iw_priv_args *private_args;
	struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// The spy list, owned by the driver. The receive path reads it without a lock: the set handler
// takes the count to 0 before it rewrites the addresses and publishes the new count after.
struct iw_spy_data {
	int spy_number;
	unsigned char spy_address[IW_MAX_SPY][6];
	struct iw_quality spy_stat[IW_MAX_SPY];
	struct iw_quality spy_thr_low;
	struct iw_quality spy_thr_high;
	unsigned char spy_thr_under[IW_MAX_SPY];
};

// Reached through net_device.wireless_data.
struct iw_public_data {
	struct iw_spy_data *spy_data;
	void *libipw;
};

extern "C" {
// The wireless range of device requests (SIOCIWFIRST..SIOCIWLAST), the request already copied
// in; arg is where it came from, for the copy back of a read.
int wext_handle_ioctl(struct net *net, struct iwreq *iwr, unsigned int cmd, void __user *arg);

void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu,
			 const char *extra);

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info,
		       union iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info,
			  union iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info,
			  union iwreq_data *wrqu, char *extra);
void wireless_spy_update(struct net_device *dev, unsigned char *address,
			 struct iw_quality *wstats);

int iw_handler_get_private(struct net_device *dev, struct iw_request_info *info,
			   union iwreq_data *wrqu, char *extra);
int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info,
			   union iwreq_data *wrqu, char *extra);

// The statistics a device offers, or NULL.
struct iw_statistics *get_wireless_stats(struct net_device *dev);

// /proc/net/wireless of a namespace, made and removed with the device layer's /proc/net files.
int wext_proc_init(struct net *net);
void wext_proc_exit(struct net *net);
}
