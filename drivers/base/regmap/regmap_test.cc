// Register maps over a memory-backed device of the test's own: the wire formats a bus sees, the
// access rules, reads and writes through each cache type with cache-only mode, bypass and sync,
// the compressed cache's blocks, paged windows, bulk and field access, patches, asynchronous
// writes, and the debugfs files.
#include <norvo/ktest.h>
#include <norvo/ktest_file.h>
#include <norvo/ktest_mem.h>
#include <norvo/regmap.h>
#include <norvo/device.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/stat.h>
#include <norvo/fcntl.h>
#include <norvo/errno.h>
#include <norvo/err.h>
#include <norvo/syscalls.h>
#include <norvo/devres.h>

#define U(s) ktest_user_str(s)
#define DBG "/kt-rm/kernel/debug/regmap/"

// ---- the fake device -----------------------------------------------------------------------------

// Room for the largest compressed-cache image of the cases.
static constexpr unsigned int FAKE_NREGS = 0x2000;
// Lies above every index of the register array, so it matches no register and switches the read
// failure off.
static constexpr unsigned int FAKE_NONE = ~0u;

// One logged transfer: the first register and how many values followed it.
struct fake_msg {
	unsigned int reg;
	unsigned int count;
};

// A chip whose registers are an array. Through the bus it takes messages in the map's wire
// layout (address bytes, padding, values; 8-bit addresses and big-endian values unless the case
// says otherwise) and logs each one; through the callbacks it takes plain register numbers.
struct fake_dev {
	// Contents and per-register write counts are separate, so a case can tell a rewrite of the
	// same value from no write at all.
	unsigned int regs[FAKE_NREGS];
	unsigned int writes[FAKE_NREGS];
	// Counts read calls, not values: a bus read of eight registers adds one.
	unsigned int reads;
	// A read that reaches this register returns -EIO; FAKE_NONE turns that off.
	unsigned int fail_read_reg;
	// Keeps the first 32 transfers. A case interested in later ones sets nlog back to 0 first.
	struct fake_msg log[32];
	unsigned int nlog;
	// Holds the first 16 bytes of the newest message, while last_len records its full length even
	// when the copy was cut short.
	u8 last[16];
	size_t last_len;
	// Widths by which the fake splits messages. They are set by fake_reset rather than taken from
	// the map, so a case that inspects registers after bus transfers must pass widths that match
	// its configuration.
	size_t reg_bytes, val_bytes;
	u8 flag_mask;
	bool pairs; // messages are address/value pairs (multi-register writes)
	// Result that the asynchronous write reports on completion; starting the write succeeds
	// regardless.
	int async_ret;
	unsigned int async_started;
};
KTEST_BIG_STATIC(struct fake_dev, fake, 1);

// Every case starts from here or does the same by hand. fail_read_reg has to be set after the
// memset, because zero would make reads of register 0 fail.
static void fake_reset(size_t reg_bytes, size_t val_bytes)
{
	memset(fake, 0, sizeof(*fake));
	fake->fail_read_reg = FAKE_NONE;
	fake->reg_bytes = reg_bytes;
	fake->val_bytes = val_bytes;
}

// Assembles a big-endian number of n bytes: 12 34 gives 0x12, then 0x12 << 8 | 0x34 = 0x1234. It
// is written apart from the map's own parsers, so an error in those does not cancel out here.
static unsigned int fake_get(const u8 *b, size_t n)
{
	unsigned int v = 0;

	for (size_t i = 0; i < n; i++)
		v = v << 8 | b[i];
	return v;
}

// The reverse of fake_get. It fills from the last byte backwards while v is shifted down, so bits
// beyond n bytes are dropped.
static void fake_put(u8 *b, size_t n, unsigned int v)
{
	for (size_t i = n; i-- > 0; v >>= 8)
		b[i] = (u8)v;
}

// Works on a copy because the message belongs to the map and is const. Flag bits occupy the first
// address byte and are cleared before decoding. The copy holds 4 bytes, the widest address a map
// can use.
static unsigned int fake_addr(const u8 *b)
{
	u8 tmp[4];

	memcpy(tmp, b, fake->reg_bytes);
	tmp[0] &= (u8)~fake->flag_mask;
	return fake_get(tmp, fake->reg_bytes);
}

static void fake_log(unsigned int reg, unsigned int count)
{
	if (fake->nlog < ARRAY_SIZE(fake->log))
		fake->log[fake->nlog++] = { reg, count };
}

static int fake_bus_write(void *ctx, const void *data, size_t count)
{
	const u8 *b = (const u8 *)data;

	(void)ctx;
	// The raw bytes are saved before any decoding, so wire_formats can check layouts that the fake
	// itself would split differently.
	memcpy(fake->last, b, min(count, sizeof(fake->last)));
	fake->last_len = count;
	// In pair mode each value carries its own address, and each pair is logged as a transfer of
	// one. The message length has to be a multiple of the pair size.
	if (fake->pairs) {
		for (size_t off = 0; off < count; off += fake->reg_bytes + fake->val_bytes) {
			unsigned int reg = fake_addr(b + off);

			fake->regs[reg] = fake_get(b + off + fake->reg_bytes, fake->val_bytes);
			fake->writes[reg]++;
			fake_log(reg, 1);
		}
		return 0;
	}
	unsigned int reg = fake_addr(b);
	// Without pair mode one address is followed by values for consecutive registers: a 4-byte
	// message with 1-byte widths writes three registers and makes one log entry with count 3.
	size_t n = (count - fake->reg_bytes) / fake->val_bytes;

	for (size_t i = 0; i < n; i++) {
		fake->regs[reg + i] = fake_get(b + fake->reg_bytes + i * fake->val_bytes, fake->val_bytes);
		fake->writes[reg + i]++;
	}
	fake_log(reg, (unsigned int)n);
	return 0;
}

static int fake_bus_read(void *ctx, const void *reg_buf, size_t reg_size, void *val_buf,
			 size_t val_size)
{
	unsigned int reg = fake_addr((const u8 *)reg_buf);

	(void)ctx;
	(void)reg_size;
	fake->reads++;
	// Stops at the failing register; values before it are already in the buffer when -EIO is
	// returned.
	for (size_t i = 0; i < val_size / fake->val_bytes; i++) {
		if (reg + i == fake->fail_read_reg)
			return -EIO;
		fake_put((u8 *)val_buf + i * fake->val_bytes, fake->val_bytes, fake->regs[reg + i]);
	}
	return 0;
}

static int fake_reg_read(void *ctx, unsigned int reg, unsigned int *val)
{
	(void)ctx;
	// Counted before the checks, so failed reads are included.
	fake->reads++;
	if (reg == fake->fail_read_reg || reg >= FAKE_NREGS)
		return -EIO;
	*val = fake->regs[reg];
	return 0;
}

static int fake_reg_write(void *ctx, unsigned int reg, unsigned int val)
{
	(void)ctx;
	if (reg >= FAKE_NREGS)
		return -EIO;
	fake->regs[reg] = val;
	fake->writes[reg]++;
	return 0;
}

// No gather_write: the map must linearise a multi-value message itself.
static const struct regmap_bus fake_bus = {
	.write = fake_bus_write,
	.read = fake_bus_read,
};

// Zero proves that nothing reached the device at any address, which looking at a single register
// could not show.
static unsigned int total_writes(void)
{
	unsigned int n = 0;

	for (unsigned int i = 0; i < FAKE_NREGS; i++)
		n += fake->writes[i];
	return n;
}

static bool debugfs_mounted(struct ktest *t)
{
	static bool done;

	// The mounts are made once and stay for the other cases, so each case that opens a debugfs
	// file can call this in any order. A failed mount is reported by its expectation; the function
	// returns true either way.
	if (!done) {
		// sysfs goes first because the debugfs mount point, kernel/debug, is a directory inside
		// it.
		sys_mkdir(U("/kt-rm"), 0755);
		KTEST_EXPECT_EQ(t, sys_mount(U("sysfs"), U("/kt-rm"), U("sysfs"), 0, nullptr), 0);
		KTEST_EXPECT_EQ(t, sys_mount(U("debugfs"), U("/kt-rm/kernel/debug"), U("debugfs"), 0,
					     nullptr),
				0);
		done = true;
	}
	return true;
}

