// Bitmap area search for IOMMU-style tables, with a boundary that a run of entries must not cross.
#pragma once
#include <norvo/types.h>

extern "C" {
// True when a run of nr entries at index (offset by shift) would cross a multiple of
// boundary_size, which must be a non-zero power of two.
int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
			   unsigned long boundary_size);
// Finds and sets nr clear bits in the first size bits of map (never the last one), from start,
// aligned by align_mask and not crossing a boundary; the index, or -1 (all ones).
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask);
}
