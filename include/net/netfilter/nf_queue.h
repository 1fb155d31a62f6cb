// Packets that a hook queued to user space: the entry the queue handler holds for each, and the
// single queue handler that a module registers.
//
// Between nf_queue and nf_reinject an entry belongs to the handler, which keeps it on its own
// lists; the entry holds references on the queueing hook's module, the devices and the socket.
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/netfilter.h>

struct net;
struct sk_buff;

// One queued packet; the family's routing keys (route_key_size bytes) follow the record.
struct nf_queue_entry {
	struct list_head list; // the handler's
	struct sk_buff *skb;
	unsigned int id; // the handler's
	struct nf_hook_ops *elem; // the hook that asked to queue
	struct nf_hook_state state;
	u16 size; // of the record and the routing keys
};

static inline void *nf_queue_entry_reroute(const struct nf_queue_entry *entry)
{
	return (void *)(entry + 1);
}

// The queue handler: outfn takes the entry (0) or refuses it (negative error, the entry stays
// the caller's); nf_hook_drop drops every held entry of a hook that is going away.
struct nf_queue_handler {
	int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
	void (*nf_hook_drop)(struct net *net, struct nf_hook_ops *ops);
};

extern "C" {
// Replaces (with a warning) a handler already registered.
void nf_register_queue_handler(const struct nf_queue_handler *qh);
// Returns once no packet path sees the handler.
void nf_unregister_queue_handler(void);

// Hands a packet to the handler: 0, -ESRCH (no handler), -ENOENT (no family helpers), -ENOMEM,
// -ECANCELED (the hook's module is going away) or the handler's error; on failure the packet
// is still the caller's.
int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, struct nf_hook_state *state,
	     unsigned int queuenum);
// User space's verdict on a queued packet: continues the traversal, or frees the packet, and
// frees the entry.
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);

bool nf_queue_entry_get_refs(struct nf_queue_entry *entry);
void nf_queue_entry_release_refs(struct nf_queue_entry *entry);
// Asks the handler to drop, in every namespace, what it holds for `ops`.
void nf_queue_nf_hook_drop(struct nf_hook_ops *ops);
}
