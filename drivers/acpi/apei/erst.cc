// The error-record store: platform error records kept by firmware in storage that survives a
// restart, reached through the firmware's action table (its own instruction set on top of the
// common interpreter) and a memory window the records pass through. On top of it sits the "erst"
// back end of the persistent store.
//
// The table, the window's size and every record read back are firmware input; a write may come
// from crash context and never waits for the lock.
#include "apei-internal.h"
#include <acpi/apei.h>
#include <acpi/acpixf.h>
#include <norvo/cper.h>
#include <norvo/pstore.h>
#include <norvo/io.h>
#include <norvo/ioport.h>
#include <norvo/slab.h>
#include <norvo/vmalloc.h>
#include <norvo/errno.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/nmi.h>
#include <norvo/preempt.h>
#include <norvo/init.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/timekeeping.h>
#include <norvo/export.h>
#include <norvo/kernel.h>

#undef pr_fmt
#define pr_fmt(fmt) "ERST: " fmt

#define ACPI_SIG_ERST "ERST"

// The action entries follow this 48-byte header directly, which is how erst_exec_ctx_init finds
// them at erst_tab + 1.
struct acpi_table_erst {
	struct acpi_table_header header;
	u32 header_length;
	u32 reserved;
	u32 entries;
} __attribute__((packed));
static_assert(sizeof(struct acpi_table_erst) == 48);

// An operation is one BEGIN action, its SET actions, EXECUTE, a poll of CHECK_BUSY_STATUS,
// GET_COMMAND_STATUS and END. The numbers are matched against the action field of the firmware's
// entries, so they must not be renumbered.
enum acpi_erst_actions {
	ACPI_ERST_BEGIN_WRITE = 0,
	ACPI_ERST_BEGIN_READ = 1,
	ACPI_ERST_BEGIN_CLEAR = 2,
	ACPI_ERST_END = 3,
	ACPI_ERST_SET_RECORD_OFFSET = 4,
	ACPI_ERST_EXECUTE_OPERATION = 5,
	ACPI_ERST_CHECK_BUSY_STATUS = 6,
	ACPI_ERST_GET_COMMAND_STATUS = 7,
	ACPI_ERST_GET_RECORD_ID = 8,
	ACPI_ERST_SET_RECORD_ID = 9,
	ACPI_ERST_GET_RECORD_COUNT = 10,
	ACPI_ERST_BEGIN_DUMMY_WRITE = 11,
	ACPI_ERST_GET_ERROR_RANGE = 13,
	ACPI_ERST_GET_ERROR_LENGTH = 14,
	ACPI_ERST_GET_ERROR_ATTRIBUTES = 15,
};

// These values index erst_ins_type directly, so a handler has to sit in the slot of its
// instruction number.
enum acpi_erst_instructions {
	ACPI_ERST_READ_REGISTER = 0,
	ACPI_ERST_READ_REGISTER_VALUE = 1,
	ACPI_ERST_WRITE_REGISTER = 2,
	ACPI_ERST_WRITE_REGISTER_VALUE = 3,
	ACPI_ERST_NOOP = 4,
	ACPI_ERST_LOAD_VAR1 = 5,
	ACPI_ERST_LOAD_VAR2 = 6,
	ACPI_ERST_STORE_VAR1 = 7,
	ACPI_ERST_ADD = 8,
	ACPI_ERST_SUBTRACT = 9,
	ACPI_ERST_ADD_VALUE = 10,
	ACPI_ERST_SUBTRACT_VALUE = 11,
	ACPI_ERST_STALL = 12,
	ACPI_ERST_STALL_WHILE_TRUE = 13,
	ACPI_ERST_SKIP_NEXT_IF_TRUE = 14,
	ACPI_ERST_GOTO = 15,
	ACPI_ERST_SET_SRC_ADDRESS_BASE = 16,
	ACPI_ERST_SET_DST_ADDRESS_BASE = 17,
	ACPI_ERST_MOVE_DATA = 18,
	ACPI_ERST_INSTRUCTION_RESERVED = 19,
};

// What GET_COMMAND_STATUS leaves as its output; erst_errno turns it into an errno.
enum {
	ERST_STATUS_SUCCESS = 0,
	ERST_STATUS_NOT_ENOUGH_SPACE = 1,
	ERST_STATUS_HARDWARE_NOT_AVAILABLE = 2,
	ERST_STATUS_FAILED = 3,
	ERST_STATUS_RECORD_STORE_EMPTY = 4,
	ERST_STATUS_RECORD_NOT_FOUND = 5,
};

#define ERST_RANGE_RESERVED 0x0001
#define ERST_RANGE_NVRAM 0x0002
#define ERST_RANGE_SLOW 0x0004

// The busy-wait budget of one operation, and the longest stall one instruction may ask for.
#define SPIN_UNIT 100 // ns
#define FIRMWARE_TIMEOUT (1 * NSEC_PER_MSEC)
#define FIRMWARE_MAX_STALL 50 // us

// Nonzero makes the store's entry points answer -ENODEV. The boot option sets it, and so does
// every path in erst_init that ends without a working window.
int erst_disable;
EXPORT_SYMBOL_GPL(erst_disable);
// Set only once the window is mapped, so a true value means that records can pass through it.
bool erst_available;

// Read again by erst_exec_ctx_init for every operation, not just at start, so the table has to
// stay mapped while the store is in use.
static struct acpi_table_erst *erst_tab;

// The one window that reads and writes share. Its contents belong to whoever holds erst_lock: a
// record read back has to be copied out before the lock is dropped, as the next operation
// overwrites it.
static struct erst_erange {
	u64 base;
	u64 size;
	void __iomem *vaddr;
	u32 attr;
} erst_erange;

// Firmware implementations may not be re-entrant.
static DEFINE_RAW_SPINLOCK(erst_lock);

// An empty store and a missing record both become -ENOENT, which the listing takes as its end and
// erst_reader as a record to pass over. ERST_STATUS_FAILED and unknown codes fall to -EINVAL.
static inline int erst_errno(int command_status)
{
	switch (command_status) {
	case ERST_STATUS_SUCCESS:
		return 0;
	case ERST_STATUS_HARDWARE_NOT_AVAILABLE:
		return -ENODEV;
	case ERST_STATUS_NOT_ENOUGH_SPACE:
		return -ENOSPC;
	case ERST_STATUS_RECORD_STORE_EMPTY:
	case ERST_STATUS_RECORD_NOT_FOUND:
		return -ENOENT;
	default:
		return -EINVAL;
	}
}

