// Temporary (privacy) addresses: the per-interface random identifier and its regeneration
// timer, the creation of a temporary address beside a public one, and the narrowing of
// temporary lifetimes when a router refreshes the public address.
//
// A temporary address shares its public address's timestamp at creation, so its lifetimes and
// the public one's count from the same moment and the temporary one can never outlive it.
// Every lifetime sum and difference here is taken in 64 bits and clamped: the sysctls are
// plain integers a user may set to anything, and a wrapped sum would turn a huge valid
// lifetime into a tiny one (or a negative preferred lifetime into a huge one).
//
// Locks: the record's `lock` (held for writing) guards `rndid` and the timer's arming; the
// public address's `lock` is taken inside it. Neither is held across the address insertion.
#define pr_fmt(fmt) "IPv6: " fmt
#include "addrconf_internal.h"
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <norvo/netdevice.h>
#include <norvo/printk.h>
#include <norvo/random.h>
#include <norvo/string.h>
#include <norvo/export.h>
#include <norvo/err.h>
#include <norvo/jiffies.h>
#include <norvo/timer.h>

static s64 clamp_nonneg(s64 v)
{
	return v < 0 ? 0 : v;
}

// The seconds ahead of deprecation at which a replacement must start so that all its DAD
// retries can finish in time.
s64 ipv6_tempaddr_regen_advance(const struct inet6_dev *idev)
{
	s64 retrans = idev->nd_parms ? (s64)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) : 0;

	return clamp_nonneg((s64)idev->cnf.regen_max_retry * idev->cnf.dad_transmits * retrans /
			    HZ);
}
EXPORT_SYMBOL(ipv6_tempaddr_regen_advance);

void __ipv6_regen_rndid(struct inet6_dev *idev)
{
	for (;;) {
		u8 *id = idev->rndid;

		get_random_bytes(id, 8);
		id[0] &= ~0x02;
		// Identifiers reserved for subnet anycast, ISATAP-style ones and zero would make
		// the address collide with something that is not ours.
		bool anycast = id[0] == 0xfd && id[1] == 0xff && id[2] == 0xff && id[3] == 0xff &&
			       id[4] == 0xff && id[5] == 0xff && id[6] == 0xff && (id[7] & 0x80);
		bool isatap = id[0] == 0 && id[1] == 0 && id[2] == 0x5e && id[3] == 0xfe;
		bool zero = !(id[0] | id[1] | id[2] | id[3] | id[4] | id[5] | id[6] | id[7]);
		if (!anycast && !isatap && !zero)
			return;
	}
}
EXPORT_SYMBOL(__ipv6_regen_rndid);

void ipv6_regen_rndid(unsigned long data)
{
	struct inet6_dev *idev = (struct inet6_dev *)data;

	write_lock_bh(&idev->lock);
	if (idev->dead)
		goto out;
	__ipv6_regen_rndid(idev);
	{
		s64 retrans = idev->nd_parms ? (s64)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) : 0;
		s64 interval = (s64)idev->cnf.temp_prefered_lft * HZ -
			       (s64)idev->cnf.regen_max_retry * idev->cnf.dad_transmits * retrans -
			       (s64)idev->cnf.max_desync_factor * HZ;

		// An interval of zero would fire again at once, for ever.
		if (interval <= 0) {
			pr_warn("%s: too short regeneration interval; timer disabled for %s\n",
				__func__, idev->dev->name);
			goto out;
		}
		if (interval > (s64)ADDRCONF_MAX_LIFETIME_SECS * HZ)
			interval = (s64)ADDRCONF_MAX_LIFETIME_SECS * HZ;
		if (!mod_timer(&idev->regen_timer, jiffies + (unsigned long)interval))
			in6_dev_hold(idev);
	}
out:
	write_unlock_bh(&idev->lock);
	in6_dev_put(idev);
}
EXPORT_SYMBOL(ipv6_regen_rndid);

