// The protocol registry: proto_register with its slabs and per-namespace in-use counters, and
// /proc/net/protocols. proto_list is guarded by proto_list_mutex, held by a /proc read from
// start to stop.
#include <net/sock.h>
#include <net/net_namespace.h>
#include <norvo/seq_file.h>
#include <norvo/seq_file_net.h>
#include <norvo/proc_fs.h>
#include <norvo/slab.h>
#include <norvo/mutex.h>
#include <norvo/percpu.h>
#include <norvo/bitmap.h>
#include <norvo/module.h>
#include <norvo/string.h>
#include <norvo/init.h>
#include <norvo/export.h>
#include <norvo/printk.h>
#include <norvo/panic.h>
#include <norvo/kernel.h>

// ---- the protocol registry ----------------------------------------------------------------------

static DEFINE_MUTEX(proto_list_mutex);
// Linked through each protocol's node, newest first.
static LIST_HEAD(proto_list);
// A set bit marks a counter slot as taken. The last slot's bit is never set: that slot is shared
// by the protocols that come when the others are used up. Changed only under proto_list_mutex.
static DECLARE_BITMAP(proto_inuse_idx, PROTO_INUSE_NR);

// Changes this CPU's counter without atomic operations, so the caller must not be able to move to
// another CPU meanwhile. One CPU's counter may go negative when a sock is counted in on one CPU
// and out on another; only the sum means anything.
notrace void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
	__this_cpu_add(net->core.inuse[prot->inuse_idx], val);
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_add);

// Adds up the slot over all possible CPUs, since one that is now offline may still hold part of
// the count: 3 on one and -1 on another make 2 socks.
int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
	int cpu, idx = (int)prot->inuse_idx;
	int res = 0;

	for_each_possible_cpu(cpu)
		res += per_cpu_ptr(net->core.inuse, cpu)[idx];
	// The counters keep changing while they are read, so a sum can briefly fall below zero; it is
	// reported as 0.
	return res >= 0 ? res : 0;
}
EXPORT_SYMBOL_GPL(sock_prot_inuse_get);

// Each namespace has its own array, with one int for every slot on every CPU; a protocol uses the
// same index in all of them.
static int sock_inuse_init_net(struct net *net)
{
	net->core.inuse = (int *)__alloc_percpu(sizeof(int) * PROTO_INUSE_NR, sizeof(int));
	return net->core.inuse ? 0 : -ENOMEM;
}

static void sock_inuse_exit_net(struct net *net)
{
	free_percpu(net->core.inuse);
}

static struct pernet_operations net_inuse_ops = {
	.init = sock_inuse_init_net,
	.exit = sock_inuse_exit_net,
};

// Runs at an earlier initcall level than the /proc file's registration below, whose reads need
// these counters. Without them no sock could be counted, so failure stops the boot.
static int __init net_inuse_init(void)
{
	if (register_pernet_subsys(&net_inuse_ops))
		panic("Cannot initialize net inuse counters");
	return 0;
}
core_initcall(net_inuse_init);

// Takes the lowest free slot; with 0 and 1 taken the protocol gets 2. The caller holds
// proto_list_mutex, so that two protocols cannot find the same free bit.
static void assign_proto_idx(struct proto *prot)
{
	prot->inuse_idx = (unsigned int)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
	// The search ends here once all earlier slots are taken. The bit is left clear, so later
	// protocols land here as well and their counts are mixed; registration still succeeds.
	if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
		pr_err("PROTO_INUSE_NR exhausted\n");
		return;
	}
	set_bit(prot->inuse_idx, proto_inuse_idx);
}

static void release_proto_idx(struct proto *prot)
{
	// The shared last slot was never marked, so there is nothing to give back.
	if (prot->inuse_idx != PROTO_INUSE_NR - 1)
		clear_bit(prot->inuse_idx, proto_inuse_idx);
}

