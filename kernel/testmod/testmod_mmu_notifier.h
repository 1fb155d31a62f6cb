// The observer module's record of what one address space told it, for the suite that loads it
// (mm/mmu_notifier_test.cc): each callback appends one event, in the order they came.
#pragma once
#include <norvo/types.h>

enum mmn_event_kind {
	MMN_RELEASE = 1,
	MMN_CLEAR_FLUSH_YOUNG,
	MMN_TEST_YOUNG,
	MMN_CHANGE_PTE,
	MMN_INVALIDATE_PAGE,
	MMN_RANGE_START,
	MMN_RANGE_END,
	MMN_RANGE,
};

struct mmn_event {
	u8 kind;
	unsigned long start, end; // an address alone is start, with end 0
};

#define MMN_OBSERVER_EVENTS 32

struct mmn_observer;

// attach: an observer registered on mm (an error pointer if registration fails);
// events: copies up to max events and clears the record, returning how many were recorded
// (more than max when some were lost); detach: unregisters and frees.
typedef struct mmn_observer *mmn_observer_attach_t(struct mm_struct *mm);
typedef unsigned int mmn_observer_events_t(struct mmn_observer *o, struct mmn_event *ev,
					   unsigned int max);
typedef void mmn_observer_detach_t(struct mmn_observer *o);
