// Microcode images as outside input: the Intel header checks (with the sizes that would wrap a
// 32-bit sum), signature matching, picking the best image of a file, the early scan's retained
// set; the AMD container walk with its table and patch-size bounds, the patch cache, and the
// early container search across concatenated containers.
#include <norvo/ktest.h>
#include <norvo/ktest_log.h>
#include <norvo/string.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/errno.h>
#include "microcode_internal.h"

// ---- Intel fixtures ---------------------------------------------------------------------------

struct ext_sig {
	u32 sig, pf;
};

// Writes a well-formed image (checksums included) at buf; returns its size. datasize 0 asks for
// the format's default 2000 data bytes.
static u32 make_intel(u8 *buf, u32 sig, u32 pf, u32 rev, u32 datasize = 16,
		      const struct ext_sig *ext = NULL, u32 n_ext = 0)
{
	struct microcode_header_intel *h = (struct microcode_header_intel *)buf;
	u32 data = datasize ? datasize : DEFAULT_UCODE_DATASIZE;
	u32 total = MC_HEADER_SIZE + data + (n_ext ? EXT_HEADER_SIZE + EXT_SIGNATURE_SIZE * n_ext : 0);
	u32 sum = 0;

	memset(buf, 0, total);
	*h = { 1, rev, 0x12252026, sig, 0, 1, pf, datasize, datasize ? total : 0x10, { 0, 0, 0 } };
	u32 *words = (u32 *)buf;
	for (u32 i = 0; i < data / 4; i++)
		words[12 + i] = 0x1000 + i;
	for (u32 i = 0; i < (MC_HEADER_SIZE + data) / 4; i++)
		sum += words[i];
	h->cksum = -sum;
	if (n_ext) {
		struct extended_sigtable *t = (struct extended_sigtable *)(buf + MC_HEADER_SIZE + data);
		u32 tsum = 0;

		t->count = n_ext;
		for (u32 i = 0; i < n_ext; i++) {
			t->sigs[i] = { ext[i].sig, ext[i].pf, h->sig + h->pf + h->cksum - ext[i].sig - ext[i].pf };
			tsum += t->sigs[i].sig + t->sigs[i].pf + t->sigs[i].cksum;
		}
		t->cksum = -(tsum + t->count);
	}
	return total;
}

static const char *const intel_msgs[] = {
	"Bad data size", "Unknown microcode update format", "Small exttable size",
	"Bad exttable size", "bad extended signature table checksum", "aborting, bad checksum",
};

static void intel_sanity_check(struct ktest *t)
{
	enum mut { NONE, DATA_WRAP, TOTAL_SMALL, HDRVER, LDRVER, EXT_SHORT, EXT_COUNT_WRAP,
		   EXT_COUNT_BIG, EXT_TABLE_SUM, MAIN_SUM, EXT_ENTRY_SUM };
	static const struct {
		enum mut m;
		int ret;
		int msg; // index into intel_msgs, -1 for none
	} cases[] = {
		{ NONE, 0, -1 },
		// datasize + 48 wraps to 0x20, which a plain sum would find below totalsize.
		{ DATA_WRAP, -EINVAL, 0 },
		{ TOTAL_SMALL, -EINVAL, 0 },
		{ HDRVER, -EINVAL, 1 },
		{ LDRVER, -EINVAL, 1 },
		{ EXT_SHORT, -EINVAL, 2 },
		// 20 + 12 * 0x40000001 wraps to 32, the table's true size.
		{ EXT_COUNT_WRAP, -EFAULT, 3 },
		{ EXT_COUNT_BIG, -EFAULT, 3 },
		{ EXT_TABLE_SUM, -EINVAL, 4 },
		{ MAIN_SUM, -EINVAL, 5 },
		{ EXT_ENTRY_SUM, -EINVAL, 5 },
	};
	static const struct ext_sig ext[] = { { 0x106a5, 1 } };
	u8 *buf = (u8 *)kmalloc(256, GFP_KERNEL);
	struct ktest_log log;

	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	for (const auto &c : cases) {
		u32 size = make_intel(buf, 0x106a3, 1, 2, 16, ext, 1);
		struct microcode_header_intel *h = (struct microcode_header_intel *)buf;
		struct extended_sigtable *x = (struct extended_sigtable *)(buf + 64);

		switch (c.m) {
		case NONE: break;
		case DATA_WRAP: h->datasize = 0xfffffff0; h->totalsize = 64; break;
		case TOTAL_SMALL: h->totalsize = 40; h->datasize = 8; break;
		case HDRVER: h->hdrver = 2; break;
		case LDRVER: h->ldrver = 0; break;
		case EXT_SHORT: h->totalsize = 64 + 10; break;
		case EXT_COUNT_WRAP: x->count = 0x40000001; break;
		case EXT_COUNT_BIG: x->count = 2; break;
		case EXT_TABLE_SUM: x->reserved[0] = 1; break;
		case MAIN_SUM: buf[60] ^= 1; break;
		case EXT_ENTRY_SUM: x->sigs[0].cksum += 1; x->cksum -= 1; break;
		}
		(void)size;
		ktest_log_start(&log);
		KTEST_EXPECT_MSG(t, microcode_sanity_check(buf, 1) == c.ret, "case %d", c.m);
		for (int i = 0; i < (int)ARRAY_SIZE(intel_msgs); i++)
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, intel_msgs[i]) == (i == c.msg),
					 "case %d message %d", c.m, i);
		// Quiet when asked, with the same verdict.
		ktest_log_start(&log);
		KTEST_EXPECT_EQ(t, microcode_sanity_check(buf, 0), c.ret);
		KTEST_EXPECT_EQ(t, ktest_log_count(&log, "microcode:"), 0);
	}
	kfree(buf);
}