// One read of `count` bytes at `pos`; the bytes NUL-terminated in buf.
static long read_at(const char *path, long pos, size_t count, char *buf)
{
	// buf needs room for count + 1 bytes, since the terminator goes behind the data. A failed open
	// returns the error and leaves buf untouched; a failed or empty read leaves an empty string.
	long fd = sys_open(U(path), O_RDONLY, 0), n;

	if (fd < 0)
		return fd;
	sys_lseek((unsigned int)fd, pos, 0);
	n = sys_read((unsigned int)fd, ktest_user_ptr(buf), count);
	ktest_close_now(fd);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

// ---- formats --------------------------------------------------------------------------------------

static void wire_formats(struct ktest *t)
{
	// Each row is a configuration, one write and the exact message expected for it. The rows cover
	// the write flag (0x12 | 0x80 = 0x92), both byte orders, padding of half a byte and of a whole
	// byte, 24-bit addresses and values, and the four combined formats.
	static const struct {
		int reg_bits, pad_bits, val_bits;
		enum regmap_endian reg_endian, val_endian;
		u8 write_flag;
		unsigned int reg, val;
		size_t len;
		u8 bytes[5];
	} cases[] = {
		{ 8, 0, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x12, 0x34, 2, { 0x12, 0x34 } },
		{ 8, 0, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x80, 0x12, 0x34, 2, { 0x92, 0x34 } },
		{ 8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_BIG, 0, 0x12, 0xabcd, 3, { 0x12, 0xab, 0xcd } },
		{ 8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE, 0, 0x12, 0xabcd, 3, { 0x12, 0xcd, 0xab } },
		{ 16, 0, 16, REGMAP_ENDIAN_BIG, REGMAP_ENDIAN_NATIVE, 0, 0x1234, 0x5678, 4, { 0x12, 0x34, 0x78, 0x56 } },
		{ 16, 0, 32, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_LITTLE, 0, 0x1234, 0x11223344, 6,
		  { 0x34, 0x12, 0x44, 0x33, 0x22 } },
		{ 4, 4, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x3, 0x5a, 2, { 0x30, 0x5a } },
		{ 8, 8, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x3, 0x5a, 3, { 0x03, 0x00, 0x5a } },
		{ 8, 0, 24, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x01, 0x123456, 4,
		  { 0x01, 0x12, 0x34, 0x56 } },
		{ 24, 0, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x123456, 0x78, 4,
		  { 0x12, 0x34, 0x56, 0x78 } },
		{ 2, 0, 6, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x2, 0x15, 1, { 0x95 } },
		{ 4, 0, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0xa, 0x123, 2, { 0xa1, 0x23 } },
		{ 7, 0, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x5, 0x1ab, 2, { 0x0b, 0xab } },
		{ 10, 0, 14, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0x2a5, 0x1234, 3,
		  { 0xa9, 0x52, 0x34 } },
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct regmap_config cfg = {};
		struct regmap *map;

		cfg.name = "kt-fmt";
		cfg.reg_bits = cases[i].reg_bits;
		cfg.pad_bits = cases[i].pad_bits;
		cfg.val_bits = cases[i].val_bits;
		cfg.reg_format_endian = cases[i].reg_endian;
		cfg.val_format_endian = cases[i].val_endian;
		cfg.write_flag_mask = cases[i].write_flag;
		// The widths passed here are not those of the row; only the saved bytes and their length
		// are checked, never the fake's registers.
		fake_reset(1, 1);
		map = regmap_init(NULL, &fake_bus, NULL, &cfg);
		KTEST_ASSERT(t, !IS_ERR(map));
		KTEST_EXPECT_EQ(t, regmap_write(map, cases[i].reg, cases[i].val), 0);
		KTEST_EXPECT_EQ(t, fake->last_len, cases[i].len);
		// At most five bytes are compared. The 16/32 row is six bytes long, so its last byte is
		// covered by the length check alone.
		KTEST_EXPECT_MSG(t, !memcmp(fake->last, cases[i].bytes,
				       min(cases[i].len, sizeof(cases[i].bytes))),
			    "case %u: wrong bytes %02x %02x %02x", i, fake->last[0], fake->last[1],
			    fake->last[2]);
		regmap_exit(map);
	}
}

static void refused_formats(struct ktest *t)
{
	// Each row breaks one rule of regmap_choose_formats. Little-endian addresses fail where native
	// ones pass, and the 8/12 row gets through the address switch and fails at the end for want of
	// a value formatter.
	static const struct {
		int reg_bits, val_bits;
		enum regmap_endian reg_endian, val_endian;
	} cases[] = {
		{ 16, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT },  // little-endian addresses
		{ 32, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT },
		{ 24, 8, REGMAP_ENDIAN_NATIVE, REGMAP_ENDIAN_DEFAULT },  // 24 bits: big-endian only
		{ 8, 24, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE },
		{ 12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT }, // no such address width
		{ 7, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT },  // combined 7/9 only
		{ 7, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE },   // combined: big-endian only
		{ 8, 12, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT }, // no value format
	};
	struct regmap_config cfg = {};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		cfg.reg_bits = cases[i].reg_bits;
		cfg.val_bits = cases[i].val_bits;
		cfg.reg_format_endian = cases[i].reg_endian;
		cfg.val_format_endian = cases[i].val_endian;
		struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);

		KTEST_EXPECT_MSG(t, PTR_ERR(map) == -EINVAL, "case %u: %ld", i, PTR_ERR(map));
		// A map accepted by mistake is still destroyed, so one failing row does not leak into the
		// next.
		if (!IS_ERR(map))
			regmap_exit(map);
	}
	// A missing configuration gives an error pointer too, before anything is allocated.
	KTEST_EXPECT_EQ(t, PTR_ERR(regmap_init(NULL, &fake_bus, NULL, NULL)), -EINVAL);
	// Little-endian 16-bit values are fine.
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	cfg.reg_format_endian = REGMAP_ENDIAN_DEFAULT;
	cfg.val_format_endian = REGMAP_ENDIAN_LITTLE;
	struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	// 16 value bits make 2 bytes, and separate formatters on a message bus are what allow raw
	// writes.
	KTEST_EXPECT_EQ(t, regmap_get_val_bytes(map), 2);
	KTEST_EXPECT(t, regmap_can_raw_write(map));
	regmap_exit(map);
}

// ---- access rules -------------------------------------------------------------------------------

static const struct regmap_range rd_yes[] = { regmap_reg_range(0x00, 0x0f),
					      regmap_reg_range(0x18, 0x1f) };
// Cuts a hole into the second readable range, so 0x1a shows that deny ranges win.
static const struct regmap_range rd_no[] = { regmap_reg_range(0x1a, 0x1a) };
static const struct regmap_access_table rd_table = { rd_yes, 2, rd_no, 1 };
// With no allow list in wr_table, everything outside 0x00-0x03 is writeable up to max_register.
static const struct regmap_range wr_no[] = { regmap_reg_range(0x00, 0x03) };
static const struct regmap_access_table wr_table = { NULL, 0, wr_no, 1 };
static const struct regmap_range vol_yes[] = { regmap_reg_range(0x08, 0x09) };
static const struct regmap_access_table vol_table = { vol_yes, 1, NULL, 0 };
static const struct regmap_range prec_yes[] = { regmap_reg_range(0x1b, 0x1b) };
static const struct regmap_access_table prec_table = { prec_yes, 1, NULL, 0 };

static bool only_0x02_writeable(struct device *dev, unsigned int reg)
{
	(void)dev;
	return reg == 0x02;
}

