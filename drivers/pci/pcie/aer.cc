// Advanced Error Reporting as the AER service of each root port: the port's interrupt records
// the error source in a ring, a work item finds the devices below the port that logged it,
// prints what they logged and runs the recovery protocol with their drivers. Errors the firmware
// handled first arrive through aer_recover_queue and take the same road.
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/interrupt.h>
#include <norvo/workqueue.h>
#include <norvo/mutex.h>
#include <norvo/spinlock.h>
#include <norvo/wait.h>
#include <norvo/delay.h>
#include <norvo/moduleparam.h>
#include <norvo/cper.h>
#include <acpi/apei.h>
#include <acpi/hest.h>
#include "portdrv.h"
#include "../pci.h"
#include "aer_internal.h"

#undef MODULE_PARAM_PREFIX
// The prefix makes the two switches below read as aerdriver.forceload and aerdriver.nosourceid on
// the kernel command line.
#define MODULE_PARAM_PREFIX "aerdriver."

static bool forceload;
// When set, is_error_source ignores the id latched by the root port and looks at the error
// registers of the devices instead.
static bool nosourceid;
module_param(forceload, bool, 0);
module_param(nosourceid, bool, 0);

bool pcie_aer_disable;

DEFINE_TRACE(aer_event);

void pci_no_aer(void)
{
	pcie_aer_disable = true;
}

// Both conditions are needed: AER must not have been switched off through pci_no_aer, and MSI must
// be usable. aer_service_init registers nothing when this is false.
bool pci_aer_available(void)
{
	return !pcie_aer_disable && pci_msi_enabled();
}

// ---- firmware-first -----------------------------------------------------------------------------

// Firmware-first: the HEST's AER entries say which devices the firmware handles first. A global
// entry covers every device of its kind; the last entry that applies decides.
static bool hest_match_type(struct acpi_hest_header *hest_hdr, struct pci_dev *dev)
{
	u16 hest_type = hest_hdr->type;
	u8 pcie_type = (u8)pci_pcie_type(dev);

	if ((hest_type == ACPI_HEST_TYPE_AER_ROOT_PORT && pcie_type == PCI_EXP_TYPE_ROOT_PORT) ||
	    (hest_type == ACPI_HEST_TYPE_AER_ENDPOINT && pcie_type == PCI_EXP_TYPE_ENDPOINT) ||
	    (hest_type == ACPI_HEST_TYPE_AER_BRIDGE && (dev->class_ >> 16) == (PCI_CLASS_BRIDGE_HOST >> 8)))
		return true;
	return false;
}

// Entries of other types have a different layout behind the header, so aer_hest_parse must pass
// this test before it casts what follows to the common AER part.
static bool hest_source_is_pcie_aer(struct acpi_hest_header *hest_hdr)
{
	return hest_hdr->type == ACPI_HEST_TYPE_AER_ROOT_PORT ||
	       hest_hdr->type == ACPI_HEST_TYPE_AER_ENDPOINT ||
	       hest_hdr->type == ACPI_HEST_TYPE_AER_BRIDGE;
}

// Carries the question into the HEST walk and the answer out. A null pci_dev asks whether any AER
// entry is firmware-first; a non-null one asks about that device alone.
struct aer_hest_parse_info {
	struct pci_dev *pci_dev;
	int firmware_first;
};

// Callback run for the HEST entries. It returns 0 on each path, so it does not itself end the
// walk, and later entries can still change the answer.
static int aer_hest_parse(struct acpi_hest_header *hest_hdr, void *data)
{
	struct aer_hest_parse_info *info = (struct aer_hest_parse_info *)data;
	struct acpi_hest_aer_common *p;
	int ff;

	if (!hest_source_is_pcie_aer(hest_hdr))
		return 0;
	// The common AER fields start directly behind the generic header, hence the step of one
	// header.
	p = (struct acpi_hest_aer_common *)(hest_hdr + 1);
	ff = !!(p->flags & ACPI_HEST_FIRMWARE_FIRST);
	if (!info->pci_dev) {
		// With no device given the flags are ORed, so one firmware-first entry is enough and a
		// later entry without the flag can't undo it. The device case below assigns instead.
		info->firmware_first |= ff;
		return 0;
	}
	if (p->flags & ACPI_HEST_GLOBAL) {
		if (hest_match_type(hest_hdr, info->pci_dev))
			info->firmware_first = ff;
	} else {
		struct pci_dev *dev = info->pci_dev;

		// The bus field packs the segment above the low eight bits: 0x0102 means domain 1, bus 2.
		// Domain, bus, slot and function must all agree before the entry applies.
		if ((int)(p->bus >> 8) == pci_domain_nr(dev->bus) && (p->bus & 0xff) == dev->bus->number &&
		    p->device == PCI_SLOT(dev->devfn) && p->function == PCI_FUNC(dev->devfn))
			info->firmware_first = ff;
	}
	return 0;
}