// Charges one wait against the budget in *t and returns 1, without waiting, when less than a full
// unit is left. With 1,000,000 ns and a unit of 100 ns it waits 10,000 times and gives up on the
// next call.
static int erst_timedout(u64 *t, u64 spin_unit)
{
	if ((s64)*t < (s64)spin_unit) {
		pr_warn("[Firmware Warn]: Firmware does not respond in time.\n");
		return 1;
	}
	*t -= spin_unit;
	ndelay((unsigned long)spin_unit);
	// The caller may be spinning with interrupts off, so the watchdog is told that this wait is
	// intended.
	touch_nmi_watchdog();
	return 0;
}

// var1, var2 and the two address bases live in the context, not in the table. A value loaded by
// one entry is there for later entries that run on the same context.
static int erst_exec_load_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->var1);
}

static int erst_exec_load_var2(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->var2);
}

// The counterpart of LOAD_VAR1: the result of ADD or SUBTRACT reaches a register only through this
// instruction.
static int erst_exec_store_var1(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	return __apei_exec_write_register(entry, ctx->var1);
}

// Works on the context alone and touches no register, hence the zero flags in erst_ins_type.
// Unsigned arithmetic wraps on overflow.
static int erst_exec_add(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	ctx->var1 += ctx->var2;
	return 0;
}

static int erst_exec_subtract(struct apei_exec_context *ctx, struct acpi_whea_header *)
{
	ctx->var1 -= ctx->var2;
	return 0;
}

// A read, an addition and a write back on the same register, unlike ADD, which works on var1. A
// failed read returns before the write, so the register keeps its value.
static int erst_exec_add_value(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	int rc;
	u64 val;

	rc = __apei_exec_read_register(entry, &val);
	if (rc)
		return rc;
	val += entry->value;
	return __apei_exec_write_register(entry, val);
}

static int erst_exec_subtract_value(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	int rc;
	u64 val;

	rc = __apei_exec_read_register(entry, &val);
	if (rc)
		return rc;
	val -= entry->value;
	return __apei_exec_write_register(entry, val);
}

// An overlong request is shortened, not refused: an entry asking for 0x1000 us waits 50 us and the
// action goes on. The warning is left out in NMI context, where printing could deadlock.
static int erst_exec_stall(struct apei_exec_context *, struct acpi_whea_header *entry)
{
	u64 stall_time;

	if (entry->value > FIRMWARE_MAX_STALL) {
		if (!in_nmi())
			pr_warn("[Firmware Warn]: Too long stall time for stall instruction: 0x%llx.\n",
				entry->value);
		stall_time = FIRMWARE_MAX_STALL;
	} else {
		stall_time = entry->value;
	}
	udelay((unsigned long)stall_time);
	return 0;
}

// Polls the register for as long as it equals the context's input value. The pause between polls
// comes from var1, in microseconds, so a LOAD_VAR1 has to run earlier.
static int erst_exec_stall_while_true(struct apei_exec_context *ctx,
				      struct acpi_whea_header *entry)
{
	int rc;
	u64 val;
	u64 timeout = FIRMWARE_TIMEOUT;
	u64 stall_time;

	if (ctx->var1 > FIRMWARE_MAX_STALL) {
		if (!in_nmi())
			pr_warn("[Firmware Warn]: Too long stall time for stall while true instruction: 0x%llx.\n",
				ctx->var1);
		stall_time = FIRMWARE_MAX_STALL;
	} else {
		stall_time = ctx->var1;
	}

	for (;;) {
		rc = __apei_exec_read_register(entry, &val);
		if (rc)
			return rc;
		if (val != ctx->value)
			break;
		// The pause is in microseconds and the budget in nanoseconds. With var1 = 50 each round
		// costs 50,000 ns, so 20 waits use up the 1 ms and the next round gives -EIO.
		if (erst_timedout(&timeout, stall_time * NSEC_PER_USEC))
			return -EIO;
	}
	return 0;
}

// Returning 1 tells the interpreter that ip is already set; 0 lets it step to the next entry
// itself.
static int erst_exec_skip_next_instruction_if_true(struct apei_exec_context *ctx,
						   struct acpi_whea_header *entry)
{
	int rc;
	u64 val;

	rc = __apei_exec_read_register(entry, &val);
	if (rc)
		return rc;
	if (val == ctx->value) {
		// Steps over this entry and the one after it. In a loop of add (0), skip (1), goto (2),
		// noop (3), a match at 1 sets ip to 3, so the jump back is not taken.
		ctx->ip += 2;
		return 1;
	}
	return 0;
}

// The target counts only the entries of the running action, from 0, not positions in the whole
// table. The return of 1 keeps the interpreter from moving ip on afterwards.
static int erst_exec_goto(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	ctx->ip = (u32)entry->value;
	return 1;
}

static int erst_exec_set_src_address_base(struct apei_exec_context *ctx,
					  struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->src_base);
}

static int erst_exec_set_dst_address_base(struct apei_exec_context *ctx,
					  struct acpi_whea_header *entry)
{
	return __apei_exec_read_register(entry, &ctx->dst_base);
}

// Copies var2 bytes from src_base + offset to dst_base + offset, where the offset is read from the
// entry's own register. LOAD_VAR2 and both SET address instructions must have run on this context
// first.
static int erst_exec_move_data(struct apei_exec_context *ctx, struct acpi_whea_header *entry)
{
	int rc;
	u64 offset;
	void __iomem *src, *dst;

	// ioremap does not work in interrupt context.
	if (in_interrupt()) {
		pr_warn("MOVE_DATA can not be used in interrupt context.\n");
		return -EBUSY;
	}
	rc = __apei_exec_read_register(entry, &offset);
	if (rc)
		return rc;
	// All three values come from firmware. Addresses that do not fit 32 bits and lengths of 2 GiB
	// or more are refused before mapping: src_base 0xfffff000 with offset 0x1000 gives
	// 0x100000000, which shifts to 1 and returns -EINVAL.
	if ((ctx->src_base + offset) >> 32 || (ctx->dst_base + offset) >> 32 || ctx->var2 >> 31)
		return -EINVAL;

	src = ioremap_nocache((resource_size_t)(ctx->src_base + offset), (unsigned long)ctx->var2);
	if (!src)
		return -ENOMEM;
	dst = ioremap_nocache((resource_size_t)(ctx->dst_base + offset), (unsigned long)ctx->var2);
	if (!dst) {
		// The source is mapped by now, so it has to be released before this return.
		iounmap(src);
		return -ENOMEM;
	}
	memmove((void __force *)dst, (void __force *)src, (size_t)ctx->var2);
	iounmap(src);
	iounmap(dst);
	return 0;
}

