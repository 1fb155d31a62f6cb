// Platform error records: consistency checks of the status blocks firmware hands over, their
// text in the kernel log, record identifiers, and memory-error locations for trace output.
// Everything here reads outside input: no length is trusted before it is checked against the
// bytes that are really there.
#include <norvo/cper.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/atomic.h>
#include <asm/atomic64_32.h>
#include <norvo/timekeeping.h>
#include <norvo/trace_seq.h>
#include <norvo/dmi.h>
#include <norvo/kernel.h>
#include <norvo/export.h>

// Decodes firmware error blocks laid out as one status header followed by back-to-back sections,
// each with its own header and data. cper_estatus_check walks those sections and must succeed
// before cper_estatus_print walks them again, picks a printer by section GUID and writes to the
// log. Memory errors take a second route as well: cper_mem_err_pack keeps the location fields in a
// compact record, and cper_mem_err_unpack later turns that into text inside a trace buffer. Both
// routes share the same location formatters. The record-identifier counter is the only state that
// changes between calls.
#define INDENT_SP " "

// Indexed by the raw severity value, so the order is fixed: 0 is recoverable, 1 fatal, 2
// corrected, 3 info.
static const char *const cper_severity_strs[] = { "recoverable", "fatal", "corrected", "info" };

// A value past the table, such as 4, gives "unknown" instead of an out-of-range read. The result
// is a constant string that nobody frees.
const char *cper_severity_str(unsigned int severity)
{
	return severity < ARRAY_SIZE(cper_severity_strs) ? cper_severity_strs[severity] : "unknown";
}
EXPORT_SYMBOL_GPL(cper_severity_str);

// The position is the error type from the record, so a new name may only go at the end.
static const char *const cper_mem_err_type_strs[] = {
	"unknown",
	"no error",
	"single-bit ECC",
	"multi-bit ECC",
	"single-symbol chipkill ECC",
	"multi-symbol chipkill ECC",
	"master abort",
	"target abort",
	"parity error",
	"watchdog timeout",
	"invalid address",
	"mirror Broken",
	"memory sparing",
	"scrub corrected error",
	"scrub uncorrected error",
	"physical memory map-out event",
};

const char *cper_mem_err_type_str(unsigned int etype)
{
	return etype < ARRAY_SIZE(cper_mem_err_type_strs) ? cper_mem_err_type_strs[etype] : "unknown";
}
EXPORT_SYMBOL_GPL(cper_mem_err_type_str);

// The high half holds the time of the first use, so identifiers stay unique across boots of a
// machine whose store outlives them; the low half counts.
static atomic64_t seq;

// Zero in the counter means "not seeded yet". With a clock of 0x65000000 seconds the counter
// becomes 0x6500000000000000, and since the increment comes before the return, the first
// identifier is 0x6500000000000001.
u64 cper_next_record_id(void)
{
	if (!atomic64_read(&seq)) {
		// Two first users at once may both set it: neither has handed out an identifier yet.
		atomic64_set(&seq, (s64)((u64)ktime_get_real_seconds() << 32));
	}
	return (u64)atomic64_inc_return(&seq);
}
EXPORT_SYMBOL_GPL(cper_next_record_id);

// Names of the set bits, as many to a line as fit in 80 characters.
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[],
		     unsigned int strs_size)
{
	// Holds one output line, prefix included, and is reused after each flush.
	char buf[84];
	size_t len = 0;

	// Bit i is named by strs[i]; bits at or above strs_size print nothing. strs_size must not
	// exceed 32, the width of the shift below.
	for (unsigned int i = 0; i < strs_size; i++) {
		const char *str;
		size_t n;

		if (!(bits & (1u << i)))
			continue;
		str = strs[i];
		// A table may leave a hole for a bit without a name; it is skipped even when the bit is
		// set.
		if (!str)
			continue;
		n = strlen(str);
		// The 2 is for the ", " separator, and len already counts the prefix. With len at 70, a
		// name of 8 characters makes exactly 80 and stays on the line; one of 9 flushes it first.
		// The test on len keeps an empty line from being printed before the first name.
		if (len && len + n + 2 > 80) {
			printk("%s\n", buf);
			len = 0;
		}
		if (!len)
			len = (size_t)snprintf(buf, sizeof(buf), "%s%s", pfx, str);
		else
			len += (size_t)snprintf(buf + len, sizeof(buf) - len, ", %s", str);
		// snprintf returns the length it wanted, not what it stored, so a cut-off name could leave
		// len past the buffer. The clamp brings it back to the 83 characters really held.
		if (len >= sizeof(buf))
			len = sizeof(buf) - 1;
	}
	// The last line is still in the buffer when the loop ends; with no named bit set there is
	// none.
	if (len)
		printk("%s\n", buf);
}

