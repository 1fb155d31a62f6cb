// The cookie arithmetic with the minute counter and the clock as arguments, shared with the
// cookie tests only, so that a case can make a cookie "two minutes ago" or a timestamp at a
// chosen clock value without waiting for either.
#pragma once
#include <norvo/types.h>

// The low bits of a cookie SYN-ACK's timestamp carry the options the SYN asked for.
enum : u32 {
	TSBITS = 6,
	TSMASK = (1U << TSBITS) - 1,
	TS_OPT_WSCALE_MASK = 0xf, // the peer's window scale; all ones: no window scaling
	TS_OPT_SACK = 1U << 4,
	TS_OPT_ECN = 1U << 5,
};

// A cookie is the minute counter in its top bits over a hash-and-index field below.
enum : u32 {
	COOKIEBITS = 24,
	COOKIEMASK = (1U << COOKIEBITS) - 1,
	// Cookies of this minute and the previous one are taken.
	MAX_SYNCOOKIE_AGE = 2,
};

extern "C" {
u32 tcp_syn_cookie_make(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
			u32 data, u32 count);
// The data made into the cookie when it was made for this connection in minute count or the
// one before; otherwise (u32)-1 for a minute field out of range, or an unrelated hash value.
u32 tcp_syn_cookie_data(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
			u32 sseq, u32 count);
u32 tcp_syn_cookie_ts(u32 now, u32 options);
}