// Indexed by instruction number. The access flag is set on exactly those instructions whose
// handler reads or writes the entry's register; a new handler that touches the register needs it
// too.
static struct apei_exec_ins_type erst_ins_type[] = {
	[ACPI_ERST_READ_REGISTER] = { APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_read_register },
	[ACPI_ERST_READ_REGISTER_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER,
					    apei_exec_read_register_value },
	[ACPI_ERST_WRITE_REGISTER] = { APEI_EXEC_INS_ACCESS_REGISTER, apei_exec_write_register },
	[ACPI_ERST_WRITE_REGISTER_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER,
					     apei_exec_write_register_value },
	[ACPI_ERST_NOOP] = { 0, apei_exec_noop },
	[ACPI_ERST_LOAD_VAR1] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load_var1 },
	[ACPI_ERST_LOAD_VAR2] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_load_var2 },
	[ACPI_ERST_STORE_VAR1] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_store_var1 },
	[ACPI_ERST_ADD] = { 0, erst_exec_add },
	[ACPI_ERST_SUBTRACT] = { 0, erst_exec_subtract },
	[ACPI_ERST_ADD_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_add_value },
	[ACPI_ERST_SUBTRACT_VALUE] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_subtract_value },
	[ACPI_ERST_STALL] = { 0, erst_exec_stall },
	[ACPI_ERST_STALL_WHILE_TRUE] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_stall_while_true },
	[ACPI_ERST_SKIP_NEXT_IF_TRUE] = { APEI_EXEC_INS_ACCESS_REGISTER,
					  erst_exec_skip_next_instruction_if_true },
	[ACPI_ERST_GOTO] = { 0, erst_exec_goto },
	[ACPI_ERST_SET_SRC_ADDRESS_BASE] = { APEI_EXEC_INS_ACCESS_REGISTER,
					     erst_exec_set_src_address_base },
	[ACPI_ERST_SET_DST_ADDRESS_BASE] = { APEI_EXEC_INS_ACCESS_REGISTER,
					     erst_exec_set_dst_address_base },
	[ACPI_ERST_MOVE_DATA] = { APEI_EXEC_INS_ACCESS_REGISTER, erst_exec_move_data },
};

// Takes the entry count straight from the table, so erst_check_table must have accepted it first.
// One context is then carried through all actions of an operation.
static inline void erst_exec_ctx_init(struct apei_exec_context *ctx)
{
	apei_exec_ctx_init(ctx, erst_ins_type, ARRAY_SIZE(erst_ins_type),
			   (struct acpi_whea_header *)(erst_tab + 1), erst_tab->entries);
}

// Runs three actions on one context, and each leaves its answer in the same output value, so it is
// fetched before the next action runs. On an error the fields already read stay filled in, and the
// caller must not use the range.
static int erst_get_erange(struct erst_erange *range)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	rc = apei_exec_run(&ctx, ACPI_ERST_GET_ERROR_RANGE);
	if (rc)
		return rc;
	range->base = apei_exec_ctx_get_output(&ctx);
	rc = apei_exec_run(&ctx, ACPI_ERST_GET_ERROR_LENGTH);
	if (rc)
		return rc;
	range->size = apei_exec_ctx_get_output(&ctx);
	rc = apei_exec_run(&ctx, ACPI_ERST_GET_ERROR_ATTRIBUTES);
	if (rc)
		return rc;
	range->attr = (u32)apei_exec_ctx_get_output(&ctx);
	return 0;
}

// Expects erst_lock to be held, as the firmware may not be re-entrant. The count and a negative
// errno share the return value.
static ssize_t __erst_get_record_count(void)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	rc = apei_exec_run(&ctx, ACPI_ERST_GET_RECORD_COUNT);
	if (rc)
		return rc;
	return (ssize_t)apei_exec_ctx_get_output(&ctx);
}

// Waits for erst_lock, unlike erst_write, so it is not for crash context.
ssize_t erst_get_record_count(void)
{
	ssize_t count;
	unsigned long flags;

	if (erst_disable)
		return -ENODEV;
	raw_spin_lock_irqsave(&erst_lock, flags);
	count = __erst_get_record_count();
	raw_spin_unlock_irqrestore(&erst_lock, flags);
	return count;
}
EXPORT_SYMBOL_GPL(erst_get_record_count);

#define ERST_RECORD_ID_CACHE_SIZE_MIN 16
#define ERST_RECORD_ID_CACHE_SIZE_MAX 1024

// Identifiers the firmware has named so far, kept so that several listings can walk them by index.
// The firmware only answers "the next one", and the cache turns that into stable positions.
struct erst_record_id_cache {
	// Guards all the fields below. It is taken before erst_lock and never inside it, since a mutex
	// may sleep and a raw spinlock holder must not.
	struct mutex lock;
	// A cleared record leaves APEI_ERST_INVALID_RECORD_ID in its slot until the array is
	// compacted. NULL until the first identifier arrives.
	u64 *entries;
	// Slots in use, cleared ones included; size is the number allocated, so len never exceeds it.
	int len;
	int size;
	// Open listings. While it is above zero the array may grow but its entries must not move,
	// because each listing holds an index into it.
	int refcount;
};

static struct erst_record_id_cache erst_record_id_cache = {
	.lock = __MUTEX_INITIALIZER(erst_record_id_cache.lock),
	.entries = NULL,
	.len = 0,
	.size = 0,
	.refcount = 0,
};

// The caller holds erst_lock. *record_id is written only on success.
static int __erst_get_next_record_id(u64 *record_id)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	rc = apei_exec_run(&ctx, ACPI_ERST_GET_RECORD_ID);
	if (rc)
		return rc;
	*record_id = apei_exec_ctx_get_output(&ctx);
	return 0;
}

// Opens a listing at position 0 and pins the cache's positions. Each success needs one
// erst_get_record_id_end; after an error, such as a signal while waiting for the mutex, nothing is
// held and no end is due.
int erst_get_record_id_begin(int *pos)
{
	int rc;

	if (erst_disable)
		return -ENODEV;
	rc = mutex_lock_interruptible(&erst_record_id_cache.lock);
	if (rc)
		return rc;
	erst_record_id_cache.refcount++;
	mutex_unlock(&erst_record_id_cache.lock);
	*pos = 0;
	return 0;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_begin);