static void access_rules(struct ktest *t)
{
	// The rows sit on the edges of the tables. 0x00 is readable but write-denied; 0x10 lies
	// between the readable ranges and therefore cannot be volatile or precious either; 0x1b is the
	// precious one; 0x20 is just above max_register, so each rule says no.
	static const struct {
		unsigned int reg;
		const char *rwvp; // readable, writeable, volatile, precious
	} cases[] = {
		{ 0x00, "ynnn" }, { 0x04, "yynn" }, { 0x08, "yyyn" }, { 0x10, "nynn" },
		{ 0x1a, "nynn" }, { 0x1b, "yyny" }, { 0x1f, "yynn" }, { 0x20, "nnnn" },
	};
	struct regmap_config cfg = {};
	struct regmap *map;

	cfg.name = "kt-acc";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x1f;
	cfg.rd_table = &rd_table;
	cfg.wr_table = &wr_table;
	cfg.volatile_table = &vol_table;
	cfg.precious_table = &prec_table;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		// The four answers are joined into a string in the order of rwvp, so one comparison checks
		// them and a failure shows them together.
		char got[5] = { regmap_readable(map, cases[i].reg) ? 'y' : 'n',
				regmap_writeable(map, cases[i].reg) ? 'y' : 'n',
				regmap_volatile(map, cases[i].reg) ? 'y' : 'n',
				regmap_precious(map, cases[i].reg) ? 'y' : 'n', 0 };

		KTEST_EXPECT_MSG(t, !strcmp(got, cases[i].rwvp), "reg %#x: %s, want %s", cases[i].reg,
			    got, cases[i].rwvp);
	}
	// Refusals reach no device.
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x01, 1), -EIO);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x10, &v), -EIO);
	KTEST_EXPECT_EQ(t, total_writes(), 0u);
	KTEST_EXPECT_EQ(t, fake->reads, 0u);
	regmap_exit(map);

	// A callback outranks its table; without a cache every readable register is volatile.
	cfg.writeable_reg = only_0x02_writeable;
	cfg.cache_type = REGCACHE_NONE;
	cfg.volatile_table = NULL;
	map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	// Both answers are the opposite of the table's, which denies 0x02 and allows 0x04: the
	// callback alone decided.
	KTEST_EXPECT(t, regmap_writeable(map, 0x02));
	KTEST_EXPECT(t, !regmap_writeable(map, 0x04));
	KTEST_EXPECT(t, regmap_volatile(map, 0x04));
	// 0x10 is unreadable, and even a map without a cache does not call such a register volatile.
	KTEST_EXPECT(t, !regmap_volatile(map, 0x10));
	regmap_exit(map);
}

static void stride_checked(struct ktest *t)
{
	struct regmap_config cfg = {};
	unsigned int v;

	cfg.name = "kt-stride";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	// With a stride of 4, register 6 is refused with -EINVAL in both directions and 8 goes
	// through.
	cfg.reg_stride = 4;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	fake_reset(1, 1);
	struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT_EQ(t, regmap_write(map, 6, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_read(map, 6, &v), -EINVAL);
	KTEST_EXPECT_EQ(t, regmap_write(map, 8, 1), 0);
	KTEST_EXPECT_EQ(t, fake->regs[8], 1u);
	regmap_exit(map);

	// Defaults off the stride are refused at creation.
	static const struct reg_default bad[] = { { 4, 0 }, { 5, 0 } };
	cfg.reg_defaults = bad;
	cfg.num_reg_defaults = 2;
	cfg.cache_type = REGCACHE_RBTREE;
	KTEST_EXPECT_EQ(t, PTR_ERR(regmap_init(NULL, NULL, NULL, &cfg)), -EINVAL);
}

// ---- reads and writes through the cache ---------------------------------------------------------

static void update_bits_writes_only_changes(struct ktest *t)
{
	static const struct reg_default defs[] = { { 1, 0x0f }, { 2, 0xa5 } };
	struct regmap_config cfg = {};
	// Starts as true so that the first call has to clear it; an untouched flag would fail the
	// check.
	bool change = true;
	unsigned int v;

	cfg.name = "kt-upd";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x0f;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	cfg.reg_defaults = defs;
	cfg.num_reg_defaults = 2;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));

	// The default 0x0f already has both bits of mask 0x0c set, so the new value equals the old one
	// and no write is made.
	KTEST_EXPECT_EQ(t, regmap_update_bits_check(map, 1, 0x0c, 0x0c, &change), 0);
	KTEST_EXPECT(t, !change);
	KTEST_EXPECT_EQ(t, total_writes(), 0u);
	// Replacing the high nibble turns 0x0f into 0x3f, which does differ and is written once.
	KTEST_EXPECT_EQ(t, regmap_update_bits_check(map, 1, 0xf0, 0x30, &change), 0);
	KTEST_EXPECT(t, change);
	KTEST_EXPECT_EQ(t, fake->writes[1], 1u);
	KTEST_EXPECT_EQ(t, fake->regs[1], 0x3fu);
	// Both reads came from the cache.
	KTEST_EXPECT_EQ(t, fake->reads, 0u);
	KTEST_EXPECT_EQ(t, regmap_read(map, 1, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x3fu);
	// An uncached register is read from the device once, then cached.
	fake->regs[7] = 0x77;
	KTEST_EXPECT_EQ(t, regmap_read(map, 7, &v), 0);
	KTEST_EXPECT_EQ(t, regmap_read(map, 7, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x77u);
	KTEST_EXPECT_EQ(t, fake->reads, 1u);
	regmap_exit(map);
}

static void reinit_cache_starts_over(struct ktest *t)
{
	static const struct reg_default defs[] = { { 1, 0x0f } };
	static const struct reg_default new_defs[] = { { 1, 0x01 } };
	struct regmap_config cfg = {};
	unsigned int v;

	KTEST_ASSERT(t, debugfs_mounted(t));
	cfg.name = "kt-reinit";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	cfg.reg_defaults = defs;
	cfg.num_reg_defaults = 1;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	// This write reaches the device as well, so 0x3f is in the fake when the cache is replaced.
	KTEST_EXPECT_EQ(t, regmap_write(map, 1, 0x3f), 0);
	regcache_cache_only(map, true);

	// The same configuration is reused with a new default, another cache type and, for the first
	// time, a top register.
	cfg.reg_defaults = new_defs;
	cfg.cache_type = REGCACHE_FLAT;
	cfg.max_register = 0x0f;
	KTEST_EXPECT_EQ(t, regmap_reinit_cache(map, &cfg), 0);
	// The new cache knows only the new defaults; cache-only mode ended with the old one.
	KTEST_EXPECT_EQ(t, regmap_read(map, 1, &v), 0);
	// 0x01 can come only from the new default: the old cache held 0x3f, the device holds 0x3f and
	// the old default was 0x0f.
	KTEST_EXPECT_EQ(t, v, 0x01u);
	KTEST_EXPECT_EQ(t, regmap_write(map, 2, 0x22), 0);
	KTEST_EXPECT_EQ(t, fake->regs[2], 0x22u);
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x10, 0), -EIO); // the new top register holds
	// A map without a device gets a debugfs directory prefixed with "dummy-". Finding a file in it
	// shows that the directory was made again after the reinit removed it.
	KTEST_EXPECT_NE(t, ktest_mode_of(DBG "dummy-kt-reinit/cache_only"), 0u);
	regmap_exit(map);
}

static bool fake_volatile_15(struct device *dev, unsigned int reg)
{
	(void)dev;
	return reg == 15;
}

static bool fake_all_volatile(struct device *dev, unsigned int reg)
{
	(void)dev;
	(void)reg;
	return true;
}