static bool hest_says_firmware_first(struct pci_dev *dev)
{
	struct aer_hest_parse_info info = { .pci_dev = dev, .firmware_first = 0 };

	// A failed parse counts as "not firmware first", even if some entries were seen before it
	// failed.
	if (apei_hest_parse(aer_hest_parse, &info))
		return false;
	return info.firmware_first;
}

// The HEST is walked once per device and the answer is kept in the pci_dev. The valid flag is what
// tells a cached 0 from "not asked yet"; aer_probe presets both fields to override the table. A
// device that is not PCIe gets 0 without touching the cache.
int pcie_aer_get_firmware_first(struct pci_dev *dev)
{
	if (!pci_is_pcie(dev))
		return 0;
	if (!dev->__aer_firmware_first_valid) {
		dev->__aer_firmware_first = hest_says_firmware_first(dev);
		dev->__aer_firmware_first_valid = 1;
	}
	return dev->__aer_firmware_first;
}

// System-wide form of the question, used at init. The result is kept in statics after the first
// call, and a failed parse is also remembered, as false, so the table is not tried again.
bool aer_acpi_firmware_first(void)
{
	static bool parsed;
	static bool aer_firmware_first;
	struct aer_hest_parse_info info = { .pci_dev = NULL, .firmware_first = 0 };

	if (!parsed) {
		if (!apei_hest_parse(aer_hest_parse, &info))
			aer_firmware_first = info.firmware_first;
		parsed = true;
	}
	return aer_firmware_first;
}

// Turns on the error reporting bits in Device Control. It refuses with -EIO when the firmware owns
// the device's errors, since the OS must then leave these bits alone, or when there is no AER
// capability.
int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	if (!pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR))
		return -EIO;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, 0,
						  PORT_EXP_DEVCTL_ERR_ENABLES);
}

int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
	if (pcie_aer_get_firmware_first(dev))
		return -EIO;
	return pcie_capability_clear_and_set_word(dev, PCI_EXP_DEVCTL, PORT_EXP_DEVCTL_ERR_ENABLES,
						  0);
}

// ---- decoding and printing ----------------------------------------------------------------------

static const char *const aer_correctable_error_string[16] = {
	"Receiver Error", NULL, NULL, NULL, NULL, NULL, "Bad TLP", "Bad DLLP",
	"RELAY_NUM Rollover", NULL, NULL, NULL, "Replay Timer Timeout", "Advisory Non-Fatal",
	"Corrected Internal Error", "Header Log Overflow",
};

// Indexed by bit number in the uncorrectable status register, so the position of each string
// matters. NULL marks a bit without a name, which aer_print_bits reports as unknown.
static const char *const aer_uncorrectable_error_string[26] = {
	"Undefined", NULL, NULL, NULL, "Data Link Protocol", "Surprise Down Error",
	NULL, NULL, NULL, NULL, NULL, NULL,
	"Poisoned TLP", "Flow Control Protocol", "Completion Timeout", "Completer Abort",
	"Unexpected Completion", "Receiver Overflow", "Malformed TLP", "ECRC",
	"Unsupported Request", "ACS Violation", "Uncorrectable Internal Error", "MC Blocked TLP",
	"AtomicOp Egress Blocked", "TLP Prefix Blocked Error",
};

// Indexed by the AER severity value; the order must follow the AER_NONFATAL, AER_FATAL and
// AER_CORRECTABLE constants. The layer and agent tables below depend on their constants in the
// same way.
static const char *const aer_error_severity_string[] = {
	"Uncorrected (Non-Fatal)",
	"Uncorrected (Fatal)",
	"Corrected",
};

static const char *const aer_error_layer[] = {
	"Physical Layer",
	"Data Link Layer",
	"Transaction Layer",
};

static const char *const aer_agent_string[] = {
	"Receiver ID",
	"Requester ID",
	"Completer ID",
	"Transmitter ID",
};

// The range check keeps an unexpected severity from indexing past the table.
const char *aer_severity_name(int severity)
{
	return severity >= 0 && severity <= AER_CORRECTABLE ? aer_error_severity_string[severity]
							    : "Unknown";
}

// Picks one layer for the whole status word, so with several bits set the lowest layer tested
// first wins. For correctable errors 0x11c0 is bits 6, 7, 8 and 12: Bad TLP, Bad DLLP and the two
// replay errors. A status of 0x41 has bits 0 and 6 set and yields the physical layer. For
// uncorrectable errors only bit 4, Data Link Protocol, counts as data link.
int aer_get_layer_error(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE) {
		if (status & 0x1)
			return AER_PHYSICAL_LAYER_ERROR;
		if (status & 0x11c0)
			return AER_DATA_LINK_LAYER_ERROR;
		return AER_TRANSACTION_LAYER_ERROR;
	}
	return status & 0x10 ? AER_DATA_LINK_LAYER_ERROR : AER_TRANSACTION_LAYER_ERROR;
}