// The size must be the one the array was allocated with: it selects kfree or vfree by the same
// test that chose the allocator. With 4 KiB pages, 256 entries (2048 bytes) came from kmalloc and
// 512 (4096 bytes) from vmalloc.
static void erst_free_cache_array(u64 *entries, int size)
{
	if ((size_t)size * sizeof(*entries) < PAGE_SIZE)
		kfree(entries);
	else
		vfree(entries);
}

// Ask the firmware for one more identifier: 1 when one was added, 0 at the end, or an error.
static int __erst_record_id_cache_add_one(void)
{
	u64 id, prev_id, first_id;
	int i, rc;
	u64 *entries;
	unsigned long flags;
	int answers = 0;

	// The invalid value serves as "no answer yet"; a real answer cannot match it, because an
	// invalid identifier ends the call before the comparison.
	id = prev_id = first_id = APEI_ERST_INVALID_RECORD_ID;
retry:
	// A firmware that keeps naming identifiers already cached would hold the listing for ever.
	if (++answers > ERST_RECORD_ID_CACHE_SIZE_MAX + 1) {
		pr_warn_ratelimited("[Firmware Warn]: too many record IDs!\n");
		return 0;
	}
	// Held for a single question only. The allocation further down may sleep, so it has to happen
	// after the lock is dropped.
	raw_spin_lock_irqsave(&erst_lock, flags);
	rc = __erst_get_next_record_id(&id);
	raw_spin_unlock_irqrestore(&erst_lock, flags);
	// An empty store is the ordinary end of the listing, not a failure.
	if (rc == -ENOENT)
		return 0;
	if (rc)
		return rc;
	if (id == APEI_ERST_INVALID_RECORD_ID)
		return 0;
	// The firmware wrapped around to an identifier it gave before.
	if (id == prev_id || id == first_id)
		return 0;
	// Two marks catch the usual wrap. With 7 and 8 cached, answers 7, 8, 7 stop at first_id and 7,
	// 7 stop at prev_id. A cycle that avoids the first answer, such as 7, 8, 9, 8, 9, is ended by
	// the answer count instead.
	if (first_id == APEI_ERST_INVALID_RECORD_ID)
		first_id = id;
	prev_id = id;

	entries = erst_record_id_cache.entries;
	for (i = 0; i < erst_record_id_cache.len; i++) {
		if (entries[i] == id)
			break;
	}
	// An identifier already cached: ask again for a new one.
	if (i < erst_record_id_cache.len)
		goto retry;
	// Here i equals len, the slot for the new identifier, and growing the array does not change
	// it.
	if (erst_record_id_cache.len >= erst_record_id_cache.size) {
		int new_size;
		u64 *new_entries;

		// The size goes 16, 32, 64 and so on up to 1024. At 1024 doubling is cut back to 1024,
		// which is no growth, so the listing ends there with a warning and keeps what it has.
		new_size = erst_record_id_cache.size * 2;
		new_size = max(new_size, ERST_RECORD_ID_CACHE_SIZE_MIN);
		new_size = min(new_size, ERST_RECORD_ID_CACHE_SIZE_MAX);
		if (new_size <= erst_record_id_cache.size) {
			pr_warn_ratelimited("[Firmware Warn]: too many record IDs!\n");
			return 0;
		}
		if ((size_t)new_size * sizeof(*entries) < PAGE_SIZE)
			new_entries = (u64 *)kmalloc((size_t)new_size * sizeof(*entries), GFP_KERNEL);
		else
			new_entries = (u64 *)vmalloc((unsigned long)new_size * sizeof(*entries));
		if (!new_entries)
			return -ENOMEM;
		if (entries)
			memcpy(new_entries, entries, (size_t)erst_record_id_cache.len * sizeof(*entries));
		// Freed with the old size, so this has to come before the size field is updated.
		if (entries)
			erst_free_cache_array(entries, erst_record_id_cache.size);
		erst_record_id_cache.entries = entries = new_entries;
		erst_record_id_cache.size = new_size;
	}
	entries[i] = id;
	erst_record_id_cache.len++;
	return 1;
}

// The next identifier from the listing position on; all-ones and position -1 at the end.
int erst_get_record_id_next(int *pos, u64 *record_id)
{
	int rc = 0;
	u64 *entries;

	if (erst_disable)
		return -ENODEV;
	if (*pos < 0 || *pos > erst_record_id_cache.len) {
		*record_id = APEI_ERST_INVALID_RECORD_ID;
		*pos = -1;
		return 0;
	}
	mutex_lock(&erst_record_id_cache.lock);
	// Without an open listing the array may be compacted at any time and *pos would mean nothing,
	// so the call is refused.
	if (!erst_record_id_cache.refcount) {
		rc = -EINVAL;
		goto out_unlock;
	}
	entries = erst_record_id_cache.entries;
	// Passes over slots whose record was cleared during the listing. With {invalid, 8, 9} and *pos
	// = 0 it stops at 1, returns 8 and leaves *pos at 2.
	for (; *pos < erst_record_id_cache.len; (*pos)++)
		if (entries[*pos] != APEI_ERST_INVALID_RECORD_ID)
			break;
	if (*pos < erst_record_id_cache.len) {
		*record_id = entries[*pos];
		(*pos)++;
		goto out_unlock;
	}

	// Only when the cached identifiers are used up is the firmware asked, so a second listing
	// mostly replays the cache.
	rc = __erst_record_id_cache_add_one();
	if (rc < 0)
		goto out_unlock;
	// The new identifier was put at the old len, which is where *pos stands. The entries pointer
	// is read afresh because adding may have replaced the array.
	if (rc == 1) {
		*record_id = erst_record_id_cache.entries[*pos];
		(*pos)++;
		rc = 0;
	} else {
		*pos = -1;
		*record_id = APEI_ERST_INVALID_RECORD_ID;
	}
out_unlock:
	mutex_unlock(&erst_record_id_cache.lock);
	return rc;
}
EXPORT_SYMBOL_GPL(erst_get_record_id_next);

// Called with the cache mutex held. It closes the gaps left by cleared records: {7, invalid, 9}
// becomes {7, 9} with len 2. It does nothing while a listing is open, since moving entries would
// make that listing skip or repeat records.
static void __erst_record_id_cache_compact(void)
{
	int i, wpos = 0;
	u64 *entries;

	if (erst_record_id_cache.refcount)
		return;
	entries = erst_record_id_cache.entries;
	for (i = 0; i < erst_record_id_cache.len; i++) {
		if (entries[i] == APEI_ERST_INVALID_RECORD_ID)
			continue;
		if (wpos != i)
			entries[wpos] = entries[i];
		wpos++;
	}
	erst_record_id_cache.len = wpos;
}