// The same story for every cache type: cache-only writes reach the device only at sync, a value
// equal to its default is not written back, a bypassed write leaves the cache alone.
static void cache_only_bypass_and_sync(struct ktest *t)
{
	// Register r has the default 0x10 + r, one byte for each of the 16 registers. The fake itself
	// starts with zeros, so a value read back from the cache cannot be mistaken for the device's.
	static const u8 raw[16] = { 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
				    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f };
	static const enum regcache_type types[] = { REGCACHE_RBTREE, REGCACHE_COMPRESSED,
						    REGCACHE_FLAT };

	for (unsigned int i = 0; i < ARRAY_SIZE(types); i++) {
		struct regmap_config cfg = {};
		unsigned int v;

		cfg.name = "kt-sync";
		cfg.reg_bits = 8;
		cfg.val_bits = 8;
		cfg.max_register = 15;
		cfg.reg_read = fake_reg_read;
		cfg.reg_write = fake_reg_write;
		// Makes the last register volatile, so that one register in each map has no cached value
		// to fall back on.
		cfg.volatile_reg = fake_volatile_15;
		cfg.reg_defaults_raw = raw;
		cfg.num_reg_defaults_raw = 16;
		cfg.cache_type = types[i];
		fake_reset(1, 1);
		struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
		KTEST_ASSERT(t, !IS_ERR(map));

		regcache_cache_only(map, true);
		KTEST_EXPECT_EQ(t, regmap_write(map, 3, 0x33), 0);
		// The detour through 0x99 shows that the sync compares the final value with the default
		// instead of replaying the writes.
		KTEST_EXPECT_EQ(t, regmap_write(map, 5, 0x99), 0);
		KTEST_EXPECT_EQ(t, regmap_write(map, 5, 0x15), 0); // back to its default
		KTEST_EXPECT_EQ(t, total_writes(), 0u);
		KTEST_EXPECT_EQ(t, regmap_read(map, 3, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x33u);
		// A volatile register must come from the device, which cache-only mode forbids, so the
		// read fails instead of returning something stale.
		KTEST_EXPECT_EQ(t, regmap_read(map, 15, &v), -EBUSY);
		KTEST_EXPECT_EQ(t, fake->reads, 0u);
		regcache_cache_only(map, false);

		KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
		KTEST_EXPECT_EQ(t, fake->writes[3], 1u);
		KTEST_EXPECT_EQ(t, fake->regs[3], 0x33u);
		KTEST_EXPECT_EQ(t, fake->writes[5], 0u);
		// The total catches stray writes that the checks on registers 3 and 5 would miss.
		KTEST_EXPECT_EQ(t, total_writes(), 1u);
		// Clean now: a second sync writes nothing.
		KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
		KTEST_EXPECT_EQ(t, total_writes(), 1u);

		regcache_cache_bypass(map, true);
		KTEST_EXPECT_EQ(t, regmap_write(map, 4, 0x44), 0);
		regcache_cache_bypass(map, false);
		// The device holds 0x44 while the cache still answers with the default 0x14, and the two
		// stay different until something writes register 4 again.
		KTEST_EXPECT_EQ(t, fake->regs[4], 0x44u);
		KTEST_EXPECT_EQ(t, regmap_read(map, 4, &v), 0);
		KTEST_EXPECT_EQ(t, v, 0x14u);
		regmap_exit(map);
	}
}

static void defaults_from_device_or_all_volatile(struct ktest *t)
{
	struct regmap_config cfg = {};
	unsigned int v;

	cfg.name = "kt-hwdef";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	// A count without an image asks the cache to fetch the defaults from the device when the map
	// is created.
	cfg.num_reg_defaults_raw = 8;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	for (unsigned int r = 0; r < 8; r++)
		fake->regs[r] = 0x40 + r;
	struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	// One raw read of the whole image at creation; afterwards reads are cache hits.
	KTEST_EXPECT_EQ(t, fake->reads, 1u);
	KTEST_EXPECT_EQ(t, regmap_read(map, 6, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x46u);
	KTEST_EXPECT_EQ(t, fake->reads, 1u);
	regmap_exit(map);

	// Nothing to cache: the map runs bypassed and every read reaches the device.
	cfg.volatile_reg = fake_all_volatile;
	fake_reset(1, 1);
	fake->regs[2] = 0x22;
	map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT_EQ(t, fake->reads, 0u);
	KTEST_EXPECT_EQ(t, regmap_read(map, 2, &v), 0);
	KTEST_EXPECT_EQ(t, regmap_read(map, 2, &v), 0);
	KTEST_EXPECT_EQ(t, fake->reads, 2u);
	regmap_exit(map);
}

// ---- the tree cache -------------------------------------------------------------------------------

static void rbtree_grows_and_drops(struct ktest *t)
{
	static char buf[256];
	struct regmap_config cfg = {};
	unsigned int v;

	KTEST_ASSERT(t, debugfs_mounted(t));
	cfg.name = "kt-rbt";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x7f;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));

	// Cache-only mode keeps the device out while the tree is built, so the node layout depends on
	// nothing but these writes.
	regcache_cache_only(map, true);
	// The order matters: starting in the middle makes the node grow downwards to 0x10 and then
	// upwards to 0x16.
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x14, 0xa4), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x10, 0xa0), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x16, 0xa6), 0);
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x60, 0xe0), 0);
	// 0x10 joined 0x14's node from below, 0x16 from above; 0x60 is too far.
	KTEST_EXPECT_GT(t, read_at(DBG "dummy-kt-rbt/rbtree", 0, sizeof(buf) - 1, buf), 0);
	// The first node spans 0x10 to 0x16, seven registers including the gaps, and the second holds
	// one: 8 registers in 2 nodes, 4 on average.
	KTEST_EXPECT_STREQ(t, buf, "10-16 (7)\n60-60 (1)\n"
				   "2 nodes, 8 registers, average 4 registers, used 80 bytes\n");
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x14, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xa4u);
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x10, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xa0u);
	// Inside the node but never written: not present.
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x12, &v), -EBUSY);

	// The dropped value is forgotten even though it was never written out, so the following sync
	// leaves 0x10 alone.
	KTEST_EXPECT_EQ(t, regcache_drop_region(map, 0x10, 0x10), 0);
	regcache_cache_only(map, false);
	KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
	KTEST_EXPECT_EQ(t, fake->writes[0x10], 0u);
	KTEST_EXPECT_EQ(t, fake->regs[0x14], 0xa4u);
	KTEST_EXPECT_EQ(t, fake->regs[0x16], 0xa6u);
	KTEST_EXPECT_EQ(t, fake->regs[0x60], 0xe0u);
	// 0x14, 0x16 and 0x60 go out as three messages: the absent 0x15 separates the first two.
	KTEST_EXPECT_EQ(t, fake->nlog, 3u);

	// Consecutive changed registers go out as one transfer.
	regcache_cache_only(map, true);
	// Filling the gap at 0x15 makes three registers in a row, with values 0xc4, 0xc5 and 0xc6.
	for (unsigned int r = 0x14; r <= 0x16; r++)
		KTEST_EXPECT_EQ(t, regmap_write(map, r, 0xb0 + r), 0);
	regcache_cache_only(map, false);
	fake->nlog = 0;
	// The region ends at 0x20, so the node at 0x60 takes no part and the log can show exactly one
	// transfer.
	KTEST_EXPECT_EQ(t, regcache_sync_region(map, 0x00, 0x20), 0);
	KTEST_EXPECT_EQ(t, fake->nlog, 1u);
	KTEST_EXPECT_EQ(t, fake->log[0].reg, 0x14u);
	KTEST_EXPECT_EQ(t, fake->log[0].count, 3u);
	KTEST_EXPECT_EQ(t, fake->regs[0x15], 0xc5u);
	regmap_exit(map);
}

// ---- the compressed cache --------------------------------------------------------------------------

