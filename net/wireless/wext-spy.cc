// The spy facility: link quality recorded per peer address for a short list the user sets, with
// a threshold pair that sends an event when a peer's level crosses it.
//
// The list belongs to the driver (net_device.wireless_data->spy_data). The set handlers run under
// the routing-netlink lock; wireless_spy_update runs on the receive path with no lock at all, so
// the set handler hides the list (count 0) while it rewrites it and publishes the count last.
#include <net/iw_handler.h>
#include <norvo/netdevice.h>
#include <norvo/etherdevice.h>
#include <norvo/if_arp.h>
#include <norvo/string.h>
#include <norvo/compiler.h>
#include <norvo/export.h>
#include <asm/barrier.h>

static struct iw_spy_data *get_spydata(struct net_device *dev)
{
	if (dev->wireless_data)
		return dev->wireless_data->spy_data;
	return nullptr;
}

extern "C" {

int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
		       char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	const struct sockaddr *address = (const struct sockaddr *)extra;

	if (!spydata)
		return -EOPNOTSUPP;

	// Collection stops before the addresses change; pairs with the read barrier in
	// wireless_spy_update.
	WRITE_ONCE(spydata->spy_number, 0);
	smp_wmb();
	for (int i = 0; i < wrqu->data.length; i++)
		memcpy(spydata->spy_address[i], address[i].sa_data, ETH_ALEN);
	memset(spydata->spy_stat, 0, sizeof(spydata->spy_stat));
	// The new list is complete before its count makes it visible.
	smp_wmb();
	WRITE_ONCE(spydata->spy_number, wrqu->data.length);
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_spy);

int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu,
		       char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	struct sockaddr *address = (struct sockaddr *)extra;
	int n;

	if (!spydata)
		return -EOPNOTSUPP;

	n = spydata->spy_number;
	wrqu->data.length = n;
	for (int i = 0; i < n; i++) {
		memcpy(address[i].sa_data, spydata->spy_address[i], ETH_ALEN);
		address[i].sa_family = ARPHRD_ETHER;
	}
	// The quality records follow the addresses.
	memcpy(extra + sizeof(struct sockaddr) * n, spydata->spy_stat,
	       sizeof(struct iw_quality) * n);
	for (int i = 0; i < n; i++)
		spydata->spy_stat[i].updated &= ~IW_QUAL_ALL_UPDATED;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_spy);

int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *,
			  union iwreq_data *, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	const struct iw_thrspy *threshold = (const struct iw_thrspy *)extra;

	if (!spydata)
		return -EOPNOTSUPP;
	spydata->spy_thr_low = threshold->low;
	spydata->spy_thr_high = threshold->high;
	memset(spydata->spy_thr_under, 0, sizeof(spydata->spy_thr_under));
	return 0;
}
EXPORT_SYMBOL(iw_handler_set_thrspy);

int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *,
			  union iwreq_data *wrqu, char *extra)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	struct iw_thrspy *threshold = (struct iw_thrspy *)extra;

	if (!spydata)
		return -EOPNOTSUPP;
	wrqu->data.length = 1;
	threshold->low = spydata->spy_thr_low;
	threshold->high = spydata->spy_thr_high;
	return 0;
}
EXPORT_SYMBOL(iw_handler_get_thrspy);

} // extern "C"

static void iw_send_thrspy_event(struct net_device *dev, struct iw_spy_data *spydata,
				 const unsigned char *address, const struct iw_quality *wstats)
{
	union iwreq_data wrqu;
	struct iw_thrspy threshold;

	memset(&wrqu, 0, sizeof(wrqu));
	wrqu.data.length = 1;
	wrqu.data.flags = 0;
	memset(&threshold, 0, sizeof(threshold));
	memcpy(threshold.addr.sa_data, address, ETH_ALEN);
	threshold.addr.sa_family = ARPHRD_ETHER;
	threshold.qual = *wstats;
	threshold.low = spydata->spy_thr_low;
	threshold.high = spydata->spy_thr_high;
	wireless_send_event(dev, SIOCGIWTHRSPY, &wrqu, (const char *)&threshold);
}

extern "C" void wireless_spy_update(struct net_device *dev, unsigned char *address,
				    struct iw_quality *wstats)
{
	struct iw_spy_data *spydata = get_spydata(dev);
	int match = -1, n;

	if (!spydata)
		return;

	n = READ_ONCE(spydata->spy_number);
	// Pairs with the barriers of iw_handler_set_spy: the addresses read are those the count
	// was published for.
	smp_rmb();
	for (int i = 0; i < n; i++) {
		if (ether_addr_equal(address, spydata->spy_address[i])) {
			spydata->spy_stat[i] = *wstats;
			match = i;
		}
	}
	if (match < 0)
		return;

	if (spydata->spy_thr_under[match]) {
		if (wstats->level > spydata->spy_thr_high.level) {
			spydata->spy_thr_under[match] = 0;
			iw_send_thrspy_event(dev, spydata, address, wstats);
		}
	} else if (wstats->level < spydata->spy_thr_low.level) {
		spydata->spy_thr_under[match] = 1;
		iw_send_thrspy_event(dev, spydata, address, wstats);
	}
}
EXPORT_SYMBOL(wireless_spy_update);
