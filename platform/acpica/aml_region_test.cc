// Fields over operation regions: a SystemMemory region on a buffer of this test, and SystemIO
// fields (plain, index and bank) served by an address-space handler of the test, whose _REG
// runs on installation; an access past its region fails with the firmware named.
#include "aml_kit.h"
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/mm.h>
#include <norvo/ktest_log.h>

// Runs the field methods of one table, aml_fields, and checks the accesses they cause from the
// other side. For memory, the physical address of a kernel buffer goes in as the method's argument
// and the buffer is compared afterwards. For ports, io_setup and io_handler stand in for the
// hardware: the handler keeps the bytes in io and logs each access, so the order and width of
// accesses can be checked as well as the values.
AML_TEST_TABLE(fields);

static void memory_fields(struct ktest *t)
{
	u32 *area = (u32 *)kzalloc(64, GFP_KERNEL);
	union acpi_object *o;
	struct ktest_log log;
	u64 phys;

	KTEST_ASSERT(t, area);
	// Each \FM method takes this address as its one argument, which is how the region comes to lie
	// over area.
	phys = virt_to_phys(area);
	if (!aml_kit_load(t, aml_fields)) {
		kfree(area);
		return;
	}
	// A pattern that is neither all zeros nor all ones, so a bit that was cleared, set or left
	// alone can be told apart afterwards.
	memset(area, 0x55, 16);
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\FM.MEM", &phys, 1, &o), AE_OK);
	KTEST_EXPECT(t, o && o->integer.value == 0xf);
	kfree(o);
	// Units written whole or merged with what was there; the reserved dword untouched.
	KTEST_EXPECT_EQ(t, area[0], 0xabcdef12u);
	KTEST_EXPECT_EQ(t, area[1], 0x55555555u);
	KTEST_EXPECT_EQ(t, area[2], 0xcafef00du);
	KTEST_EXPECT_EQ(t, area[3], 0x55555555u);

	// The first half of the result is the upper word of area[0], 0x1234, widened with zeros to
	// eight bytes. The second is area[2] and area[3] taken as one 64-bit number,
	// 0x0123456789abcdef, lowest byte first.
	area[0] = 0x12340000;
	area[2] = 0x89abcdef;
	area[3] = 0x01234567;
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\FM.MRD", &phys, 1, &o), AE_OK);
	KTEST_EXPECT(t, o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 16);
	if (o && o->type == ACPI_TYPE_BUFFER && o->buffer.length == 16) {
		KTEST_EXPECT_MEMEQ(t, o->buffer.pointer, "\x34\x12\0\0\0\0\0\0", 8);
		KTEST_EXPECT_MEMEQ(t, o->buffer.pointer + 8, "\xef\xcd\xab\x89\x67\x45\x23\x01", 8);
	}
	kfree(o);

	// With the dword cleared beforehand, the bits set in 0xcf must come from the write and cannot
	// have been merged from memory.
	area[0] = 0;
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\FM.WONE", &phys, 1, &o), AE_OK);
	KTEST_EXPECT_EQ(t, area[0] & 0xff, 0xcf);

	ktest_log_start(&log);
	area[3] = 0;
	// 64 bits from bit 96 end at bit 160, which is byte 20. The read above reached byte 16 and was
	// allowed.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\FM.PAST", &phys, 1, &o), AE_AML_REGION_LIMIT);
	KTEST_EXPECT_EQ(t, ktest_log_count(&log, "ACPI Error: [Firmware Bug]: field at bit offset/length 96/64 exceeds the size of region [TMR_]"), 1);
	// The table goes first, since its region refers to the memory freed next.
	aml_kit_unload(t, "\\FM");
	kfree(area);
}

// One access as the handler saw it. The four fields are of equal size and leave no padding, so
// entries can be compared with memcmp.
struct io_access {
	u32 function;
	u32 address;
	u32 bits;
	u32 value;
};

// The ports from 0x1000 up and the record of what was done to them. It is shared by both callbacks
// and cleared at the start of the case.
static struct io_fixture {
	u8 regs[16];
	int n;
	struct io_access log[16];
	int setups;
} io;

