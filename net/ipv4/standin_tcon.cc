// Stand-ins for what the rest of TCP provides to the connection tables and the TIME-WAIT code.
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>

// TCP's TIME-WAIT limits; TCP's own definition points hashinfo at tcp_hashinfo.
struct inet_timewait_death_row tcp_death_row = {
	.tw_count = ATOMIC_INIT(0),
	.hashinfo = nullptr,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};