int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift)
{
	struct inet6_dev *idev = ifp->idev;
	struct inet6_ifaddr *tmp;
	struct in6_addr addr;
	u8 old_id[8];
	bool have_old = false;
	unsigned long tmp_tstamp, now;
	s64 valid, prefered, age;
	u32 tmp_flags;
	int plen;

	write_lock_bh(&idev->lock);
	if (ift) {
		spin_lock_bh(&ift->lock);
		memcpy(old_id, ift->addr.s6_addr + 8, 8);
		spin_unlock_bh(&ift->lock);
		have_old = true;
	}
	for (;;) {
		if (idev->cnf.use_tempaddr <= 0) {
			write_unlock_bh(&idev->lock);
			pr_info("%s: use_tempaddr is disabled\n", __func__);
			return -1;
		}
		spin_lock_bh(&ifp->lock);
		if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
			idev->cnf.use_tempaddr = -1;
			spin_unlock_bh(&ifp->lock);
			write_unlock_bh(&idev->lock);
			pr_warn("%s: regeneration time exceeded - disabled temporary address support\n",
				__func__);
			return -1;
		}
		memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
		if (have_old && !memcmp(idev->rndid, old_id, 8))
			__ipv6_regen_rndid(idev);
		memcpy(addr.s6_addr + 8, idev->rndid, 8);

		now = jiffies;
		age = (s64)((unsigned long)(now - ifp->tstamp) / HZ);
		valid = clamp_nonneg(idev->cnf.temp_valid_lft) + age;
		if (ifp->valid_lft != INFINITY_LIFE_TIME && valid > (s64)ifp->valid_lft)
			valid = ifp->valid_lft;
		prefered = clamp_nonneg(idev->cnf.temp_prefered_lft) + age -
			   idev->cnf.max_desync_factor;
		if (ifp->prefered_lft != INFINITY_LIFE_TIME && prefered > (s64)ifp->prefered_lft)
			prefered = ifp->prefered_lft;
		// Never infinite: a temporary address must end, even under a public one that
		// does not.
		if (valid > (s64)ADDRCONF_MAX_LIFETIME_SECS)
			valid = ADDRCONF_MAX_LIFETIME_SECS;
		if (prefered > valid)
			prefered = valid;
		plen = (int)ifp->prefix_len;
		tmp_tstamp = ifp->tstamp;
		tmp_flags = ADDRF_TEMPORARY | (ifp->flags & ADDRF_OPTIMISTIC);
		spin_unlock_bh(&ifp->lock);
		s64 regen_advance = ipv6_tempaddr_regen_advance(idev);
		write_unlock_bh(&idev->lock);

		// An address deprecated before its replacement could finish DAD is not worth
		// making.
		if (prefered <= regen_advance + (s64)((unsigned long)(now - tmp_tstamp +
								       ADDRCONF_TIMER_FUZZ_MINUS) /
							      HZ))
			return -1;

		tmp = ipv6_add_addr(idev, &addr, nullptr, plen,
				    ipv6_addr_type(&addr) & IPV6_ADDR_SCOPE_MASK, tmp_flags,
				    (u32)valid, (u32)prefered);
		if (!IS_ERR(tmp))
			break;
		pr_info("%s: retry temporary address regeneration\n", __func__);
		memcpy(old_id, addr.s6_addr + 8, 8);
		have_old = true;
		write_lock_bh(&idev->lock);
	}

	in6_ifa_hold(ifp);
	spin_lock_bh(&tmp->lock);
	tmp->ifpub = ifp;
	tmp->cstamp = now;
	tmp->tstamp = tmp_tstamp;
	spin_unlock_bh(&tmp->lock);
	addrconf_dad_start(tmp);
	in6_ifa_put(tmp);
	return 0;
}
EXPORT_SYMBOL(ipv6_create_tempaddr);

void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft,
		      u32 prefered_lft, bool create, unsigned long now)
{
	struct inet6_ifaddr *ift;
	// Running values, narrowed by each temporary address in turn; 64 bits so that an
	// infinite advertised lifetime compares as the largest, not as -1.
	s64 valid = valid_lft, prefered = prefered_lft;
	bool make;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list) {
		u32 flags;

		spin_lock(&ift->lock);
		if (ift->ifpub != ifp) {
			spin_unlock(&ift->lock);
			continue;
		}
		s64 age = (s64)((unsigned long)(now - ift->cstamp) / HZ);
		s64 max_valid = clamp_nonneg((s64)idev->cnf.temp_valid_lft - age);
		s64 max_prefered = clamp_nonneg((s64)idev->cnf.temp_prefered_lft -
						idev->cnf.max_desync_factor - age);

		if (valid > max_valid)
			valid = max_valid;
		if (prefered > max_prefered)
			prefered = max_prefered;
		ift->valid_lft = addrconf_lft_fixup((u32)valid);
		ift->prefered_lft = addrconf_lft_fixup((u32)prefered);
		ift->tstamp = now;
		if (prefered > 0)
			ift->flags &= ~ADDRF_DEPRECATED;
		flags = ift->flags;
		spin_unlock(&ift->lock);
		if (!(flags & ADDRF_TENTATIVE))
			ipv6_ifa_notify(0, ift);
	}
	make = (create || list_empty(&idev->tempaddr_list)) && idev->cnf.use_tempaddr > 0;
	read_unlock_bh(&idev->lock);

	if (make)
		ipv6_create_tempaddr(ifp, nullptr);
}
EXPORT_SYMBOL(manage_tempaddrs);