// datasize 0: a 2048-byte image of 2000 data bytes whatever totalsize says, never with a table.
static void intel_default_sizes(struct ktest *t)
{
	u8 *buf = (u8 *)kmalloc(2048, GFP_KERNEL);

	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	KTEST_EXPECT_EQ(t, make_intel(buf, 0x106a3, 1, 2, 0), 2048u);
	const struct microcode_header_intel *h = (const struct microcode_header_intel *)buf;
	KTEST_EXPECT_EQ(t, get_totalsize(h), 2048u);
	KTEST_EXPECT_EQ(t, get_datasize(h), 2000u);
	KTEST_EXPECT_EQ(t, microcode_sanity_check(buf, 1), 0);
	KTEST_EXPECT_EQ(t, get_matching_sig(0x106a3, 1, buf), 1);
	kfree(buf);
}

static void intel_matching(struct ktest *t)
{
	static const struct ext_sig ext[] = { { 0x106a5, 1 }, { 0x206c2, 0 } };
	static const struct {
		u32 csig, cpf, rev;
		int match;
	} cases[] = {
		{ 0x106a3, 2, 0, 1 },
		{ 0x106a3, 1, 0, 0 },  // platform flags share no bit
		{ 0x106a5, 1, 0, 1 },  // through the extended table
		{ 0x206c2, 0, 0, 1 },  // flags 0 on both sides
		{ 0x206c2, 4, 0, 0 },  // an entry with flags 0 takes only a CPU with flags 0
		{ 0x106a4, 2, 0, 0 },
		{ 0x106a3, 2, 7, 0 },  // the same revision is not newer
		{ 0x106a3, 2, 6, 1 },
	};
	u8 *buf = (u8 *)kmalloc(256, GFP_KERNEL);

	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	make_intel(buf, 0x106a3, 2, 7, 16, ext, 2);
	KTEST_EXPECT_EQ(t, microcode_sanity_check(buf, 1), 0);
	for (const auto &c : cases)
		KTEST_EXPECT_MSG(t, get_matching_microcode(c.csig, c.cpf, c.rev, buf) == c.match,
				 "sig 0x%x pf 0x%x rev %u", c.csig, c.cpf, c.rev);
	kfree(buf);
}

static int copy_plain(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
	return 0;
}

