// Packet buffers: dropped (with where and of which protocol), consumed normally, and copied out
// to a reader.
#undef TRACE_SYSTEM
// Records the release of a packet buffer and the copying of its data to a reader. The three events
// identify the buffer by its address, and printing never follows that address, so the buffer may
// be long gone by then.
#define TRACE_SYSTEM skb

#if !defined(_TRACE_SKB_H) || defined(TRACE_HEADER_MULTI_READ)
#define _TRACE_SKB_H

#include <norvo/skbuff.h>
#include <norvo/byteorder.h>
#include <norvo/tracepoint.h>

// The protocol is stored in host byte order: IPv4's 0x0800 prints as 2048.
TRACE_EVENT(kfree_skb,
	TP_PROTO(struct sk_buff *skb, void *location),
	TP_ARGS(skb, location),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
		__field(void *, location)
		__field(unsigned short, protocol)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->location = location;
		__entry->protocol = ntohs(skb->protocol);
	),
	TP_printk("skbaddr=%p protocol=%u location=%p",
		  __entry->skbaddr, __entry->protocol, __entry->location)
);

// Separate from kfree_skb, so that a listener for drops isn't flooded by normal releases.
TRACE_EVENT(consume_skb,
	TP_PROTO(struct sk_buff *skb),
	TP_ARGS(skb),
	TP_STRUCT__entry(
		__field(void *, skbaddr)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
	),
	TP_printk("skbaddr=%p", __entry->skbaddr)
);

// len comes from the caller and isn't read from the buffer.
TRACE_EVENT(skb_copy_datagram_iovec,
	TP_PROTO(const struct sk_buff *skb, int len),
	TP_ARGS(skb, len),
	TP_STRUCT__entry(
		__field(const void *, skbaddr)
		__field(int, len)
	),
	TP_fast_assign(
		__entry->skbaddr = skb;
		__entry->len = len;
	),
	TP_printk("skbaddr=%p len=%d", __entry->skbaddr, __entry->len)
);

#endif // _TRACE_SKB_H

#include <trace/define_trace.h>
