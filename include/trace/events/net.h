// Devices' transmit and receive paths: a buffer handed to the driver and its result, queued for
// transmission, and received (each receive entry point, in detail, and the delivery itself). A
// buffer without a device shows the name "(null)".
#undef TRACE_SYSTEM
#define TRACE_SYSTEM net

#if !defined(_TRACE_NET_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_NET_H

#include <norvo/skbuff.h>
#include <norvo/netdevice.h>
#include <norvo/byteorder.h>
#include <norvo/tracepoint.h>

// Takes its picture of the buffer before the driver owns it, so every field can still be read from
// skb. The __string expression sizes the record and the __assign_str expression fills it; the two
// must stay the same, null test included, or the copy would not fit the space reserved. Protocol
// numbers are turned to host order for printing: IPv4 shows as 0x0800 on any CPU, where a raw read
// on a little-endian one would show 0x0008. The presence bit is masked out of vlan_tci because
// vlan_tagged already reports it. When transport_offset_valid is 0, transport_offset has no
// meaning.
TRACE_EVENT(net_dev_start_xmit,
	TP_PROTO(const struct sk_buff *skb, const struct net_device *dev),
	TP_ARGS(skb, dev),
	TP_STRUCT__entry(
		__string(name, dev ? dev->name : nullptr)
		__field(u16, queue_mapping)
		__field(const void *, skbaddr)
		__field(bool, vlan_tagged)
		__field(u16, vlan_proto)
		__field(u16, vlan_tci)
		__field(u16, protocol)
		__field(u8, ip_summed)
		__field(unsigned int, len)
		__field(unsigned int, data_len)
		__field(int, network_offset)
		__field(bool, transport_offset_valid)
		__field(int, transport_offset)
		__field(u8, tx_flags)
		__field(u16, gso_size)
		__field(u16, gso_segs)
		__field(u16, gso_type)
	),
	TP_fast_assign(
		__assign_str(name, dev ? dev->name : nullptr);
		__entry->queue_mapping = skb->queue_mapping;
		__entry->skbaddr = skb;
		__entry->vlan_tagged = skb_vlan_tag_present(skb);
		__entry->vlan_proto = ntohs(skb->vlan_proto);
		__entry->vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
		__entry->protocol = ntohs(skb->protocol);
		__entry->ip_summed = skb->ip_summed;
		__entry->len = skb->len;
		__entry->data_len = skb->data_len;
		__entry->network_offset = skb_network_offset(skb);
		__entry->transport_offset_valid = skb_transport_header_was_set(skb);
		__entry->transport_offset = skb_transport_offset(skb);
		__entry->tx_flags = skb_shinfo(skb)->tx_flags;
		__entry->gso_size = skb_shinfo(skb)->gso_size;
		__entry->gso_segs = skb_shinfo(skb)->gso_segs;
		__entry->gso_type = skb_shinfo(skb)->gso_type;
	),
	TP_printk("dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d transport_offset=%d tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x",
		  __get_str(name), __entry->queue_mapping, __entry->skbaddr,
		  __entry->vlan_tagged, __entry->vlan_proto, __entry->vlan_tci,
		  __entry->protocol, __entry->ip_summed, __entry->len,
		  __entry->data_len, __entry->network_offset,
		  __entry->transport_offset_valid, __entry->transport_offset,
		  __entry->tx_flags, __entry->gso_size, __entry->gso_segs,
		  __entry->gso_type)
);

// The length is the caller's: after the driver took the buffer it may be gone.
TRACE_EVENT(net_dev_xmit,
	TP_PROTO(struct sk_buff *skb, int rc, struct net_device *dev, unsigned int skb_len),
	TP_ARGS(skb, rc, dev, skb_len),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
		__field(unsigned int, len)
		__field(int, rc)
		__string(name, dev ? dev->name : nullptr)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->len = skb_len;
		__entry->rc = rc;
		__assign_str(name, dev ? dev->name : nullptr);
	),
	TP_printk("dev=%s skbaddr=%p len=%u rc=%d",
		  __get_str(name), __entry->skbaddr, __entry->len, __entry->rc)
);

// Shared record for events that fire while the buffer still belongs to the caller: unlike
// net_dev_xmit, it reads the length and the device from skb itself, so none of its events may be
// placed after the buffer has been handed on. The device pointer is tested in both name
// expressions because a buffer may have none.
DECLARE_EVENT_CLASS(net_dev_template,
	TP_PROTO(struct sk_buff *skb),
	TP_ARGS(skb),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
		__field(unsigned int, len)
		__string(name, skb->dev ? skb->dev->name : nullptr)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->len = skb->len;
		__assign_str(name, skb->dev ? skb->dev->name : nullptr);
	),
	TP_printk("dev=%s skbaddr=%p len=%u",
		  __get_str(name), __entry->skbaddr, __entry->len)
);