static void intel_best_of_file(struct ktest *t)
{
	enum tail { T_NONE, T_HEADER48, T_SHORT20, T_BADSUM, T_TINY };
	static const struct {
		u32 revs[2];
		u32 pf;
		enum tail tail;
		enum ucode_state st;
		u32 best;
		const char *msg;
	} cases[] = {
		{ { 3, 2 }, 1, T_NONE, UCODE_OK, 3, NULL },
		{ { 2, 3 }, 1, T_NONE, UCODE_OK, 3, NULL },
		{ { 1, 0 }, 1, T_NONE, UCODE_NFOUND, 0, NULL },	  // equal to the running revision
		{ { 5, 0 }, 0, T_NONE, UCODE_NFOUND, 0, NULL },	  // flags 0 against a CPU's 1
		// A whole header whose image runs past the end: nothing is taken, not even the
		// good image before it.
		{ { 3, 0 }, 1, T_HEADER48, UCODE_ERROR, 0, "Bad data in microcode data file" },
		{ { 3, 0 }, 1, T_SHORT20, UCODE_ERROR, 0, "Truncated header" },
		{ { 3, 0 }, 1, T_BADSUM, UCODE_ERROR, 0, "aborting, bad checksum" },
		{ { 3, 0 }, 1, T_TINY, UCODE_ERROR, 0, "Bad data size" },
	};
	struct cpu_signature csig = { 0x106a3, 1, 1 };
	u8 *buf = (u8 *)kmalloc(512, GFP_KERNEL);
	struct ktest_log log;

	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	for (const auto &c : cases) {
		u32 n = 0;

		for (u32 r : c.revs)
			if (r)
				n += make_intel(buf + n, 0x106a3, c.pf, r);
		switch (c.tail) {
		case T_NONE: break;
		case T_HEADER48: {
			struct microcode_header_intel *h = (struct microcode_header_intel *)(buf + n);

			*h = { 1, 9, 0, 0x106a3, 0, 1, 1, 0x400, 0x430, { 0, 0, 0 } };
			n += 48;
			break;
		}
		case T_SHORT20: memset(buf + n, 0, 20); n += 20; break;
		case T_BADSUM: n += make_intel(buf + n, 0x106a3, 1, 4); buf[n - 1] ^= 0x80; break;
		case T_TINY: {
			// A header claiming 16 bytes in all: it must not be read as 48.
			u32 m = make_intel(buf + n, 0x106a3, 1, 4, 8);
			((struct microcode_header_intel *)(buf + n))->totalsize = 16;
			n += m;
			break;
		}
		}
		struct microcode_intel *best = (struct microcode_intel *)1;
		ktest_log_start(&log);
		enum ucode_state st = intel_find_best(&csig, buf, n, copy_plain, &best);
		KTEST_EXPECT_MSG(t, st == c.st, "revs %u,%u tail %d: state %d", c.revs[0], c.revs[1],
				 c.tail, st);
		if (c.st == UCODE_OK) {
			KTEST_EXPECT(t, best != NULL && best != (void *)1);
			if (best && best != (void *)1)
				KTEST_EXPECT_EQ(t, best->hdr.rev, c.best);
			vfree(best);
		} else {
			KTEST_EXPECT(t, best == NULL);
		}
		if (c.msg)
			KTEST_EXPECT_MSG(t, ktest_log_count(&log, c.msg) == 1, "tail %d", c.tail);
	}
	kfree(buf);
}

// The early scan keeps, per signature, the highest revision for the CPU's family and model.
static void intel_early_retained(struct ktest *t)
{
	static const struct ext_sig via_ext[] = { { 0x106a5, 1 } };
	u8 *buf = (u8 *)kmalloc(1024, GFP_KERNEL);
	unsigned long offs[MAX_UCODE_COUNT];
	unsigned int count = 99;
	u32 at[6], n = 0;

	KTEST_EXPECT(t, buf != NULL);
	if (!buf)
		return;
	at[0] = n; n += make_intel(buf + n, 0x106a3, 1, 2);
	at[1] = n; n += make_intel(buf + n, 0x206c2, 1, 5);	// another model
	at[2] = n; n += make_intel(buf + n, 0x106a3, 1, 4);	// replaces the first
	at[3] = n; n += make_intel(buf + n, 0x106a1, 2, 3);	// another stepping: kept
	at[4] = n; n += make_intel(buf + n, 0x306c3, 2, 4, 16, via_ext, 1);
	at[5] = n; n += make_intel(buf + n, 0x106a3, 1, 3);	// lower: the 4 stays

	KTEST_EXPECT_EQ(t, intel_scan_early(buf, buf, n, 0x106a3, offs, &count), UCODE_OK);
	KTEST_EXPECT_EQ(t, count, 3u);
	if (count == 3) {
		KTEST_EXPECT_EQ(t, offs[0], (unsigned long)at[2]);
		KTEST_EXPECT_EQ(t, offs[1], (unsigned long)at[3]);
		KTEST_EXPECT_EQ(t, offs[2], (unsigned long)at[4]);
	}

	// A corrupt image in the middle or a cut last one: an error, and nothing retained.
	buf[at[3] + 50] ^= 1;
	KTEST_EXPECT_EQ(t, intel_scan_early(buf, buf, n, 0x106a3, offs, &count), UCODE_ERROR);
	KTEST_EXPECT_EQ(t, count, 0u);
	buf[at[3] + 50] ^= 1;
	KTEST_EXPECT_EQ(t, intel_scan_early(buf, buf, n - 8, 0x106a3, offs, &count), UCODE_ERROR);
	KTEST_EXPECT_EQ(t, count, 0u);
	kfree(buf);
}