// Closes one listing. Clears made while listings were open only marked their slots, so the last
// end is what removes them.
void erst_get_record_id_end(void)
{
	mutex_lock(&erst_record_id_cache.lock);
	if (erst_record_id_cache.refcount > 0)
		erst_record_id_cache.refcount--;
	// Has to follow the decrement, or the last listing would still count as open and nothing would
	// be compacted.
	__erst_record_id_cache_compact();
	mutex_unlock(&erst_record_id_cache.lock);
}
EXPORT_SYMBOL_GPL(erst_get_record_id_end);

// Wait for the firmware to finish, then translate its status.
static int erst_wait_and_status(struct apei_exec_context *ctx)
{
	u64 timeout = FIRMWARE_TIMEOUT;
	u64 val;
	int rc;

	for (;;) {
		rc = apei_exec_run(ctx, ACPI_ERST_CHECK_BUSY_STATUS);
		if (rc)
			return rc;
		val = apei_exec_ctx_get_output(ctx);
		if (!val)
			break;
		// The budget of 1 ms in steps of 100 ns allows 10,000 waits between polls before -EIO; the
		// time the polls themselves take is not counted.
		if (erst_timedout(&timeout, SPIN_UNIT))
			return -EIO;
	}
	rc = apei_exec_run(ctx, ACPI_ERST_GET_COMMAND_STATUS);
	if (rc)
		return rc;
	// The status is taken out before END runs, because END goes through the same context and may
	// change its output value. END is run for a failed status too, so the operation is closed
	// before the error is returned.
	val = apei_exec_ctx_get_output(ctx);
	rc = apei_exec_run_optional(ctx, ACPI_ERST_END);
	if (rc)
		return rc;
	return erst_errno((int)val);
}

// The record must already be in the window, and erst_lock held since before it was copied there.
// No identifier is passed: it stands in the record's own header. The offset is relative to the
// start of the window.
static int __erst_write_to_storage(u64 offset)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	// BEGIN and END may be missing from a table, and the optional run counts that as success; the
	// other actions are required and give -ENOENT when missing.
	rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_WRITE);
	if (rc)
		return rc;
	apei_exec_ctx_set_input(&ctx, offset);
	rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET);
	if (rc)
		return rc;
	rc = apei_exec_run(&ctx, ACPI_ERST_EXECUTE_OPERATION);
	if (rc)
		return rc;
	return erst_wait_and_status(&ctx);
}

// On success the record lies in the window at the given offset, valid until erst_lock is dropped.
static int __erst_read_from_storage(u64 record_id, u64 offset)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_READ);
	if (rc)
		return rc;
	apei_exec_ctx_set_input(&ctx, offset);
	rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_OFFSET);
	if (rc)
		return rc;
	// The context holds a single input value, so each one is set just before the action that uses
	// it; setting both first would lose the offset.
	apei_exec_ctx_set_input(&ctx, record_id);
	rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_ID);
	if (rc)
		return rc;
	rc = apei_exec_run(&ctx, ACPI_ERST_EXECUTE_OPERATION);
	if (rc)
		return rc;
	return erst_wait_and_status(&ctx);
}

// Needs no window and no offset, only the identifier. The caller also has to drop the identifier
// from the cache.
static int __erst_clear_from_storage(u64 record_id)
{
	struct apei_exec_context ctx;
	int rc;

	erst_exec_ctx_init(&ctx);
	rc = apei_exec_run_optional(&ctx, ACPI_ERST_BEGIN_CLEAR);
	if (rc)
		return rc;
	apei_exec_ctx_set_input(&ctx, record_id);
	rc = apei_exec_run(&ctx, ACPI_ERST_SET_RECORD_ID);
	if (rc)
		return rc;
	rc = apei_exec_run(&ctx, ACPI_ERST_EXECUTE_OPERATION);
	if (rc)
		return rc;
	return erst_wait_and_status(&ctx);
}

static void pr_unimpl_nvram(void)
{
	if (printk_ratelimit())
		pr_err("NVRAM ERST Log Address Range not implemented yet.\n");
}

// Copies the record into the window and has the firmware store it. Being busy is reported at once
// as -EBUSY and left to the caller.
int erst_write(const struct cper_record_header *record)
{
	int rc;
	unsigned long flags;
	struct cper_record_header *rcd_erange;

	if (erst_disable)
		return -ENODEV;
	if (memcmp(record->signature, CPER_SIG_RECORD, CPER_SIG_SIZE))
		return -EINVAL;
	if (erst_erange.attr & ERST_RANGE_NVRAM) {
		pr_unimpl_nvram();
		return -ENOSYS;
	}
	// The copy below uses the record's own length, so it is bounded by the window first. The lower
	// bound matters as well: a shorter record would leave part of an earlier one standing as its
	// header.
	if (record->record_length > erst_erange.size ||
	    record->record_length < sizeof(struct cper_record_header))
		return -EINVAL;

	// May run in crash context: never wait for the lock.
	if (!raw_spin_trylock_irqsave(&erst_lock, flags))
		return -EBUSY;
	// From here until the firmware has finished, the window must not change, so the lock covers
	// the copy and the whole operation.
	memcpy((void __force *)erst_erange.vaddr, record, record->record_length);
	rcd_erange = (struct cper_record_header __force *)erst_erange.vaddr;
	// A mark for the storage.
	memcpy(&rcd_erange->persistence_information, "ER", 2);

	rc = __erst_write_to_storage(0);
	raw_spin_unlock_irqrestore(&erst_lock, flags);
	return rc;
}
EXPORT_SYMBOL_GPL(erst_write);

// Brings the record into the window and reports where in it the record starts, at present always
// 0. The caller holds erst_lock.
static int __erst_read_to_erange(u64 record_id, u64 *offset)
{
	if (erst_erange.attr & ERST_RANGE_NVRAM) {
		pr_unimpl_nvram();
		return -ENOSYS;
	}
	*offset = 0;
	return __erst_read_from_storage(record_id, 0);
}

static ssize_t __erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
	int rc;
	u64 offset, len = 0;
	struct cper_record_header *rcd_tmp;

	rc = __erst_read_to_erange(record_id, &offset);
	if (rc)
		return rc;
	rcd_tmp = (struct cper_record_header *)((u8 __force *)erst_erange.vaddr + offset);
	// Read once into a local, so the bounds check and the copy use the same number.
	len = rcd_tmp->record_length;
	// The length is the firmware's: nothing shorter than a header, nothing past the window.
	if (len < sizeof(struct cper_record_header) || len > erst_erange.size - offset)
		return -EIO;
	// A record that does not fit is not an error: a 300-byte record with buflen 200 copies nothing
	// and returns 300. The caller must compare the result with buflen before it looks at the
	// buffer.
	if (len <= buflen)
		memcpy(record, rcd_tmp, (size_t)len);
	return (ssize_t)len;
}

