// Range arithmetic on a caller-owned array of struct range (az slots). Adding keeps the used
// slots at the front; subtracting may leave empty slots anywhere until clean_sort_range()
// compacts the array. No locking: the array belongs to its caller.
#include <norvo/range.h>
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/sort.h>

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;
	if (nr_range >= az)
		return nr_range;

	range[nr_range].start = start;
	range[nr_range].end = end;
	return nr_range + 1;
}

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
	if (start >= end)
		return nr_range;

	for (int i = 0; i < nr_range; i++) {
		if (!range[i].end)
			continue;
		// Overlapping or touching ranges merge: [1,5) and [5,9) become [1,9).
		if (max(range[i].start, start) > min(range[i].end, end))
			continue;

		start = min(range[i].start, start);
		end = max(range[i].end, end);
		memmove(&range[i], &range[i + 1], (nr_range - (i + 1)) * sizeof(range[i]));
		range[nr_range - 1].start = 0;
		range[nr_range - 1].end = 0;
		nr_range--;
		i--; // the next element moved into this slot
	}
	return add_range(range, az, nr_range, start, end);
}

int subtract_range(struct range *range, int az, u64 start, u64 end)
{
	int ret = 0;

	if (start >= end)
		return 0;

	for (int j = 0; j < az; j++) {
		if (!range[j].end)
			continue;

		if (start <= range[j].start && end >= range[j].end) {
			range[j].start = 0;
			range[j].end = 0;
			continue;
		}
		if (start <= range[j].start && end < range[j].end && range[j].start < end) {
			range[j].start = end;
			continue;
		}
		if (start > range[j].start && end >= range[j].end && range[j].end > start) {
			range[j].end = start;
			continue;
		}
		if (start > range[j].start && end < range[j].end) {
			// Split: the upper piece needs a slot of its own.
			int i;
			for (i = 0; i < az; i++)
				if (range[i].end == 0)
					break;
			if (i < az) {
				range[i].end = range[j].end;
				range[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", __func__);
				ret = -ENOSPC;
			}
			range[j].end = start;
		}
	}
	return ret;
}

static int cmp_range(const void *x1, const void *x2)
{
	const struct range *r1 = (const struct range *)x1, *r2 = (const struct range *)x2;

	// Compared, not subtracted: starts are 64-bit and their difference does not fit an int.
	return (r1->start > r2->start) - (r1->start < r2->start);
}

int clean_sort_range(struct range *range, int az)
{
	int i, j, k = az - 1, nr_range = az;

	// Fill empty slots at the front with used ones from the back.
	for (i = 0; i < k; i++) {
		if (range[i].end)
			continue;
		for (j = k; j > i; j--) {
			if (range[j].end) {
				k = j;
				break;
			}
		}
		if (j == i)
			break;
		range[i].start = range[k].start;
		range[i].end = range[k].end;
		range[k].start = 0;
		range[k].end = 0;
		k--;
	}
	for (i = 0; i < az; i++) {
		if (!range[i].end) {
			nr_range = i;
			break;
		}
	}

	sort(range, nr_range, sizeof(struct range), cmp_range, NULL);
	return nr_range;
}

void sort_range(struct range *range, int nr_range)
{
	sort(range, nr_range, sizeof(struct range), cmp_range, NULL);
}
