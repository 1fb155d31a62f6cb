// The connector's callback queue: the list of registered services and their entries' lives.
//
// An entry holds one reference for being on the list and one for each call running through it;
// whichever side drops the last frees it, so a service may be removed while a message is being
// handed to it. The queue counts live entries, and freeing the queue waits for that count to fall.
// queue_lock (bottom halves off) protects queue_list.
#include <norvo/connector.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/delay.h>
#include <norvo/errno.h>
#include <norvo/export.h>

int cn_cb_equal(struct cb_id *i1, struct cb_id *i2)
{
	return i1->idx == i2->idx && i1->val == i2->val;
}

static struct cn_callback_entry *
cn_queue_alloc_callback_entry(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
			      void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp))
{
	struct cn_callback_entry *cbq = (struct cn_callback_entry *)kzalloc(sizeof(*cbq), GFP_KERNEL);

	if (!cbq) {
		pr_err("Failed to create new callback queue.\n");
		return nullptr;
	}
	atomic_set(&cbq->refcnt, 1);
	atomic_inc(&dev->refcnt);
	cbq->pdev = dev;
	strlcpy(cbq->id.name, name, sizeof(cbq->id.name));
	cbq->id.id = *id;
	cbq->callback = callback;
	return cbq;
}

void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
	if (!atomic_dec_and_test(&cbq->refcnt))
		return;
	atomic_dec(&cbq->pdev->refcnt);
	kfree(cbq);
}

int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, struct cb_id *id,
			  void (*callback)(struct cn_msg *msg, struct netlink_skb_parms *nsp))
{
	struct cn_callback_entry *cbq, *__cbq;
	bool found = false;

	cbq = cn_queue_alloc_callback_entry(dev, name, id, callback);
	if (!cbq)
		return -ENOMEM;

	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry(__cbq, &dev->queue_list, callback_entry) {
		if (cn_cb_equal(&__cbq->id.id, id)) {
			found = true;
			break;
		}
	}
	if (!found)
		list_add_tail(&cbq->callback_entry, &dev->queue_list);
	spin_unlock_bh(&dev->queue_lock);

	if (found) {
		cn_queue_release_callback(cbq);
		return -EINVAL;
	}
	cbq->seq = 0;
	cbq->group = cbq->id.id.idx;
	return 0;
}

void cn_queue_del_callback(struct cn_queue_dev *dev, struct cb_id *id)
{
	struct cn_callback_entry *cbq, *n;
	bool found = false;

	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry_safe(cbq, n, &dev->queue_list, callback_entry) {
		if (cn_cb_equal(&cbq->id.id, id)) {
			list_del(&cbq->callback_entry);
			found = true;
			break;
		}
	}
	spin_unlock_bh(&dev->queue_lock);

	if (found)
		cn_queue_release_callback(cbq);
}

struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls)
{
	struct cn_queue_dev *dev = (struct cn_queue_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return nullptr;
	snprintf(dev->name, sizeof(dev->name), "%s", name);
	atomic_set(&dev->refcnt, 0);
	INIT_LIST_HEAD(&dev->queue_list);
	spin_lock_init(&dev->queue_lock);
	dev->nls = nls;
	return dev;
}

void cn_queue_free_dev(struct cn_queue_dev *dev)
{
	struct cn_callback_entry *cbq, *n;
	LIST_HEAD(gone);

	spin_lock_bh(&dev->queue_lock);
	list_splice_init(&dev->queue_list, &gone);
	spin_unlock_bh(&dev->queue_lock);

	// Each unlinked entry still holds the list's reference: dropped here, or the wait below
	// would never end. What is left is held by calls still running.
	list_for_each_entry_safe(cbq, n, &gone, callback_entry) {
		list_del(&cbq->callback_entry);
		cn_queue_release_callback(cbq);
	}
	while (atomic_read(&dev->refcnt)) {
		pr_info("Waiting for %s to become free: refcnt=%d.\n", dev->name,
			atomic_read(&dev->refcnt));
		msleep(1000);
	}
	kfree(dev);
}
