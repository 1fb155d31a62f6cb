// The source-filter state of a joined group that IGMPv3 (IPv4) and MLDv2 (IPv6) keep alike: per
// source the count of exclude- and include-mode filters naming it, per group the count of
// filters in each mode and the group's mode, and the "tomb" of removed sources still to be
// reported. The families differ in their record types and field names and in what a change sets
// off, which a traits structure F gives:
//
//   F::group, F::source, F::addr           the group record, source record and address types
//   F::sfmode(g), F::sfcount(g)            the group's mode and its two filter counts
//   F::sources(g), F::tomb(g)              its source lists (references to the list heads)
//   F::gsquery(g)                          a group-and-source-specific query is pending
//   F::qrv(g)                              the robustness variable of the group's device
//   F::src_addr(s)                         a source record's address
//   F::same(a, b)                          whether two addresses are equal
//   F::first_user(g)                       a source got its first filter of a mode
//   F::add1(g, mode, a), F::del1(g, mode, a)   one source's filter (0, 1: went to the tomb, <0)
//   F::mode_changed(g), F::ifc_event(g)    the group's mode flipped / a change is to be reported
//
// and, for building version-3 reports (add_grec):
//
//   F::grec                                the group record type
//   F::reportable(g)                       whether the group is ever reported
//   F::report_mtu(g), F::min_report_mtu    the device's MTU, the least that holds a record
//   F::room(skb, mtu), F::ngrec(skb)       room left in a report, its record count (not zero)
//   F::newpack(g, mtu), F::sendpack(skb)   a new report for the group's device; sending one
//   F::add_grhead(skb, g, type, &pgr, mtu) a record header, in a new report when skb is null
//   F::crcount(g), F::clear_gsquery(g)     mode-change reports still due (a reference); the
//                                          query answered
//
// Everything here runs with the group's lock held.
#pragma once
#include <norvo/types.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/in.h>
#include <norvo/skbuff.h>
#include <norvo/byteorder.h>

// Record types of a version-3 report (IGMPv3 and MLDv2 number them the same).
enum : int {
	MCF_MODE_IS_INCLUDE = 1,
	MCF_MODE_IS_EXCLUDE = 2,
	MCF_CHANGE_TO_INCLUDE = 3,
	MCF_CHANGE_TO_EXCLUDE = 4,
	MCF_ALLOW_NEW_SOURCES = 5,
	MCF_BLOCK_OLD_SOURCES = 6,
};