// Makes up to three slab caches (socks, request socks, time-wait socks) and then publishes the
// protocol. Any failure undoes what was made and returns -ENOBUFS. Without alloc_slab only the
// list entry and the counter slot are set up. It may sleep.
int proto_register(struct proto *prot, int alloc_slab)
{
	if (alloc_slab) {
		prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0,
					       SLAB_HWCACHE_ALIGN | prot->slab_flags, NULL);
		if (prot->slab == NULL) {
			pr_crit("%s: Can't create sock SLAB cache!\n", prot->name);
			goto out;
		}
		if (prot->rsk_prot != NULL) {
			// The name is built from the protocol's, as in "request_sock_TCP", and is kept beside
			// the cache so that it can be freed once the cache is gone.
			prot->rsk_prot->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s",
							      prot->name);
			if (prot->rsk_prot->slab_name == NULL)
				goto out_free_sock_slab;
			prot->rsk_prot->slab = kmem_cache_create(
				prot->rsk_prot->slab_name, (unsigned int)prot->rsk_prot->obj_size,
				0, 0, NULL);
			if (prot->rsk_prot->slab == NULL) {
				pr_crit("%s: Can't create request sock SLAB cache!\n", prot->name);
				goto out_free_request_sock_slab_name;
			}
		}
		if (prot->twsk_prot != NULL) {
			prot->twsk_prot->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s",
								    prot->name);
			if (prot->twsk_prot->twsk_slab_name == NULL)
				goto out_free_request_sock_slab;
			prot->twsk_prot->twsk_slab = kmem_cache_create(
				prot->twsk_prot->twsk_slab_name, prot->twsk_prot->twsk_obj_size, 0,
				prot->slab_flags, NULL);
			if (prot->twsk_prot->twsk_slab == NULL)
				goto out_free_timewait_sock_slab_name;
		}
	}
	// Publishing comes last, when nothing more can fail, so the error path never has to take the
	// protocol off the list. The index is assigned under the same hold of the mutex, so a /proc
	// read cannot meet a listed protocol without one.
	mutex_lock(&proto_list_mutex);
	list_add(&prot->node, &proto_list);
	assign_proto_idx(prot);
	mutex_unlock(&proto_list_mutex);
	return 0;

// The labels undo the steps in reverse order and each falls through to the next, so a new step
// needs its label at the matching place.
out_free_timewait_sock_slab_name:
	kfree(prot->twsk_prot->twsk_slab_name);
out_free_request_sock_slab:
	// The time-wait steps can fail for a protocol that has no request socks, hence the tests here
	// and below.
	if (prot->rsk_prot && prot->rsk_prot->slab) {
		kmem_cache_destroy(prot->rsk_prot->slab);
		prot->rsk_prot->slab = NULL;
	}
out_free_request_sock_slab_name:
	if (prot->rsk_prot)
		kfree(prot->rsk_prot->slab_name);
out_free_sock_slab:
	kmem_cache_destroy(prot->slab);
	prot->slab = NULL;
out:
	return -ENOBUFS;
}
EXPORT_SYMBOL(proto_register);

// The caller must make sure that no sock of this protocol is left, because its caches are
// destroyed here. Leaving the list first, under the mutex, waits for a running /proc read and
// hides the protocol from later ones.
void proto_unregister(struct proto *prot)
{
	mutex_lock(&proto_list_mutex);
	release_proto_idx(prot);
	list_del(&prot->node);
	mutex_unlock(&proto_list_mutex);

	// Null for a protocol registered without slabs, which then has nothing more to undo.
	if (prot->slab != NULL) {
		kmem_cache_destroy(prot->slab);
		prot->slab = NULL;
	}
	if (prot->rsk_prot != NULL && prot->rsk_prot->slab != NULL) {
		// The cache goes before the string that names it.
		kmem_cache_destroy(prot->rsk_prot->slab);
		kfree(prot->rsk_prot->slab_name);
		prot->rsk_prot->slab = NULL;
	}
	if (prot->twsk_prot != NULL && prot->twsk_prot->twsk_slab != NULL) {
		kmem_cache_destroy(prot->twsk_prot->twsk_slab);
		kfree(prot->twsk_prot->twsk_slab_name);
		prot->twsk_prot->twsk_slab = NULL;
	}
}
EXPORT_SYMBOL(proto_unregister);

// ---- /proc/net/protocols ------------------------------------------------------------------------

