// Fan-out groups of packet sockets: one receive hook for a group of sockets bound alike, handing
// each frame to exactly one linked member chosen by the group's mode.
//
// fanout_mutex covers the list of groups, every join and leave. A join also holds the socket
// lock and the socket's bind_lock throughout, so that a concurrent bind or device event cannot
// rehook the socket between the checks and the linking (a member left hooked on its own would
// outlive its group). arr and num_members change under the group's lock; the receive path reads
// them without it, under RCU; rollover cursors are hints written without locking.
#include "internal.h"

#include <norvo/errno.h>
#include <norvo/flow_dissector.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/smp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/sock.h>

static DEFINE_MUTEX(fanout_mutex);
static LIST_HEAD(fanout_list);

// Flag bits of the group's flags byte (the join value's bits 24-31).
#define FANOUT_F_ROLLOVER (PACKET_FANOUT_FLAG_ROLLOVER >> 8)
#define FANOUT_F_DEFRAG (PACKET_FANOUT_FLAG_DEFRAG >> 8)

static bool fanout_has_room(struct packet_sock *po, struct sk_buff *skb)
{
	if (po->rx_ring.pg_vec)
		return packet_ring_has_room(po);
	return packet_rcv_has_room_plain(&po->sk, skb);
}

static unsigned int fanout_scale(u32 v, unsigned int num)
{
	return (unsigned int)(((u64)v * num) >> 32);
}

#define FANOUT_NO_SKIP (~0u)