static void lzo_blocks_hold_every_register(struct ktest *t)
{
	// Every `wstep`-th register is written, every `rstep`-th read back: steps prime to the
	// block length so that the samples fall at every position of every block.
	static const struct {
		unsigned int nregs;
		int val_bits;
		unsigned int wstep, rstep;
	} cases[] = {
		{ 10, 16, 3, 1 },    // 20 bytes: an eighth is not a whole number of registers
		{ 64, 8, 3, 1 },
		{ 37, 32, 3, 1 },
		{ 300, 16, 3, 1 },
		{ 4096, 8, 7, 3 },
		{ 8192, 32, 31, 17 }, // the largest image: 4096-byte blocks
	};
	// Large enough for the 8193 four-byte values of the refused image at the end as well.
	KTEST_BIG(u8, raw, 8200 * 4);

	for (unsigned int c = 0; c < ARRAY_SIZE(cases); c++) {
		struct regmap_config cfg = {};
		// Failures are counted in bad and reported once per row, rather than once for each of up
		// to thousands of registers.
		unsigned int n = cases[c].nregs, bytes = (unsigned int)cases[c].val_bits / 8, bad = 0;
		// The default of register r is r cut to the value width, so with 8-bit values register
		// 0x1a5 has the default 0xa5. The wider rows have register numbers that fit and need no
		// mask.
		unsigned int mask = bytes == 1 ? 0xff : ~0u, want = 0;
		unsigned int v;

		// Copies the low bytes of r, which come first on a little-endian machine, and so stores
		// the default in CPU order.
		for (unsigned int r = 0; r < n; r++)
			memcpy(raw + r * bytes, &r, bytes); // default of register r: r
		cfg.name = "kt-lzo";
		cfg.reg_bits = 16;
		cfg.val_bits = cases[c].val_bits;
		cfg.reg_read = fake_reg_read;
		cfg.reg_write = fake_reg_write;
		cfg.reg_defaults_raw = raw;
		cfg.num_reg_defaults_raw = n;
		cfg.cache_type = REGCACHE_COMPRESSED;
		fake_reset(2, bytes);
		struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
		KTEST_ASSERT(t, !IS_ERR(map));

		regcache_cache_only(map, true);
		// Counts the writes the sync should make. In the 300-register row, 100 registers are
		// written, but register 165 (0xa5) already has that value as its default, so 99 are
		// expected.
		for (unsigned int r = 0; r < n; r += cases[c].wstep) {
			KTEST_EXPECT_EQ(t, regmap_write(map, r, 0xa5), 0);
			// A register written with its own default is not synced.
			want += (r & mask) != 0xa5;
		}
		// A register on the write step must hold 0xa5 and any other its default, so damage to
		// neighbours inside a recompressed block is noticed too.
		auto wrong = [&](unsigned int r) {
			unsigned int expect = r % cases[c].wstep ? r & mask : 0xa5;

			return regmap_read(map, r, &v) != 0 || v != expect;
		};
		for (unsigned int r = 0; r < n; r += cases[c].rstep)
			bad += wrong(r);
		// The read step can jump over the end: 8191 is not a multiple of 17. The last register is
		// therefore checked separately.
		bad += wrong(n - 1);
		KTEST_EXPECT_MSG(t, bad == 0, "case %u: %u registers wrong", c, bad);
		regcache_cache_only(map, false);
		KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
		KTEST_EXPECT_MSG(t, total_writes() == want, "case %u: %u writes, want %u", c,
			    total_writes(), want);
		regmap_exit(map);
	}

	// An image whose blocks would exceed 4096 bytes is refused.
	struct regmap_config cfg = {};
	cfg.reg_bits = 16;
	cfg.val_bits = 32;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	cfg.reg_defaults_raw = raw;
	// One register more than the largest accepted image: 8193 * 4 = 32772 bytes, an eighth of
	// which is more than 4096.
	cfg.num_reg_defaults_raw = 8193;
	cfg.cache_type = REGCACHE_COMPRESSED;
	KTEST_EXPECT_EQ(t, PTR_ERR(regmap_init(NULL, NULL, NULL, &cfg)), -EINVAL);
}

// ---- paged ranges -----------------------------------------------------------------------------------

static const struct regmap_range_cfg pages[] = { {
	.name = "pages",
	.range_min = 0x80,
	.range_max = 0xbf,
	.selector_reg = 0x10,
	.selector_mask = 0x07,
	.selector_shift = 0,
	.window_start = 0x20,
	.window_len = 8,
} };

// Builds a map over the fake with the given ranges, resetting the fake first, so fake settings
// such as pairs must be made after this call. The range in pages has 64 virtual registers behind
// an 8-register window: 8 pages, which the selector mask 0x07 can just number.
static struct regmap *paged_map(const struct regmap_range_cfg *ranges, unsigned int n, bool multi)
{
	struct regmap_config cfg = {};

	cfg.name = "kt-page";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	// Covers the virtual registers, which end at 0xbf, as well as the real ones.
	cfg.max_register = 0xff;
	cfg.ranges = ranges;
	cfg.num_ranges = n;
	cfg.can_multi_write = multi;
	fake_reset(1, 1);
	return regmap_init(NULL, &fake_bus, NULL, &cfg);
}

// Compares the log with the expected transfers in order; a missing, extra or reordered transfer
// makes it false.
static bool log_is(const struct fake_msg *want, unsigned int n)
{
	if (fake->nlog != n)
		return false;
	for (unsigned int i = 0; i < n; i++)
		if (fake->log[i].reg != want[i].reg || fake->log[i].count != want[i].count)
			return false;
	return true;
}

static void paged_access(struct ktest *t)
{
	static const u8 ten[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
	struct regmap *map = paged_map(pages, 1, false);
	unsigned int v;

	KTEST_ASSERT(t, !IS_ERR(map));
	// Virtual 0x8a is page 1, offset 2.
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x8a, 0x5a), 0);
	// The selector write has to come before the data write, or the value would land on whatever
	// page was selected earlier.
	static const struct fake_msg w1[] = { { 0x10, 1 }, { 0x22, 1 } };
	KTEST_EXPECT(t, log_is(w1, 2));
	KTEST_EXPECT_EQ(t, fake->regs[0x10], 1u);
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x8a, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x5au);

	// Ten values from 3 before a window's end: 3 on page 0, then 7 on page 1.
	fake->nlog = 0;
	// Offset 5 leaves three registers, 0x25 to 0x27, on the first page; the other seven go to 0x20
	// to 0x26 on the next. The write above left page 1 selected, which is why the selector is
	// written twice here: to 0 and back to 1.
	KTEST_EXPECT_EQ(t, regmap_raw_write(map, 0x85, ten, sizeof(ten)), 0);
	static const struct fake_msg w2[] = { { 0x10, 1 }, { 0x25, 3 }, { 0x10, 1 }, { 0x20, 7 } };
	KTEST_EXPECT(t, log_is(w2, 4));
	KTEST_EXPECT_EQ(t, fake->regs[0x26], 10u); // the last value, page 1 offset 6
	KTEST_EXPECT_EQ(t, fake->regs[0x10], 1u);
	// A raw read may not cross a page.
	u8 out[10];
	// Splitting is done for writes only; ten values do not fit in the three registers left in the
	// window, and _regmap_select_page refuses.
	KTEST_EXPECT_EQ(t, regmap_raw_read(map, 0x85, out, 10), -EINVAL);
	regmap_exit(map);

	// A selector inside its own window is reached without a page switch.
	struct regmap_range_cfg in_window = pages[0];
	in_window.selector_reg = 0x27;
	map = paged_map(&in_window, 1, false);
	KTEST_ASSERT(t, !IS_ERR(map));
	// 0x8f is offset 7 of page 1, window address 0x27, which is the selector itself. The log holds
	// just the value: a page switch first would have added another write to the same register.
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x8f, 3), 0);
	static const struct fake_msg w3[] = { { 0x27, 1 } };
	KTEST_EXPECT(t, log_is(w3, 1));
	regmap_exit(map);
}

