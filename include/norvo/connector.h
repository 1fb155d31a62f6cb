// The kernel connector: a message bus between kernel services and user programs over the netlink
// unit NETLINK_CONNECTOR. A service registers a callback under a two-part identifier; messages
// from user space carrying it reach the callback, and services send to one port or broadcast to
// the multicast group numbered like the identifier's idx.
//
// cb_id and cn_msg cross the user-kernel boundary: their sizes and offsets are fixed.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/atomic.h>
#include <norvo/spinlock.h>
#include <norvo/gfp.h>

#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1

// Most data one message may carry (the netlink payload, header included).
#define CONNECTOR_MAX_MSG_SIZE 16384
// Multicast groups of the connector's socket.
#define CN_NETLINK_USERS 26

struct cb_id {
	u32 idx;
	u32 val;
};

struct cn_msg {
	struct cb_id id;
	u32 seq;
	u32 ack;
	u16 len; // of data
	u16 flags;
	u8 data[];
};
static_assert(sizeof(struct cn_msg) == 20);
static_assert(__builtin_offsetof(struct cn_msg, seq) == 8);
static_assert(__builtin_offsetof(struct cn_msg, ack) == 12);
static_assert(__builtin_offsetof(struct cn_msg, len) == 16);
static_assert(__builtin_offsetof(struct cn_msg, flags) == 18);

#define CN_CBQ_NAMELEN 32

struct sock;
struct sk_buff;
struct netlink_skb_parms;

struct cn_callback_id {
	char name[CN_CBQ_NAMELEN];
	struct cb_id id;
};

struct cn_callback_entry {
	struct list_head callback_entry; // (q) on pdev->queue_list
	atomic_t refcnt;                 // the list's reference and each running call's
	struct cn_queue_dev *pdev;
	struct cn_callback_id id;
	void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp);
	u32 seq, group;
};

struct cn_queue_dev {
	atomic_t refcnt; // callback entries alive
	char name[CN_CBQ_NAMELEN];
	struct list_head queue_list; // (q)
	spinlock_t queue_lock;       // q: taken with bottom halves off
	struct sock *nls;
};

struct cn_dev {
	struct cb_id id;
	u32 seq, groups;
	struct sock *nls;
	void (*input)(struct sk_buff *skb);
	struct cn_queue_dev *cbdev;
};

extern "C" {
int cn_add_callback(struct cb_id *id, const char *name,
		    void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp));
void cn_del_callback(struct cb_id *id);
int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask);
int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask);

// The callback queue (drivers/connector/cn_queue.cc).
int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
			  void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp));
void cn_queue_del_callback(struct cn_queue_dev *dev, struct cb_id *id);
void cn_queue_release_callback(struct cn_callback_entry *cbq);
struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls);
void cn_queue_free_dev(struct cn_queue_dev *dev);
int cn_cb_equal(struct cb_id *i1, struct cb_id *i2);
}
