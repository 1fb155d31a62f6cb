// TCP Fast Open on the server side: data on a SYN with a valid cookie opens the connection at once.
//
// STAND-IN: TCP Fast Open's server side (its key and cipher, cookie generation and children made from a SYN)
// is not built. The default setting enables only the client; with the server bit set, no cookie
// can be generated, so every SYN takes the ordinary three-way handshake.
#include <net/tcp.h>
#include <net/snmp.h>
#include <norvo/export.h>

void tcp_fastopen_init_key_once(bool)
{
}

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *, struct request_sock *,
		      struct tcp_fastopen_cookie *foc, struct dst_entry *)
{
	if (foc->len == 0)
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENCOOKIEREQD);
	if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && foc->len > 0)
		NET_INC_STATS_BH(sock_net(sk), NORVO_MIB_TCPFASTOPENPASSIVEFAIL);
	foc->len = -1;
	return false;
}