// Tells in which role the device saw the error. For correctable ones bits 8 and 12, the replay
// errors, mean transmitter. For uncorrectable ones bit 15, Completer Abort, is tested before bits
// 14 and 20, Completion Timeout and Unsupported Request, so 0xc000 gives the completer. Anything
// else is the receiver.
int aer_get_agent_id(int severity, u32 status)
{
	if (severity == AER_CORRECTABLE)
		return status & 0x1100 ? AER_TRANSMITTER_ID : AER_RECEIVER_ID;
	if (status & 0x8000)
		return AER_COMPLETER_ID;
	if (status & 0x104000)
		return AER_REQUESTER_ID;
	return AER_RECEIVER_ID;
}

// Uncorrectable errors for which the header log holds the offending TLP: bits 12, 15, 16, 18, 19
// and 20 of the status. For other errors the log is neither read nor printed.
#define AER_LOG_TLP_MASKS 0x1d9000u

// The two tables differ in length, and the caller passes bits up to 31, so each has its own bound.
static const char *aer_bit_name(int severity, int bit)
{
	if (severity == AER_CORRECTABLE)
		return bit < 16 ? aer_correctable_error_string[bit] : NULL;
	return bit < 26 ? aer_uncorrectable_error_string[bit] : NULL;
}

// Prints one line for each set bit. The caller has already removed masked bits; first is the bit
// number to mark, or -1 to mark none.
static void aer_print_bits(struct pci_dev *dev, int severity, u32 status, int first)
{
	for (int i = 0; i < 32; i++) {
		if (!(status & 1u << i))
			continue;
		const char *name = aer_bit_name(severity, i);
		const char *mark = i == first ? " (First)" : "";
		if (name)
			dev_err(&dev->dev, "   [%2d] %-22s%s\n", i, name, mark);
		else
			dev_err(&dev->dev, "   [%2d] Unknown Error Bit%s\n", i, mark);
	}
}

// Prints the registers that get_device_error_info just left in info, so the two must be called as
// a pair for the same device.
void aer_print_error(struct pci_dev *dev, struct aer_err_info *info)
{
	// Same layout as the source id from the root port: bus 2, slot 1, function 0 has devfn 0x08
	// and gives 0x0208.
	int id = (int)(dev->bus->number << 8 | dev->devfn);
	const char *sev = aer_severity_name(info->severity);

	// A zero status means the registers were not read or the device has no AER capability. The
	// error is still reported, just without details.
	if (!info->status) {
		dev_err(&dev->dev,
			"PCIe Bus Error: severity=%s, type=Unaccessible, id=%04x(Unregistered Agent ID)\n",
			sev, id);
	} else {
		int layer = aer_get_layer_error(info->severity, info->status);
		int agent = aer_get_agent_id(info->severity, info->status);
		dev_err(&dev->dev, "PCIe Bus Error: severity=%s, type=%s, id=%04x(%s)\n", sev,
			aer_error_layer[layer], id, aer_agent_string[agent]);
		dev_err(&dev->dev, "  device [%04x:%04x] error status/mask=%08x/%08x\n", dev->vendor,
			dev->device, info->status, info->mask);
		// Only uncorrectable errors have a First Error Pointer.
		aer_print_bits(dev, info->severity, info->status & ~info->mask,
			       info->severity == AER_CORRECTABLE ? -1 : info->first_error);
		if (info->tlp_header_valid)
			dev_err(&dev->dev, "  TLP Header: %08x %08x %08x %08x\n", info->tlp.dw0,
				info->tlp.dw1, info->tlp.dw2, info->tlp.dw3);
	}
	// Only worth saying when several devices were found: the root port latches the id of the first
	// reporter, so the match tells which of them it was.
	if (info->id && info->error_dev_num > 1 && info->id == id)
		dev_err(&dev->dev, "  Error of this Agent(%04x) is reported first\n", id);
	trace_aer_event(dev_name(&dev->dev), info->status & ~info->mask, (u8)info->severity);
}

void aer_print_port_info(struct pci_dev *dev, struct aer_err_info *info)
{
	dev_info(&dev->dev, "AER: %s%s error received: id=%04x\n",
		 info->multi_error_valid ? "Multiple " : "", aer_severity_name(info->severity),
		 info->id);
}

// CPER numbers its severities differently from AER, so values must be converted before they reach
// the AER helpers. Values other than 0 and 1 are all treated as correctable.
int cper_severity_to_aer(int cper_severity)
{
	switch (cper_severity) {
	case 0: // recoverable
		return AER_NONFATAL;
	case 1: // fatal
		return AER_FATAL;
	default:
		return AER_CORRECTABLE;
	}
}

