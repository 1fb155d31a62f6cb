// The AF_INET socket operations shared by every transport, and the start-up of the family.
#pragma once
#include <norvo/types.h>
#include <norvo/net.h>

struct sock;
struct sockaddr;
struct socket;
struct msghdr;
struct page;
struct net;

extern "C" {
extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;
extern const struct net_proto_family inet_family_ops;

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_listen(struct socket *sock, int backlog);
int inet_shutdown(struct socket *sock, int how);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_sk_rebuild_header(struct sock *sk);

// Socket creation: the protocol switch picks the transport (the family's create operation).
int inet_create(struct net *net, struct socket *sock, int protocol, int kern);

// Brings up the IPv4 stack in its fixed order.
int inet_init(void);

// ---- net.ipv4 knobs read by the IPv4 layers (the table is in sysctl_net_ipv4.cc) ----
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_early_demux;
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;
extern int sysctl_igmp_qrv;
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;

// Start-up and the per-namespace part of the net.ipv4 table.
int sysctl_ipv4_init(void);
int ipv4_sysctl_init_net(struct net *net);
void ipv4_sysctl_exit_net(struct net *net);

// The namespace's local port range, read consistently.
void inet_get_local_port_range(struct net *net, int *low, int *high);
}
