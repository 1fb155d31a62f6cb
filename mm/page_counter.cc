// Hierarchical page counters. A charge is added at every level before any level is tested,
// so concurrent chargers never see a parent below the sum of its children.
#include <norvo/page_counter.h>
#include <norvo/cmdline.h>
#include <norvo/sched.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/bug.h>
#include <norvo/kernel.h>

void page_counter_cancel(struct page_counter *counter, unsigned long nr_pages)
{
	long new_count = atomic_long_add_return(-(long)nr_pages, &counter->count);

	// An uncharge without its charge is a bug elsewhere; the count stays as computed so that
	// the imbalance shows in the files.
	WARN_ON_ONCE(new_count < 0);
}

void page_counter_charge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent) {
		unsigned long new_count =
			(unsigned long)atomic_long_add_return((long)nr_pages, &c->count);

		if (new_count > c->watermark)
			c->watermark = new_count;
	}
}

int page_counter_try_charge(struct page_counter *counter, unsigned long nr_pages,
			    struct page_counter **fail)
{
	struct page_counter *c;

	for (c = counter; c; c = c->parent) {
		long new_count = atomic_long_add_return((long)nr_pages, &c->count);

		if ((unsigned long)new_count > c->limit) {
			atomic_long_sub((long)nr_pages, &c->count);
			c->failcnt++;
			*fail = c;
			goto failed;
		}
		if ((unsigned long)new_count > c->watermark)
			c->watermark = (unsigned long)new_count;
	}
	return 0;

failed:
	for (struct page_counter *u = counter; u != c; u = u->parent)
		page_counter_cancel(u, nr_pages);
	return -ENOMEM;
}

void page_counter_uncharge(struct page_counter *counter, unsigned long nr_pages)
{
	for (struct page_counter *c = counter; c; c = c->parent)
		page_counter_cancel(c, nr_pages);
}

int page_counter_limit(struct page_counter *counter, unsigned long limit)
{
	for (;;) {
		unsigned long old, count = page_counter_read(counter);

		// A charger between the read and the exchange may pass the new limit: the count is
		// read again after it, and the old limit comes back if it grew.
		if (count > limit)
			return -EBUSY;
		old = __atomic_exchange_n(&counter->limit, limit, __ATOMIC_SEQ_CST);
		if (page_counter_read(counter) <= count)
			return 0;
		counter->limit = old;
		cond_resched();
	}
}

int page_counter_memparse(const char *buf, const char *max, unsigned long *nr_pages)
{
	char *end;
	unsigned long long bytes;

	if (!strcmp(buf, max)) {
		*nr_pages = PAGE_COUNTER_MAX;
		return 0;
	}
	bytes = memparse(buf, &end);
	if (*end != '\0' || end == buf)
		return -EINVAL;
	*nr_pages = (unsigned long)min_t(unsigned long long, bytes / PAGE_SIZE, PAGE_COUNTER_MAX);
	return 0;
}