static const char *const proc_type_strs[] = { "IA32/X64", "IA64" };
static const char *const proc_isa_strs[] = { "IA32", "IA64", "X64" };
static const char *const proc_error_type_strs[] = {
	"cache error",
	"TLB error",
	"bus error",
	"micro-architectural error",
};
static const char *const proc_op_strs[] = {
	"unknown or generic",
	"data read",
	"data write",
	"instruction execution",
};
static const char *const proc_flag_strs[] = { "restartable", "precise IP", "overflow", "corrected" };

// The cast turns a negative index into a huge one, which also ends up as "unknown". tbl must be a
// true array for ARRAY_SIZE, and i is evaluated twice, so it must have no side effects.
#define TABLE_STR(tbl, i) ((unsigned int)(i) < ARRAY_SIZE(tbl) ? tbl[i] : "unknown")

// The caller has already checked that the section holds the whole structure. A field is printed
// only if its validation bit is set, because firmware may leave the others meaningless.
static void cper_print_proc_generic(const char *pfx, const struct cper_sec_proc_generic *proc)
{
	if (proc->validation_bits & CPER_PROC_VALID_TYPE)
		printk("%sprocessor_type: %d, %s\n", pfx, proc->proc_type,
		       TABLE_STR(proc_type_strs, proc->proc_type));
	if (proc->validation_bits & CPER_PROC_VALID_ISA)
		printk("%sprocessor_isa: %d, %s\n", pfx, proc->proc_isa,
		       TABLE_STR(proc_isa_strs, proc->proc_isa));
	if (proc->validation_bits & CPER_PROC_VALID_ERROR_TYPE) {
		// The raw value comes first so that bits without a name still show up. A value of 0x05 is
		// then followed by "cache error, bus error", from bits 0 and 2.
		printk("%serror_type: 0x%02x\n", pfx, proc->proc_error_type);
		cper_print_bits(pfx, proc->proc_error_type, proc_error_type_strs,
				ARRAY_SIZE(proc_error_type_strs));
	}
	if (proc->validation_bits & CPER_PROC_VALID_OPERATION)
		printk("%soperation: %d, %s\n", pfx, proc->operation,
		       TABLE_STR(proc_op_strs, proc->operation));
	if (proc->validation_bits & CPER_PROC_VALID_FLAGS) {
		printk("%sflags: 0x%02x\n", pfx, proc->flags);
		cper_print_bits(pfx, proc->flags, proc_flag_strs, ARRAY_SIZE(proc_flag_strs));
	}
	if (proc->validation_bits & CPER_PROC_VALID_LEVEL)
		printk("%slevel: %d\n", pfx, proc->level);
	if (proc->validation_bits & CPER_PROC_VALID_VERSION)
		printk("%sversion_info: 0x%016llx\n", pfx, proc->cpu_version);
	if (proc->validation_bits & CPER_PROC_VALID_ID)
		printk("%sprocessor_id: 0x%016llx\n", pfx, proc->proc_id);
	if (proc->validation_bits & CPER_PROC_VALID_TARGET_ADDRESS)
		printk("%starget_address: 0x%016llx\n", pfx, proc->target_addr);
	if (proc->validation_bits & CPER_PROC_VALID_REQUESTOR_ID)
		printk("%srequestor_id: 0x%016llx\n", pfx, proc->requestor_id);
	if (proc->validation_bits & CPER_PROC_VALID_RESPONDER_ID)
		printk("%sresponder_id: 0x%016llx\n", pfx, proc->responder_id);
	if (proc->validation_bits & CPER_PROC_VALID_IP)
		printk("%sIP: 0x%016llx\n", pfx, proc->ip);
}

