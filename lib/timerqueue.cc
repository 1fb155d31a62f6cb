// Timer queue: the tree orders nodes by expiry (ties to the right, so in arrival order) and next
// always names the leftmost node. A node not queued is marked empty (RB_CLEAR_NODE), which is
// what the misuse checks look at. Callers serialise all operations on one queue.
#include <norvo/timerqueue.h>
#include <norvo/printk.h>
#include <norvo/bug.h>


void timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	struct rb_node **p = &head->head.rb_node, *parent = NULL;

	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

	while (*p) {
		struct timerqueue_node *ptr;

		parent = *p;
		ptr = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < ptr->expires)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&node->node, parent, p);
	rb_insert_color(&node->node, &head->head);

	if (!head->next || node->expires < head->next->expires)
		head->next = node;
}

void timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));

	if (head->next == node) {
		struct rb_node *rbn = rb_next(&node->node);
		head->next = rbn ? rb_entry(rbn, struct timerqueue_node, node) : NULL;
	}
	rb_erase(&node->node, &head->head);
	RB_CLEAR_NODE(&node->node);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return NULL;
	next = rb_next(&node->node);
	if (!next)
		return NULL;
	return container_of(next, struct timerqueue_node, node);
}