// At most 128 images are kept; one more distinct image leaves bytes unscanned, which is an error.
static void intel_early_limit(struct ktest *t)
{
	static const unsigned int totals[] = { 128, 129, 200 };
	u8 *buf = (u8 *)vmalloc(200 * 64);
	unsigned long *offs = (unsigned long *)kmalloc(sizeof(long) * MAX_UCODE_COUNT, GFP_KERNEL);
	unsigned int count;

	KTEST_EXPECT(t, buf && offs);
	if (buf && offs) {
		for (unsigned int total : totals) {
			u32 n = 0;

			for (unsigned int i = 0; i < total; i++)
				n += make_intel(buf + n, 0x106a3, 0x100 | i, 2 + i);
			enum ucode_state st = intel_scan_early(buf, buf, n, 0x106a3, offs, &count);
			KTEST_EXPECT_MSG(t, st == (total <= 128 ? UCODE_OK : UCODE_ERROR), "%u images",
					 total);
			KTEST_EXPECT_EQ(t, count, total <= 128 ? 128u : 0u);
		}
		// 200 images of one signature: one kept, the highest (999, the 58th).
		u32 n = 0;
		for (unsigned int i = 0; i < 200; i++)
			n += make_intel(buf + n, 0x106a3, 1, 800 + (i * 7) % 200);
		KTEST_EXPECT_EQ(t, intel_scan_early(buf, buf, n, 0x106a3, offs, &count), UCODE_OK);
		KTEST_EXPECT_EQ(t, count, 1u);
		if (count == 1)
			KTEST_EXPECT_EQ(t, ((struct microcode_header_intel *)(buf + offs[0]))->rev, 999u);
	}
	vfree(buf);
	kfree(offs);
}

// ---- AMD fixtures -----------------------------------------------------------------------------

struct amd_builder {
	u8 *buf;
	size_t len;
};

static void put32(struct amd_builder *b, u32 v)
{
	memcpy(b->buf + b->len, &v, 4);
	b->len += 4;
}

struct equiv {
	u32 sig;
	u16 id;
};

// A container header and table (a zero entry after the given ones); tsize overrides the size.
static void amd_table(struct amd_builder *b, const struct equiv *e, unsigned int n, u32 tsize = 0)
{
	put32(b, UCODE_MAGIC);
	put32(b, 0);
	put32(b, tsize ? tsize : 16 * (n + 1));
	for (unsigned int i = 0; i <= n; i++) {
		struct equiv_cpu_entry ent = { i < n ? e[i].sig : 0, 0, 0, (u16)(i < n ? e[i].id : 0), 0 };

		memcpy(b->buf + b->len, &ent, 16);
		b->len += 16;
	}
}

static void amd_patch(struct amd_builder *b, u32 patch_id, u16 rev_id, u32 size = 64, u32 nb = 0,
		      u32 claimed = 0)
{
	put32(b, 1);
	put32(b, claimed ? claimed : size);
	memset(b->buf + b->len, 0, size);
	if (size >= 64) {
		struct microcode_header_amd *h = (struct microcode_header_amd *)(b->buf + b->len);

		h->patch_id = patch_id;
		h->processor_rev_id = rev_id;
		h->nb_dev_id = nb;
	}
	b->len += size;
}

static const char *const amd_msgs[] = {
	"empty section/invalid type field", "failed to create equivalent cpu table",
	"microcode: invalid type field in container", "No patch family for equiv ID",
	"chipset-specific code unsupported", "patch size mismatch", "size mismatch.",
};