#define CPER_REC_LEN 256

// Builds the text from the fields marked valid and returns its length, 0 when there are none. msg
// must have room for CPER_REC_LEN bytes, since no size is passed in.
int cper_mem_err_location(const struct cper_mem_err_compact *mem, char *msg)
{
	// n is 255, the last index of the buffer, kept for the terminator.
	u32 len = 0, n = CPER_REC_LEN - 1;
	u64 v = mem->validation_bits;

// Appends one piece if its bit is set and there is room, and never moves len past n. At len 250 a
// piece of 12 characters gets a size of 6: five characters and the terminator are stored, snprintf
// returns 12, and len becomes 255 rather than 262. Later pieces are then skipped. A negative
// result leaves len as it was.
#define APPEND(bit, ...)                                                                  \
	do {                                                                              \
		if ((v & (bit)) && len < n) {                                             \
			int r = snprintf(msg + len, n - len + 1, __VA_ARGS__);            \
			len = r < 0 ? len : (u32)min_t(u32, n, len + (u32)r);             \
		}                                                                         \
	} while (0)
	msg[0] = '\0';
	APPEND(CPER_MEM_VALID_NODE, "node: %d ", mem->node);
	APPEND(CPER_MEM_VALID_CARD, "card: %d ", mem->card);
	APPEND(CPER_MEM_VALID_MODULE, "module: %d ", mem->module);
	APPEND(CPER_MEM_VALID_RANK_NUMBER, "rank: %d ", mem->rank);
	APPEND(CPER_MEM_VALID_BANK, "bank: %d ", mem->bank);
	APPEND(CPER_MEM_VALID_DEVICE, "device: %d ", mem->device);
	APPEND(CPER_MEM_VALID_ROW, "row: %d ", mem->row);
	APPEND(CPER_MEM_VALID_COLUMN, "column: %d ", mem->column);
	APPEND(CPER_MEM_VALID_BIT_POSITION, "bit_position: %d ", mem->bit_pos);
	APPEND(CPER_MEM_VALID_REQUESTOR_ID, "requestor_id: 0x%016llx ", mem->requestor_id);
	APPEND(CPER_MEM_VALID_RESPONDER_ID, "responder_id: 0x%016llx ", mem->responder_id);
	APPEND(CPER_MEM_VALID_TARGET_ID, "target_id: 0x%016llx ", mem->target_id);
#undef APPEND
	msg[len] = '\0';
	return (int)len;
}

// Callers use the result only as a test for "something to print": 0 without a valid module handle,
// otherwise the length snprintf reports, which can exceed what was stored.
static int cper_dimm_err_location(const struct cper_mem_err_compact *mem, char *msg)
{
	const char *bank = NULL, *device = NULL;

	msg[0] = '\0';
	if (!(mem->validation_bits & CPER_MEM_VALID_MODULE_HANDLE))
		return 0;
	dmi_memdev_name(mem->mem_dev_handle, &bank, &device);
	// Both names are needed; if the lookup leaves either one NULL, the raw handle is printed
	// instead.
	if (bank && device)
		return snprintf(msg, CPER_REC_LEN, "DIMM location: %s %s ", bank, device);
	return snprintf(msg, CPER_REC_LEN, "DIMM location: not present. DMI handle: 0x%.4x ",
			mem->mem_dev_handle);
}

