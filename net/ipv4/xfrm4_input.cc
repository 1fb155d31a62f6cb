// STAND-IN: IPsec's IPv4 input takes ESP packets carried in UDP off an encapsulation socket,
// strips the UDP header and hands them to the state engine; IPsec is not built, so with no
// state to decapsulate them every datagram is delivered to the socket as plain UDP.
#include <net/xfrm.h>
#include <norvo/export.h>

int xfrm4_udp_encap_rcv(struct sock *, struct sk_buff *)
{
	return 1;
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);
