// TCP socks, request socks and the segment header.
#pragma once
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>

// Types and constants user space and the wire see (header, options, option numbers, the
// connection information record): each owner adds its own below.
// ==== tusr: declarations ====
// Bits of tcp_sock.nonagle.
#define NAGLEF_OFF 1 // Nagle's rule off
#define NAGLEF_CORK 2 // send only full segments
#define NAGLEF_PUSH 4 // push what is queued once, whatever the cork says

// Queues that repair operations address (tcp_sock.repair_queue).
enum {
	TCP_NO_QUEUE = 0,
	TCP_RECV_QUEUE = 1,
	TCP_SEND_QUEUE = 2,
};

// urg_data: the urgent byte in the low byte, its state above it.
#define URGF_VALID 0x0100
#define URGF_NOTYET 0x0200
#define URGF_READ 0x0400

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// Options seen from the peer.
struct tcp_options_received {
	long ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4,
		rcv_wscale : 4;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

struct tcp_fastopen_cookie {
	s8 len;
	u8 val[16];
	bool exp;
};

// A connect started by sendmsg(MSG_FASTOPEN): the data offered for the SYN.
struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied; // bytes the SYN carried
};



// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



struct tcp_request_sock {
	struct request_sock req;
	bool tfo_listener; // counted in the listener's Fast Open queue
	// ==== tusr: fields ====


	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

struct tcp_sock {
	struct inet_connection_sock inet_conn;
	struct request_sock *fastopen_rsk;
	// ==== tusr: fields ====
	u16 tcp_header_len;
	u16 gso_segs;
	u32 rcv_nxt; // (s) socket lock or bottom half with the sock not owned
	u32 copied_seq; // next byte the application reads
	u32 rcv_wup;
	u32 snd_nxt;
	u32 snd_una;
	u32 tsoffset;
	struct list_head tsq_node;
	unsigned long tsq_flags;
	// A reader sleeping in recvmsg that the receive path may copy to directly.
	struct {
		struct sk_buff_head prequeue;
		struct task_struct *task;
		struct msghdr *msg;
		int memory;
		int len;
	} ucopy;
	u32 snd_wnd;
	u32 max_window;
	u32 mss_cache;
	u32 window_clamp;
	u32 rcv_ssthresh;
	u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, frto : 1;
	u8 repair_queue;
	u8 do_early_retrans : 1;
	u32 srtt_us;
	u32 mdev_us;
	u32 packets_out;
	u16 urg_data;
	u32 reordering;
	u32 snd_up;
	struct tcp_options_received rx_opt;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 rcv_wnd;
	u32 write_seq; // after the last byte the application queued
	u32 notsent_lowat;
	u32 pushed_seq;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;
	struct sk_buff_head out_of_order_queue;
	struct sk_buff *highest_sack;
	u32 urg_seq;
	int linger2;
	struct tcp_fastopen_request *fastopen_req;



	// ==== tout: fields ====


	// ==== ttim: fields ====


	// ==== tinp: fields ====


	// ==== tlos: fields ====


	// ==== tsta: fields ====


	// ==== tcon: fields ====


	// ==== tip4: fields ====


};

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return (struct tcp_sock *)sk;
}

// STAND-IN: the congestion-control registry maps an algorithm's name to its key (loading the
// algorithm's module if needed); no algorithm is registered until TCP is built.
#define TCP_CA_NAME_MAX 16
#define TCP_CA_UNSPEC 0
extern "C" {
u32 tcp_ca_get_key_by_name(const char *name);
// The algorithm's name in buffer (TCP_CA_NAME_MAX bytes), or none for an unknown key.
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
}