// The record's length, copied only when it fits buflen.
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen)
{
	ssize_t len;
	unsigned long flags;

	if (erst_disable)
		return -ENODEV;
	raw_spin_lock_irqsave(&erst_lock, flags);
	len = __erst_read(record_id, record, buflen);
	raw_spin_unlock_irqrestore(&erst_lock, flags);
	return len;
}
EXPORT_SYMBOL_GPL(erst_read);

// Holds the cache mutex across the firmware call, so a listing cannot put the identifier back into
// the cache between the clear and the loop below.
int erst_clear(u64 record_id)
{
	int rc, i;
	unsigned long flags;
	u64 *entries;

	if (erst_disable)
		return -ENODEV;
	rc = mutex_lock_interruptible(&erst_record_id_cache.lock);
	if (rc)
		return rc;
	raw_spin_lock_irqsave(&erst_lock, flags);
	if (erst_erange.attr & ERST_RANGE_NVRAM) {
		pr_unimpl_nvram();
		rc = -ENOSYS;
	} else {
		rc = __erst_clear_from_storage(record_id);
	}
	raw_spin_unlock_irqrestore(&erst_lock, flags);
	// When the firmware did not clear the record, the cache keeps its identifier and listings go
	// on showing it.
	if (rc)
		goto out;
	entries = erst_record_id_cache.entries;
	for (i = 0; i < erst_record_id_cache.len; i++) {
		// The slot is marked, not removed, because an open listing may stand beyond it. An
		// identifier that was never listed matches nothing, which is fine.
		if (entries[i] == record_id)
			entries[i] = APEI_ERST_INVALID_RECORD_ID;
	}
	__erst_record_id_cache_compact();
out:
	mutex_unlock(&erst_record_id_cache.lock);
	return rc;
}
EXPORT_SYMBOL_GPL(erst_clear);

// Exchanges the live state with *s, so a second call with the same structure puts everything back.
// It takes no lock and does not exchange the identifier cache, so the caller must keep other users
// of the store away.
void erst_swap_for_test(struct erst_test_state *s)
{
	struct acpi_table_erst *tab = erst_tab;
	struct erst_erange r = erst_erange;
	int disable = erst_disable;

	erst_tab = (struct acpi_table_erst *)s->table;
	erst_erange.base = s->base;
	erst_erange.size = s->size;
	erst_erange.vaddr = (void __iomem *)s->vaddr;
	erst_erange.attr = s->attr;
	erst_disable = s->disable;
	s->table = tab;
	s->base = r.base;
	s->size = r.size;
	s->vaddr = (void __force *)r.vaddr;
	s->attr = r.attr;
	s->disable = disable;
}

static int __init setup_erst_disable(char *)
{
	erst_disable = 1;
	return 0;
}
__setup("erst_disable", setup_erst_disable);

// The table is accepted with either header length firmware uses, and only when its entry count
// is what its length holds.
int erst_check_table(struct acpi_table_header *hdr)
{
	struct acpi_table_erst *tab = (struct acpi_table_erst *)hdr;

	// Comes first because the subtraction below is unsigned and would wrap for a table shorter
	// than its header.
	if (hdr->length < sizeof(struct acpi_table_erst))
		return -EINVAL;
	// Firmware counts either the whole header, 48 bytes, or only the part after the common ACPI
	// header, 12 bytes.
	if (tab->header_length != sizeof(struct acpi_table_erst) &&
	    tab->header_length != sizeof(struct acpi_table_erst) - sizeof(struct acpi_table_header))
		return -EINVAL;
	// The division drops a remainder: with 32-byte entries a length of 112 requires exactly 2
	// entries, and so does 120.
	if (tab->entries != (hdr->length - sizeof(struct acpi_table_erst)) /
				    sizeof(struct acpi_whea_header))
		return -EINVAL;
	return 0;
}

// ---- the persistent store's back end -------------------------------------------------------

static int erst_open_pstore(struct pstore_info *psi);
static int erst_close_pstore(struct pstore_info *psi);
static ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time,
			   char **buf, bool *compressed, struct pstore_info *psi);
static int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason reason, u64 *id,
		       unsigned int part, int count, bool compressed, size_t size,
		       struct pstore_info *psi);
static int erst_clearer(enum pstore_type_id type, u64 id, int count, struct timespec time,
			struct pstore_info *psi);

static struct pstore_info erst_info = {
	.owner = NULL,
	.name = "erst",
	.buf_lock = __SPIN_LOCK_UNLOCKED(erst_info.buf_lock),
	.buf = NULL,
	.bufsize = 0,
	.read_mutex = __MUTEX_INITIALIZER(erst_info.read_mutex),
	.flags = PSTORE_FLAGS_DMESG,
	.open = erst_open_pstore,
	.close = erst_close_pstore,
	.read = erst_reader,
	.write = erst_writer,
	.write_buf = NULL,
	.erase = erst_clearer,
	.data = NULL,
};

// Marks the records written here; erst_reader passes over records with any other creator, which
// stay in the store.
#define CPER_CREATOR_PSTORE                                                                     \
	UUID_LE(0x75a574e3, 0x5052, 0x4b29, 0x8a, 0x8e, 0xbe, 0x2c, 0x64, 0x90, 0xb8, 0x9d)
#define CPER_SECTION_TYPE_DMESG                                                                 \
	UUID_LE(0xc197e04e, 0xd545, 0x4a70, 0x9c, 0x17, 0xa5, 0x54, 0x94, 0x19, 0xeb, 0x12)
// The section type is the only place where a stored record says that its text is compressed, so
// the writer must choose it correctly for the reader to report it.
#define CPER_SECTION_TYPE_DMESG_Z                                                               \
	UUID_LE(0x4f118707, 0x04dd, 0x4055, 0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6)
#define CPER_SECTION_TYPE_MCE                                                                   \
	UUID_LE(0xfe08ffbe, 0x95e4, 0x4be7, 0xbc, 0x73, 0x40, 0x96, 0x04, 0x4a, 0x38, 0xfc)