// Counterpart of aer_print_error for firmware-reported errors: the registers come from the saved
// block, not from config space. The status is printed with masked bits included; only the trace
// event drops them.
void cper_print_aer(struct pci_dev *dev, int cper_severity, struct aer_capability_regs *aer)
{
	int aer_severity = cper_severity_to_aer(cper_severity);
	u32 status, mask;
	bool tlp = false;

	if (aer_severity == AER_CORRECTABLE) {
		status = aer->cor_status;
		mask = aer->cor_mask;
	} else {
		status = aer->uncor_status;
		mask = aer->uncor_mask;
		tlp = status & AER_LOG_TLP_MASKS;
	}
	int layer = aer_get_layer_error(aer_severity, status);
	int agent = aer_get_agent_id(aer_severity, status);
	dev_err(&dev->dev, "aer_status: 0x%08x, aer_mask: 0x%08x\n", status, mask);
	if (aer_severity == AER_CORRECTABLE)
		cper_print_bits("", status, aer_correctable_error_string,
				ARRAY_SIZE(aer_correctable_error_string));
	else
		cper_print_bits("", status, aer_uncorrectable_error_string,
				ARRAY_SIZE(aer_uncorrectable_error_string));
	dev_err(&dev->dev, "aer_layer=%s, aer_agent=%s\n", aer_error_layer[layer],
		aer_agent_string[agent]);
	if (aer_severity != AER_CORRECTABLE)
		dev_err(&dev->dev, "aer_uncor_severity: 0x%08x\n", aer->uncor_severity);
	if (tlp)
		dev_err(&dev->dev, "  TLP Header: %08x %08x %08x %08x\n", aer->header_log.dw0,
			aer->header_log.dw1, aer->header_log.dw2, aer->header_log.dw3);
	trace_aer_event(dev_name(&dev->dev), status & ~mask, (u8)aer_severity);
}

// ---- finding and handling the sources ----------------------------------------------------------

static void add_error_device(struct aer_err_info *e_info, struct pci_dev *dev)
{
	if (e_info->error_dev_num < AER_MAX_MULTI_ERR_DEVICES)
		e_info->dev[e_info->error_dev_num++] = dev;
}

// Decides whether a device belongs to the reported error. An id match is enough by itself. With a
// single error a mismatch settles it too, but with multiple errors the root port kept just one id,
// so the other devices must be judged by their registers. An id on bus 0 is not relied on and also
// goes to the registers.
static bool is_error_source(struct pci_dev *dev, struct aer_err_info *e_info)
{
	if (!nosourceid && (e_info->id >> 8)) {
		if (e_info->id == (dev->bus->number << 8 | dev->devfn))
			return true;
		if (!e_info->multi_error_valid)
			return false;
	}
	// The id cannot be trusted: ask the device's own registers.
	if (atomic_read(&dev->enable_cnt) == 0)
		return false;
	u16 devctl = 0;
	pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &devctl);
	// A device with all reporting disabled can't have sent the message, whatever its status
	// register holds.
	if (!(devctl & PORT_EXP_DEVCTL_ERR_ENABLES))
		return false;
	int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
	if (!pos)
		return false;
	u32 status = 0, mask = 0;
	if (e_info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PORT_ERR_COR_STATUS, &status);
		pci_read_config_dword(dev, pos + PORT_ERR_COR_MASK, &mask);
	} else {
		pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, &status);
		pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_MASK, &mask);
	}
	// Masked errors are logged in the status but not signalled, so they don't make the device a
	// source.
	return status & ~mask;
}

// pci_walk_bus callback: non-zero stops the walk.
static int find_device_iter(struct pci_dev *dev, void *data)
{
	struct aer_err_info *e_info = (struct aer_err_info *)data;

	if (!is_error_source(dev, e_info))
		return 0;
	if (e_info->error_dev_num >= AER_MAX_MULTI_ERR_DEVICES)
		return 1;
	add_error_device(e_info, dev);
	// A single error has one source and the walk can end here; with multiple errors it goes on to
	// collect the rest until the array is full.
	return e_info->multi_error_valid ? 0 : 1;
}

// Fills e_info->dev with the sources and returns false if there are none. The id, severity and
// multi_error_valid fields must be set beforehand, as the search depends on them.
bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info)
{
	e_info->error_dev_num = 0;
	// The bus walk covers only devices below the port, so the port itself is tested first. If it
	// is the source of a single error, the walk is skipped.
	bool only_port = find_device_iter(parent, e_info) != 0;
	if (!only_port && parent->subordinate)
		pci_walk_bus(parent->subordinate, find_device_iter, e_info);
	if (!e_info->error_dev_num) {
		dev_dbg(&parent->dev, "can't find device of ID%04x\n", e_info->id);
		return false;
	}
	return true;
}

