// The stand-in ESP transform (protocol 50) for both families: the engine's type interface over
// the sealing and opening of esp_crypto.cc, and the receive handlers that hand ESP packets to the
// engine.
//
// Packet layout contract with the modes of xfrm_mode.cc. On output the mode leaves the data at
// the outer network header, the transport header where the ESP header goes (header_len bytes of
// room already made, after which the payload runs to the tail) and the mac header on the byte
// that names the next protocol, which this type swaps for ESP. On input the data is at the ESP
// header; this type leaves it at the decrypted payload with the transport header where the
// headers before ESP must move to close the gap.
#include "esp.h"
#include <net/xfrm.h>
#include <net/ip.h>
#include <norvo/ipv6.h>
#include <norvo/in.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/skbuff.h>
#include <norvo/string.h>
#include <norvo/printk.h>

static int esp_init_state(struct xfrm_state *x)
{
	struct esp_data *e;
	int err;

	// Only what the stand-in implements: encryption plus a keyed digest, no combined modes,
	// no compression, no extended sequence numbers, transport or tunnel mode.
	if (x->aead || x->calg || !x->ealg || !x->aalg || x->encap)
		return -EINVAL;
	if (x->props.flags & XFRM_STATE_ESN)
		return -EINVAL;
	if (x->props.mode != XFRM_MODE_TRANSPORT && x->props.mode != XFRM_MODE_TUNNEL)
		return -EINVAL;
	e = (struct esp_data *)kmalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	err = esp_data_init(e, x->ealg->alg_name, (const u8 *)x->ealg->alg_key,
			    x->ealg->alg_key_len, x->aalg->alg_name, (const u8 *)x->aalg->alg_key,
			    x->aalg->alg_key_len, x->aalg->alg_trunc_len);
	if (err) {
		kfree(e);
		return err == -ENOSYS ? -EINVAL : err;
	}
	// A key manager that named no truncation gets the usual one; listings show what is used.
	x->aalg->alg_trunc_len = e->icv_len * 8;
	x->data = e;
	x->props.header_len = ESP_HDR_LEN + e->ivlen;
	if (x->props.mode == XFRM_MODE_TUNNEL)
		x->props.header_len += x->props.family == AF_INET6 ? sizeof(struct ipv6hdr)
								    : sizeof(struct iphdr);
	x->props.trailer_len = esp_trailer_room(e);
	return 0;
}

static void esp_destroy(struct xfrm_state *x)
{
	struct esp_data *e = (struct esp_data *)x->data;

	if (!e)
		return;
	esp_data_free(e);
	kfree(e);
	x->data = nullptr;
}

// A packet the type writes into must be linear and its own.
static int esp_make_writable(struct sk_buff *skb, unsigned int tail)
{
	if (skb_linearize(skb))
		return -ENOMEM;
	if (skb_cloned(skb) || (unsigned int)skb_tailroom(skb) < tail)
		return pskb_expand_head(skb, 0, tail > (unsigned int)skb_tailroom(skb)
					? tail - skb_tailroom(skb) : 0, GFP_ATOMIC);
	return 0;
}

// The outer header's length field covers what sealing appended.
static void esp_fix_outer_length(struct sk_buff *skb)
{
	unsigned char *nh = skb_network_header(skb);
	unsigned int len = skb_tail_pointer(skb) - nh;

	if ((nh[0] >> 4) == 4) {
		struct iphdr *iph = (struct iphdr *)nh;

		iph->tot_len = htons(len);
		ip_send_check(iph);
	} else {
		((struct ipv6hdr *)nh)->payload_len = htons(len - sizeof(struct ipv6hdr));
	}
}

