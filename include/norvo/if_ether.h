// Ethernet frame constants and the on-wire Ethernet header.
#pragma once
#include <norvo/types.h>

#define ETH_ALEN 6 // octets in one address
#define ETH_HLEN 14 // octets in the header
#define ETH_ZLEN 60 // shortest frame without the check sequence
#define ETH_DATA_LEN 1500 // largest payload
#define ETH_FRAME_LEN 1514 // largest frame without the check sequence
#define ETH_FCS_LEN 4
#define ETH_MIN_MTU 68

// Protocol numbers of h_proto (host order here; the field holds them in network order).
#define ETH_P_LOOP 0x0060
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_TEB 0x6558 // transparent Ethernet bridging
#define ETH_P_RARP 0x8035
#define ETH_P_8021Q 0x8100
#define ETH_P_IPX 0x8137
#define ETH_P_IPV6 0x86DD
#define ETH_P_PAUSE 0x8808
#define ETH_P_SLOW 0x8809
#define ETH_P_MPLS_UC 0x8847
#define ETH_P_MPLS_MC 0x8848
#define ETH_P_PPP_SES 0x8864
#define ETH_P_8021AD 0x88A8
#define ETH_P_TIPC 0x88CA
#define ETH_P_FCOE 0x8906
#define ETH_P_QINQ1 0x9100
#define ETH_P_802_3_MIN 0x0600 // smaller values of h_proto are 802.3 lengths
// Pseudo protocols that never appear on the wire.
#define ETH_P_802_3 0x0001
#define ETH_P_AX25 0x0002
#define ETH_P_ALL 0x0003 // every protocol: a tap
#define ETH_P_802_2 0x0004
#define ETH_P_SNAP 0x0005

struct ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(struct ethhdr) == ETH_HLEN);