// 1: the error is to be handled, 0: nothing unmasked is logged.
int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info)
{
	int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);

	// The same info is reused for device after device, so what the previous one left must be
	// cleared before any early return.
	info->status = 0;
	info->tlp_header_valid = 0;
	// Without the capability there is nothing to read, but the error was reported, so it is still
	// to be handled; the zero status makes it print as unaccessible.
	if (!pos)
		return 1;
	if (info->severity == AER_CORRECTABLE) {
		pci_read_config_dword(dev, pos + PORT_ERR_COR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PORT_ERR_COR_MASK, &info->mask);
		return (info->status & ~info->mask) ? 1 : 0;
	}
	// A fatal error on a bridge is still read, as is any non-fatal one. What falls through is a
	// fatal error on a device that is not a bridge, which returns 1 with a status of 0.
	if (pci_is_bridge(dev) || info->severity == AER_NONFATAL) {
		pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, &info->status);
		pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_MASK, &info->mask);
		if (!(info->status & ~info->mask))
			return 0;
		u32 cap = 0;
		pci_read_config_dword(dev, pos + PORT_ERR_CAP, &cap);
		// The low five bits of the capability register are the First Error Pointer, a bit number
		// into the uncorrectable status.
		info->first_error = cap & 0x1f;
		if (info->status & AER_LOG_TLP_MASKS) {
			info->tlp_header_valid = 1;
			pci_read_config_dword(dev, pos + PORT_ERR_HEADER_LOG, &info->tlp.dw0);
			pci_read_config_dword(dev, pos + PORT_ERR_HEADER_LOG + 4, &info->tlp.dw1);
			pci_read_config_dword(dev, pos + PORT_ERR_HEADER_LOG + 8, &info->tlp.dw2);
			pci_read_config_dword(dev, pos + PORT_ERR_HEADER_LOG + 12, &info->tlp.dw3);
		}
	}
	// A fatal error on an endpoint may have taken its link down: its registers are not read.
	return 1;
}

// A correctable error needs no driver: writing the status back clears exactly the bits that were
// read, because they are write-1-to-clear. Uncorrectable errors go to the recovery protocol.
static void handle_error_source(struct pci_dev *dev, struct aer_err_info *info)
{
	if (info->severity == AER_CORRECTABLE) {
		int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
		if (pos)
			pci_write_config_dword(dev, pos + PORT_ERR_COR_STATUS, info->status);
	} else {
		do_recovery(dev, info->severity);
	}
}

static void aer_process_err_devices(struct aer_err_info *e_info)
{
	// Every record is printed before any handling, so that a reset loses none.
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (get_device_error_info(e_info->dev[i], e_info))
			aer_print_error(e_info->dev[i], e_info);
	// The registers are read again because e_info holds those of one device only, and after the
	// first loop they belong to the last. A device whose status has been cleared in the meantime
	// returns 0 and is skipped.
	for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++)
		if (get_device_error_info(e_info->dev[i], e_info))
			handle_error_source(e_info->dev[i], e_info);
}

