// Small services of the network core: the rate limit of network log messages, the parsers of
// textual IPv4 and IPv6 addresses, checksum updates for a changed address, and hash secrets
// drawn once. net_get_random_lock guards every caller's done flag.
#include <norvo/net.h>
#include <norvo/ratelimit.h>
#include <norvo/string.h>
#include <norvo/ctype.h>
#include <norvo/export.h>
#include <norvo/jiffies.h>
#include <norvo/hexdump.h>
#include <norvo/skbuff.h>
#include <norvo/checksum.h>
#include <norvo/jump_label.h>
#include <norvo/random.h>
#include <norvo/slab.h>
#include <norvo/spinlock.h>
#include <norvo/workqueue.h>
#include <norvo/bug.h>

// 5 seconds between bursts of 10; net.core.message_cost and message_burst write the two fields.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void)
{
	return __ratelimit(&net_ratelimit_state);
}
EXPORT_SYMBOL(net_ratelimit);

// Dotted-quad text to a network-order address; no validation (missing octets are 0).
__be32 in_aton(const char *str)
{
	unsigned int l = 0;

	for (int i = 0; i < 4; i++) {
		unsigned int val = 0;

		l <<= 8;
		if (*str != '\0') {
			while (*str >= '0' && *str <= '9') {
				val *= 10;
				val += *str - '0';
				str++;
			}
			l |= val;
			if (*str != '\0')
				str++;
		}
	}
	return (__be32)__builtin_bswap32(l);
}
EXPORT_SYMBOL(in_aton);

#define IN6PTON_XDIGIT 0x00010000
#define IN6PTON_DIGIT 0x00020000
#define IN6PTON_COLON_MASK 0x00700000
#define IN6PTON_COLON_1 0x00100000 // single colon
#define IN6PTON_COLON_2 0x00200000 // second colon
#define IN6PTON_COLON_1_2 0x00400000 // :: requested
#define IN6PTON_DOT 0x00800000
#define IN6PTON_DELIM 0x10000000
#define IN6PTON_NULL 0x20000000 // first or the end
#define IN6PTON_UNKNOWN 0x40000000

static inline int xdigit2bin(char c, int delim)
{
	int val;

	if (c == delim || c == '\0')
		return IN6PTON_DELIM;
	if (c == ':')
		return IN6PTON_COLON_MASK;
	if (c == '.')
		return IN6PTON_DOT;
	val = hex_to_bin(c);
	if (val >= 0)
		return val | IN6PTON_XDIGIT | (val < 10 ? IN6PTON_DIGIT : 0);
	if (delim == -1)
		return IN6PTON_DELIM;
	return IN6PTON_UNKNOWN;
}

// Each part is decimal, 0 to 255, with at least one digit; exactly four parts. With delim -1
// any character that is not part of an address ends it.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	const char *s = src;
	u8 dbuf[4];
	int parts = 0, digits = 0, w = 0, ret = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	for (;; s++, srclen--) {
		int c = xdigit2bin(srclen > 0 ? *s : '\0', delim);

		if (c & IN6PTON_DIGIT) {
			w = w * 10 + (c & 0xf);
			digits++;
			if (w > 255)
				goto out;
			continue;
		}
		if (!(c & (IN6PTON_DOT | IN6PTON_DELIM | IN6PTON_COLON_MASK)))
			goto out;
		if (!digits || parts >= 4)
			goto out;
		dbuf[parts++] = (u8)w;
		w = 0;
		digits = 0;
		if (c & IN6PTON_DOT)
			continue;
		if (parts != 4)
			goto out;
		break;
	}
	ret = 1;
	memcpy(dst, dbuf, sizeof(dbuf));
out:
	if (end)
		*end = s;
	return ret;
}
EXPORT_SYMBOL(in4_pton);

