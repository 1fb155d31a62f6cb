// MD5's sizes and the per-descriptor state of the generic implementation, shared with code that
// exports or imports that state.
#pragma once
#include <norvo/types.h>

#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16
#define MD5_HASH_WORDS 4

struct md5_state {
	u32 hash[MD5_HASH_WORDS];
	u32 block[MD5_BLOCK_WORDS];
	u64 byte_count;
};
static_assert(sizeof(struct md5_state) == 88);
