// Initial sequence numbers and ephemeral-port offsets that an off-path attacker cannot predict:
// a keyed hash of the connection's addresses and ports, plus a fast clock for sequence numbers.
// Addresses and ports are taken as they stand in the packet headers (network byte order).
#pragma once
#include <norvo/types.h>

extern "C" {
u32 secure_tcp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
// The same with both ports in one word (secure_seq_ports): three arguments, all in registers.
u32 secure_tcp_sequence_number_ports(__be32 saddr, __be32 daddr, u32 ports);
u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_tcpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
				 __be16 dport);
u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u64 secure_dccpv6_sequence_number(const __be32 *saddr, const __be32 *daddr, __be16 sport,
				  __be16 dport);
}

// The ports as the sequence number's hash takes them.
static inline u32 secure_seq_ports(__be16 sport, __be16 dport)
{
	return ((u32)(__force u16)sport << 16) + (__force u16)dport;
}
