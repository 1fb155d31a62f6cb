// Compression functions of MD5, SHA-1 and a cut-down MD4, for callers for which the crypto
// interface is too heavy. None of them pads or appends the length: framing is the caller's.
#pragma once
#include <norvo/types.h>

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES (512 / 8)
#define SHA_WORKSPACE_WORDS 16
#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64

extern "C" {
void sha_init(u32 *buf);
// One block of 64 bytes; the 16 words are read big-endian. array is the caller's workspace,
// left holding message-derived values: clearing it is the caller's job. A null array asks for the
// digest alone: the schedule then stays in the function's own storage, which it clears.
void sha_transform(u32 *digest, const char *data, u32 *array);
// `blocks` consecutive blocks of 64 bytes on one digest, as as many calls of sha_transform with
// a null array.
void sha_transform_blocks(u32 *digest, const char *data, unsigned int blocks);
// in[] is already in host order.
void md5_transform(u32 *hash, const u32 *in);
// Returns buf[1], the most mixed word.
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
}