static void paged_multi_write_runs(struct ktest *t)
{
	// The sequence returns to page 0 after page 1 and has an unpaged register in the middle, so a
	// switch is needed exactly where the page changes. 0x05 joins the run in progress.
	static const struct reg_default seq[] = { { 0x81, 1 }, { 0x83, 2 }, { 0x89, 3 },
						  { 0x05, 4 }, { 0x82, 5 } };
	struct regmap *map = paged_map(pages, 1, true);

	KTEST_ASSERT(t, !IS_ERR(map));
	// Set after paged_map, which clears it. Pair messages are a different layout, and the fake has
	// to be told how to split them.
	fake->pairs = true;
	KTEST_EXPECT_EQ(t, regmap_multi_reg_write(map, seq, ARRAY_SIZE(seq)), 0);
	// Runs: {0x21, 0x23} on page 0; switch; {0x21, 0x05} on page 1; switch; {0x22}.
	static const struct fake_msg want[] = { { 0x21, 1 }, { 0x23, 1 }, { 0x10, 1 },
						{ 0x21, 1 }, { 0x05, 1 }, { 0x10, 1 },
						{ 0x22, 1 } };
	KTEST_EXPECT(t, log_is(want, ARRAY_SIZE(want)));
	// The fake has no real pages: 0x81 and 0x89 both arrive at 0x21, and the later value 3
	// remains.
	KTEST_EXPECT_EQ(t, fake->regs[0x21], 3u);
	KTEST_EXPECT_EQ(t, fake->regs[0x22], 5u);
	// The last entry is on page 0. No selector write comes before the first run because page 0 was
	// already selected.
	KTEST_EXPECT_EQ(t, fake->regs[0x10], 0u);
	regmap_exit(map);
}

static void bad_ranges_refused(struct ktest *t)
{
	// One row for each check that regmap_ranges_init makes on a range by itself; the map ends at
	// 0xff.
	static const struct {
		unsigned int min, max, sel, win, len;
	} cases[] = {
		{ 0x90, 0x80, 0x10, 0x20, 8 },  // max below min
		{ 0x80, 0x1ff, 0x10, 0x20, 8 }, // beyond max_register
		{ 0x80, 0x8f, 0x100, 0x20, 8 }, // selector beyond the map
		{ 0x80, 0x8f, 0x10, 0x20, 0 },  // no window
	};

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct regmap_range_cfg r = {};

		r.range_min = cases[i].min;
		r.range_max = cases[i].max;
		r.selector_reg = cases[i].sel;
		r.window_start = cases[i].win;
		r.window_len = cases[i].len;
		struct regmap *map = paged_map(&r, 1, false);
		KTEST_EXPECT_MSG(t, PTR_ERR(map) == -EINVAL, "case %u: %ld", i, PTR_ERR(map));
		if (!IS_ERR(map))
			regmap_exit(map);
	}
	// Two ranges each seeing the other's virtual registers through its window.
	struct regmap_range_cfg two[2] = { pages[0], pages[0] };
	two[0].range_min = 0x80;
	two[0].range_max = 0x8f;
	two[0].window_start = 0x90;
	two[1].range_min = 0x90;
	two[1].range_max = 0x9f;
	two[1].window_start = 0x80;
	two[1].selector_reg = 0x11;
	KTEST_EXPECT_EQ(t, PTR_ERR(paged_map(two, 2, false)), -EINVAL);
	// A selector inside another range's virtual registers.
	two[1].window_start = 0x20;
	two[1].range_min = 0xa0;
	two[1].range_max = 0xaf;
	two[0].window_start = 0x30;
	two[1].selector_reg = 0x85;
	KTEST_EXPECT_EQ(t, PTR_ERR(paged_map(two, 2, false)), -EINVAL);
}

// ---- bulk access and fields ------------------------------------------------------------------------

static void bulk_and_fields(struct ktest *t)
{
	// Bulk access takes CPU-order values and the bus carries big-endian ones, so each value has
	// two different bytes to reveal a missing swap.
	static const u16 vals[3] = { 0x1234, 0xabcd, 0x0102 };
	struct regmap_config cfg = {};
	u16 back[3] = {};
	unsigned int v;

	cfg.name = "kt-bulk";
	cfg.reg_bits = 8;
	cfg.val_bits = 16;
	cfg.max_register = 0x3f;
	fake_reset(1, 2);
	struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT_EQ(t, regmap_bulk_write(map, 0x04, vals, 3), 0);
	// Three consecutive values travel as one message, not three.
	KTEST_EXPECT_EQ(t, fake->nlog, 1u);
	KTEST_EXPECT_EQ(t, fake->regs[0x05], 0xabcdu);
	KTEST_EXPECT_EQ(t, regmap_bulk_read(map, 0x04, back, 3), 0);
	KTEST_EXPECT_MEMEQ(t, back, vals, sizeof(vals));
	// Here the last argument is a length in bytes, and 3 is not a multiple of the 2-byte value
	// size.
	KTEST_EXPECT_EQ(t, regmap_raw_write(map, 0x04, vals, 3), -EINVAL); // not whole values
	regmap_exit(map);

	// Through a cache the values come back in the same CPU-order layout.
	cfg.cache_type = REGCACHE_FLAT;
	map = regmap_init(NULL, &fake_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT_EQ(t, regmap_bulk_write(map, 0x08, vals, 3), 0);
	memset(back, 0, sizeof(back));
	// Cleared after the write, so the zero below shows that the bulk read was answered by the
	// cache alone.
	fake->reads = 0;
	KTEST_EXPECT_EQ(t, regmap_bulk_read(map, 0x08, back, 3), 0);
	KTEST_EXPECT_MEMEQ(t, back, vals, sizeof(vals));
	KTEST_EXPECT_EQ(t, fake->reads, 0u);

	// Describes bits 4 to 7 of register 0x08, repeated for two ids one register apart: id 0 is at
	// 0x08 and id 1 at 0x09.
	struct reg_field rf = REG_FIELD(0x08, 4, 7);
	rf.id_size = 2;
	rf.id_offset = 1;
	struct regmap_field *f = regmap_field_alloc(map, rf);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, regmap_field_write(f, 0xa), 0);
	// Only the field changes: 0x1234 with 0xa in bits 4-7 is 0x12a4. In the same way id 1 turns
	// 0xabcd into 0xab3d.
	KTEST_EXPECT_EQ(t, fake->regs[0x08], 0x12a4u);
	KTEST_EXPECT_EQ(t, regmap_field_read(f, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0xau);
	KTEST_EXPECT_EQ(t, regmap_fields_write(f, 1, 0x3), 0);
	KTEST_EXPECT_EQ(t, fake->regs[0x09], 0xab3du);
	// With id_size 2 the valid ids are 0 and 1.
	KTEST_EXPECT_EQ(t, regmap_fields_read(f, 2, &v), -EINVAL);
	regmap_field_free(f);
	regmap_exit(map);
}

// ---- patches and asynchronous writes -----------------------------------------------------------------

struct fake_async {
	// Has to stay the first member: regmap_exit frees a request through the pointer to this core,
	// which must therefore be the start of the allocation.
	struct regmap_async core;
};

static struct regmap_async *fake_async_alloc(void)
{
	// Zeroed memory, handed to the map, which keeps and frees it; NULL reports a failed
	// allocation.
	struct fake_async *a = (struct fake_async *)kzalloc(sizeof(*a), GFP_KERNEL);

	return a ? &a->core : NULL;
}

// Completes at once, with the result the case chose.
static int fake_async_write(void *ctx, const void *reg, size_t reg_len, const void *val,
			    size_t val_len, struct regmap_async *async)
{
	// Address and value arrive separately and are joined so that fake_bus_write can decode and log
	// them like a synchronous message. Together they must fit in 16 bytes.
	u8 msg[16];

	memcpy(msg, reg, reg_len);
	if (val)
		memcpy(msg + reg_len, val, val_len);
	fake_bus_write(ctx, msg, reg_len + val_len);
	fake->async_started++;
	// Completion runs before this function returns. The device has the value by then, even when
	// the reported result is an error.
	regmap_async_complete_cb(async, fake->async_ret);
	return 0;
}

static const struct regmap_bus fake_async_bus = {
	.write = fake_bus_write,
	.async_write = fake_async_write,
	.read = fake_bus_read,
	.async_alloc = fake_async_alloc,
};

static void patch_and_async(struct ktest *t)
{
	static const struct reg_default patch[] = { { 0x01, 0x11 }, { 0x02, 0x22 } };
	struct regmap_config cfg = {};

	cfg.name = "kt-patch";
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.max_register = 0x0f;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(1, 1);
	struct regmap *map = regmap_init(NULL, &fake_async_bus, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));

	KTEST_FAULT_BEGIN(t);
	// An empty patch is accepted as success and writes nothing.
	KTEST_EXPECT_EQ(t, regmap_register_patch(map, patch, 0), 0);
	KTEST_FAULT_END(t);
	KTEST_EXPECT_EQ(t, regmap_register_patch(map, patch, 2), 0);
	KTEST_EXPECT_EQ(t, fake->regs[0x02], 0x22u);
	// Each of the two patch registers was started as an asynchronous write of its own.
	KTEST_EXPECT_EQ(t, fake->async_started, 2u);
	// Written with the cache bypassed: the cache did not take the patch values.
	regcache_cache_only(map, true);
	unsigned int v;
	KTEST_EXPECT_EQ(t, regmap_read(map, 0x01, &v), -EBUSY);
	regcache_cache_only(map, false);

	// The device lost its state: the patch goes out again before the cached registers.
	memset(fake->regs, 0, sizeof(fake->regs));
	KTEST_EXPECT_EQ(t, regmap_write(map, 0x05, 0x55), 0);
	fake->nlog = 0;
	// Tells the cache that the device no longer matches it; this is what makes the sync send the
	// patch again.
	regcache_mark_dirty(map);
	KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
	static const struct fake_msg want[] = { { 0x01, 1 }, { 0x02, 1 }, { 0x05, 1 } };
	KTEST_EXPECT(t, log_is(want, 3));

	// The first error of a completed asynchronous write is reported once.
	fake->async_ret = -EIO;
	KTEST_EXPECT_EQ(t, regmap_write_async(map, 0x06, 0x66), 0);
	fake->async_ret = 0;
	KTEST_EXPECT_EQ(t, regmap_async_complete(map), -EIO);
	// Collecting the error clears it, so the second call succeeds.
	KTEST_EXPECT_EQ(t, regmap_async_complete(map), 0);
	KTEST_EXPECT_EQ(t, fake->regs[0x06], 0x66u);
	regmap_exit(map);
}