static acpi_status io_handler(u32 function, acpi_physical_address address, u32 bit_width,
			      u64 *value, void *handler_context, void *region_context)
{
	struct io_fixture *f = (struct io_fixture *)handler_context;
	u32 off = (u32)address - 0x1000;

	// The region context must be the pointer io_setup gave out, which proves that setup ran before
	// the first access and that its result is passed on.
	if (region_context != &f->setups || off + bit_width / 8 > sizeof(f->regs))
		return AE_ERROR;
	if (function == ACPI_WRITE)
		memcpy(&f->regs[off], value, bit_width / 8);
	else
		memcpy(value, &f->regs[off], bit_width / 8);
	// Logged after the transfer, so a read shows the value it returned. A read fills only the low
	// bit_width / 8 bytes, so the entry matches only if the caller had cleared the rest.
	if (f->n < 16)
		f->log[f->n++] = { function, (u32)address, bit_width, (u32)*value };
	return AE_OK;
}

// Counts activations and gives out the address of that counter as the region context. Deactivation
// changes nothing.
static acpi_status io_setup(acpi_handle, u32 function, void *handler_context, void **region_context)
{
	struct io_fixture *f = (struct io_fixture *)handler_context;

	if (function == ACPI_REGION_ACTIVATE) {
		f->setups++;
		*region_context = &f->setups;
	}
	return AE_OK;
}

static void io_fields_through_a_handler(struct ktest *t)
{
	static const struct io_access want[] = {
		{ ACPI_WRITE, 0x1001, 8, 0xab },
		{ ACPI_WRITE, 0x1004, 8, 0x34 }, // a word field over byte access: two units
		{ ACPI_WRITE, 0x1005, 8, 0x12 },
		{ ACPI_WRITE, 0x1008, 16, 0x5678 },
		{ ACPI_WRITE, 0x1000, 8, 0x01 }, // index field: the index, then the data
		{ ACPI_WRITE, 0x1001, 8, 0x77 },
		{ ACPI_WRITE, 0x1000, 8, 0x02 }, // bank field: the bank, then the unit
		{ ACPI_WRITE, 0x100c, 8, 0x99 },
		{ ACPI_READ, 0x1004, 8, 0x34 },
		{ ACPI_READ, 0x1005, 8, 0x12 },
	};
	union acpi_object *o;
	acpi_handle dev;

	memset(&io, 0, sizeof(io));
	if (!aml_kit_load(t, aml_fields))
		return;
	KTEST_ASSERT(t, acpi_get_handle(NULL, "\\FIO", &dev) == AE_OK);
	// 0xff is the value before _REG has run. Connecting turns it into 1 and disconnecting into 0,
	// so the three states can be told apart.
	KTEST_EXPECT(t, aml_kit_eval("\\FIO.REGC", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 0xff);
	kfree(o);
	KTEST_EXPECT_EQ(t, acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_SYSTEM_IO,
							       io_handler, io_setup, &io),
			AE_OK);
	KTEST_EXPECT_EQ(t, acpi_install_address_space_handler(dev, ACPI_ADR_SPACE_SYSTEM_IO,
							       io_handler, io_setup, &io),
			AE_SAME_HANDLER);
	// _REG(SystemIO, connect) ran.
	KTEST_EXPECT(t, aml_kit_eval("\\FIO.REGC", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 1);
	kfree(o);
	// WR makes the first eight accesses of want and RD the last two, which read 0x34 and 0x12 and
	// put them together as 0x1234, low byte first.
	KTEST_EXPECT_EQ(t, aml_kit_eval("\\FIO.WR", NULL, 0, &o), AE_OK);
	KTEST_EXPECT(t, aml_kit_eval("\\FIO.RD", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 0x1234);
	kfree(o);
	KTEST_EXPECT_EQ(t, io.n, (int)ARRAY_SIZE(want));
	for (int i = 0; i < io.n && i < (int)ARRAY_SIZE(want); i++)
		KTEST_EXPECT_MSG(t, !memcmp(&io.log[i], &want[i], sizeof(want[i])),
				 "access %d: %u 0x%x %u 0x%x", i, io.log[i].function,
				 io.log[i].address, io.log[i].bits, io.log[i].value);
	// Still one: the refused second installation must not have set the region up again.
	KTEST_EXPECT_EQ(t, io.setups, 1);
	KTEST_EXPECT_EQ(t, acpi_remove_address_space_handler(dev, ACPI_ADR_SPACE_SYSTEM_IO,
							      io_handler),
			AE_OK);
	KTEST_EXPECT(t, aml_kit_eval("\\FIO.REGC", NULL, 0, &o) == AE_OK && o &&
			       o->integer.value == 0);
	kfree(o);
	aml_kit_unload(t, "\\FIO");
}

KTEST_SUITE(aml_fields, KTEST_CASE(memory_fields), KTEST_CASE(io_fields_through_a_handler));