// From the cursor of idx, the first member other than skip with room; idx when none has.
static unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb,
					  unsigned int idx, unsigned int skip, unsigned int num)
{
	unsigned int i, j;

	i = j = min_t(unsigned int, (unsigned int)READ_ONCE(f->next[idx]), num - 1);
	do {
		if (i != skip && fanout_has_room(pkt_sk(f->arr[i]), skb)) {
			if (i != j)
				WRITE_ONCE(f->next[idx], (int)i);
			return i;
		}
		if (++i == num)
			i = 0;
	} while (i != j);
	return idx;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev)
{
	struct packet_fanout *f = (struct packet_fanout *)pt->af_packet_priv;
	unsigned int num = READ_ONCE(f->num_members);
	struct packet_sock *po;
	unsigned int idx;

	if (!net_eq(dev_net(dev), f->net) || !num) {
		kfree_skb(skb);
		return 0;
	}
	if ((f->flags & FANOUT_F_DEFRAG) && skb->protocol == htons(ETH_P_IP)) {
		skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
		if (!skb)
			return 0;
	}

	switch (f->type) {
	case PACKET_FANOUT_HASH:
	default:
		idx = fanout_scale(skb_get_hash(skb), num);
		break;
	case PACKET_FANOUT_LB:
		idx = (unsigned int)atomic_inc_return(&f->rr_cur) % num;
		break;
	case PACKET_FANOUT_CPU:
		idx = (unsigned int)smp_processor_id() % num;
		break;
	case PACKET_FANOUT_RND:
		idx = fanout_scale(prandom_u32(), num);
		break;
	case PACKET_FANOUT_QM:
		idx = (unsigned int)skb->queue_mapping % num;
		break;
	case PACKET_FANOUT_ROLLOVER:
		idx = fanout_demux_rollover(f, skb, 0, FANOUT_NO_SKIP, num);
		break;
	}
	if ((f->flags & FANOUT_F_ROLLOVER) && !fanout_has_room(pkt_sk(f->arr[idx]), skb))
		idx = fanout_demux_rollover(f, skb, idx, idx, num);

	po = pkt_sk(f->arr[idx]);
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

void __fanout_link(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;

	spin_lock(&f->lock);
	f->arr[f->num_members] = sk;
	smp_wmb();
	f->num_members++;
	spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	unsigned int i;

	spin_lock(&f->lock);
	for (i = 0; i < f->num_members; i++) {
		if (f->arr[i] == sk)
			break;
	}
	BUG_ON(i >= f->num_members);
	f->arr[i] = f->arr[f->num_members - 1];
	f->num_members--;
	spin_unlock(&f->lock);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
	// The core asks for every sending socket, of whatever family.
	if (sk->sk_family != PF_PACKET)
		return false;
	return ptype->af_packet_priv == (void *)pkt_sk(sk)->fanout;
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f, *match = nullptr, *newf = nullptr;
	u8 type = type_flags & 0xff;
	u8 flags = (u8)(type_flags >> 8);
	int err;

	switch (type) {
	case PACKET_FANOUT_ROLLOVER:
		if (flags & FANOUT_F_ROLLOVER)
			return -EINVAL;
		break;
	case PACKET_FANOUT_HASH:
	case PACKET_FANOUT_LB:
	case PACKET_FANOUT_CPU:
	case PACKET_FANOUT_RND:
	case PACKET_FANOUT_QM:
		break;
	default:
		return -EINVAL;
	}

	lock_sock(sk);
	mutex_lock(&fanout_mutex);

	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && net_eq(f->net, sock_net(sk))) {
			match = f;
			break;
		}
	}
	err = -EINVAL;
	if (match && match->flags != flags)
		goto out;
	if (!match) {
		err = -ENOMEM;
		newf = (struct packet_fanout *)kzalloc(sizeof(*newf), GFP_KERNEL);
		if (!newf)
			goto out;
	}

	spin_lock(&po->bind_lock);
	err = -EINVAL;
	if (!po->running)
		goto out_unlock;
	err = -EALREADY;
	if (po->fanout)
		goto out_unlock;

	if (!match) {
		match = newf;
		newf = nullptr;
		match->net = sock_net(sk);
		match->id = id;
		match->type = type;
		match->flags = flags;
		atomic_set(&match->rr_cur, 0);
		INIT_LIST_HEAD(&match->list);
		spin_lock_init(&match->lock);
		atomic_set(&match->sk_ref, 0);
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		match->prot_hook.id_match = match_fanout_group;
		dev_add_pack(&match->prot_hook);
		list_add(&match->list, &fanout_list);
	}
	err = -EINVAL;
	if (match->type == type && match->prot_hook.type == po->prot_hook.type &&
	    match->prot_hook.dev == po->prot_hook.dev) {
		err = -ENOSPC;
		if (atomic_read(&match->sk_ref) < PACKET_FANOUT_MAX_MEMBERS) {
			__dev_remove_pack(&po->prot_hook);
			po->fanout = match;
			atomic_inc(&match->sk_ref);
			__fanout_link(sk, po);
			err = 0;
		}
	}
out_unlock:
	spin_unlock(&po->bind_lock);
out:
	mutex_unlock(&fanout_mutex);
	release_sock(sk);
	kfree(newf);
	return err;
}

// At release, after the socket was unhooked (and so unlinked from arr).
void fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f;

	mutex_lock(&fanout_mutex);
	f = po->fanout;
	if (f) {
		po->fanout = nullptr;
		if (atomic_dec_and_test(&f->sk_ref)) {
			list_del(&f->list);
			if (f->prot_hook.func)
				dev_remove_pack(&f->prot_hook);
			kfree(f);
		}
	}
	mutex_unlock(&fanout_mutex);
}

// A device is going away: groups hooked on it unhook (the device's handler lists must be empty
// before it is freed); their members already lose their binding through the socket's own event.
void fanout_dev_unregister(struct net_device *dev)
{
	struct packet_fanout *f;

	mutex_lock(&fanout_mutex);
	list_for_each_entry(f, &fanout_list, list) {
		if (f->prot_hook.dev == dev && f->prot_hook.func) {
			dev_remove_pack(&f->prot_hook); // waits for receivers still in the hook
			f->prot_hook.func = nullptr; // no longer registered
			f->prot_hook.dev = nullptr;
		}
	}
	mutex_unlock(&fanout_mutex);
}