// ---- device binding --------------------------------------------------------------------------------

static void dev_get_regmap_by_identity(struct ktest *t)
{
	// The map keeps this pointer rather than a copy, so the string has to live as long as the map.
	// copy has the same text at another address and must not match.
	static const char name_a[] = "a";
	char copy[] = "a";
	struct regmap_config cfg = {};

	KTEST_ASSERT(t, debugfs_mounted(t));
	struct device *dev = root_device_register("kt-regmap");
	KTEST_ASSERT(t, !IS_ERR(dev));
	cfg.name = name_a;
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	struct regmap *a = regmap_init(dev, NULL, NULL, &cfg);
	cfg.name = NULL;
	struct regmap *b = regmap_init(dev, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, regmap_get_device(a) == dev);
	KTEST_EXPECT(t, dev_get_regmap(dev, name_a) == a);
	KTEST_EXPECT(t, dev_get_regmap(dev, copy) == NULL);
	// Two maps are bound here, and a NULL name may return either, so the check asks just for a
	// result.
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) != NULL);
	// A named map's directory is the device name and the map name joined by a dash; an unnamed one
	// uses the device name alone.
	KTEST_EXPECT_NE(t, ktest_mode_of(DBG "kt-regmap-a") & S_IFDIR, 0u);
	KTEST_EXPECT_NE(t, ktest_mode_of(DBG "kt-regmap") & S_IFDIR, 0u);
	// A second unnamed map of the device gets no directory, and its exit leaves b's alone.
	struct regmap *c = regmap_init(dev, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(c));
	// The unnamed directory already belongs to b, so removing c must not take it away.
	regmap_exit(c);
	KTEST_EXPECT_NE(t, ktest_mode_of(DBG "kt-regmap/registers"), 0u);
	regmap_exit(a);
	// With a gone, the NULL lookup can find nothing but b, which shows that exit removed a's
	// record and no other.
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) == b);
	regmap_exit(b);
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) == NULL);
	root_device_unregister(dev);
}

// A managed map and managed fields live as long as the device's resources: releasing them (as an
// unbind does) destroys the map, its binding and its debugfs directory, and frees the fields; a
// field freed early is gone from the device. A refused configuration leaves nothing behind.
static void managed_maps_and_fields(struct ktest *t)
{
	static const char name[] = "m";
	KTEST_MEM_SNAPSHOT(before);
	struct regmap_config cfg = {};
	unsigned int v;

	KTEST_ASSERT(t, debugfs_mounted(t));
	cfg.name = name;
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	memset(fake, 0, sizeof(*fake));
	fake->fail_read_reg = ~0u;
	// Taken after debugfs is mounted, because the mount stays allocated and would otherwise count
	// as lost memory.
	ktest_mem_take(&before);
	struct device *dev = root_device_register("kt-regmap-devm");
	KTEST_ASSERT(t, !IS_ERR(dev));

	struct regmap *map = devm_regmap_init(dev, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_EXPECT(t, dev_get_regmap(dev, name) == map);
	KTEST_EXPECT_NE(t, ktest_mode_of(DBG "kt-regmap-devm-m") & S_IFDIR, 0u);
	struct regmap_field *f = devm_regmap_field_alloc(dev, map, REG_FIELD(0x02, 4, 7));
	struct regmap_field *early = devm_regmap_field_alloc(dev, map, REG_FIELD(0x03, 0, 0));
	KTEST_ASSERT(t, !IS_ERR(f) && !IS_ERR(early));
	KTEST_EXPECT_EQ(t, regmap_field_write(f, 0x5), 0);
	// Value 0x5 in bits 4-7 of a register that starts at zero gives 0x50.
	KTEST_EXPECT_EQ(t, fake->regs[0x02], 0x50u);
	KTEST_EXPECT_EQ(t, regmap_field_read(f, &v), 0);
	KTEST_EXPECT_EQ(t, v, 0x5u);
	// Its record goes together with the field, so it is missing from the count of resources below.
	devm_regmap_field_free(dev, early);

	// Here the record is allocated before the configuration is refused and must be freed again; a
	// leftover would raise the count below to four.
	KTEST_EXPECT_EQ(t, PTR_ERR(devm_regmap_init(dev, NULL, NULL, NULL)), -EINVAL);

	// The field, the map's record and its binding: three resources left.
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 3);
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) == NULL);
	// A mode of 0 means that the path does not exist.
	KTEST_EXPECT_EQ(t, ktest_mode_of(DBG "kt-regmap-devm-m"), 0u);
	root_device_unregister(dev);
	// The device is unregistered first, since its own allocation was made after the snapshot.
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A map destroyed while its device lives is no longer found through it.
static void exit_unbinds(struct ktest *t)
{
	struct regmap_config cfg = {};

	KTEST_ASSERT(t, debugfs_mounted(t));
	cfg.reg_bits = 8;
	cfg.val_bits = 8;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	struct device *dev = root_device_register("kt-regmap-exit");
	KTEST_ASSERT(t, !IS_ERR(dev));
	struct regmap *map = regmap_init(dev, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));
	// Bound twice (a driver may attach again): both records go with the map.
	KTEST_EXPECT_EQ(t, regmap_attach_dev(dev, map, &cfg), 0);
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) == map);
	regmap_exit(map);
	KTEST_EXPECT(t, dev_get_regmap(dev, NULL) == NULL);
	// Nothing is left for the device to release; a leftover record would still point at the freed
	// map.
	KTEST_EXPECT_EQ(t, devres_release_all(dev), 0);
	root_device_unregister(dev);
}

// ---- debugfs files --------------------------------------------------------------------------------

static const struct regmap_range dbg_rd_yes[] = { regmap_reg_range(0x000, 0x00f),
						  regmap_reg_range(0x100, 0x103) };