#define CPER_NOTIFY_MCE                                                                         \
	UUID_LE(0xE8F56FFE, 0x919C, 0x4cc5, 0xBA, 0x88, 0x65, 0xAB, 0xE1, 0x49, 0x13, 0xBB)

// What is stored for one pstore record: 200 bytes of headers, then the text. The same layout is
// used in the write buffer and for reading back.
struct cper_pstore_record {
	struct cper_record_header hdr;
	struct cper_section_descriptor sec_hdr;
	char data[];
} __attribute__((packed));
static_assert(sizeof(struct cper_pstore_record) == 200);

// The back end's single place in the identifier listing, reset by open and moved on by each read.
static int reader_pos;

struct pstore_info *erst_pstore_info_for_test(void)
{
	return &erst_info;
}

// Takes a reference on the identifier cache, which erst_close_pstore gives back.
static int erst_open_pstore(struct pstore_info *)
{
	if (erst_disable)
		return -ENODEV;
	return erst_get_record_id_begin(&reader_pos);
}

static int erst_close_pstore(struct pstore_info *)
{
	erst_get_record_id_end();
	return 0;
}

static bool uuid_eq(const struct uuid_le &a, const struct uuid_le &b)
{
	return !memcmp(a.b, b.b, sizeof(a.b));
}

// Returns the next record written by this back end, with the text in a fresh buffer that passes to
// the caller. Each pass through skip moves reader_pos on, so a record passed over is not met again
// in this listing.
static ssize_t erst_reader(u64 *id, enum pstore_type_id *type, int *count, struct timespec *time,
			   char **buf, bool *compressed, struct pstore_info *)
{
	int rc;
	ssize_t len = 0;
	u64 record_id;
	struct cper_pstore_record *rcd;
	// After registration bufsize is the window size less 200, so this comes to the window size,
	// which is also the longest record erst_read returns.
	size_t rcd_len = sizeof(*rcd) + erst_info.bufsize;

	if (erst_disable)
		return -ENODEV;
	rcd = (struct cper_pstore_record *)kmalloc(rcd_len, GFP_KERNEL);
	if (!rcd) {
		rc = -ENOMEM;
		goto out;
	}
skip:
	rc = erst_get_record_id_next(&reader_pos, &record_id);
	if (rc)
		goto out;
	// The end of the listing.
	if (record_id == APEI_ERST_INVALID_RECORD_ID) {
		rc = -EINVAL;
		goto out;
	}
	len = erst_read(record_id, &rcd->hdr, rcd_len);
	// Taken by somebody else meanwhile.
	if (len == -ENOENT)
		goto skip;
	// Longer than the buffer: erst_read copied nothing, so there is nothing to show.
	if (len > (ssize_t)rcd_len)
		goto skip;
	if (len < 0) {
		rc = (int)len;
		goto out;
	}
	// Anything shorter has no complete section header to look at, and the text length computed
	// from it would be negative.
	if (len < (ssize_t)sizeof(*rcd)) {
		rc = -EIO;
		goto out;
	}
	if (!uuid_eq(rcd->hdr.creator_id, CPER_CREATOR_PSTORE))
		goto skip;

	*buf = (char *)kmalloc((size_t)len, GFP_KERNEL);
	if (!*buf) {
		rc = -ENOMEM;
		goto out;
	}
	// Only the text is copied, without the headers: for a record of 328 bytes that is 128 bytes.
	memcpy(*buf, rcd->data, (size_t)len - sizeof(*rcd));
	*id = record_id;
	*compressed = false;
	*count = 0;
	if (uuid_eq(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_DMESG_Z)) {
		*type = PSTORE_TYPE_DMESG;
		*compressed = true;
	} else if (uuid_eq(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_DMESG)) {
		*type = PSTORE_TYPE_DMESG;
	} else if (uuid_eq(rcd->sec_hdr.section_type, CPER_SECTION_TYPE_MCE)) {
		*type = PSTORE_TYPE_MCE;
	} else {
		*type = PSTORE_TYPE_UNKNOWN;
	}
	// The timestamp field counts only when its validation bit is set; otherwise the time is
	// reported as 0.
	if (rcd->hdr.validation_bits & CPER_VALID_TIMESTAMP)
		time->tv_sec = (time_t)rcd->hdr.timestamp;
	else
		time->tv_sec = 0;
	time->tv_nsec = 0;
out:
	kfree(rcd);
	// rc is 0 here exactly when a record was found, and the result is the length of its text
	// without the headers.
	return (rc < 0) ? rc : (len - (ssize_t)sizeof(*rcd));
}

// Builds the headers in place in front of the text, so nothing is allocated or moved on this path,
// which may run in a crash.
static int erst_writer(enum pstore_type_id type, enum kmsg_dump_reason, u64 *id, unsigned int,
		       int, bool compressed, size_t size, struct pstore_info *psi)
{
	// erst_info.buf points 200 bytes into its allocation, so stepping back by the headers' size
	// lands on the allocation's start, with rcd->data exactly at the text.
	struct cper_pstore_record *rcd =
		(struct cper_pstore_record *)(erst_info.buf - sizeof(*rcd));
	int ret;

	(void)psi;
	// Clears the headers only; the text behind them is already in place and must survive.
	memset(rcd, 0, sizeof(*rcd));
	memcpy(rcd->hdr.signature, CPER_SIG_RECORD, CPER_SIG_SIZE);
	rcd->hdr.revision = CPER_RECORD_REV;
	rcd->hdr.signature_end = CPER_SIG_END;
	rcd->hdr.section_count = 1;
	rcd->hdr.error_severity = CPER_SEV_FATAL;
	// The timestamp is valid.
	rcd->hdr.validation_bits = CPER_VALID_TIMESTAMP;
	rcd->hdr.timestamp = (u64)ktime_get_real_seconds();
	// Fits the window as long as size is at most bufsize, since bufsize is the window size less
	// these 200 bytes. erst_write checks it again.
	rcd->hdr.record_length = (u32)(sizeof(*rcd) + size);
	rcd->hdr.creator_id = CPER_CREATOR_PSTORE;
	rcd->hdr.notification_type = CPER_NOTIFY_MCE;
	rcd->hdr.record_id = cper_next_record_id();
	rcd->hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;

	rcd->sec_hdr.section_offset = sizeof(*rcd);
	rcd->sec_hdr.section_length = (u32)size;
	rcd->sec_hdr.revision = CPER_SEC_REV;
	rcd->sec_hdr.validation_bits = 0;
	rcd->sec_hdr.flags = CPER_SEC_PRIMARY;
	switch (type) {
	case PSTORE_TYPE_DMESG:
		rcd->sec_hdr.section_type = compressed ? CPER_SECTION_TYPE_DMESG_Z
						       : CPER_SECTION_TYPE_DMESG;
		break;
	case PSTORE_TYPE_MCE:
		rcd->sec_hdr.section_type = CPER_SECTION_TYPE_MCE;
		break;
	// Refused before anything reaches the store, and *id is left unset.
	default:
		return -EINVAL;
	}
	rcd->sec_hdr.section_severity = CPER_SEV_FATAL;

	// Errors, among them -EBUSY when the store is in use, go back to the caller unchanged; *id is
	// set either way.
	ret = erst_write(&rcd->hdr);
	*id = rcd->hdr.record_id;
	return ret;
}

