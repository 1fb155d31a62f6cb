// kexec_load: building a loaded image from user segments, and the two image slots.
//
// A normal image's data sit in ordinary pages linked by an entry list until the jump moves them
// into place; a source page is always either its own destination or no destination at all, so
// the moves never overwrite a page whose data are still to be moved. A crash image's data are
// copied straight into the reserved crash region, which nothing else uses.
//
// kexec_mutex (only ever tried) serialises loading, unloading and the execution of either image;
// the slots themselves change by atomic exchange so that the crash path reads them without it.
#include <norvo/kexec.h>
#include <norvo/syscalls.h>
#include <norvo/capability.h>
#include <norvo/mm.h>
#include <norvo/gfp.h>
#include <norvo/highmem.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/uaccess.h>
#include <norvo/printk.h>
#include <norvo/errno.h>
#include <norvo/kernel.h>
#include <norvo/page-flags.h>
#include <norvo/bootmem.h>
#include <norvo/reboot.h>
#include <norvo/cpu.h>
#include <asm/page.h>
#include "kexec_internal.h"

struct kimage *kexec_image;
struct kimage *kexec_crash_image;
DEFINE_MUTEX(kexec_mutex);
bool kexec_in_progress;
int kexec_load_disabled;

// The crash region stays mapped in this kernel's linear map; nothing to map around a load.
void crash_map_reserved_pages(void) {}
void crash_unmap_reserved_pages(void) {}

static struct page *kimage_alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pages = alloc_pages(gfp_mask, order);

	if (pages) {
		unsigned int count = 1u << order;

		set_page_private(pages, order);
		for (unsigned int i = 0; i < count; i++)
			SetPageReserved(pages + i);
	}
	return pages;
}

static void kimage_free_pages(struct page *page)
{
	unsigned int order = (unsigned int)page_private(page);
	unsigned int count = 1u << order;

	for (unsigned int i = 0; i < count; i++)
		ClearPageReserved(page + i);
	__free_pages(page, order);
}

static void kimage_free_page_list(struct list_head *list)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		kimage_free_pages(page);
	}
}

// Trust boundary: the segment records come from user space. Every end is computed in 64 bits,
// so that a segment whose 32-bit end would wrap past zero cannot pass the range checks and then
// be filled far outside them.
int kimage_check_segments(const struct kimage *image, const struct resource *crash)
{
	unsigned long nr = image->nr_segments;

	for (unsigned long i = 0; i < nr; i++) {
		u64 mstart = image->segment[i].mem;
		u64 mend = mstart + image->segment[i].memsz;

		if ((mstart & ~PAGE_MASK) || (mend & ~PAGE_MASK))
			return -EADDRNOTAVAIL;
		if (mend > KEXEC_DESTINATION_MEMORY_LIMIT)
			return -EADDRNOTAVAIL;
		// Destinations the machine does not have would be written by the jump blindly.
		if (image->type != KEXEC_TYPE_CRASH && mend > ((u64)max_pfn << PAGE_SHIFT))
			return -EADDRNOTAVAIL;
	}
	for (unsigned long i = 0; i < nr; i++) {
		u64 mstart = image->segment[i].mem;
		u64 mend = mstart + image->segment[i].memsz;

		for (unsigned long j = 0; j < i; j++) {
			u64 pstart = image->segment[j].mem;
			u64 pend = pstart + image->segment[j].memsz;

			if (mend > pstart && mstart < pend)
				return -EINVAL;
		}
	}
	for (unsigned long i = 0; i < nr; i++)
		if (image->segment[i].bufsz > image->segment[i].memsz)
			return -EINVAL;
	if (image->type == KEXEC_TYPE_CRASH) {
		for (unsigned long i = 0; i < nr; i++) {
			u64 mstart = image->segment[i].mem;
			u64 mend = mstart + image->segment[i].memsz;

			if (!image->segment[i].memsz)
				continue;
			if (mstart < crash->start || mend - 1 > crash->end || crash->end <= crash->start)
				return -EADDRNOTAVAIL;
		}
	}
	return 0;
}

static bool kimage_overlaps_segment(const struct kimage *image, u64 start, u64 end)
{
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		u64 mstart = image->segment[i].mem;
		u64 mend = mstart + image->segment[i].memsz;

		if (end > mstart && start < mend)
			return true;
	}
	return false;
}

static struct page *kimage_alloc_normal_control_pages(struct kimage *image, unsigned int order)
{
	LIST_HEAD(extra_pages);
	struct page *pages = NULL;
	u64 size = (u64)PAGE_SIZE << order;