static void amd_container_walk(struct ktest *t)
{
	enum kase { GOOD, GOOD_REVERSED, TABLE_TOO_BIG, TABLE_EMPTY, SECOND_NOT_PATCH, TINY_PATCH,
		    ZERO_PATCH, F14_1825, F14_1824, NB_DEV, UNKNOWN_ID, OTHER_FAMILY, CUT_LAST };
	static const struct {
		enum kase k;
		unsigned int family;
		enum ucode_state st;
		u32 cached; // patch_id cached for the ID, 0 for none
		unsigned int msgs; // bits of amd_msgs expected once each
	} cases[] = {
		{ GOOD, 0x15, UCODE_OK, 0x06000640, 0 },
		{ GOOD_REVERSED, 0x15, UCODE_OK, 0x06000640, 0 },
		{ TABLE_TOO_BIG, 0x15, UCODE_ERROR, 0, 1 | 2 },
		{ TABLE_EMPTY, 0x15, UCODE_ERROR, 0, 1 | 2 },
		{ SECOND_NOT_PATCH, 0x15, UCODE_ERROR, 0, 4 },
		// Shorter than its header: refused, and the good patch after it still taken.
		{ TINY_PATCH, 0x15, UCODE_OK, 0x0600063d, 32 | 64 },
		{ ZERO_PATCH, 0x15, UCODE_OK, 0x0600063d, 64 },
		{ F14_1825, 0x14, UCODE_OK, 0, 32 | 64 },
		{ F14_1824, 0x14, UCODE_OK, 0x05000119, 0 },
		{ NB_DEV, 0x15, UCODE_OK, 0, 16 },
		{ UNKNOWN_ID, 0x15, UCODE_OK, 0, 8 },
		{ OTHER_FAMILY, 0x16, UCODE_OK, 0, 0 },
		// The last section claims more than there is: the walk ends, what came before stays.
		{ CUT_LAST, 0x15, UCODE_OK, 0x0600063d, 32 | 64 },
	};
	static const struct equiv f15[] = { { 0x00600f12, 0x6012 } };
	static const struct equiv f14[] = { { 0x00500f20, 0x5020 } };
	struct amd_builder b = { (u8 *)kmalloc(4096, GFP_KERNEL), 0 };
	struct amd_ucode_cache cache = { NULL, 0, LIST_HEAD_INIT(cache.pcache) };
	struct ktest_log log;

	KTEST_EXPECT(t, b.buf != NULL);
	if (!b.buf)
		return;
	for (const auto &c : cases) {
		u16 id = c.family == 0x14 ? 0x5020 : 0x6012;

		b.len = 0;
		INIT_LIST_HEAD(&cache.pcache);
		amd_table(&b, c.family == 0x14 ? f14 : f15, 1,
			  c.k == TABLE_TOO_BIG ? 4096 : c.k == TABLE_EMPTY ? 0x7fffffff : 0);
		if (c.k == TABLE_EMPTY)
			memset(b.buf + 8, 0, 4);
		switch (c.k) {
		case GOOD:
			amd_patch(&b, 0x0600063d, id);
			amd_patch(&b, 0x06000640, id, 128);
			amd_patch(&b, 0x0600063e, id);
			break;
		case GOOD_REVERSED:
			amd_patch(&b, 0x06000640, id);
			amd_patch(&b, 0x0600063d, id);
			break;
		case TABLE_TOO_BIG: case TABLE_EMPTY: amd_patch(&b, 0x0600063d, id); break;
		case SECOND_NOT_PATCH: put32(&b, 2); put32(&b, 0); break;
		case TINY_PATCH: amd_patch(&b, 0, id, 32); amd_patch(&b, 0x0600063d, id); break;
		case ZERO_PATCH: amd_patch(&b, 0, id, 0); amd_patch(&b, 0x0600063d, id); break;
		case F14_1825: amd_patch(&b, 0x05000119, id, 1825); break;
		case F14_1824: amd_patch(&b, 0x05000119, id, 1824); break;
		case NB_DEV: amd_patch(&b, 0x0600063d, id, 64, 0x1022); break;
		case UNKNOWN_ID: amd_patch(&b, 0x0600063d, 0x7777); break;
		case OTHER_FAMILY: amd_patch(&b, 0x0600063d, id); break;
		case CUT_LAST: amd_patch(&b, 0x0600063d, id); amd_patch(&b, 0x06000650, id, 64, 0, 900); break;
		}
		ktest_log_start(&log);
		enum ucode_state st = load_microcode_amd_into(&cache, c.family, b.buf, b.len);
		KTEST_EXPECT_MSG(t, st == c.st, "case %d: state %d", c.k, st);
		struct ucode_patch *p = amd_cache_find(&cache, id);
		KTEST_EXPECT_MSG(t, (p ? p->patch_id : 0) == c.cached, "case %d: cached 0x%x", c.k,
				 p ? p->patch_id : 0);
		for (unsigned int i = 0; i < ARRAY_SIZE(amd_msgs); i++)
			KTEST_EXPECT_MSG(t, ktest_log_count_from(&log, amd_msgs[i]) == !!(c.msgs & (1u << i)),
					 "case %d message %u", c.k, i);
		if (c.st == UCODE_ERROR)
			KTEST_EXPECT(t, cache.equiv_cpu_table == NULL && list_empty(&cache.pcache));
		amd_cache_free(&cache);
	}
	kfree(b.buf);
}