// Handles one record from the interrupt, which can carry a correctable and an uncorrectable error
// at once. The id register holds both sources: 0x01000208 means correctable from 0x0208 and
// uncorrectable from 0x0100. The allocation may sleep, so this must run in process context; if it
// fails, the record is dropped.
void aer_isr_one_error(struct pci_dev *port, const struct aer_err_source *e_src)
{
	struct aer_err_info *e_info = (struct aer_err_info *)kzalloc(sizeof(*e_info), GFP_KERNEL);

	if (!e_info) {
		dev_dbg(&port->dev, "Can't allocate mem when processing AER errors\n");
		return;
	}
	if (e_src->status & PORT_ERR_ROOT_COR_RCV) {
		e_info->id = (u16)(e_src->id & 0xffff);
		e_info->severity = AER_CORRECTABLE;
		e_info->multi_error_valid = (e_src->status & PORT_ERR_ROOT_MULTI_COR_RCV) ? 1 : 0;
		aer_print_port_info(port, e_info);
		if (find_source_device(port, e_info))
			aer_process_err_devices(e_info);
	}
	// The same e_info is used again. That works because id, severity and multi_error_valid are all
	// set anew and find_source_device resets the device count.
	if (e_src->status & PORT_ERR_ROOT_UNCOR_RCV) {
		e_info->id = (u16)(e_src->id >> 16);
		e_info->severity = (e_src->status & PORT_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
		e_info->multi_error_valid = (e_src->status & PORT_ERR_ROOT_MULTI_UNCOR_RCV) ? 1 : 0;
		aer_print_port_info(port, e_info);
		if (find_source_device(port, e_info))
			aer_process_err_devices(e_info);
	}
	kfree(e_info);
}

// ---- the root port service ----------------------------------------------------------------------

static bool get_e_source(struct aer_rpc *rpc, struct aer_err_source *e_src)
{
	unsigned long flags;
	bool found = false;

	spin_lock_irqsave(&rpc->e_lock, flags);
	if (rpc->prod_idx != rpc->cons_idx) {
		*e_src = rpc->e_sources[rpc->cons_idx];
		rpc->cons_idx = (u16)((rpc->cons_idx + 1) % AER_ERROR_SOURCES_MAX);
		found = true;
	}
	spin_unlock_irqrestore(&rpc->e_lock, flags);
	return found;
}

// Drains the ring rather than taking one record, since several interrupts may be covered by a
// single run of the work item. The mutex is held across the handling, while the spinlock is held
// only for each copy in get_e_source, so the interrupt handler can add records meanwhile.
static void aer_isr(struct work_struct *work)
{
	struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
	struct aer_err_source e_src;

	mutex_lock(&rpc->rpc_mutex);
	while (get_e_source(rpc, &e_src))
		aer_isr_one_error(rpc->rpd->port, &e_src);
	mutex_unlock(&rpc->rpc_mutex);
	// aer_remove may be waiting for the ring to become empty.
	wake_up(&rpc->wait_release);
}

// Copies the root port's status and source id into the ring and leaves everything slow to aer_isr.
irqreturn_t aer_irq(int, void *context)
{
	struct pcie_device *pdev = (struct pcie_device *)context;
	struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(pdev);
	int pos = pci_find_ext_capability(pdev->port, PORT_EXT_CAP_ID_ERR);
	unsigned long flags;
	u32 status = 0, id = 0;

	// The lock covers the register accesses as well as the ring, so reading, clearing and storing
	// one record is a single step.
	spin_lock_irqsave(&rpc->e_lock, flags);
	pci_read_config_dword(pdev->port, pos + PORT_ERR_ROOT_STATUS, &status);
	// The line is requested as shared, so an interrupt without either received bit belongs to
	// someone else and must be reported as such.
	if (!(status & (PORT_ERR_ROOT_COR_RCV | PORT_ERR_ROOT_UNCOR_RCV))) {
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		return IRQ_NONE;
	}
	pci_read_config_dword(pdev->port, pos + PORT_ERR_ROOT_ERR_SRC, &id);
	// Writing the value back clears the bits, so the port can latch the next error. The source id
	// must be read before this, as a new error could replace it. It happens before the ring check,
	// so a dropped record is cleared too.
	pci_write_config_dword(pdev->port, pos + PORT_ERR_ROOT_STATUS, status);
	// One slot always stays empty so that equal indices can only mean an empty ring; it therefore
	// holds at most AER_ERROR_SOURCES_MAX - 1 records.
	u16 next = (u16)((rpc->prod_idx + 1) % AER_ERROR_SOURCES_MAX);
	if (next == rpc->cons_idx) {
		// An error storm: the newest source is dropped.
		spin_unlock_irqrestore(&rpc->e_lock, flags);
		return IRQ_HANDLED;
	}
	rpc->e_sources[rpc->prod_idx].status = status;
	rpc->e_sources[rpc->prod_idx].id = id;
	rpc->prod_idx = next;
	spin_unlock_irqrestore(&rpc->e_lock, flags);
	schedule_work(&rpc->dpc_handler);
	return IRQ_HANDLED;
}

// pci_walk_bus callback. Only root ports and switch ports are changed; endpoints are left as they
// are. Results of the enable and disable calls are ignored so that one refusing port does not stop
// the walk.
static int set_device_error_reporting(struct pci_dev *dev, void *data)
{
	bool enable = *(bool *)data;
	int type = pci_pcie_type(dev);

	if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
	    type == PCI_EXP_TYPE_DOWNSTREAM) {
		if (enable)
			pci_enable_pcie_error_reporting(dev);
		else
			pci_disable_pcie_error_reporting(dev);
	}
	return 0;
}

static void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable)
{
	set_device_error_reporting(dev, &enable);
	if (dev->subordinate)
		pci_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

// Brings the port to a clean state and then opens it up. Old status bits are cleared by writing
// back what was read, first in Device Status and then in the root, correctable and uncorrectable
// registers, so that leftovers don't raise an interrupt. The root command bits that enable
// interrupts are set last.
static void aer_enable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	int pos = pci_find_ext_capability(pdev, PORT_EXT_CAP_ID_ERR);
	u16 reg16 = 0;
	u32 reg32 = 0;

	pcie_capability_read_word(pdev, PCI_EXP_DEVSTA, &reg16);
	pcie_capability_write_word(pdev, PCI_EXP_DEVSTA, reg16);
	// Errors come to us as interrupts, not as system errors.
	pcie_capability_clear_and_set_word(pdev, PCI_EXP_RTCTL, PORT_EXP_RTCTL_SE_ALL, 0);
	pci_read_config_dword(pdev, pos + PORT_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_ROOT_STATUS, reg32);
	pci_read_config_dword(pdev, pos + PORT_ERR_COR_STATUS, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_COR_STATUS, reg32);
	pci_read_config_dword(pdev, pos + PORT_ERR_UNCOR_STATUS, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_UNCOR_STATUS, reg32);
	set_downstream_devices_error_reporting(pdev, true);
	pci_read_config_dword(pdev, pos + PORT_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_ROOT_COMMAND, reg32 | PORT_ERR_ROOT_CMD_ALL);
}

// Reverse order of the enabling: the devices stop reporting first, then the port stops raising
// interrupts, and whatever arrived in between is cleared.
static void aer_disable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *pdev = rpc->rpd->port;
	int pos = pci_find_ext_capability(pdev, PORT_EXT_CAP_ID_ERR);
	u32 reg32 = 0;

	set_downstream_devices_error_reporting(pdev, false);
	pci_read_config_dword(pdev, pos + PORT_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_ROOT_COMMAND, reg32 & ~PORT_ERR_ROOT_CMD_ALL);
	pci_read_config_dword(pdev, pos + PORT_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(pdev, pos + PORT_ERR_ROOT_STATUS, reg32);
}

