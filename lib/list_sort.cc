// Bottom-up merge sort of a list_head list, stable and without allocation.
//
// part[i] holds a sorted run of 2^i elements (a binary counter of runs); during the sort the list
// is a NULL-terminated chain through next only, and the prev links are rebuilt by the last merge.
#include <norvo/list_sort.h>
#include <norvo/printk.h>
#include <norvo/string.h>

#define MAX_LIST_LENGTH_BITS 20

typedef int (*list_cmp_func)(void *priv, struct list_head *a, struct list_head *b);

// Ties go to a, the older run: that is what keeps the sort stable.
static struct list_head *merge(void *priv, list_cmp_func cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head head, *tail = &head;

	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a = a->next;
		} else {
			tail->next = b;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

// The last merge: also restores prev links and closes the ring through head.
static void merge_and_restore_back_links(void *priv, list_cmp_func cmp, struct list_head *head,
					 struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	while (a && b) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			a = a->next;
		} else {
			tail->next = b;
			b->prev = tail;
			b = b->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;

	do {
		// A long already-sorted tail is relinked without comparisons; calling cmp now and then
		// gives a caller's cmp its chance to yield the processor on huge lists.
		if (unlikely(!++count))
			cmp(priv, tail->next, tail->next);
		tail->next->prev = tail;
		tail = tail->next;
	} while (tail->next);

	tail->next = head;
	head->prev = tail;
}

void list_sort(void *priv, struct list_head *head, list_cmp_func cmp)
{
	struct list_head *part[MAX_LIST_LENGTH_BITS + 1];
	struct list_head *list;
	int lev, max_lev = 0;
	static bool warned;

	if (list_empty(head))
		return;

	memset(part, 0, sizeof(part));
	head->prev->next = NULL;
	list = head->next;

	while (list) {
		struct list_head *cur = list;
		list = list->next;
		cur->next = NULL;

		for (lev = 0; part[lev]; lev++) {
			cur = merge(priv, cmp, part[lev], cur);
			part[lev] = NULL;
		}
		if (lev > max_lev) {
			if (unlikely(lev >= MAX_LIST_LENGTH_BITS)) {
				if (!warned) {
					warned = true;
					printk(KERN_DEBUG "list too long for efficiency\n");
				}
				lev--;
			}
			max_lev = lev;
		}
		part[lev] = cur;
	}

	for (lev = 0; lev < max_lev; lev++)
		if (part[lev])
			list = merge(priv, cmp, part[lev], list);

	merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