// Copies every field regardless of validity; the validation bits travel along and the formatters
// decide by them. The source must be a full-size structure, which is why cper_print_mem passes its
// zero-padded copy.
void cper_mem_err_pack(const struct cper_sec_mem_err *mem, struct cper_mem_err_compact *cmem)
{
	cmem->validation_bits = mem->validation_bits;
	cmem->node = mem->node;
	cmem->card = mem->card;
	cmem->module = mem->module;
	cmem->bank = mem->bank;
	cmem->device = mem->device;
	cmem->row = mem->row;
	cmem->column = mem->column;
	cmem->bit_pos = mem->bit_pos;
	cmem->requestor_id = mem->requestor_id;
	cmem->responder_id = mem->responder_id;
	cmem->target_id = mem->target_id;
	cmem->rank = mem->rank;
	cmem->mem_array_handle = mem->mem_array_handle;
	cmem->mem_dev_handle = mem->mem_dev_handle;
}
EXPORT_SYMBOL_GPL(cper_mem_err_pack);

const char *cper_mem_err_unpack(struct trace_seq *p, struct cper_mem_err_compact *cmem)
{
	// Taken before anything is written, so it points at the start of the text added below. The
	// string lives in the trace buffer and is good only as long as that is.
	const char *ret = (const char *)trace_seq_buffer_ptr(p);
	char rcd[CPER_REC_LEN];

	if (cper_mem_err_location(cmem, rcd))
		trace_seq_printf(p, "%s", rcd);
	if (cper_dimm_err_location(cmem, rcd))
		trace_seq_printf(p, "%s", rcd);
	// Ends the string inside the sequence so the returned pointer can be used as ordinary text,
	// even when both locations were empty.
	trace_seq_putc(p, '\0');
	return ret;
}
EXPORT_SYMBOL_GPL(cper_mem_err_unpack);

static void cper_print_mem(const char *pfx, const struct cper_sec_mem_err *mem, u32 len)
{
	struct cper_mem_err_compact cmem;
	struct cper_sec_mem_err full;
	char rcd[CPER_REC_LEN];

	// This has to come first: the next test already reads validation_bits from the section.
	if (len < CPER_MEM_ERR_OLD_LEN) {
		pr_err("[Firmware Warn]: error section length is too small\n");
		return;
	}
	// Subtracting 1 from the rank bit gives a mask of all lower bits, so the inverse picks the
	// rank bit and everything above. A section of the old length cannot contain those fields, and
	// a claim that it does rejects it.
	if (len == CPER_MEM_ERR_OLD_LEN && (mem->validation_bits & ~(CPER_MEM_VALID_RANK_NUMBER - 1))) {
		pr_err("[Firmware Warn]: valid bits set for fields beyond structure\n");
		return;
	}
	// The older form lacks the tail: read it as zero rather than past the section.
	memset(&full, 0, sizeof(full));
	// A section longer than the known structure is cut to its size; the extra bytes are ignored.
	memcpy(&full, mem, min_t(u32, len, sizeof(full)));
	if (full.validation_bits & CPER_MEM_VALID_ERROR_STATUS)
		printk("%serror_status: 0x%016llx\n", pfx, full.error_status);
	if (full.validation_bits & CPER_MEM_VALID_PA)
		printk("%sphysical_address: 0x%016llx\n", pfx, full.physical_addr);
	if (full.validation_bits & CPER_MEM_VALID_PA_MASK)
		printk("%sphysical_address_mask: 0x%016llx\n", pfx, full.physical_addr_mask);
	cper_mem_err_pack(&full, &cmem);
	if (cper_mem_err_location(&cmem, rcd))
		printk("%s%s\n", pfx, rcd);
	if (full.validation_bits & CPER_MEM_VALID_ERROR_TYPE)
		printk("%serror_type: %d, %s\n", pfx, full.error_type,
		       cper_mem_err_type_str(full.error_type));
	if (cper_dimm_err_location(&cmem, rcd))
		printk("%s%s\n", pfx, rcd);
}

// The two "unknown" entries at 2 and 3 hold their places so that root port stays at index 4.
static const char *const pcie_port_type_strs[] = {
	"PCIe end point",
	"legacy PCI end point",
	"unknown",
	"unknown",
	"root port",
	"upstream switch port",
	"downstream switch port",
	"PCIe to PCI/PCI-X bridge",
	"PCI/PCI-X to PCIe bridge",
	"root complex integrated endpoint device",
	"root complex event collector",
};

