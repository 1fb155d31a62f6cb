// The wake-up walk over a wait queue's entries, shared by the queue calls of wait.cc and by the
// sync wake-up, which the scheduler's core makes so that the wake-up of each entry is inline.
#pragma once
#include <norvo/wait.h>
#include <norvo/list.h>
#include <norvo/poll.h>

// Every sleep on a pipe, socket or poll passes through the unlink below (and the insertion of
// prepare_to_wait_inline). It is made under the queue's lock and only for an entry the wake-up
// walk found on the queue, which rules out what the checked primitive looks for; its call costs
// more than the link.
static __always_inline void wait_unlink_init(wait_queue_t *wait)
{
	__list_del(wait->task_list.prev, wait->task_list.next);
	INIT_LIST_HEAD(&wait->task_list);
}

static_assert(WAKE_KEY_DATA_BITS == (POLLIN | POLLERR), "a data entry's wake-up filter");

// Non-exclusive entries never stop the walk; each exclusive one that was woken spends one of
// nr_exclusive, and 0 wakes everybody. Inline: the pipe and socket wake-ups pass through here on
// every transfer.
//
// inline_autoremove: the walk makes an autoremove_wake_function entry's (DEFINE_WAIT's) wake-up
// itself through wake(task, mode, wake_flags), without the call through the entry's pointer and
// the wake function's frame; so does a data_wake_function entry (a socket reader's) for a key
// that lets it wake, where the filter's refusal is left to the call. inline_default: so does a
// default_wake_function entry (DECLARE_WAITQUEUE's: an epoll or completion waiter's), which stays
// queued; left out of the sync walk, whose entries are nearly all of the other two kinds and whose
// registers the further test would take. For the sync wake-ups of
// pipes and sockets, whose readers and writers sleep so; elsewhere (bit and I/O waits, with wake functions of their own) the test
// would only add to each wake-up.
template <bool inline_autoremove = false, bool inline_default = false,
	  typename Wake = decltype(nullptr)>
static __always_inline void __wake_up_common(wait_queue_head_t *q, unsigned int mode,
					     int nr_exclusive, int wake_flags, void *key,
					     Wake wake = nullptr)
{
	struct list_head *head = &q->task_list;
	wait_queue_t *curr, *next;

	// The safe walk, with the next entry read only once the entry is known not to be the head:
	// the end of a queue of one, where nearly every walk ends, then takes no load of the head's
	// next.
	for (curr = list_first_entry(head, wait_queue_t, task_list); &curr->task_list != head;
	     curr = next) {
		unsigned flags = curr->flags;
		int woken;

		next = list_next_entry(curr, task_list);

		if constexpr (inline_autoremove) {
			wait_queue_func_t func = curr->func;

			// One call of wake for every kind: each call is the whole wake-up in line.
			if (likely(func == autoremove_wake_function ||
				   (func == data_wake_function && wake_key_wants_data(key)) ||
				   (inline_default && func == default_wake_function))) {
				woken = wake((struct task_struct *)curr->private_, mode, wake_flags);
				if (woken && (!inline_default || func != default_wake_function))
					wait_unlink_init(curr);
			} else {
				woken = func(curr, mode, wake_flags, key);
			}
		} else {
			woken = curr->func(curr, mode, wake_flags, key);
		}
		if (woken && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}