// An event of a class reuses the class's record, assignment and text, so its prototype must match
// the class's exactly; only the event name tells the three apart in a trace.
DEFINE_EVENT(net_dev_template, net_dev_queue, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));
// Marks the delivery itself, where netif_receive_skb_entry below marks the call of the entry point
// with the detailed record.
DEFINE_EVENT(net_dev_template, netif_receive_skb, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));
// The brief counterpart of netif_rx_entry, with the address, length and device name only; skbaddr
// is what links the two lines in a trace.
DEFINE_EVENT(net_dev_template, netif_rx, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb));

// The detailed record for the receive entry points. mac_header is a distance from skb->data and is
// usually negative: once the 14-byte Ethernet header has been pulled, data lies 14 bytes past it
// and the field reads -14. It means something only when mac_header_valid is 1. len counts all the
// bytes of the packet, data_len those outside the linear part, so a packet with len=1500 and
// data_len=1400 holds 100 bytes in the linear part. truesize is the memory charged for the buffer,
// not packet bytes.
DECLARE_EVENT_CLASS(net_dev_rx_verbose_template,
	TP_PROTO(const struct sk_buff *skb),
	TP_ARGS(skb),
	TP_STRUCT__entry(
		__string(name, skb->dev ? skb->dev->name : nullptr)
		__field(unsigned int, napi_id)
		__field(u16, queue_mapping)
		__field(const void *, skbaddr)
		__field(bool, vlan_tagged)
		__field(u16, vlan_proto)
		__field(u16, vlan_tci)
		__field(u16, protocol)
		__field(u8, ip_summed)
		__field(u32, hash)
		__field(bool, l4_hash)
		__field(unsigned int, len)
		__field(unsigned int, data_len)
		__field(unsigned int, truesize)
		__field(bool, mac_header_valid)
		__field(int, mac_header)
		__field(unsigned char, nr_frags)
		__field(u16, gso_size)
		__field(u16, gso_type)
	),
	TP_fast_assign(
		__assign_str(name, skb->dev ? skb->dev->name : nullptr);
		__entry->napi_id = skb->napi_id;
		__entry->queue_mapping = skb->queue_mapping;
		__entry->skbaddr = skb;
		__entry->vlan_tagged = skb_vlan_tag_present(skb);
		__entry->vlan_proto = ntohs(skb->vlan_proto);
		__entry->vlan_tci = skb->vlan_tci & ~VLAN_TAG_PRESENT;
		__entry->protocol = ntohs(skb->protocol);
		__entry->ip_summed = skb->ip_summed;
		__entry->hash = skb->hash;
		__entry->l4_hash = skb->l4_hash;
		__entry->len = skb->len;
		__entry->data_len = skb->data_len;
		__entry->truesize = skb->truesize;
		__entry->mac_header_valid = skb_mac_header_was_set(skb);
		__entry->mac_header = (int)(skb_mac_header(skb) - skb->data);
		__entry->nr_frags = skb_shinfo(skb)->nr_frags;
		__entry->gso_size = skb_shinfo(skb)->gso_size;
		__entry->gso_type = skb_shinfo(skb)->gso_type;
	),
	TP_printk("dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x ip_summed=%d hash=0x%08x l4_hash=%d len=%u data_len=%u truesize=%u mac_header_valid=%d mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x",
		  __get_str(name), __entry->napi_id, __entry->queue_mapping,
		  __entry->skbaddr, __entry->vlan_tagged, __entry->vlan_proto,
		  __entry->vlan_tci, __entry->protocol, __entry->ip_summed,
		  __entry->hash, __entry->l4_hash, __entry->len,
		  __entry->data_len, __entry->truesize,
		  __entry->mac_header_valid, __entry->mac_header,
		  __entry->nr_frags, __entry->gso_size, __entry->gso_type)
);

// This and the four events after it differ only in the entry point they name. Each is a separate
// tracepoint, so one path can be watched without the cost of the others.
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_frags_entry,
	TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_receive_entry,
	TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_receive_skb_entry,
	TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_entry,
	TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_ni_entry,
	TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb));

#endif // _TRACE_NET_H

#include <trace/define_trace.h>