// Also the error path of aer_probe, so it must cope with an rpc whose interrupt was never
// requested; the isr flag tells the difference.
static void aer_remove(struct pcie_device *dev)
{
	struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(dev);

	if (!rpc)
		return;
	// The interrupt goes first: with it freed, no new records enter the ring and the wait below
	// can finish.
	if (rpc->isr)
		free_irq((unsigned int)dev->irq, dev);
	wait_event(rpc->wait_release, rpc->prod_idx == rpc->cons_idx);
	// An empty ring is not enough. The work item may still be handling the last record, or be
	// about to unlock the mutex and wake the queue, all of which use rpc, so it must finish before
	// the kfree.
	flush_work(&rpc->dpc_handler);
	aer_disable_rootport(rpc);
	kfree(rpc);
	set_service_data(dev, NULL);
}

static int aer_probe(struct pcie_device *dev)
{
	// Presetting the cached answer makes pcie_aer_get_firmware_first return 0 for this port
	// without consulting the HEST. This must precede aer_enable_rootport, which asks for it.
	if (forceload) {
		dev_dbg(&dev->device, "aerdrv forceload requested.\n");
		dev->port->__aer_firmware_first_valid = 1;
		dev->port->__aer_firmware_first = 0;
	}
	struct aer_rpc *rpc = (struct aer_rpc *)kzalloc(sizeof(*rpc), GFP_KERNEL);
	if (!rpc) {
		dev_dbg(&dev->device, "alloc rpc failed\n");
		return -ENOMEM;
	}
	rpc->rpd = dev;
	spin_lock_init(&rpc->e_lock);
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	mutex_init(&rpc->rpc_mutex);
	init_waitqueue_head(&rpc->wait_release);
	// From here aer_irq can find the rpc through the device. Since the line is shared, the handler
	// may run as soon as it is requested, so the lock, the work item and this pointer must be
	// ready before that.
	set_service_data(dev, rpc);

	int status = dev->irq < 0 ? -ENODEV
				  : request_irq((unsigned int)dev->irq, aer_irq, IRQF_SHARED,
						"aerdrv", dev);
	if (status) {
		dev_dbg(&dev->device, "request IRQ failed\n");
		aer_remove(dev);
		return status;
	}
	// Set only after request_irq succeeded, so that aer_remove never frees an interrupt it does
	// not hold. The port is enabled after that, when there is a handler for what it raises.
	rpc->isr = 1;
	aer_enable_rootport(rpc);
	return 0;
}

// Resets the link below the root port. Interrupt generation is off during the reset, and the root
// status is cleared before it is turned on again, so that errors caused by the reset itself are
// not reported as new ones.
pci_ers_result_t aer_root_reset(struct pci_dev *dev)
{
	int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
	u32 reg32 = 0;

	pci_read_config_dword(dev, pos + PORT_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(dev, pos + PORT_ERR_ROOT_COMMAND, reg32 & ~PORT_ERR_ROOT_CMD_ALL);
	pci_reset_bridge_secondary_bus(dev);
	dev_dbg(&dev->dev, "Root Port link has been reset\n");
	pci_read_config_dword(dev, pos + PORT_ERR_ROOT_STATUS, &reg32);
	pci_write_config_dword(dev, pos + PORT_ERR_ROOT_STATUS, reg32);
	pci_read_config_dword(dev, pos + PORT_ERR_ROOT_COMMAND, &reg32);
	pci_write_config_dword(dev, pos + PORT_ERR_ROOT_COMMAND, reg32 | PORT_ERR_ROOT_CMD_ALL);
	return PCI_ERS_RESULT_RECOVERED;
}

static pci_ers_result_t aer_error_detected(struct pci_dev *, enum pci_channel_state)
{
	return PCI_ERS_RESULT_CAN_RECOVER;
}

// Runs at the end of recovery to clear the port's logged errors. Device Status is cleared whole by
// writing it back; the uncorrectable status is cleared selectively.
void aer_error_resume(struct pci_dev *dev)
{
	u16 reg16 = 0;
	u32 status = 0, mask = 0;

	pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &reg16);
	pcie_capability_write_word(dev, PCI_EXP_DEVSTA, reg16);
	int pos = pci_find_ext_capability(dev, PORT_EXT_CAP_ID_ERR);
	if (!pos)
		return;
	pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, &status);
	// Despite its name, mask holds the severity register here: a set bit marks an error as fatal.
	// With status 0x5000 and severity 0x1000, a normal channel state leaves 0x4000 to clear and
	// any other state 0x1000.
	pci_read_config_dword(dev, pos + PORT_ERR_UNCOR_SEVER, &mask);
	// Only the errors of the severity just recovered from are cleared.
	if (dev->error_state == pci_channel_io_normal)
		status &= ~mask;
	else
		status &= mask;
	pci_write_config_dword(dev, pos + PORT_ERR_UNCOR_STATUS, status);
}