static void *proto_seq_start(struct seq_file *, loff_t *pos)
{
	// Taken even when the position is past the end of the list, because seq_file calls stop after
	// each start, whatever start returned. The list therefore cannot change between start and
	// stop.
	mutex_lock(&proto_list_mutex);
	// Position 0 is the list head itself, which the show callback prints as the heading line; the
	// protocols begin at position 1.
	return seq_list_start_head(&proto_list, *pos);
}

static void *proto_seq_next(struct seq_file *, void *v, loff_t *pos)
{
	return seq_list_next(v, &proto_list, pos);
}

static void proto_seq_stop(struct seq_file *, void *)
{
	mutex_unlock(&proto_list_mutex);
}

static char proto_method_implemented(const void *method)
{
	return method == NULL ? 'n' : 'y';
}

// -1 stands for a protocol that keeps no memory account, which differs from an account of 0.
static long sock_prot_memory_allocated(struct proto *proto)
{
	return proto->memory_allocated != NULL ? atomic_long_read(proto->memory_allocated) : -1L;
}

// "NI" marks a protocol without a pressure flag.
static const char *sock_prot_memory_pressure(struct proto *proto)
{
	return proto->memory_pressure != NULL ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

// The socket count is that of the namespace the file was opened in, while memory and pressure
// belong to the protocol as a whole. The order of the y/n columns must match the two-letter
// headings in proto_seq_show.
static void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
	seq_printf(seq,
		   "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
		   "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
		   proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
		   sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto),
		   (unsigned int)proto->max_header, proto->slab == NULL ? "no" : "yes",
		   proto->owner ? proto->owner->name : "kernel", proto_method_implemented((void *)proto->close),
		   proto_method_implemented((void *)proto->connect),
		   proto_method_implemented((void *)proto->disconnect),
		   proto_method_implemented((void *)proto->accept),
		   proto_method_implemented((void *)proto->ioctl),
		   proto_method_implemented((void *)proto->init),
		   proto_method_implemented((void *)proto->destroy),
		   proto_method_implemented((void *)proto->shutdown),
		   proto_method_implemented((void *)proto->setsockopt),
		   proto_method_implemented((void *)proto->getsockopt),
		   proto_method_implemented((void *)proto->sendmsg),
		   proto_method_implemented((void *)proto->recvmsg),
		   proto_method_implemented((void *)proto->sendpage),
		   proto_method_implemented((void *)proto->bind),
		   proto_method_implemented((void *)proto->backlog_rcv),
		   proto_method_implemented((void *)proto->hash),
		   proto_method_implemented((void *)proto->unhash),
		   proto_method_implemented((void *)proto->get_port),
		   proto_method_implemented((void *)proto->enter_memory_pressure));
}

static int proto_seq_show(struct seq_file *seq, void *v)
{
	// The head is not inside a struct proto, so it must be told apart before list_entry is
	// applied.
	if (v == &proto_list)
		seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size",
			   "sockets", "memory", "press", "maxhdr", "slab", "module",
			   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
	else
		proto_seq_printf(seq, list_entry((struct list_head *)v, struct proto, node));
	return 0;
}

static const struct seq_operations proto_seq_ops = {
	.start = proto_seq_start,
	.stop = proto_seq_stop,
	.next = proto_seq_next,
	.show = proto_seq_show,
};

static int proto_seq_open(struct inode *inode, struct file *file)
{
	// Ties the open file to its namespace, which seq_file_net later reads back for the counts;
	// seq_release_net is the matching close.
	return seq_open_net(inode, file, &proto_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations proto_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proto_seq_open,
	.release = seq_release_net,
};

// Creates the file in each namespace's own /proc/net directory. They all list the same protocols,
// but with their own socket counts.
static int proto_init_net(struct net *net)
{
	if (!proc_create("protocols", S_IRUGO, net->proc_net, &proto_seq_fops))
		return -ENOMEM;
	return 0;
}

static void proto_exit_net(struct net *net)
{
	remove_proc_entry("protocols", net->proc_net);
}

static struct pernet_operations proto_net_ops = {
	.init = proto_init_net,
	.exit = proto_exit_net,
};

static int __init proto_init(void)
{
	return register_pernet_subsys(&proto_net_ops);
}
subsys_initcall(proto_init);
