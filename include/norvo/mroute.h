// IPv4 multicast routing as sockets reach it: the socket options of its control socket and its
// counter ioctls.
#pragma once
#include <norvo/types.h>

struct sock;

// Socket options of level SOL_IP that belong to multicast routing.
#define MRT_BASE 200
#define MRT_MAX (MRT_BASE + 11)

static inline bool ip_mroute_opt(int opt)
{
	return opt >= MRT_BASE && opt <= MRT_MAX;
}

// STAND-IN: multicast routing keeps its virtual interfaces and routes and takes a raw IGMP
// socket as its control socket; it is not built, so these answer as for an option or ioctl
// nobody handles.
extern "C" {
int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg);
}
