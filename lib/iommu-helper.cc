// Bitmap area search for IOMMU-style tables: the bitmap search of the library, restarted one bit
// further on whenever the candidate run crosses a boundary.
#include <norvo/iommu-helper.h>
#include <norvo/bitmap.h>
#include <norvo/bug.h>
#include <norvo/log2.h>

int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
			   unsigned long boundary_size)
{
	BUG_ON(!is_power_of_2(boundary_size));

	shift = (shift + index) & (boundary_size - 1);
	return shift + nr > boundary_size;
}

// An empty map has no bit to give (and no last bit to keep back).
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
			       unsigned int nr, unsigned long shift, unsigned long boundary_size,
			       unsigned long align_mask)
{
	unsigned long index;

	if (!size)
		return -1;
	// The last bit of the map is never handed out.
	size -= 1;
again:
	index = bitmap_find_next_zero_area(map, size, start, nr, align_mask);
	if (index < size) {
		if (iommu_is_span_boundary(index, nr, shift, boundary_size)) {
			start = index + 1;
			goto again;
		}
		bitmap_set(map, index, nr);
		return index;
	}
	return -1;
}