static const struct pci_error_handlers aer_error_handlers = {
	.error_detected = aer_error_detected,
	.mmio_enabled = NULL,
	.link_reset = NULL,
	.slot_reset = NULL,
	.reset_notify = NULL,
	.resume = aer_error_resume,
};

static struct pcie_port_service_driver aerdriver = {
	.name = "aer",
	.probe = aer_probe,
	.remove = aer_remove,
	.suspend = NULL,
	.resume = NULL,
	.err_handler = &aer_error_handlers,
	.reset_link = aer_root_reset,
	.port_type = PCI_EXP_TYPE_ROOT_PORT,
	.service = PCIE_PORT_SERVICE_AER,
	.driver = {},
};

// The service is not registered at all if AER is unavailable or any AER entry of the HEST is
// firmware-first.
static int __init aer_service_init(void)
{
	if (!pci_aer_available() || aer_acpi_firmware_first())
		return -ENXIO;
	return pcie_port_service_register(&aerdriver);
}
device_initcall(aer_service_init);

// ---- errors the firmware handled first ----------------------------------------------------------

#define AER_RECOVER_RING_SIZE 16

// One queued firmware report. The device is named by its address and looked up only when the work
// runs, as it may be gone by then.
struct aer_recover_entry {
	u8 bus;
	u8 devfn;
	u16 domain;
	int severity;
	// Only the pointer is queued, so the register block must stay valid and unchanged until the
	// work item has printed it.
	struct aer_capability_regs *regs;
};

static struct aer_recover_entry aer_recover_ring[AER_RECOVER_RING_SIZE];
// Both counters run freely and are reduced modulo the ring size only when indexing. The difference
// is the fill level, even after unsigned wraparound, since 16 divides the counter range. With head
// 18 and tail 3 there are 15 entries, and the next one goes to slot 2.
static unsigned int aer_recover_head, aer_recover_tail; // head: next to fill
static DEFINE_SPINLOCK(aer_recover_ring_lock);

// Empties the ring, one entry per pass. The entry is copied out under the lock and handled without
// it, because lookup, printing and recovery are too slow for a section with interrupts off.
static void aer_recover_work_func(struct work_struct *)
{
	for (;;) {
		unsigned long flags;
		struct aer_recover_entry entry;

		spin_lock_irqsave(&aer_recover_ring_lock, flags);
		if (aer_recover_tail == aer_recover_head) {
			spin_unlock_irqrestore(&aer_recover_ring_lock, flags);
			break;
		}
		entry = aer_recover_ring[aer_recover_tail % AER_RECOVER_RING_SIZE];
		aer_recover_tail++;
		spin_unlock_irqrestore(&aer_recover_ring_lock, flags);

		// The lookup takes a reference, which keeps the device alive through printing and recovery
		// and is dropped at the end of the pass.
		struct pci_dev *pdev = pci_get_domain_bus_and_slot(entry.domain, entry.bus,
								   entry.devfn);
		if (!pdev) {
			pr_err("AER recover: Can not find pci_dev for %04x:%02x:%02x:%x\n",
			       entry.domain, entry.bus, PCI_SLOT(entry.devfn), PCI_FUNC(entry.devfn));
			continue;
		}
		cper_print_aer(pdev, entry.severity, entry.regs);
		// The queued severity is still a CPER value; cper_print_aer converts it for itself, but
		// do_recovery needs the AER one.
		do_recovery(pdev, cper_severity_to_aer(entry.severity));
		pci_dev_put(pdev);
	}
}

static DECLARE_WORK(aer_recover_work, aer_recover_work_func);

// Entry point for firmware-first errors; severity is in CPER numbering. It only queues and never
// sleeps. When all 16 slots are in use the new report is dropped with a message, and the older
// ones are kept.
void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
		       struct aer_capability_regs *aer_regs)
{
	unsigned long flags;

	spin_lock_irqsave(&aer_recover_ring_lock, flags);
	if (aer_recover_head - aer_recover_tail < AER_RECOVER_RING_SIZE) {
		struct aer_recover_entry *e = &aer_recover_ring[aer_recover_head % AER_RECOVER_RING_SIZE];
		*e = (struct aer_recover_entry){ (u8)bus, (u8)devfn, (u16)domain, severity, aer_regs };
		aer_recover_head++;
		spin_unlock_irqrestore(&aer_recover_ring_lock, flags);
		schedule_work(&aer_recover_work);
		return;
	}
	spin_unlock_irqrestore(&aer_recover_ring_lock, flags);
	pr_err("AER recover: Buffer overflow when recovering AER for %04x:%02x:%02x:%x\n", domain,
	       bus, PCI_SLOT(devfn), PCI_FUNC(devfn));
}
