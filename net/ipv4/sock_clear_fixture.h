// Test fixture (test image only): what a reused sock's clear must leave zero, each stretch named
// for the failure message, and the check of all of them.
#pragma once
#include <norvo/ktest.h>
#include <norvo/string.h>
#include <norvo/types.h>

struct sock_clear_field {
	const char *what;
	const void *at;
	size_t len;
};

// A failure names the stretch and its first set byte.
template <size_t N>
static inline void sock_clear_expect_zero(struct ktest *t, const sock_clear_field (&fields)[N])
{
	for (const auto &f : fields) {
		const unsigned char *nz = (const unsigned char *)memchr_inv(f.at, 0, f.len);

		KTEST_EXPECT_MSG(t, !nz, "%s: byte %zu is %#x", f.what,
				 nz ? (size_t)(nz - (const unsigned char *)f.at) : f.len, nz ? *nz : 0);
	}
}