// Text in the forms of RFC 4291: up to eight groups of one to four hexadecimal digits between
// colons, at most one "::" for a run of zero groups, and a dotted IPv4 address as the last 32
// bits. The ends are in4_pton's. dst is written only on success.
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	u8 dbuf[16];
	int groups = 0, zeros_at = -1, i = 0, ret = 0;

	if (srclen < 0)
		srclen = (int)strlen(src);
	auto at = [&](int k) { return xdigit2bin(k < srclen ? src[k] : '\0', delim); };

	// A leading colon is only allowed as the start of "::".
	if ((at(0) & IN6PTON_COLON_MASK) == IN6PTON_COLON_MASK) {
		if ((at(1) & IN6PTON_COLON_MASK) != IN6PTON_COLON_MASK)
			goto out;
		zeros_at = 0;
		i = 2;
		if (at(i) & IN6PTON_DELIM)
			goto done;
	}
	for (;;) {
		int start = i, w = 0, c;

		while ((c = at(i)) & IN6PTON_XDIGIT) {
			if (i - start == 4)
				goto out;
			w = (w << 4) | (c & 0xf);
			i++;
		}
		if (i == start)
			goto out;
		if (c == IN6PTON_DOT) {
			// The last 32 bits as a dotted quad: the group read so far was its first part.
			const char *e;

			if (groups > 6 || !in4_pton(src + start, srclen - start, dbuf + 2 * groups, delim,
						    &e)) {
				i = start;
				goto out;
			}
			i = (int)(e - src);
			if (!(at(i) & IN6PTON_DELIM))
				goto out;
			groups += 2;
			break;
		}
		if (groups == 8)
			goto out;
		dbuf[2 * groups] = (u8)(w >> 8);
		dbuf[2 * groups + 1] = (u8)w;
		groups++;
		if (c & IN6PTON_DELIM)
			break;
		if ((c & IN6PTON_COLON_MASK) != IN6PTON_COLON_MASK)
			goto out;
		i++;
		if ((at(i) & IN6PTON_COLON_MASK) == IN6PTON_COLON_MASK) {
			if (zeros_at >= 0)
				goto out;
			zeros_at = groups;
			i++;
			if (at(i) & IN6PTON_DELIM)
				break;
		}
	}
done:
	// "::" stands for at least one group of zeros; without it all eight groups are given.
	if (zeros_at < 0 ? groups != 8 : groups > 7)
		goto out;
	if (zeros_at >= 0) {
		const int tail = 2 * (groups - zeros_at);

		memmove(dbuf + 16 - tail, dbuf + 2 * zeros_at, tail);
		memset(dbuf + 2 * zeros_at, 0, 16 - 2 * groups);
	}
	memcpy(dst, dbuf, sizeof(dbuf));
	ret = 1;
out:
	if (end)
		*end = src + i;
	return ret;
}
EXPORT_SYMBOL(in6_pton);

// The update of RFC 1624: the old words leave the sum complemented, the new ones enter it.
// A checksum the hardware will finish (partial) holds only the folded pseudo-header sum, so it
// changes only when the address is part of the pseudo-header. A complete receive sum covers the
// payload without the pseudo-header: it moves the other way, so that its check against the new
// pseudo-header comes out as before.
static void csum_replace_words(u16 *sum, struct sk_buff *skb, const __be32 *diff, int len,
			       bool pseudohdr)
{
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, len, ~(__force __wsum)(u32)*sum));
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, len, ~skb->csum);
	} else if (pseudohdr) {
		*sum = (u16)~csum_fold(csum_partial(diff, len, (__force __wsum)(u32)*sum));
	}
}

void inet_proto_csum_replace4(u16 *sum, struct sk_buff *skb, __be32 from, __be32 to,
			      bool pseudohdr)
{
	const __be32 diff[] = { ~from, to };

	csum_replace_words(sum, skb, diff, sizeof(diff), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void inet_proto_csum_replace16(u16 *sum, struct sk_buff *skb, const __be32 *from,
			       const __be32 *to, bool pseudohdr)
{
	const __be32 diff[] = { ~from[0], ~from[1], ~from[2], ~from[3],
				to[0],	  to[1],    to[2],    to[3] };

	csum_replace_words(sum, skb, diff, sizeof(diff), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);

// ---- random bytes once ----------------------------------------------------------------------------

struct net_random_once_work {
	struct work_struct work;
	struct static_key *key;
};

// Switching the key off patches code and may sleep: it cannot happen under the lock.
static void net_random_once_deferred(struct work_struct *w)
{
	struct net_random_once_work *work = container_of(w, struct net_random_once_work, work);

	BUG_ON(!static_key_enabled(work->key));
	static_key_slow_dec(work->key);
	kfree(work);
}

static void net_random_once_disable(struct static_key *key)
{
	struct net_random_once_work *w =
		(struct net_random_once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);

	// Without the work item the key stays on: callers keep coming here and find done set.
	if (!w)
		return;
	INIT_WORK(&w->work, net_random_once_deferred);
	w->key = key;
	schedule_work(&w->work);
}

static DEFINE_SPINLOCK(net_get_random_lock);

bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key)
{
	unsigned long flags;

	spin_lock_irqsave(&net_get_random_lock, flags);
	if (*done) {
		spin_unlock_irqrestore(&net_get_random_lock, flags);
		return false;
	}
	get_random_bytes(buf, nbytes);
	*done = true;
	spin_unlock_irqrestore(&net_get_random_lock, flags);
	net_random_once_disable(once_key);
	return true;
}
EXPORT_SYMBOL(__net_get_random_once);