static const struct regmap_access_table dbg_rd = { dbg_rd_yes, 2, NULL, 0 };
static const struct regmap_range dbg_prec_yes[] = { regmap_reg_range(0x005, 0x005) };
static const struct regmap_access_table dbg_prec = { dbg_prec_yes, 1, NULL, 0 };

static void debugfs_files(struct ktest *t)
{
	static char buf[512];
	struct regmap_config cfg = {};

	KTEST_ASSERT(t, debugfs_mounted(t));
	cfg.name = "kt-dbg";
	cfg.reg_bits = 16;
	cfg.val_bits = 16;
	cfg.max_register = 0x1ff;
	cfg.rd_table = &dbg_rd;
	cfg.precious_table = &dbg_prec;
	cfg.reg_read = fake_reg_read;
	cfg.reg_write = fake_reg_write;
	cfg.cache_type = REGCACHE_RBTREE;
	fake_reset(2, 2);
	// Each value contains its own register number, so a line that shows the wrong register is easy
	// to spot.
	for (unsigned int r = 0; r < FAKE_NREGS; r++)
		fake->regs[r] = 0xa000 + r;
	// A failed read must appear as XXXX in its line and not end the dump.
	fake->fail_read_reg = 0x003;
	struct regmap *map = regmap_init(NULL, NULL, NULL, &cfg);
	KTEST_ASSERT(t, !IS_ERR(map));

	// 3 address digits, ": ", 4 value digits, newline: 10 bytes a line.
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/registers", 0, 45, buf), 40);
	KTEST_EXPECT_STREQ(t, buf, "000: a000\n001: a001\n002: a002\n003: XXXX\n");
	// From inside line 1: the next whole line; from a line start: that line.
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/registers", 15, 20, buf), 20);
	KTEST_EXPECT_STREQ(t, buf, "002: a002\n003: XXXX\n");
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/registers", 40, 20, buf), 20);
	KTEST_EXPECT_STREQ(t, buf, "004: a004\n006: a006\n"); // 005 is precious
	// The second run of printable registers follows the first's 15 lines.
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/registers", 150, 200, buf), 40);
	KTEST_EXPECT_STREQ(t, buf, "100: a100\n101: a101\n102: a102\n103: a103\n");
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/registers", 190, 200, buf), 0);

	KTEST_EXPECT_GT(t, read_at(DBG "dummy-kt-dbg/range", 0, 100, buf), 0);
	// The precious register splits the first readable range in two.
	KTEST_EXPECT_STREQ(t, buf, "0-4\n6-f\n100-103\n");

	// 13-byte lines; a line is produced only with a byte to spare.
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/access", 5 * 13, 27, buf), 13);
	KTEST_EXPECT_STREQ(t, buf, "005: y y n y\n");
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-dbg/access", 16 * 13, 28, buf), 26);
	KTEST_EXPECT_STREQ(t, buf, "010: n y n n\n011: n y n n\n");

	KTEST_EXPECT_GT(t, read_at(DBG "dummy-kt-dbg/name", 0, 100, buf), 0);
	// Shown for a map that was created without a device.
	KTEST_EXPECT_STREQ(t, buf, "nodev\n");
	regcache_cache_only(map, true);
	KTEST_EXPECT_GT(t, read_at(DBG "dummy-kt-dbg/cache_only", 0, 100, buf), 0);
	KTEST_EXPECT_STREQ(t, buf, "Y\n");
	// The register dump can be read by the owner and written by nobody.
	KTEST_EXPECT_EQ(t, ktest_mode_of(DBG "dummy-kt-dbg/registers"), (u32)(S_IFREG | 0400));
	regmap_exit(map);
	KTEST_EXPECT_EQ(t, ktest_mode_of(DBG "dummy-kt-dbg"), 0u);
}

static void debugfs_range_file(struct ktest *t)
{
	static char buf[256];
	struct regmap *map = paged_map(pages, 1, false);

	KTEST_ASSERT(t, debugfs_mounted(t));
	KTEST_ASSERT(t, !IS_ERR(map));
	// The selector is still 0 after the reset, so the window shows page 0 and each register holds
	// its own address.
	for (unsigned int r = 0x20; r < 0x28; r++)
		fake->regs[r] = r;
	// Page 0 through the window, numbered from the range's first register.
	KTEST_EXPECT_EQ(t, read_at(DBG "dummy-kt-page/pages", 0, 24, buf), 21);
	KTEST_EXPECT_STREQ(t, buf, "00: 20\n01: 21\n02: 22\n");
	regmap_exit(map);
}

// Every cache type through its busy paths, then exit: all memory comes back. A first pass
// lets caches that keep what they have made settle before the snapshot.
static void maps_give_back_their_memory(struct ktest *t)
{
	static const enum regcache_type types[] = { REGCACHE_RBTREE, REGCACHE_COMPRESSED,
						    REGCACHE_FLAT };
	KTEST_MEM_SNAPSHOT(before);
	static u8 raw[64];
	static char buf[128];

	KTEST_ASSERT(t, debugfs_mounted(t));
	for (unsigned int r = 0; r < sizeof(raw); r++)
		raw[r] = (u8)r;
	// Both passes do the same work. Only the second is measured, so allocations made once and kept
	// do not look like leaks.
	for (int pass = 0; pass < 2; pass++) {
		if (pass == 1)
			ktest_mem_take(&before, KTEST_MEM_VMALLOC_TABLES);
		for (unsigned int i = 0; i < ARRAY_SIZE(types); i++) {
			struct regmap_config cfg = {};

			cfg.name = "kt-mem";
			cfg.reg_bits = 8;
			cfg.val_bits = 8;
			cfg.max_register = 0x3f;
			cfg.reg_defaults_raw = raw;
			cfg.num_reg_defaults_raw = sizeof(raw);
			cfg.cache_type = types[i];
			fake_reset(1, 1);
			struct regmap *map = regmap_init(NULL, &fake_bus, NULL, &cfg);
			KTEST_ASSERT(t, !IS_ERR(map));
			regcache_cache_only(map, true);
			// Every fifth register is written, which leaves gaps between the changed registers and
			// gives the sync many short runs.
			for (unsigned int r = 0; r < sizeof(raw); r += 5)
				KTEST_EXPECT_EQ(t, regmap_write(map, r, 0xee), 0);
			regcache_cache_only(map, false);
			KTEST_EXPECT_EQ(t, regcache_sync(map), 0);
			// The result is not checked; what counts here is that the memory used on the way is
			// returned for each cache type.
			regcache_drop_region(map, 0x10, 0x20);
			// Reading the dump makes the debugfs side allocate whatever it keeps for the map,
			// which regmap_exit then has to free.
			KTEST_EXPECT_GT(t, read_at(DBG "dummy-kt-mem/registers", 0, sizeof(buf) - 1,
						   buf), 0);
			regmap_exit(map);
		}
	}
	KTEST_EXPECT_MEM_RESTORED(t, &before);
}

// A case runs only if it is listed here, so a new case function needs an entry as well.
KTEST_SUITE(regmap, KTEST_CASE(wire_formats), KTEST_CASE(refused_formats),
	    KTEST_CASE(access_rules), KTEST_CASE(stride_checked),
	    KTEST_CASE(update_bits_writes_only_changes), KTEST_CASE(reinit_cache_starts_over),
	    KTEST_CASE(cache_only_bypass_and_sync),
	    KTEST_CASE(defaults_from_device_or_all_volatile), KTEST_CASE(rbtree_grows_and_drops),
	    KTEST_CASE(lzo_blocks_hold_every_register), KTEST_CASE(paged_access),
	    KTEST_CASE(paged_multi_write_runs), KTEST_CASE(bad_ranges_refused),
	    KTEST_CASE(bulk_and_fields), KTEST_CASE(patch_and_async),
	    KTEST_CASE(dev_get_regmap_by_identity), KTEST_CASE(managed_maps_and_fields),
	    KTEST_CASE(exit_unbinds), KTEST_CASE(debugfs_files),
	    KTEST_CASE(debugfs_range_file), KTEST_CASE(maps_give_back_their_memory));