static void cper_print_pcie(const char *pfx, const struct cper_sec_pcie *pcie)
{
	if (pcie->validation_bits & CPER_PCIE_VALID_PORT_TYPE)
		printk("%sport_type: %d, %s\n", pfx, pcie->port_type,
		       TABLE_STR(pcie_port_type_strs, pcie->port_type));
	if (pcie->validation_bits & CPER_PCIE_VALID_VERSION)
		printk("%sversion: %d.%d\n", pfx, pcie->version.major, pcie->version.minor);
	if (pcie->validation_bits & CPER_PCIE_VALID_COMMAND_STATUS)
		printk("%scommand: 0x%04x, status: 0x%04x\n", pfx, pcie->command, pcie->status);
	// One validation bit covers the address, slot, secondary bus, vendor and class together.
	if (pcie->validation_bits & CPER_PCIE_VALID_DEVICE_ID) {
		printk("%sdevice_id: %04x:%02x:%02x.%x\n", pfx, pcie->device_id.segment,
		       pcie->device_id.bus, pcie->device_id.device, pcie->device_id.function);
		printk("%sslot: %d\n", pfx, pcie->device_id.slot >> CPER_PCIE_SLOT_SHIFT);
		printk("%ssecondary_bus: 0x%02x\n", pfx, pcie->device_id.secondary_bus);
		printk("%svendor_id: 0x%04x, device_id: 0x%04x\n", pfx, pcie->device_id.vendor_id,
		       pcie->device_id.device_id);
		printk("%sclass_code: %02x%02x%02x\n", pfx, pcie->device_id.class_code[0],
		       pcie->device_id.class_code[1], pcie->device_id.class_code[2]);
	}
	if (pcie->validation_bits & CPER_PCIE_VALID_SERIAL_NUMBER)
		printk("%sserial number: 0x%04x, 0x%04x\n", pfx, pcie->serial_number.lower,
		       pcie->serial_number.upper);
	if (pcie->validation_bits & CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS)
		printk("%sbridge: secondary_status: 0x%04x, control: 0x%04x\n", pfx,
		       pcie->bridge.secondary_status, pcie->bridge.control);
}

static bool guid_eq(const u8 *a, struct uuid_le b)
{
	return !memcmp(a, b.b, 16);
}

// Relies on the caller for error_data_length bytes really following the header; here the length is
// only compared with what each section type needs.
static void cper_estatus_print_section(const char *pfx, const struct acpi_hest_generic_data *gdata,
				       int sec_no)
{
	const u8 *body = (const u8 *)(gdata + 1);
	u32 len = gdata->error_data_length;
	char newpfx[64];

	printk("%sError %d, type: %s\n", pfx, sec_no, cper_severity_str(gdata->error_severity));
	if (gdata->validation_bits & CPER_SEC_VALID_FRU_ID)
		printk("%sfru_id: %pUl\n", pfx, gdata->fru_id);
	// The precision stops at 20 characters, so the text needs no terminator.
	if (gdata->validation_bits & CPER_SEC_VALID_FRU_TEXT)
		printk("%sfru_text: %.20s\n", pfx, gdata->fru_text);

	// Each level indents by one more space: the event line has the caller's prefix, sections one
	// space more, their fields two. A prefix too long for the buffer is cut short.
	snprintf(newpfx, sizeof(newpfx), "%s%s", pfx, INDENT_SP);
	if (guid_eq(gdata->section_type, CPER_SEC_PROC_GENERIC)) {
		printk("%ssection_type: general processor error\n", newpfx);
		if (len >= sizeof(struct cper_sec_proc_generic))
			cper_print_proc_generic(newpfx, (const struct cper_sec_proc_generic *)body);
		else
			goto err_section_too_small;
	} else if (guid_eq(gdata->section_type, CPER_SEC_PLATFORM_MEM)) {
		printk("%ssection_type: memory error\n", newpfx);
		// The length goes along because memory sections come in an older, shorter form, so
		// cper_print_mem does its own check.
		cper_print_mem(newpfx, (const struct cper_sec_mem_err *)body, len);
	} else if (guid_eq(gdata->section_type, CPER_SEC_PCIE)) {
		printk("%ssection_type: PCIe error\n", newpfx);
		if (len >= sizeof(struct cper_sec_pcie))
			cper_print_pcie(newpfx, (const struct cper_sec_pcie *)body);
		else
			goto err_section_too_small;
	} else {
		printk("%ssection type: unknown, %pUl\n", newpfx, gdata->section_type);
	}
	return;

err_section_too_small:
	pr_err("[Firmware Warn]: error section length is too small\n");
}