template <typename F> struct mcast_filter {
	using group = typename F::group;
	using source = typename F::source;
	using addr = typename F::addr;

	// Whether a record of this type carries source psf of group pmc; gdeleted: the group is
	// being reported as left, sdeleted: psf is a tomb record.
	static bool is_in(const group *pmc, const source *psf, int type, bool gdeleted,
			  bool sdeleted)
	{
		const unsigned long *sfcount = F::sfcount(pmc);

		switch (type) {
		case MCF_MODE_IS_INCLUDE:
		case MCF_MODE_IS_EXCLUDE:
			if (gdeleted || sdeleted)
				return false;
			if (F::gsquery(pmc) && !psf->sf_gsresp)
				return false;
			if (F::sfmode(pmc) == MCAST_INCLUDE)
				return true;
			// Exclude mode: a source some include filter wants is reported by type 1
			// only.
			if (psf->sf_count[MCAST_INCLUDE])
				return type == MCF_MODE_IS_INCLUDE;
			return sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
		case MCF_CHANGE_TO_INCLUDE:
			if (gdeleted || sdeleted)
				return false;
			return psf->sf_count[MCAST_INCLUDE] != 0;
		case MCF_CHANGE_TO_EXCLUDE:
			if (gdeleted || sdeleted)
				return false;
			if (sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
				return false;
			return sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
		case MCF_ALLOW_NEW_SOURCES:
			if (gdeleted || !psf->sf_crcount)
				return false;
			return (F::sfmode(pmc) == MCAST_INCLUDE) != sdeleted;
		case MCF_BLOCK_OLD_SOURCES:
			if (F::sfmode(pmc) == MCAST_INCLUDE)
				return gdeleted || (psf->sf_crcount && sdeleted);
			return psf->sf_crcount && !gdeleted && !sdeleted;
		}
		return false;
	}

	// Whether psf is in the group's reported source set.
	static bool sf_is_in(const group *pmc, const source *psf)
	{
		const unsigned long *sfcount = F::sfcount(pmc);

		if (sfcount[MCAST_EXCLUDE])
			return sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE] &&
			       !psf->sf_count[MCAST_INCLUDE];
		return psf->sf_count[MCAST_INCLUDE] != 0;
	}

	static void sf_markstate(group *pmc)
	{
		for (source *psf = F::sources(pmc); psf; psf = psf->sf_next)
			psf->sf_oldin = sf_is_in(pmc, psf);
	}

	// The record for a in list (null when there is none); *prev, when asked for, is the one
	// before it.
	static source *sf_find(source *list, const addr *a, source **prev)
	{
		if (prev)
			*prev = nullptr;
		for (; list; list = list->sf_next) {
			if (F::same(F::src_addr(list), a))
				return list;
			if (prev)
				*prev = list;
		}
		return nullptr;
	}

	// Schedules change reports for the sources whose place in the reported set the last change
	// flipped; how many.
	static int sf_setstate(group *pmc)
	{
		unsigned char qrv = (unsigned char)F::qrv(pmc);
		int rv = 0;

		for (source *psf = F::sources(pmc); psf; psf = psf->sf_next) {
			source *dpsf, *prev;

			if (sf_is_in(pmc, psf)) {
				if (psf->sf_oldin)
					continue;
				dpsf = sf_find(F::tomb(pmc), F::src_addr(psf), &prev);
				if (dpsf) {
					if (prev)
						prev->sf_next = dpsf->sf_next;
					else
						F::tomb(pmc) = dpsf->sf_next;
					kfree(dpsf);
				}
				psf->sf_crcount = qrv;
				rv++;
			} else if (psf->sf_oldin) {
				psf->sf_crcount = 0;
				dpsf = sf_find(F::tomb(pmc), F::src_addr(psf), nullptr);
				if (!dpsf) {
					dpsf = (source *)kmalloc(sizeof(*dpsf), GFP_ATOMIC);
					if (!dpsf)
						continue;
					*dpsf = *psf;
					dpsf->sf_next = F::tomb(pmc);
					F::tomb(pmc) = dpsf;
				}
				dpsf->sf_crcount = qrv;
				rv++;
			}
		}
		return rv;
	}

	// One more filter of mode sfmode naming source *psfsrc: 0, or -ENOBUFS.
	static int add1_src(group *pmc, int sfmode, const addr *psfsrc)
	{
		source *psf, *psf_prev;

		psf = sf_find(F::sources(pmc), psfsrc, &psf_prev);
		if (!psf) {
			psf = (source *)kzalloc(sizeof(*psf), GFP_ATOMIC);
			if (!psf)
				return -ENOBUFS;
			*F::src_addr(psf) = *psfsrc;
			if (psf_prev)
				psf_prev->sf_next = psf;
			else
				F::sources(pmc) = psf;
		}
		psf->sf_count[sfmode]++;
		if (psf->sf_count[sfmode] == 1)
			F::first_user(pmc);
		return 0;
	}

	// A filter of mode sfmode goes (delta: only its sources, the filter itself stays) and its
	// sfcount sources with it: 0, -EINVAL for a mode without filters, or the first source's
	// error (the others are still removed).
	static int del_src(group *pmc, int sfmode, int sfcount, const addr *psfsrc, int delta)
	{
		unsigned long *count = F::sfcount(pmc);
		bool changerec = false;
		int err;

		sf_markstate(pmc);
		if (!delta) {
			if (!count[sfmode])
				return -EINVAL;
			count[sfmode]--;
		}
		err = 0;
		for (int i = 0; i < sfcount; i++) {
			int rv = F::del1(pmc, sfmode, &psfsrc[i]);

			changerec |= rv > 0;
			if (!err && rv < 0)
				err = rv;
		}
		if (F::sfmode(pmc) == MCAST_EXCLUDE && count[MCAST_EXCLUDE] == 0 &&
		    count[MCAST_INCLUDE]) {
			F::sfmode(pmc) = MCAST_INCLUDE;
			F::mode_changed(pmc);
		} else if (sf_setstate(pmc) || changerec) {
			F::ifc_event(pmc);
		}
		return err;
	}

	// A filter of mode sfmode (delta: only more sources for it) with sfcount sources: 0, or
	// the first error, and then nothing of the request stays.
	static int add_src(group *pmc, int sfmode, int sfcount, const addr *psfsrc, int delta)
	{
		unsigned long *count = F::sfcount(pmc);
		int i, err = 0;

		sf_markstate(pmc);
		bool isexclude = F::sfmode(pmc) == MCAST_EXCLUDE;

		if (!delta)
			count[sfmode]++;
		for (i = 0; i < sfcount; i++) {
			err = add1_src(pmc, sfmode, &psfsrc[i]);
			if (err)
				break;
		}
		if (err) {
			if (!delta)
				count[sfmode]--;
			for (int j = 0; j < i; j++)
				(void)F::del1(pmc, sfmode, &psfsrc[j]);
		} else if (isexclude != (count[MCAST_EXCLUDE] != 0)) {
			if (count[MCAST_EXCLUDE])
				F::sfmode(pmc) = MCAST_EXCLUDE;
			else if (count[MCAST_INCLUDE])
				F::sfmode(pmc) = MCAST_INCLUDE;
			F::mode_changed(pmc);
		} else if (sf_setstate(pmc)) {
			F::ifc_event(pmc);
		}
		return err;
	}

	// How many sources of the group a record of this type carries.
	static int scount(group *pmc, int type, bool gdeleted, bool sdeleted)
	{
		const source *psf = sdeleted ? F::tomb(pmc) : F::sources(pmc);
		int n = 0;

		for (; psf; psf = psf->sf_next)
			if (is_in(pmc, psf, type, gdeleted, sdeleted))
				n++;
		return n;
	}

	// Appends group pmc's record of this type to the report being built, sending full packets
	// on the way; returns the packet still being filled (null after an allocation failure or
	// when nothing was started). crsend asks for the record even without sources. Group lock
	// (or the device's lock of left groups, for one) held.
	static struct sk_buff *add_grec(struct sk_buff *skb, group *pmc, int type, bool gdeleted,
					bool sdeleted, bool crsend)
	{
		typename F::grec *pgr = nullptr;
		source *psf, *psf_next, *psf_prev, **psf_list;
		int scount_now = 0, stotal = 0;
		bool first;

		if (!F::reportable(pmc))
			return skb;
		unsigned int mtu = F::report_mtu(pmc);

		if (mtu < F::min_report_mtu)
			return skb;

		bool isquery = type == MCF_MODE_IS_INCLUDE || type == MCF_MODE_IS_EXCLUDE;
		bool truncate = type == MCF_MODE_IS_EXCLUDE || type == MCF_CHANGE_TO_EXCLUDE;
		bool change = type == MCF_ALLOW_NEW_SOURCES || type == MCF_BLOCK_OLD_SOURCES;

		psf_list = sdeleted ? &F::tomb(pmc) : &F::sources(pmc);
		if (!*psf_list)
			goto empty_source;

		// An exclude-mode record is never split: it starts a packet of its own when it would
		// not fit whole, and is truncated only when it does not fit an empty packet either.
		if (truncate && skb && F::ngrec(skb) &&
		    F::room(skb, mtu) < (int)(sizeof(typename F::grec) +
					      sizeof(addr) * scount(pmc, type, gdeleted, sdeleted))) {
			F::sendpack(skb);
			skb = F::newpack(pmc, mtu);
		}
		first = true;
		psf_prev = nullptr;
		for (psf = *psf_list; psf; psf = psf_next) {
			psf_next = psf->sf_next;
			if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			if (isquery)
				psf->sf_gsresp = 0;
			if (F::room(skb, mtu) <
			    (int)(sizeof(addr) + (first ? sizeof(typename F::grec) : 0))) {
				if (truncate && !first)
					break;
				if (pgr)
					pgr->grec_nsrcs = htons((u16)scount_now);
				if (skb)
					F::sendpack(skb);
				skb = F::newpack(pmc, mtu);
				first = true;
				scount_now = 0;
			}
			if (first) {
				skb = F::add_grhead(skb, pmc, type, &pgr, mtu);
				first = false;
			}
			if (!skb)
				return nullptr;
			*(addr *)skb_put(skb, sizeof(addr)) = *F::src_addr(psf);
			scount_now++;
			stotal++;
			if (change && psf->sf_crcount) {
				psf->sf_crcount--;
				if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
					if (psf_prev)
						psf_prev->sf_next = psf->sf_next;
					else
						*psf_list = psf->sf_next;
					kfree(psf);
					continue;
				}
			}
			psf_prev = psf;
		}

	empty_source:
		if (!stotal) {
			if (change)
				return skb;
			if (F::crcount(pmc) || isquery || crsend) {
				if (skb && F::room(skb, mtu) < (int)sizeof(typename F::grec)) {
					F::sendpack(skb);
					skb = nullptr;
				}
				skb = F::add_grhead(skb, pmc, type, &pgr, mtu);
			}
		}
		if (pgr)
			pgr->grec_nsrcs = htons((u16)scount_now);
		if (isquery)
			F::clear_gsquery(pmc);
		return skb;
	}

	// Drops the sources whose change reports are all sent.
	static void clear_zeros(source **ppsf)
	{
		source *psf_prev = nullptr, *psf_next;

		for (source *psf = *ppsf; psf; psf = psf_next) {
			psf_next = psf->sf_next;
			if (psf->sf_crcount == 0) {
				if (psf_prev)
					psf_prev->sf_next = psf->sf_next;
				else
					*ppsf = psf->sf_next;
				kfree(psf);
			} else {
				psf_prev = psf;
			}
		}
	}

	// Frees a source list.
	static void list_free(source *psf)
	{
		while (psf) {
			source *next = psf->sf_next;

			kfree(psf);
			psf = next;
		}
	}

	// The left groups' part of a state-change report (the device's lock of left groups held):
	// those with nothing left to report leave the list *head and go to free_group.
	static struct sk_buff *cr_left_all(struct sk_buff *skb, group **head,
					   void (*free_group)(group *pmc))
	{
		group *pmc, *pmc_prev = nullptr, *pmc_next;

		for (pmc = *head; pmc; pmc = pmc_next) {
			bool gone;

			pmc_next = pmc->next;
			skb = cr_left(skb, pmc, &gone);
			if (gone) {
				if (pmc_prev)
					pmc_prev->next = pmc_next;
				else
					*head = pmc_next;
				free_group(pmc);
			} else {
				pmc_prev = pmc;
			}
		}
		return skb;
	}

	static struct sk_buff *cr_left(struct sk_buff *skb, group *pmc, bool *gone)
	{
		unsigned char &crcount = F::crcount(pmc);

		if (F::sfmode(pmc) == MCAST_INCLUDE) {
			skb = add_grec(skb, pmc, MCF_BLOCK_OLD_SOURCES, true, false, false);
			skb = add_grec(skb, pmc, MCF_BLOCK_OLD_SOURCES, true, true, false);
		}
		if (crcount) {
			if (F::sfmode(pmc) == MCAST_EXCLUDE)
				skb = add_grec(skb, pmc, MCF_CHANGE_TO_INCLUDE, true, false, false);
			crcount--;
			if (crcount == 0) {
				clear_zeros(&F::tomb(pmc));
				clear_zeros(&F::sources(pmc));
			}
		}
		*gone = crcount == 0 && !F::tomb(pmc) && !F::sources(pmc);
		return skb;
	}

	// A joined group's part of a state-change report (group lock held).
	static struct sk_buff *cr_joined(struct sk_buff *skb, group *pmc)
	{
		unsigned char &crcount = F::crcount(pmc);
		int type, dtype;

		if (F::sfcount(pmc)[MCAST_EXCLUDE]) {
			type = MCF_BLOCK_OLD_SOURCES;
			dtype = MCF_ALLOW_NEW_SOURCES;
		} else {
			type = MCF_ALLOW_NEW_SOURCES;
			dtype = MCF_BLOCK_OLD_SOURCES;
		}
		skb = add_grec(skb, pmc, type, false, false, false);
		skb = add_grec(skb, pmc, dtype, false, true, false);
		if (crcount) {
			type = F::sfmode(pmc) == MCAST_EXCLUDE ? MCF_CHANGE_TO_EXCLUDE
							       : MCF_CHANGE_TO_INCLUDE;
			skb = add_grec(skb, pmc, type, false, false, false);
			crcount--;
		}
		return skb;
	}
};