static int erst_clearer(enum pstore_type_id, u64 id, int, struct timespec, struct pstore_info *)
{
	return erst_clear(id);
}

// The back end needs room for a header and a few lines of text.
#define ERST_PSTORE_MIN_RANGE 328

// The store as the persistent store's back end, when its window holds a record with text:
// -ENOSPC for a smaller window, which leaves the store itself in use.
int erst_pstore_register(void)
{
	char *buf;
	int rc;

	// 328 bytes leave 128 for text after the 200 bytes of headers. The check also keeps the
	// subtraction for bufsize from going below zero.
	if (erst_erange.size < ERST_PSTORE_MIN_RANGE)
		return -ENOSPC;
	buf = (char *)kmalloc((size_t)erst_erange.size, GFP_KERNEL);
	if (!buf) {
		pr_err("Failed to allocate %lld bytes for persistent store error log.\n",
		       (long long)erst_erange.size);
		return -ENOMEM;
	}
	// pstore sees only the part after the headers; the space in front is what erst_writer fills
	// in. The allocation's start is therefore buf less 200 bytes, and that is the pointer to free.
	erst_info.buf = buf + sizeof(struct cper_pstore_record);
	erst_info.bufsize = (size_t)erst_erange.size - sizeof(struct cper_pstore_record);
	rc = pstore_register(&erst_info);
	if (rc) {
		if (rc != -EPERM)
			pr_info("Could not register with persistent store.\n");
		// Cleared so that erst_info does not keep a pointer into the buffer freed below.
		erst_info.buf = NULL;
		erst_info.bufsize = 0;
		kfree(buf);
	}
	return rc;
}

// Brings the store up in dependent steps: check the table, claim and map its registers, run it to
// learn the window, then claim and map the window. Each failure jumps to the label that undoes the
// steps done so far, in reverse order.
static int __init erst_init(void)
{
	int rc = 0;
	acpi_status status;
	struct apei_exec_context ctx;
	struct apei_resources erst_resources;
	struct resource *r;

	if (acpi_disabled)
		goto err;
	if (erst_disable) {
		pr_info("Error Record Serialization Table (ERST) support is disabled.\n");
		goto err;
	}

	status = acpi_get_table(ACPI_SIG_ERST, 0, (struct acpi_table_header **)&erst_tab);
	// A platform without this table is normal: the store is switched off, but rc stays 0 and no
	// error is printed.
	if (status == AE_NOT_FOUND)
		goto err;
	else if (ACPI_FAILURE(status)) {
		const char *msg = acpi_format_exception(status);

		pr_err("Failed to get table, %s\n", msg);
		rc = -EINVAL;
		goto err;
	}

	// Must pass before a context is set up, because the interpreter walks as many entries as the
	// table claims to have.
	rc = erst_check_table(&erst_tab->header);
	if (rc) {
		pr_err("[Firmware Bug]: ERST table is invalid.\n");
		goto err;
	}

	apei_resources_init(&erst_resources);
	erst_exec_ctx_init(&ctx);
	rc = apei_exec_collect_resources(&ctx, &erst_resources);
	if (rc)
		goto err_fini;
	rc = apei_resources_request(&erst_resources, "APEI ERST");
	if (rc)
		goto err_fini;
	// The registers are mapped ahead of the first run, since later operations access them under a
	// raw spinlock or from a crash, where a mapping cannot be made.
	rc = apei_exec_pre_map_gars(&ctx);
	if (rc)
		goto err_release;
	rc = erst_get_erange(&erst_erange);
	if (rc) {
		if (rc == -ENODEV)
			pr_info("The corresponding hardware device or firmware implementation is not available.\n");
		else
			pr_err("Failed to get Error Log Address Range.\n");
		goto err_unmap_reg;
	}
	// The window must lie in the 32-bit space and be big enough for a record header.
	if (!erst_erange.size || erst_erange.size > 0x40000000 ||
	    (erst_erange.base + erst_erange.size) >> 32 ||
	    erst_erange.size < sizeof(struct cper_record_header)) {
		pr_err("Failed to get Error Log Address Range.\n");
		rc = -EINVAL;
		goto err_unmap_reg;
	}

	r = request_mem_region((resource_size_t)erst_erange.base, (resource_size_t)erst_erange.size,
			       "APEI ERST");
	if (!r) {
		pr_err("Can not request [mem %#010llx-%#010llx] for ERST.\n",
		       (unsigned long long)erst_erange.base,
		       (unsigned long long)erst_erange.base + erst_erange.size - 1);
		rc = -EIO;
		goto err_unmap_reg;
	}
	// Set ahead for the mapping failure below, whose jump does not set a code of its own.
	rc = -ENOMEM;
	erst_erange.vaddr = ioremap_cache((resource_size_t)erst_erange.base,
					  (unsigned long)erst_erange.size);
	if (!erst_erange.vaddr)
		goto err_release_erange;

	pr_info("Error Record Serialization Table (ERST) support is initialized.\n");
	// Set only after the window is mapped, and before apei_mce_erst_ready, so whoever is told
	// there finds a working store.
	erst_available = true;
	apei_mce_erst_ready();

	// The result is ignored on purpose of the sizes allowed: a window too small for pstore still
	// serves erst_write and erst_read.
	erst_pstore_register();
	return 0;

err_release_erange:
	release_mem_region((resource_size_t)erst_erange.base, (resource_size_t)erst_erange.size);
err_unmap_reg:
	apei_exec_post_unmap_gars(&ctx);
err_release:
	apei_resources_release(&erst_resources);
err_fini:
	apei_resources_fini(&erst_resources);
err:
	// Reached also with rc 0, when ACPI is off, the store is disabled or there is no table. The
	// flag is what then makes the entry points return -ENODEV.
	erst_disable = 1;
	return rc;
}
device_initcall(erst_init);