	do {
		pages = kimage_alloc_pages(GFP_KERNEL, order);
		if (!pages)
			break;
		u64 addr = (u64)page_to_pfn(pages) << PAGE_SHIFT;
		u64 eaddr = addr + size;

		if (eaddr > KEXEC_CONTROL_MEMORY_LIMIT - PAGE_SIZE ||
		    kimage_overlaps_segment(image, addr, eaddr)) {
			list_add(&pages->lru, &extra_pages);
			pages = NULL;
		}
	} while (!pages);
	if (pages)
		list_add(&pages->lru, &image->control_pages);
	kimage_free_page_list(&extra_pages);
	return pages;
}

static struct page *kimage_alloc_crash_control_pages(struct kimage *image, unsigned int order)
{
	u64 size = (u64)PAGE_SIZE << order;
	u64 hole_start = (image->control_page + (size - 1)) & ~(size - 1);
	u64 hole_end = hole_start + size - 1;

	while (hole_end <= crashk_res.end) {
		bool moved = false;

		if (hole_end > KEXEC_CONTROL_MEMORY_LIMIT)
			return NULL;
		for (unsigned long i = 0; i < image->nr_segments; i++) {
			u64 mstart = image->segment[i].mem;
			u64 mend = mstart + image->segment[i].memsz - 1;

			if (!image->segment[i].memsz || hole_end < mstart || hole_start > mend)
				continue;
			hole_start = (mend + (size - 1)) & ~(size - 1);
			hole_end = hole_start + size - 1;
			moved = true;
			break;
		}
		if (!moved) {
			image->control_page = (unsigned long)hole_end;
			return pfn_to_page((unsigned long)(hole_start >> PAGE_SHIFT));
		}
	}
	return NULL;
}

static struct page *kimage_alloc_control_pages(struct kimage *image, unsigned int order)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_alloc_crash_control_pages(image, order);
	return kimage_alloc_normal_control_pages(image, order);
}

static int kimage_add_entry(struct kimage *image, kimage_entry_t entry)
{
	if (*image->entry != 0)
		image->entry++;
	if (image->entry == image->last_entry) {
		struct page *page = kimage_alloc_page(image, GFP_KERNEL, KIMAGE_NO_DEST);

		if (!page)
			return -ENOMEM;
		kimage_entry_t *ind_page = (kimage_entry_t *)page_address(page);

		*image->entry = (kimage_entry_t)(page_to_phys(page)) | IND_INDIRECTION;
		image->entry = ind_page;
		image->last_entry = ind_page + ((PAGE_SIZE / sizeof(kimage_entry_t)) - 1);
	}
	*image->entry = entry;
	image->entry++;
	*image->entry = 0;
	return 0;
}

static void kimage_terminate(struct kimage *image)
{
	if (*image->entry != 0)
		image->entry++;
	*image->entry = IND_DONE;
}

#define for_each_kimage_entry(image, ptr, entry)                                             \
	for (ptr = &image->head; (entry = *ptr) && !(entry & IND_DONE);                      \
	     ptr = (entry & IND_INDIRECTION) ? (kimage_entry_t *)phys_to_virt(entry & PAGE_MASK) \
					     : ptr + 1)

static kimage_entry_t *kimage_dst_used(struct kimage *image, unsigned long page)
{
	kimage_entry_t *ptr, entry;
	unsigned long destination = 0;

	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_DESTINATION)
			destination = entry & PAGE_MASK;
		else if (entry & IND_SOURCE) {
			if (page == destination)
				return ptr;
			destination += PAGE_SIZE;
		}
	}
	return NULL;
}

struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination)
{
	struct page *page = NULL;

	// A page set aside earlier because it is this very destination.
	list_for_each_entry(page, &image->dest_pages, lru) {
		if (page_to_phys(page) == destination) {
			list_del(&page->lru);
			return page;
		}
	}
	page = NULL;
	for (;;) {
		kimage_entry_t *old;

		page = kimage_alloc_pages(gfp_mask, 0);
		if (!page)
			return NULL;
		if ((u64)page_to_pfn(page) > (KEXEC_SOURCE_MEMORY_LIMIT >> PAGE_SHIFT) ||
		    (u64)page_to_phys(page) >= KEXEC_DESTINATION_MEMORY_LIMIT) {
			list_add(&page->lru, &image->unusable_pages);
			continue;
		}
		unsigned long addr = (unsigned long)page_to_phys(page);

		if (addr == destination)
			break;
		if (!kimage_overlaps_segment(image, addr, (u64)addr + PAGE_SIZE))
			break;
		// The page is some segment's destination. If an earlier source page goes there, this
		// page takes over its data and the earlier page, no destination, is used instead.
		old = kimage_dst_used(image, addr);
		if (old) {
			struct page *old_page = pfn_to_page((*old & PAGE_MASK) >> PAGE_SHIFT);
			void *src = kmap_atomic(old_page);
			void *dst = kmap_atomic(page);

			memcpy(dst, src, PAGE_SIZE);
			kunmap_atomic(dst);
			kunmap_atomic(src);
			*old = addr | (*old & ~PAGE_MASK);
			if (!(gfp_mask & __GFP_HIGHMEM) && PageHighMem(old_page)) {
				kimage_free_pages(old_page);
				continue;
			}
			page = old_page;
			break;
		}
		list_add(&page->lru, &image->dest_pages);
	}
	return page;
}