// Callers pass a block that passed cper_estatus_check: the walk stays inside data_length.
void cper_estatus_print(const char *pfx, const struct acpi_hest_generic_status *estatus)
{
	const struct acpi_hest_generic_data *gdata;
	u32 data_len = estatus->data_length;
	int sec_no = 0;
	char newpfx[64];

	if (estatus->error_severity == CPER_SEV_CORRECTED)
		printk("%s%s\n", pfx, "It has been corrected by h/w and requires no further action");
	printk("%sevent severity: %s\n", pfx, cper_severity_str(estatus->error_severity));
	gdata = (const struct acpi_hest_generic_data *)(estatus + 1);
	snprintf(newpfx, sizeof(newpfx), "%s%s", pfx, INDENT_SP);
	while (data_len >= sizeof(*gdata)) {
		// Summed in 64 bits: an error_data_length near 0xffffffff would wrap in 32 bits to a small
		// step and pass the test below.
		u64 step = (u64)sizeof(*gdata) + gdata->error_data_length;

		if (step > data_len)
			break;
		cper_estatus_print_section(newpfx, gdata, sec_no);
		// step is at least one section header, so data_len shrinks on every round and the loop
		// ends.
		data_len -= (u32)step;
		gdata = (const struct acpi_hest_generic_data *)((const u8 *)gdata + step);
		sec_no++;
	}
}
EXPORT_SYMBOL_GPL(cper_estatus_print);

// Reads only the fixed header, so it can run before the sections are in memory. A data_length of 0
// is accepted; otherwise it must fit at least one section header, and raw data, if present, must
// start after the sections.
int cper_estatus_check_header(const struct acpi_hest_generic_status *estatus)
{
	if (estatus->data_length && estatus->data_length < sizeof(struct acpi_hest_generic_data))
		return -EINVAL;
	if (estatus->raw_data_length &&
	    estatus->raw_data_offset < (u64)sizeof(*estatus) + estatus->data_length)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check_header);

// Expects data_length bytes to be readable after the header. Returns 0 only if the sections fill
// them exactly. Take a section header of H bytes and a data_length of 2H + 24: sections with 16
// and 8 bytes of data pass, while 16 and 4 leave 4 bytes over and give -EINVAL.
int cper_estatus_check(const struct acpi_hest_generic_status *estatus)
{
	const struct acpi_hest_generic_data *gdata;
	u32 data_len;
	int rc;

	rc = cper_estatus_check_header(estatus);
	if (rc)
		return rc;
	data_len = estatus->data_length;
	gdata = (const struct acpi_hest_generic_data *)(estatus + 1);
	while (data_len >= sizeof(*gdata)) {
		// Cannot go below zero, because the loop condition guarantees a whole header. Comparing
		// the section's length with what is left avoids a sum that could overflow.
		u32 left = data_len - (u32)sizeof(*gdata);

		if (gdata->error_data_length > left)
			return -EINVAL;
		data_len = left - gdata->error_data_length;
		gdata = (const struct acpi_hest_generic_data *)((const u8 *)(gdata + 1) +
								gdata->error_data_length);
	}
	// What remains is too short for another section header, so the lengths do not add up.
	if (data_len)
		return -EINVAL;
	return 0;
}
EXPORT_SYMBOL_GPL(cper_estatus_check);