// The table's size bounds every lookup, with or without the zero entry.
static void amd_table_bound(struct ktest *t)
{
	static const struct equiv_cpu_entry table[] = {
		{ 0x00600f12, 0, 0, 0x6012, 0 },
		{ 0x00600f20, 0, 0, 0x6020, 0 },
		{ 0, 0, 0, 0, 0 },
		{ 0x00700f01, 0, 0, 0x7001, 0 },
	};

	KTEST_EXPECT_EQ(t, find_equiv_id(table, 4, 0x00600f20), 0x6020);
	KTEST_EXPECT_EQ(t, find_equiv_id(table, 1, 0x00600f20), 0);
	KTEST_EXPECT_EQ(t, find_equiv_id(table, 4, 0x00700f01), 0); // past the zero entry
	KTEST_EXPECT_EQ(t, find_equiv_id(table, 0, 0x00600f12), 0);
}

static void amd_early_containers(struct ktest *t)
{
	static const struct equiv first[] = { { 0x00100f22, 0x1022 } };
	static const struct equiv second[] = { { 0x00600f12, 0x6012 } };
	struct amd_builder b = { (u8 *)kmalloc(4096, GFP_KERNEL), 0 };
	const u8 *c;
	size_t csize;
	u16 id;

	KTEST_EXPECT(t, b.buf != NULL);
	if (!b.buf)
		return;
	amd_table(&b, first, 1);
	amd_patch(&b, 0x010000d9, 0x1022);
	size_t second_at = b.len;
	amd_table(&b, second, 1);
	amd_patch(&b, 0x06000700, 0x6012, 128);
	size_t second_end = b.len;
	// A section over 4096 bytes ends the container as the early path counts it.
	amd_patch(&b, 0x06000800, 0x6012, 64, 0, 5000);

	KTEST_EXPECT(t, amd_find_container(b.buf, b.len, 0x00600f12, &c, &csize, &id));
	KTEST_EXPECT(t, c == b.buf + second_at);
	KTEST_EXPECT_EQ(t, csize, second_end - second_at);
	KTEST_EXPECT_EQ(t, id, 0x6012);
	KTEST_EXPECT(t, amd_find_container(b.buf, b.len, 0x00100f22, &c, &csize, &id));
	KTEST_EXPECT(t, c == b.buf && id == 0x1022 && csize == second_at);
	KTEST_EXPECT(t, !amd_find_container(b.buf, b.len, 0x00800f00, &c, &csize, &id));
	KTEST_EXPECT(t, c == NULL && csize == 0 && id == 0);
	// Cut inside the first container's patch: the walk stops, it never reads past the end.
	KTEST_EXPECT(t, !amd_find_container(b.buf, second_at - 10, 0x00600f12, &c, &csize, &id));
	// A table size past the end of the data: no container at all.
	b.len = 0;
	amd_table(&b, second, 1, 0x7ffffff0);
	KTEST_EXPECT(t, !amd_find_container(b.buf, b.len, 0x00600f12, &c, &csize, &id));
	kfree(b.buf);
}

KTEST_SUITE(microcode_intel, KTEST_CASE(intel_sanity_check), KTEST_CASE(intel_default_sizes),
	    KTEST_CASE(intel_matching), KTEST_CASE(intel_best_of_file),
	    KTEST_CASE(intel_early_retained), KTEST_CASE(intel_early_limit));
KTEST_SUITE(microcode_amd, KTEST_CASE(amd_container_walk), KTEST_CASE(amd_table_bound),
	    KTEST_CASE(amd_early_containers));
