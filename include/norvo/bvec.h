// A fragment of a page: the segment of block I/O and of page-vector iterators.
#pragma once
#include <norvo/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset; // in bv_page
};