static int kimage_load_normal_segment(struct kimage *image, struct kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	const unsigned char __user *buf = (const unsigned char __user *)segment->buf;
	int result;

	result = kimage_add_entry(image, (maddr & PAGE_MASK) | IND_DESTINATION);
	if (result < 0)
		return result;
	while (mbytes) {
		struct page *page = kimage_alloc_page(image, GFP_HIGHUSER, maddr);
		size_t uchunk, mchunk;
		char *ptr;

		if (!page)
			return -ENOMEM;
		result = kimage_add_entry(image, (kimage_entry_t)page_to_phys(page) | IND_SOURCE);
		if (result < 0)
			return result;
		ptr = (char *)kmap(page);
		memset(ptr, 0, PAGE_SIZE);
		ptr += maddr & ~PAGE_MASK;
		mchunk = min_t(size_t, mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
		uchunk = min(ubytes, mchunk);
		result = uchunk && copy_from_user(ptr, buf, uchunk) ? -EFAULT : 0;
		kunmap(page);
		if (result)
			return result;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

static int kimage_load_crash_segment(struct kimage *image, struct kexec_segment *segment)
{
	unsigned long maddr = segment->mem;
	size_t ubytes = segment->bufsz, mbytes = segment->memsz;
	const unsigned char __user *buf = (const unsigned char __user *)segment->buf;

	(void)image;
	while (mbytes) {
		struct page *page = pfn_to_page(maddr >> PAGE_SHIFT);
		size_t mchunk = min_t(size_t, mbytes, PAGE_SIZE - (maddr & ~PAGE_MASK));
		size_t uchunk = min(ubytes, mchunk);
		char *ptr = (char *)kmap(page);
		int result;

		// The part beyond the data is zeroed, not left with what the region held before.
		if (mchunk > uchunk)
			memset(ptr + (maddr & ~PAGE_MASK) + uchunk, 0, mchunk - uchunk);
		result = uchunk && copy_from_user(ptr + (maddr & ~PAGE_MASK), buf, uchunk) ? -EFAULT
											   : 0;
		kunmap(page);
		if (result)
			return result;
		ubytes -= uchunk;
		maddr += mchunk;
		buf += mchunk;
		mbytes -= mchunk;
	}
	return 0;
}

static int kimage_load_segment(struct kimage *image, struct kexec_segment *segment)
{
	if (image->type == KEXEC_TYPE_CRASH)
		return kimage_load_crash_segment(image, segment);
	return kimage_load_normal_segment(image, segment);
}

static void kimage_free_entry(kimage_entry_t entry)
{
	kimage_free_pages(pfn_to_page(entry >> PAGE_SHIFT));
}

void kimage_free(struct kimage *image)
{
	kimage_entry_t *ptr, entry, ind = 0;

	if (!image)
		return;
	kimage_free_page_list(&image->dest_pages);
	kimage_free_page_list(&image->unusable_pages);
	for_each_kimage_entry(image, ptr, entry) {
		if (entry & IND_INDIRECTION) {
			// The previous indirection page is freed once its successor has been reached.
			if (ind & IND_INDIRECTION)
				kimage_free_entry(ind);
			ind = entry;
		} else if (entry & IND_SOURCE) {
			kimage_free_entry(entry);
		}
	}
	if (ind & IND_INDIRECTION)
		kimage_free_entry(ind);
	machine_kexec_cleanup(image);
	kimage_free_page_list(&image->control_pages);
	kfree(image);
}

// Builds an image from the segment records (already in kernel memory) without loading any data.
int kimage_alloc_init(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		      const struct kexec_segment *segments, unsigned long flags)
{
	bool kexec_on_panic = flags & KEXEC_ON_CRASH;
	struct kimage *image;
	int ret;

	if (kexec_on_panic && (entry < crashk_res.start || entry > crashk_res.end ||
			       crashk_res.end <= crashk_res.start))
		return -EADDRNOTAVAIL;
	image = (struct kimage *)kzalloc(sizeof(*image), GFP_KERNEL);
	if (!image)
		return -ENOMEM;
	image->head = 0;
	image->entry = &image->head;
	image->last_entry = &image->head;
	image->control_page = ~0UL;
	image->start = entry;
	INIT_LIST_HEAD(&image->control_pages);
	INIT_LIST_HEAD(&image->dest_pages);
	INIT_LIST_HEAD(&image->unusable_pages);
	image->nr_segments = nr_segments;
	memcpy(image->segment, segments, nr_segments * sizeof(*segments));
	if (kexec_on_panic)
		image->type = KEXEC_TYPE_CRASH;
	ret = kimage_check_segments(image, &crashk_res);
	if (ret)
		goto out_free_image;
	if (kexec_on_panic)
		image->control_page = (unsigned long)crashk_res.start;

	ret = -ENOMEM;
	image->control_code_page = kimage_alloc_control_pages(image, 0);
	if (!image->control_code_page) {
		pr_err("kexec: Could not allocate control_code_buffer\n");
		goto out_free_image;
	}
	if (!kexec_on_panic) {
		image->swap_page = kimage_alloc_control_pages(image, 0);
		if (!image->swap_page) {
			pr_err("kexec: Could not allocate swap buffer\n");
			goto out_free_control_pages;
		}
	}
	*rimage = image;
	return 0;

out_free_control_pages:
	kimage_free_page_list(&image->control_pages);
out_free_image:
	kfree(image);
	return ret;
}

int do_kexec_load(unsigned long entry, unsigned long nr_segments,
		  const struct kexec_segment *segments, unsigned long flags)
{
	struct kimage **dest_image, *image = NULL;
	int result;

	dest_image = (flags & KEXEC_ON_CRASH) ? &kexec_crash_image : &kexec_image;
	if (nr_segments == 0) {
		kimage_free(xchg(dest_image, (struct kimage *)NULL));
		return 0;
	}
	if (flags & KEXEC_ON_CRASH) {
		// No half-written crash image may stay installed while the region is rewritten.
		kimage_free(xchg(&kexec_crash_image, (struct kimage *)NULL));
		crash_map_reserved_pages();
	}
	result = kimage_alloc_init(&image, entry, nr_segments, segments, flags);
	if (result)
		goto out;
	result = machine_kexec_prepare(image);
	if (result)
		goto out;
	for (unsigned long i = 0; i < nr_segments; i++) {
		result = kimage_load_segment(image, &image->segment[i]);
		if (result)
			goto out;
	}
	kimage_terminate(image);
	image = xchg(dest_image, image);
out:
	if (flags & KEXEC_ON_CRASH)
		crash_unmap_reserved_pages();
	kimage_free(image);
	return result;
}

SYSCALL_DEFINE4(kexec_load, unsigned long, entry, unsigned long, nr_segments,
		struct kexec_segment __user *, segments, unsigned long, flags)
{
	struct kexec_segment ksegments[KEXEC_SEGMENT_MAX];
	int result;

	if (!capable(CAP_SYS_BOOT) || kexec_load_disabled)
		return -EPERM;
	if ((flags & KEXEC_FLAGS) != (flags & ~KEXEC_ARCH_MASK))
		return -EINVAL;
	if ((flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_386 &&
	    (flags & KEXEC_ARCH_MASK) != KEXEC_ARCH_DEFAULT)
		return -EINVAL;
	if (nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	if (nr_segments &&
	    copy_from_user(ksegments, segments, nr_segments * sizeof(ksegments[0])))
		return -EFAULT;
	if (!mutex_trylock(&kexec_mutex))
		return -EBUSY;
	result = do_kexec_load(entry, nr_segments, ksegments, flags);
	mutex_unlock(&kexec_mutex);
	return result;
}

// The reboot command's half: the machine goes down as for a restart, then jumps instead of
// resetting. Returns only when the jump could not start.
int kernel_kexec(void)
{
	int error = 0;

	if (!mutex_trylock(&kexec_mutex))
		return -EBUSY;
	if (!kexec_image) {
		error = -EINVAL;
		goto unlock;
	}
	kexec_in_progress = true;
	kernel_restart_prepare(NULL);
	migrate_to_reboot_cpu();
	// The other CPUs are stopped below, not taken off line; nothing may refuse that now.
	cpu_hotplug_enable();
	pr_emerg("kexec: Starting new kernel\n");
	machine_shutdown();
	machine_kexec(kexec_image);
unlock:
	mutex_unlock(&kexec_mutex);
	return error;
}