static int esp_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct esp_data *e = (struct esp_data *)x->data;
	unsigned int hlen = ESP_HDR_LEN + e->ivlen, dlen;
	u8 *esp, *proto, nexthdr;
	int err, len;

	err = esp_make_writable(skb, esp_trailer_room(e));
	if (err)
		return err;
	esp = skb_transport_header(skb);
	if (esp + hlen > skb_tail_pointer(skb))
		return -EINVAL;
	dlen = skb_tail_pointer(skb) - (esp + hlen);
	*(__be32 *)esp = x->id.spi;
	*(__be32 *)(esp + 4) = htonl(XFRM_SKB_CB(skb)->seq.output.low);
	proto = skb_mac_header(skb);
	nexthdr = *proto;
	*proto = IPPROTO_ESP;
	len = esp_seal(e, esp, dlen, nexthdr);
	if (len < 0)
		return len;
	skb_put(skb, len - hlen - dlen);
	esp_fix_outer_length(skb);
	return 0;
}

static int esp_input(struct xfrm_state *x, struct sk_buff *skb)
{
	struct esp_data *e = (struct esp_data *)x->data;
	unsigned int hlen = ESP_HDR_LEN + e->ivlen, dlen, before;
	u8 nexthdr;
	int err;

	err = esp_make_writable(skb, 0);
	if (err)
		return err;
	before = skb->data - skb_network_header(skb);
	err = esp_open(e, skb->data, skb->len, &dlen, &nexthdr);
	if (err)
		return err;
	err = pskb_trim(skb, hlen + dlen);
	if (err)
		return err;
	__skb_pull(skb, hlen);
	// Whatever checksum the device computed covered the ciphertext.
	skb->ip_summed = CHECKSUM_NONE;
	skb_set_transport_header(skb, -(int)before);
	return nexthdr;
}

static u32 esp_get_mtu(struct xfrm_state *x, int mtu)
{
	struct esp_data *e = (struct esp_data *)x->data;
	unsigned int room = mtu - x->props.header_len - e->icv_len;

	// The largest data that, padded with its two trailer bytes, still fits.
	return (room & ~(e->blksize - 1)) - 2;
}

static const struct xfrm_type esp4_type = {
	.description = "ESP4",
	.owner = nullptr,
	.proto = IPPROTO_ESP,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = esp_init_state,
	.destructor = esp_destroy,
	.input = esp_input,
	.output = esp_output,
	.get_mtu = esp_get_mtu,
};

static const struct xfrm_type esp6_type = {
	.description = "ESP6",
	.owner = nullptr,
	.proto = IPPROTO_ESP,
	.flags = XFRM_TYPE_REPLAY_PROT,
	.init_state = esp_init_state,
	.destructor = esp_destroy,
	.input = esp_input,
	.output = esp_output,
	.get_mtu = esp_get_mtu,
};

// Nothing of ours counts what the engine reports at the end of input.
static int esp_rcv_cb(struct sk_buff *, int)
{
	return 0;
}

static int esp4_err(struct sk_buff *, u32)
{
	return 0;
}

static int esp6_err(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32)
{
	return 0;
}

static struct xfrm4_protocol esp4_protocol = {
	.handler = xfrm4_rcv,
	.input_handler = xfrm_input,
	.cb_handler = esp_rcv_cb,
	.err_handler = esp4_err,
	.priority = 0,
};

static struct xfrm6_protocol esp6_protocol = {
	.handler = xfrm6_rcv,
	.cb_handler = esp_rcv_cb,
	.err_handler = esp6_err,
	.priority = 0,
};

static int __init esp_standin_init(void)
{
	int err = xfrm_register_type(&esp4_type, AF_INET);

	if (!err)
		err = xfrm4_protocol_register(&esp4_protocol, IPPROTO_ESP);
	if (err)
		pr_err("esp: IPv4 transform not registered (%d)\n", err);
	err = xfrm_register_type(&esp6_type, AF_INET6);
	if (!err)
		err = xfrm6_protocol_register(&esp6_protocol, IPPROTO_ESP);
	if (err)
		pr_err("esp: IPv6 transform not registered (%d)\n", err);
	return 0;
}
late_initcall(esp_standin_init);
