// Multicast listener discovery (versions 1 and 2, listener side): the messages on the wire and
// the entry points ICMPv6, address configuration and the socket options call. Every multi-byte
// field is in network order.
#pragma once
#include <norvo/types.h>
#include <stddef.h>
#include <norvo/icmpv6.h>
#include <norvo/in6.h>
#include <norvo/in.h>

// Group record types of a version-2 report.
enum : u8 {
	MLD2_MODE_IS_INCLUDE = 1,
	MLD2_MODE_IS_EXCLUDE = 2,
	MLD2_CHANGE_TO_INCLUDE = 3,
	MLD2_CHANGE_TO_EXCLUDE = 4,
	MLD2_ALLOW_NEW_SOURCES = 5,
	MLD2_BLOCK_OLD_SOURCES = 6,
};

// Version-1 query, report and done.
struct mld_msg {
	struct icmp6hdr mld_hdr; // maximum response delay (ms) in the first data word
	struct in6_addr mld_mca;
};
static_assert(sizeof(struct mld_msg) == 24);

struct mld2_grec {
	u8 grec_type;
	u8 grec_auxwords;
	__be16 grec_nsrcs;
	struct in6_addr grec_mca;
	struct in6_addr grec_src[0];
};
static_assert(sizeof(struct mld2_grec) == 20);
static_assert(offsetof(struct mld2_grec, grec_mca) == 4);

// Type 143: the ICMPv6 header's second word is reserved (16 bits) and the record count.
struct mld2_report {
	struct icmp6hdr mld2r_hdr;
	struct mld2_grec mld2r_grec[0];
};
static_assert(sizeof(struct mld2_report) == 8);

struct mld2_query {
	struct icmp6hdr mld2q_hdr; // maximum response code in the first data word
	struct in6_addr mld2q_mca;
	u8 mld2q_resv_s_qrv; // bits 7-4 reserved, 3 suppress router-side processing, 2-0 QRV
	u8 mld2q_qqic;
	__be16 mld2q_nsrcs;
	struct in6_addr mld2q_srcs[0];
};
static_assert(sizeof(struct mld2_query) == 28);
static_assert(offsetof(struct mld2_query, mld2q_nsrcs) == 26);

static inline __be16 *mld2_report_ngrec(struct mld2_report *r)
{
	return &r->mld2r_hdr.icmp6_dataun.un_data16[1];
}

static inline __be16 mld_max_delay(const struct icmp6hdr *h)
{
	return h->icmp6_dataun.un_data16[0];
}

#define MLD2_QRV(q) ((q)->mld2q_resv_s_qrv & 0x07)

// ff02::16, where version-2 reports go.
#define MLD2_ALL_MCR_INIT                                                            \
	{                                                                            \
		{                                                                    \
			{ 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16 } \
		}                                                                    \
	}

struct sk_buff;
struct sock;
struct inet6_dev;
struct group_source_req;
struct group_filter;

extern "C" {
// A received query or version-1 report; skb data at the ICMPv6 body, transport header at the
// ICMPv6 header. 0 or a negative error; the caller frees the packet either way.
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);

// An address of the interface finished duplicate-address detection: reports can now be sent
// from a valid source.
void ipv6_mc_dad_complete(struct inet6_dev *idev);
// The protocol variables back to their configured values (interface set-up and up).
void ipv6_mc_reset(struct inet6_dev *idev);

// Source filters of a socket's membership (socket option layer; RTNL and the socket lock held).
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval,
		  int __user *optlen);
}
