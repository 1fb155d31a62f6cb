// The kexec core's pieces shared with the crash code and the tests.
#pragma once
#include <norvo/kexec.h>
#include <norvo/gfp.h>

#define KIMAGE_NO_DEST (-1UL)

extern "C" {
int kimage_check_segments(const struct kimage *image, const struct resource *crash);
int kimage_alloc_init(struct kimage **rimage, unsigned long entry, unsigned long nr_segments,
		      const struct kexec_segment *segments, unsigned long flags);
struct page *kimage_alloc_page(struct kimage *image, gfp_t gfp_mask, unsigned long destination);
void kimage_free(struct kimage *image);
// The load behind the system call, with the segment records already copied in and kexec_mutex
// held.
int do_kexec_load(unsigned long entry, unsigned long nr_segments,
		  const struct kexec_segment *segments, unsigned long flags);
}
