// The kernel connector: the NETLINK_CONNECTOR socket, delivery of user messages to the services
// registered in the callback queue (cn_queue.cc), sending to ports and groups, and
// /proc/net/connector.
//
// cdev is set up once at start-up; cn_already_initialized says whether services may register
// and send. The trust boundary is cn_rx_skb: a user message is checked against the buffer it
// came in before any field of it is used.
#include <norvo/connector.h>
#include <norvo/netlink.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <norvo/skbuff.h>
#include <norvo/proc_fs.h>
#include <norvo/fs.h>
#include <norvo/seq_file.h>
#include <norvo/init.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/export.h>

static struct cn_dev cdev;
static int cn_already_initialized;

int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask)
{
	struct cn_callback_entry *__cbq;
	struct cn_dev *dev = &cdev;
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	size_t size;

	// Before start-up (or after teardown) there is neither a socket nor a queue to ask.
	if (!READ_ONCE(cn_already_initialized))
		return -ENODEV;

	if (!portid && !group) {
		bool found = false;

		spin_lock_bh(&dev->cbdev->queue_lock);
		list_for_each_entry(__cbq, &dev->cbdev->queue_list, callback_entry) {
			if (cn_cb_equal(&__cbq->id.id, &msg->id)) {
				found = true;
				group = __cbq->group;
				break;
			}
		}
		spin_unlock_bh(&dev->cbdev->queue_lock);
		if (!found)
			return -ENODEV;
	}

	if (!portid && !netlink_has_listeners(dev->nls, group))
		return -ESRCH;

	size = sizeof(*msg) + len;
	skb = nlmsg_new(size, gfp_mask);
	if (!skb)
		return -ENOMEM;
	nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)size, 0);
	if (!nlh) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	memcpy(nlmsg_data(nlh), msg, size);
	NETLINK_CB(skb).dst_group = group;

	if (group)
		return netlink_broadcast(dev->nls, skb, portid, group, gfp_mask);
	return netlink_unicast(dev->nls, skb, portid, !gfpflags_allow_blocking(gfp_mask));
}
EXPORT_SYMBOL_GPL(cn_netlink_send_mult);

int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask)
{
	return cn_netlink_send_mult(msg, msg->len, portid, group, gfp_mask);
}
EXPORT_SYMBOL_GPL(cn_netlink_send);

// Hands a checked message to the service registered for its identifier; -ENODEV without one.
static int cn_call_callback(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
	struct cn_callback_entry *i, *cbq = nullptr;
	struct cn_dev *dev = &cdev;
	struct cn_msg *msg = (struct cn_msg *)nlmsg_data(nlh);
	struct netlink_skb_parms *nsp = &NETLINK_CB(skb);

	// The header says how much data follows; the message must really hold it.
	if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(*msg) + msg->len)
		return -EINVAL;

	spin_lock_bh(&dev->cbdev->queue_lock);
	list_for_each_entry(i, &dev->cbdev->queue_list, callback_entry) {
		if (cn_cb_equal(&i->id.id, &msg->id)) {
			atomic_inc(&i->refcnt);
			cbq = i;
			break;
		}
	}
	spin_unlock_bh(&dev->cbdev->queue_lock);

	if (!cbq)
		return -ENODEV;
	cbq->callback(msg, nsp);
	cn_queue_release_callback(cbq);
	return 0;
}

// The socket's input: one user message per buffer. The netlink layer keeps its own reference
// to the buffer for the length of the call; ours covers the callback and is always dropped here.
static void cn_rx_skb(struct sk_buff *skb)
{
	struct nlmsghdr *nlh;
	int len;

	skb = skb_get(skb);
	if (skb->len >= NLMSG_HDRLEN) {
		nlh = (struct nlmsghdr *)skb->data;
		len = nlmsg_len(nlh);
		if (len >= (int)sizeof(struct cn_msg) && skb->len >= nlh->nlmsg_len &&
		    len <= CONNECTOR_MAX_MSG_SIZE)
			cn_call_callback(skb);
	}
	kfree_skb(skb);
}

int cn_add_callback(struct cb_id *id, const char *name,
		    void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp))
{
	if (!READ_ONCE(cn_already_initialized))
		return -EAGAIN;
	return cn_queue_add_callback(cdev.cbdev, name, id, callback);
}
EXPORT_SYMBOL_GPL(cn_add_callback);

void cn_del_callback(struct cb_id *id)
{
	if (!READ_ONCE(cn_already_initialized))
		return;
	cn_queue_del_callback(cdev.cbdev, id);
}
EXPORT_SYMBOL_GPL(cn_del_callback);

static int cn_proc_show(struct seq_file *m, void *)
{
	struct cn_queue_dev *dev = cdev.cbdev;
	struct cn_callback_entry *cbq;

	seq_printf(m, "Name            ID\n");
	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry(cbq, &dev->queue_list, callback_entry)
		seq_printf(m, "%-15s %u:%u\n", cbq->id.name, cbq->id.id.idx, cbq->id.id.val);
	spin_unlock_bh(&dev->queue_lock);
	return 0;
}

static int cn_proc_open(struct inode *, struct file *file)
{
	return single_open(file, cn_proc_show, nullptr);
}

static const struct file_operations cn_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cn_proc_open,
	.release = single_release,
};

static int cn_init(void)
{
	struct cn_dev *dev = &cdev;
	struct netlink_kernel_cfg cfg = {
		.groups = CN_NETLINK_USERS,
		.input = cn_rx_skb,
	};

	dev->groups = CN_NETLINK_USERS;
	dev->input = cn_rx_skb;
	dev->nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, &cfg);
	if (!dev->nls)
		return -EIO;

	dev->cbdev = cn_queue_alloc_dev("cqueue", dev->nls);
	if (!dev->cbdev) {
		netlink_kernel_release(dev->nls);
		return -EINVAL;
	}
	WRITE_ONCE(cn_already_initialized, 1);
	proc_create("connector", 0444, init_net.proc_net, &cn_file_ops);
	return 0;
}

// Built in, the connector is never torn down.
static void __exit __maybe_unused cn_fini(void)
{
	struct cn_dev *dev = &cdev;

	WRITE_ONCE(cn_already_initialized, 0);
	remove_proc_entry("connector", init_net.proc_net);
	cn_queue_free_dev(dev->cbdev);
	netlink_kernel_release(dev->nls);
}

// Before the services that register with it (device level).
subsys_initcall(cn_init);
module_exit(cn_fini);
