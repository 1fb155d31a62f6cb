// The PCI core: buses, functions and host bridges, their configuration access, resources,
// drivers and lookups. A function's record lives from enumeration until its last reference;
// every bus's `devices` and `children` list and `pci_root_buses` are guarded by `pci_bus_sem`,
// configuration cycles by `pci_lock` (outside the x86 layer's `pci_config_lock`).
#pragma once
#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/device.h>
#include <norvo/ioport.h>
#include <norvo/atomic.h>
#include <norvo/rwsem.h>
#include <norvo/mutex.h>
#include <norvo/pci_regs.h>

// Packs a device number (5 bits) and a function number (3 bits) into one byte: slot 3, function 2
// gives 3 << 3 | 2 = 0x1a. Larger inputs are masked rather than rejected, so slot 32 becomes slot
// 0.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
// Takes the slot back out: 0x1a gives 3. The mask also drops bits above the low byte, so 0x021a,
// with a bus number on top, gives 3 as well.
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
// All 32 bits set, so it equals no 16-bit id, not even 0xffff. It needs a 32-bit field such as
// those of pci_device_id; cut to a u16 it would be plain 0xffff.
#define PCI_ANY_ID (~0u)

// Results of the accessors: PCI BIOS numbering.
#define PCIBIOS_SUCCESSFUL 0x00
// The failure codes are positive, unlike an errno, so a test for `< 0` misses them. Compare with
// PCIBIOS_SUCCESSFUL instead.
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

// Resource slots of a function.
enum {
	// The values index pci_dev.resource. Slots 0 to 5 are the six base address registers of an
	// ordinary function header.
	PCI_STD_RESOURCES = 0,
	PCI_STD_RESOURCE_END = 5,
	PCI_ROM_RESOURCE = 6,
	PCI_IOV_RESOURCES = 7,
	PCI_IOV_RESOURCE_END = 12,
	// Slots 13 to 16 are the windows a bridge forwards; 16 - 13 + 1 = 4 has to agree with
	// PCI_BRIDGE_RESOURCE_NUM.
	PCI_BRIDGE_RESOURCES = 13,
	PCI_BRIDGE_RESOURCE_END = 16,
	// One past the last slot. It sizes `resource`, `res_attr` and `res_attr_wc` in pci_dev, so a
	// new kind of slot has to raise it too.
	PCI_NUM_RESOURCES = 17,
};
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_BUS_NUM_RESOURCES 4

// Resource flags of the PCI layer beyond the tree's own.
#define RES_FLAG_BITS 0x000000ffUL
#define RES_FLAG_BUS 0x00001000UL
#define RES_FLAG_PREFETCH 0x00002000UL
#define RES_FLAG_READONLY 0x00004000UL
#define RES_FLAG_CACHEABLE 0x00008000UL
#define RES_FLAG_MEM_64 0x00100000UL
// This flag and the ROM flags below it share the low byte covered by RES_FLAG_BITS. They are
// distinct bits (together 0x1f), so they can be combined, and a mask with RES_FLAG_BITS keeps them
// while dropping the general flags above.
#define RES_FLAG_PCI_FIXED 0x10UL
#define RES_FLAG_ROM_ENABLE 0x1UL
#define RES_FLAG_ROM_SHADOW 0x2UL
#define RES_FLAG_ROM_COPY 0x4UL
#define RES_FLAG_ROM_BIOS_COPY 0x8UL

enum pci_bar_type {
	pci_bar_unknown = 0,
	pci_bar_io = 1,
	// A 64-bit BAR takes two consecutive registers, the second holding the high half. One that
	// starts at BAR 2 uses offsets 0x18 and 0x1c, so slot 3 is then no BAR of its own.
	pci_bar_mem32 = 2,
	pci_bar_mem64 = 3,
};

// The eight passes, 0 to 7, correspond to the eight entries of pci_quirk_fixups,
// pcibios_x86_fixups and x86_platform_fixups; another pass means growing those arrays. The numbers
// identify a pass and do not give a running order: resume is 4 and suspend is 5.
enum pci_fixup_pass {
	pci_fixup_early = 0,
	pci_fixup_header = 1,
	pci_fixup_final = 2,
	pci_fixup_enable = 3,
	pci_fixup_resume = 4,
	pci_fixup_suspend = 5,
	pci_fixup_resume_early = 6,
	pci_fixup_suspend_late = 7,
};

// pci_flags
#define PCI_REASSIGN_ALL_RSRC 0x1
#define PCI_REASSIGN_ALL_BUS 0x2
#define PCI_PROBE_ONLY 0x4
#define PCI_CAN_SKIP_ISA_ALIGN 0x8
#define PCI_ENABLE_PROC_DOMAINS 0x10
#define PCI_COMPAT_DOMAIN_0 0x20
#define PCI_SCAN_ALL_PCIE_DEVS 0x40

// Bits of pci_dev.dev_flags, which is a u16. The highest one defined here is 0x100, so a flag
// above 0x8000 would need a wider field.
#define PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG 0x1
#define PCI_DEV_FLAGS_NO_D3 0x2
#define PCI_DEV_FLAGS_ASSIGNED 0x4
#define PCI_DEV_FLAGS_ACS_ENABLED_QUIRK 0x8
#define PCI_DEV_FLAGS_DMA_ALIAS_DEVFN 0x10
#define PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS 0x20
#define PCI_DEV_FLAGS_NO_BUS_RESET 0x40
#define PCI_DEV_FLAGS_NO_PM_RESET 0x80
#define PCI_DEV_FLAGS_VPD_REF_F0 0x100

#define PCI_BUS_FLAGS_NO_MSI 1
#define PCI_BUS_FLAGS_NO_MMRBC 2

// The largest value the unsigned char speed fields of pci_bus can hold. A speed of 0 is therefore
// not the mark for unknown.
#define PCI_SPEED_UNKNOWN 0xff

// Power states of a function.
typedef int pci_power_t;
// D0 to D3hot equal the two-bit state field of the power management register, so 0 to 3 can go to
// hardware as they are. D3cold and PCI_UNKNOWN do not fit two bits and exist in software alone. A
// larger number is a deeper state up to D3cold; PCI_UNKNOWN also compares greater, so exclude it
// before any ordering test.
#define PCI_D0 0
#define PCI_D1 1
#define PCI_D2 2
#define PCI_D3hot 3
#define PCI_D3cold 4
#define PCI_UNKNOWN 5
// Negative, which is why pci_power_t is a signed type: a function that returns a state can report
// failure in the same value.
#define PCI_POWER_ERROR (-1)
// Mind the units: this delay is in microseconds and the three after it are in milliseconds. Taken
// as milliseconds, 200 would wait a fifth of a second.
#define PCI_PM_D2_DELAY 200 // us
#define PCI_PM_D3_WAIT 10 // ms
#define PCI_PM_D3COLD_WAIT 100 // ms
#define PCI_PM_BUS_WAIT 50 // ms

// One saved capability: its number, which list it is on, and its bytes.
struct pci_cap_saved_data {
	// Sixteen bits wide because extended capability numbers are. The number alone is ambiguous: 1
	// is power management on the standard list and advanced error reporting on the extended one,
	// so lookups must compare cap_extended too.
	u16 cap_nr;
	bool cap_extended;
	// Tells how much follows in `data`. The flexible array adds nothing to sizeof, so an
	// allocation has to add that room itself.
	unsigned int size;
	u32 data[];
};

// A node of pci_dev.saved_cap_space. Link and record share one allocation, and the record has the
// same layout as those in pci_saved_state, so it can be copied between the two forms.
struct pci_cap_saved_state {
	struct hlist_node next;
	struct pci_cap_saved_data cap; // last: its data follows
};

// The portable copy of a function's saved state, handed to a driver and loaded back: the
// header, then the capability records, ended by a record of size 0.
struct pci_saved_state {
	// Sixteen 32-bit words, 64 bytes: the standard configuration header.
	// pci_dev.saved_config_space has the same shape.
	u32 config_space[16];
	// The records vary in length, so cap[1] is not the second one. Step from a record to the next
	// by its header plus its own size, and stop at size 0.
	struct pci_cap_saved_data cap[];
};

struct pci_bus;
struct pci_dev;
struct pci_vpd;
struct pci_ats;
struct proc_dir_entry;
struct bin_attribute;
struct vm_area_struct;

// How configuration cycles reach a bus, used through pci_bus.ops. `where` is a byte offset in the
// function's configuration space and `size` the width in bytes. The value travels in a u32
// whatever the width, and the result is a PCIBIOS_ code, not an errno.
struct pci_ops {
	void *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// A range as seen on the bus. A host bridge may translate addresses, so this can differ from the
// CPU range in a struct resource; keeping two types stops one from being used for the other by
// accident.
struct pci_bus_region {
	u64 start;
	u64 end;
};

// An entry of pci_bus.resources: a window, owned elsewhere.
#define PCI_SUBTRACTIVE_DECODE 1
struct pci_bus_resource {
	struct list_head list;
	// The entry merely points at the window, so the resource has to outlive the entry, and freeing
	// the entry must leave it alone.
	struct resource *res;
	unsigned int flags;
};

struct pci_slot;

// One function, not one card: a card with four functions has four of these, with the same slot and
// different function numbers. The embedded `dev` ties the record to the driver core, which deals
// in struct device; to_pci_dev finds the way back.
struct pci_dev {
	struct list_head bus_list;          // (pci_bus_sem) on bus->devices
	struct pci_bus *bus;
	// For a bridge, the bus behind it, while `bus` is the one it sits on. The bus behind points
	// back through its `self`.
	struct pci_bus *subordinate;
	void *sysdata;
	struct proc_dir_entry *procent;
	struct pci_slot *slot;              // (pci_bus_sem) its physical slot
	// Slot and function packed as by PCI_DEVFN. It identifies a function within its bus only; a
	// system-wide lookup needs the domain and bus number as well.
	unsigned int devfn;
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
	// The register value 0x010601 means base 0x01, subclass 0x06, interface 0x01. Shift right by 8
	// before comparing with a 16-bit class code: 0x0106. The trailing underscore avoids the C++
	// keyword.
	unsigned int class_;                // 24 bits: base << 16 | sub << 8 | prog-if
	u8 revision;
	// pci_is_bridge compares this for equality, so the multi-function bit (0x80 in the register)
	// has to be kept out of it: 0x81 would not be recognised as a bridge. That bit has its own
	// field, `multifunction`.
	u8 hdr_type;
	// Configuration offset of the capability, with 0 for none; pci_is_pcie relies on that. A byte
	// is enough because standard capabilities lie in the first 256 bytes.
	u8 pcie_cap;
	u8 msi_cap;
	u8 msix_cap;
	// A code, not a size: the largest payload supported is 128 << code bytes, so 2 means 512.
	u8 pcie_mpss : 3;
	u8 rom_base_reg;
	u8 pin;
	// A cached copy of the PCI Express capability's flags register, from which pci_pcie_type
	// answers without a configuration cycle.
	u16 pcie_flags_reg;
	u8 dma_alias_devfn;
	struct pci_driver *driver;
	u64 dma_mask;
	struct device_dma_parameters dma_parms;
	pci_power_t current_state;
	u8 pm_cap;
	// Five bits cover D0 to D3cold. A value of 0x18 has bits 3 and 4 set: wake-up can be signalled
	// from D3hot and D3cold but not from D0 to D2.
	unsigned int pme_support : 5;       // states PME can be signalled from, bit n = Dn
	unsigned int pme_poll : 1;
	unsigned int d1_support : 1;
	unsigned int d2_support : 1;
	unsigned int no_d1d2 : 1;
	unsigned int no_d3cold : 1;
	unsigned int d3cold_allowed : 1;
	unsigned int wakeup_prepared : 1;
	unsigned int runtime_d3cold : 1;
	unsigned int d3_delay;              // ms
	unsigned int d3cold_delay;          // ms
	unsigned int mmio_always_on : 1;
	unsigned int pme_interrupt : 1;     // PME reaches the system through its root port's interrupt
	unsigned int __aer_firmware_first_valid : 1;
	unsigned int __aer_firmware_first : 1;
	// The states start at 1, so the 0 of a freshly zeroed record equals none of them,
	// pci_channel_io_normal included.
	int error_state;                    // a pci_channel_state; set by error recovery
	struct device dev;
	int cfg_size;
	unsigned int irq;
	// Indexed by the PCI_*_RESOURCE slots. pci_resource_len takes start and end both 0 as an
	// unused slot.
	struct resource resource[PCI_NUM_RESOURCES];
	bool match_driver;
	unsigned int transparent : 1;
	unsigned int multifunction : 1;
	unsigned int is_added : 1;
	unsigned int is_busmaster : 1;
	unsigned int no_msi : 1;
	unsigned int block_cfg_access : 1; // (pci_lock)
	unsigned int broken_parity_status : 1;
	unsigned int ari_enabled : 1;
	unsigned int state_saved : 1;
	unsigned int is_hotplug_bridge : 1;
	unsigned int io_window_1k : 1;
	unsigned int irq_managed : 1;
	unsigned int is_managed : 1;        // pcim_enable_device: a pci_devres undoes it at unbind
	unsigned int msi_enabled : 1;
	unsigned int msix_enabled : 1;
	unsigned int no_64bit_msi : 1;
	unsigned int broken_intx_masking : 1;
	unsigned int reset_fn : 1;
	unsigned int ignore_hotplug : 1;
	struct list_head msi_list;          // msi_desc, while MSI or MSI-X is on
	const struct attribute_group **msi_irq_groups;
	u16 dev_flags;
	u32 saved_config_space[16];
	struct hlist_head saved_cap_space;  // newest buffer first
	// A count rather than a flag: pci_is_enabled asks whether it is above 0. After two enables and
	// one disable it is 1, and the function still counts as enabled.
	atomic_t enable_cnt;
	struct bin_attribute *rom_attr;
	int rom_attr_enabled;
	struct bin_attribute *res_attr[PCI_NUM_RESOURCES];
	struct bin_attribute *res_attr_wc[PCI_NUM_RESOURCES];
	struct bin_attribute *cfg_attr;
	u64 rom;                            // a boot loader's copy of the ROM (physical)
	size_t romlen;
	char *driver_override;              // (device lock)
	struct pci_vpd *vpd;
	struct pci_ats *ats;                // a physical function's is shared with its VFs
	struct pci_dev *physfn;             // a virtual function's physical function
	unsigned int is_physfn : 1;
	unsigned int is_virtfn : 1;
	unsigned int irq_reroute_variant : 2;
};

struct pci_bus {
	struct list_head node;              // (pci_bus_sem) parent's children or pci_root_buses
	struct pci_bus *parent;
	struct list_head children;
	struct list_head devices;
	// The bridge function that leads to this bus. Do not use it to recognise a root bus:
	// pci_is_root_bus goes by `parent`.
	struct pci_dev *self;
	struct list_head slots;
	// The first four windows, where an entry may be NULL; further ones are on `resources`.
	// pci_bus_for_each_resource walks both with one running index.
	struct resource *resource[PCI_BRIDGE_RESOURCE_NUM];
	struct list_head resources;
	// The bus numbers from this bus to the highest one below it, kept as a resource so that ranges
	// can be nested and checked for conflict like addresses. Bus 2 with buses up to 5 behind it
	// has 2 to 5.
	struct resource busn_res;
	struct pci_ops *ops;                // (pci_lock) swapped by pci_bus_set_ops
	void *msi;
	void *sysdata;
	struct proc_dir_entry *procdir;
	// Eight bits, so at most 256 buses share a domain. The same number can recur in another
	// domain, which is why pci_find_bus takes both.
	unsigned char number;
	unsigned char primary;
	unsigned char max_bus_speed;
	unsigned char cur_bus_speed;
	char name[48];
	unsigned short bridge_ctl;
	unsigned short bus_flags;
	struct device *bridge;
	struct device dev;
	unsigned int is_added : 1;
};

struct pci_host_bridge {
	struct device dev;
	struct pci_bus *bus;
	struct list_head windows;           // resource_entry
	// Receives just the bridge, so whatever context it needs has to be put in release_data;
	// pci_set_host_bridge_release takes the two together.
	void (*release_fn)(struct pci_host_bridge *);
	void *release_data;
	unsigned int ignore_reset_delay : 1;
	// Which PCI Express features the operating system drives itself. Every bridge starts
	// native; a firmware that keeps a feature (the ACPI _OSC answer) clears its bit.
	unsigned int native_pcie_hotplug : 1;
	unsigned int native_shpc_hotplug : 1;
	unsigned int native_pme : 1;
	unsigned int native_aer : 1;
};

// One row of a driver's match table. The id fields are 32 bits wide so that they can hold
// PCI_ANY_ID. class_mask selects the class bits that count: class_ 0x010600 with mask 0xffff00
// accepts 0x010601, and a mask of 0 accepts any class.
struct pci_device_id {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_, class_mask;
	unsigned long driver_data;
};

// Leaves the class fields and driver_data at zero, so the class puts no limit on the match. C++
// wants designators in declaration order, so .class_ or .driver_data may follow the macro in an
// initializer but not precede it.
#define PCI_DEVICE(vend, dev)                                                                    \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

// Ids added to a driver at run time by pci_add_dynid, next to its constant id_table. The list can
// change while devices are being matched, so hold `lock` around its use.
struct pci_dynids {
	spinlock_t lock;
	struct list_head list;
};

// Holds its own pci_device_id rather than a pointer, so it does not depend on storage of whoever
// added the id.
struct pci_dynid {
	struct list_head node;
	struct pci_device_id id;
};

// Error recovery: the state of a function's channel while its error is handled, and a driver's
// answer at each step of the recovery.
enum pci_channel_state {
	pci_channel_io_normal = 1,
	pci_channel_io_frozen = 2,
	pci_channel_io_perm_failure = 3,
};
typedef unsigned int pci_ers_result_t;
// A driver's answer. The callbacks return the plain unsigned typedef, and the values start at 1,
// so a 0 is no valid answer and differs from PCI_ERS_RESULT_NONE.
enum pci_ers_result {
	PCI_ERS_RESULT_NONE = 1,
	PCI_ERS_RESULT_CAN_RECOVER = 2,
	PCI_ERS_RESULT_NEED_RESET = 3,
	PCI_ERS_RESULT_DISCONNECT = 4,
	PCI_ERS_RESULT_RECOVERED = 5,
	PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};

// A driver's part in a recovery. The callbacks that return a result can influence the next step;
// reset_notify and resume return nothing and so cannot object. `prepare` separates the call before
// a reset (true) from the one after it (false).
struct pci_error_handlers {
	pci_ers_result_t (*error_detected)(struct pci_dev *dev, enum pci_channel_state state);
	pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
	pci_ers_result_t (*link_reset)(struct pci_dev *dev);
	pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
	void (*reset_notify)(struct pci_dev *dev, bool prepare);
	void (*resume)(struct pci_dev *dev);
};

// The PCI view of a driver wrapped around the generic one. The driver core handles the embedded
// `driver`, and to_pci_driver recovers this record, so it must stay in place for as long as the
// driver is registered.
struct pci_driver {
	struct list_head node;
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	int (*suspend)(struct pci_dev *dev, int state);
	int (*suspend_late)(struct pci_dev *dev, int state);
	int (*resume_early)(struct pci_dev *dev);
	int (*resume)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
	const struct pci_error_handlers *err_handler;
	struct device_driver driver;
	struct pci_dynids dynids;
};

// One row of a fixup table.
struct pci_fixup {
	u16 vendor;
	u16 device;
	u32 class_;
	// How far the function's class is shifted right before it is compared with class_. With 8, a
	// row for 0x0604 fits both 0x060400 and 0x060401; with 0, all 24 bits have to agree.
	unsigned int class_shift;
	void (*hook)(struct pci_dev *dev);
};

// A contributor's rows for one pass; each pass runs its contributors' tables in a fixed order.
struct pci_fixup_table {
	// The table carries a count, so the rows need no end marker and a contributor with nothing to
	// do for a pass can have a count of 0.
	const struct pci_fixup *rows;
	size_t count;
};

// The count comes from sizeof, so `rows` has to be a real array in scope. A pointer would compile
// too and give a wrong count.
#define PCI_FIXUP_TABLE(rows) { rows, sizeof(rows) / sizeof(rows[0]) }

// Pure address arithmetic with no check: `d` must be the `dev` inside a pci_dev. As `dev` is not
// the first member, a NULL argument does not come out as NULL; test before converting.
static inline struct pci_dev *to_pci_dev(struct device *d)
{
	return container_of(d, struct pci_dev, dev);
}
// Expects the bus's embedded `dev`. The `bridge` pointer in the same struct is also a struct
// device, but it is not embedded there and must not be passed.
static inline struct pci_bus *to_pci_bus(struct device *d)
{
	return container_of(d, struct pci_bus, dev);
}
static inline struct pci_driver *to_pci_driver(struct device_driver *d)
{
	return container_of(d, struct pci_driver, driver);
}
// `dev` is the first member here, so the address does not change. Going through container_of keeps
// callers right if the members are ever reordered.
static inline struct pci_host_bridge *to_pci_host_bridge(struct device *d)
{
	return container_of(d, struct pci_host_bridge, dev);
}
static inline const char *pci_name(const struct pci_dev *dev)
{
	return dev_name(&dev->dev);
}
static inline bool pci_is_root_bus(const struct pci_bus *bus)
{
	return !bus->parent;
}
// CardBus bridges count as well, although their header layout differs from that of a PCI-to-PCI
// bridge. Code that touches layout-specific registers has to look at hdr_type itself.
static inline bool pci_is_bridge(const struct pci_dev *dev)
{
	return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
static inline bool pci_is_pcie(const struct pci_dev *dev)
{
	return dev->pcie_cap != 0;
}
// Ask pci_is_pcie first. For a conventional function with a zero flags copy this returns 0, which
// is also the code of a PCI Express endpoint.
static inline int pci_pcie_type(const struct pci_dev *dev)
{
	return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4;
}
// Ends are inclusive, so 0x1000 to 0x1fff has length 0x1000, and an unused slot with both ends 0
// would come out as 1 without the special case. The price is that a one-byte range at address 0
// also reads as empty. `bar` is not range-checked.
static inline u64 pci_resource_len(const struct pci_dev *dev, int bar)
{
	const struct resource *r = &dev->resource[bar];
	return r->start == 0 && r->end == 0 ? 0 : resource_size(r);
}

// These give the raw fields, without the empty-slot handling of pci_resource_len. The addresses
// are the CPU's; use pcibios_resource_to_bus for what the device sees.
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)

// Set `d` to NULL before the loop. Each step hands the previous function back to pci_get_device,
// which drops its reference and takes one on the next. A full walk thus ends with `d` NULL and
// nothing held, while leaving early keeps a reference that needs pci_dev_put.
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != NULL)

// The comma fetches `res` before the test. The first four indexes are visited even when NULL, so
// the body has to check `res`; from index 4 on, the first NULL ends the walk. With two extra
// windows on the list the body runs for i = 0 to 5.
#define pci_bus_for_each_resource(bus, res, i)                                                   \
	for (i = 0; res = pci_bus_resource_n(bus, i), i < PCI_BRIDGE_RESOURCE_NUM || res; i++)

extern "C" {
extern struct bus_type pci_bus_type;
extern struct class_ pcibus_class;
extern struct list_head pci_root_buses;
extern struct rw_semaphore pci_bus_sem;
// A raw spinlock, so code that holds it must not sleep.
extern raw_spinlock_t pci_lock;
extern unsigned int pci_flags;
extern u8 pci_cache_line_size;
extern u8 pci_dfl_cache_line_size;
extern int pci_realloc_enable;
extern unsigned long pci_hotplug_io_size, pci_hotplug_mem_size;
extern unsigned long pci_cardbus_io_size, pci_cardbus_mem_size;
extern bool pci_apply_fixup_final_quirks;
extern int pci_domains_supported;
extern bool pcie_ari_disabled;

// Message-signalled interrupts (msi.cc; the descriptors are in msi.h).
struct msix_entry;
int pci_msi_vec_count(struct pci_dev *dev);
int pci_msix_vec_count(struct pci_dev *dev);
int pci_enable_msi_range(struct pci_dev *dev, int minvec, int maxvec);
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec);
int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
// Asks for exactly one vector. The range call reports success as the number of vectors granted, so
// the 1 is turned into the usual 0 and a negative error passes through unchanged.
static inline int pci_enable_msi(struct pci_dev *dev)
{
	int rc = pci_enable_msi_range(dev, 1, 1);

	return rc < 0 ? rc : 0;
}
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);
void pci_msi_shutdown(struct pci_dev *dev);
void pci_msix_shutdown(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
void pci_msi_init_pci_dev(struct pci_dev *dev);
int pci_msi_enabled(void);
void pci_no_msi(void);
// Configuration access.
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value);
// Words belong at even offsets and dwords at multiples of four. A word at 0x07 would straddle two
// dwords, which one configuration cycle cannot address.
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value);
// Returns the operations that were in place, so a caller that interposes its own can call through
// to them and put them back later.
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
// For hardware that takes 32-bit cycles only. A narrower read fetches the whole dword and shifts:
// the byte at 0x3d comes from the dword at 0x3c, shifted right by 8. A narrower write has to merge
// with the neighbouring bytes in the same way.
int pci_generic_config_read32(struct pci_bus *bus, unsigned int devfn, int where, int size,
			      u32 *val);
int pci_generic_config_write32(struct pci_bus *bus, unsigned int devfn, int where, int size,
			       u32 val);
// Accesses made on behalf of user space. Unlike the pci_read_config_ helpers they respect
// block_cfg_access and wait while it is set, so they may sleep.
int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val);
// Holds off the pci_user_ accessors, for instance during a reset when the function cannot answer.
// It may sleep, whereas the trylock form returns false at once. Balance a success with
// pci_cfg_access_unlock.
void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);
// `pos` counts from the start of the PCI Express capability, not of configuration space: with
// pcie_cap at 0x40, position 0x08 is register 0x48.
int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
// Reads, clears, then sets, so a bit in both masks ends up set. To replace a field, clear its full
// mask and set the new value: 0x2810 with clear 0x00e0 and set 0x0020 becomes 0x2830.
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);
bool pcie_cap_has_lnkctl(const struct pci_dev *dev);
int pcibios_err_to_errno(int err);

// This and the five helpers after it supply the function's own bus and devfn and pass the result
// through. The result is again a positive PCIBIOS_ code on failure, so check it before relying on
// `*val`.
static inline int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// Capabilities.
int pci_find_capability(struct pci_dev *dev, int cap);
// Needs a bus and devfn but no pci_dev, so it also works before a function has a record.
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
// Extended capabilities start at offset 0x100, so the result does not fit a u8 field like
// pcie_cap. 0 means not found.
int pci_find_ext_capability(struct pci_dev *dev, int cap);

// Buses and enumeration.
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops,
				    void *sysdata, struct list_head *resources);
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops,
				  void *sysdata, struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
// Called for each bridge in two passes: pass 0 takes those whose bus numbers are already set up,
// pass 1 numbers the rest. `max` is the highest bus number used so far and the result is the new
// one; feed it into the next call or numbers would be handed out twice.
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
int pci_setup_device(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout);
int pci_cfg_space_size(struct pci_dev *dev);
void pci_read_irq(struct pci_dev *dev);
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
bool pci_bus_insert_busn_res(struct pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(struct pci_bus *b, int busmax);
void pci_bus_release_busn_res(struct pci_bus *b);
int pci_bus_max_busnr(struct pci_bus *bus);
void pci_bus_add_devices(const struct pci_bus *bus);
// Comes after pci_device_add: that call puts the function on its bus, and this one offers it to
// drivers. The gap leaves time to assign resources before a driver can probe.
void pci_bus_add_device(struct pci_dev *dev);
// A non-zero result from `cb` ends the walk. The device list is locked meanwhile, so `cb` must not
// add or remove functions.
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
// Takes the rescan/remove lock around the removal. With the plain form the caller is the one to
// hold it, through pci_lock_rescan_remove.
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
// Stopping detaches the drivers while the tree is still whole; pci_remove_root_bus then takes the
// tree apart. Keep that order, or drivers would run on functions that are already gone.
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);
void pci_remove_bus(struct pci_bus *bus);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
bool no_pci_devices(void);
int pci_get_new_domain_nr(void);
void pci_sort_breadthfirst(void);
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge,
				 void (*release_fn)(struct pci_host_bridge *), void *release_data);
int pci_domain_nr(const struct pci_bus *bus);
// The pin as it appears on the bridge's upstream side: ((pin - 1) + slot) % 4 + 1. INTB (2) of
// slot 3 gives (1 + 3) % 4 + 1 = 1, INTA.
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
// Repeats the swizzle up to the root bus. `*pinp` is updated on the way, and the result is the
// slot on the root bus, which together with that pin selects the interrupt.
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);

// Resources.
int __pci_read_base(struct pci_dev *dev, enum pci_bar_type type, struct resource *res,
		    unsigned int pos);
// `howmany` depends on the header layout, 6 for an ordinary function and 2 for a PCI-to-PCI
// bridge. `rom` is the offset of the ROM register, not a flag.
void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom);
void pci_read_bridge_bases(struct pci_bus *child);
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region,
			     struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res,
			     struct pci_bus_region *region);
void pci_add_resource(struct list_head *resources, struct resource *res);
// `offset` is the CPU address minus the bus address. A window at 0x90000000 with offset 0x80000000
// appears on the bus at 0x10000000.
void pci_add_resource_offset(struct list_head *resources, struct resource *res,
			     resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_remove_resources(struct pci_bus *bus);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
			   resource_size_t align, resource_size_t min, unsigned long type_mask,
			   resource_size_t (*alignf)(void *, const struct resource *,
						     resource_size_t, resource_size_t),
			   void *alignf_data);
bool pci_bus_clip_resource(struct pci_dev *dev, int idx);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
// Keeps the address the slot already has and reserves it in the parent window, where
// pci_assign_resource picks a new address. Claim what firmware has set up before assigning the
// rest, or a new range could land on one in use.
int pci_claim_resource(struct pci_dev *dev, int resource);
int pci_assign_resource(struct pci_dev *dev, int resno);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize,
			  resource_size_t min_align);
void pci_update_resource(struct pci_dev *dev, int resno);
void pci_disable_bridge_window(struct pci_dev *dev);
int pci_enable_resources(struct pci_dev *dev, int mask);
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
resource_size_t pci_cardbus_resource_alignment(struct resource *res);

// Bridge windows and assignment.
void pci_bus_size_bridges(struct pci_bus *bus);
// Run pci_bus_size_bridges first: a window must be known to hold what lies behind the bridge
// before it can be placed, and the devices inside are placed after it.
void pci_bus_assign_resources(const struct pci_bus *bus);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
void pci_setup_bridge(struct pci_bus *bus);
int pci_claim_bridge_resource(struct pci_dev *bridge, int i);
void pci_realloc_get_opt(char *str);

// Drivers and binding.
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
// Passes NULL for the owning module and its name; a loadable module would have to call
// __pci_register_driver with its own.
#define pci_register_driver(drv) __pci_register_driver(drv, NULL, NULL)
void pci_unregister_driver(struct pci_driver *drv);
// The table comes without a length, so it has to carry its own end marker, a row of zeros.
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev);
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device,
		  unsigned int subvendor, unsigned int subdevice, unsigned int class_,
		  unsigned int class_mask, unsigned long driver_data);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);

// Lookup.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
// Answers yes or no and hands out no reference, so the function may be gone again by the time the
// caller acts on the answer.
int pci_dev_present(const struct pci_device_id *ids);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
struct pci_bus *pci_find_bus(int domain, int busnr);
// Calls `fn` with the 16-bit requester ids under which the function's DMA may appear, bus << 8 |
// devfn: bus 2 with devfn 0x1a is 0x021a. More than one can occur behind conventional bridges. A
// non-zero result from `fn` ends the walk.
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *, u16, void *),
			   void *data);

// Fixups.
extern const struct pci_fixup_table pci_quirk_fixups[8];
extern const struct pci_fixup_table pcibios_x86_fixups[8];
extern const struct pci_fixup_table x86_platform_fixups[8];
extern unsigned int pci_pci_problems;

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);
// `end` points one past the last row, so equal pointers mean an empty table.
void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end);

// Vital product data.
int pci_vpd_pci22_init(struct pci_dev *dev);
void pci_vpd_release(struct pci_dev *dev);
ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len,
			      const char *kw);

// Virtual Channel state, saved and restored with the rest of a function's state.
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
// The buffers come from pci_allocate_vc_save_buffers, which therefore has to run earlier, and
// restoring needs a save before it.
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);

// Address translation, page requests and process address spaces.
int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
void pci_restore_ats_state(struct pci_dev *dev);
int pci_ats_queue_depth(struct pci_dev *dev);
int pci_enable_pri(struct pci_dev *pdev, u32 reqs);
void pci_disable_pri(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);
// The PCI Express standard does not allow the PASID enable to change while ATS is on, so set this
// up before pci_enable_ats and take it down after pci_disable_ats.
int pci_enable_pasid(struct pci_dev *pdev, int features);
void pci_disable_pasid(struct pci_dev *pdev);
int pci_pasid_features(struct pci_dev *pdev);
int pci_max_pasids(struct pci_dev *pdev);

// Firmware names of on-board devices.
void pci_create_firmware_label_files(struct pci_dev *pdev);
void pci_remove_firmware_label_files(struct pci_dev *pdev);

// Link power management.
#define PCIE_LINK_STATE_L0S 1
// The link states are separate bits, so one call to pci_disable_link_state can name several: L0s
// and L1 together are 3.
#define PCIE_LINK_STATE_L1 2
#define PCIE_LINK_STATE_CLKPM 4
void pci_disable_link_state(struct pci_dev *pdev, int state);

// Expansion ROMs.
int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom);
size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size);
void pci_cleanup_rom(struct pci_dev *dev);
void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size);

// sysfs and /proc.
int pci_create_sysfs_dev_files(struct pci_dev *pdev);
void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);

// Start-up and the platform's hooks.
char *pcibios_setup(char *str);
void pcibios_fixup_bus(struct pci_bus *bus);
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
int pcibios_add_device(struct pci_dev *dev);
void pcibios_release_device(struct pci_dev *dev);
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
bool pcibios_assign_all_busses(void);
// Has the signature of the `alignf` argument of pci_bus_alloc_resource, so it can be passed there.
// It returns the start address to use, not an alignment.
resource_size_t pcibios_align_resource(void *data, const struct resource *res,
				       resource_size_t size, resource_size_t align);
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx);
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma, int mmap_state,
			int write_combine);

// Enabling, bus mastering, INTx and regions.
int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_io(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_disable_enabled_device(struct pci_dev *dev);
int pci_reenable_device(struct pci_dev *dev);
// The managed form: it is undone at unbind, so a driver need not disable the function on its error
// paths. pcim_pin_device leaves the function enabled at that point.
int pcim_enable_device(struct pci_dev *dev);
void pcim_pin_device(struct pci_dev *dev);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);
static inline bool pci_is_enabled(struct pci_dev *dev)
{
	return atomic_read(&dev->enable_cnt) > 0;
}
static inline bool pci_is_managed(struct pci_dev *dev)
{
	return dev->is_managed;
}
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *dev, int enable);
bool pci_intx_mask_supported(struct pci_dev *dev);
// Checks and masks in one step, for a handler on a shared line: false means the interrupt was not
// from this function and nothing was masked.
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
void pci_msi_off(struct pci_dev *dev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
int pci_request_region(struct pci_dev *dev, int bar, const char *name);
int pci_request_region_exclusive(struct pci_dev *dev, int bar, const char *name);
// `mask` has one bit per BAR, so BARs 0 and 2 are 0x5. pci_select_bars builds such a mask from
// resource flags. Release with the same mask.
int pci_request_selected_regions(struct pci_dev *dev, int mask, const char *name);
int pci_request_selected_regions_exclusive(struct pci_dev *dev, int mask, const char *name);
int pci_request_regions(struct pci_dev *dev, const char *name);
int pci_request_regions_exclusive(struct pci_dev *dev, const char *name);
void pci_release_region(struct pci_dev *dev, int bar);
void pci_release_selected_regions(struct pci_dev *dev, int mask);
void pci_release_regions(struct pci_dev *dev);
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar);
int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask);
void pci_ignore_hotplug(struct pci_dev *dev);
bool pci_device_is_present(struct pci_dev *pdev);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
#define PCI_VGA_STATE_CHANGE_BRIDGE 0x1
#define PCI_VGA_STATE_CHANGE_DECODES 0x2
void pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32));
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
enum pci_lost_interrupt_reason {
	PCI_LOST_IRQ_NO_INFORMATION = 0,
	PCI_LOST_IRQ_DISABLE_MSI,
	PCI_LOST_IRQ_DISABLE_MSIX,
	PCI_LOST_IRQ_DISABLE_ACPI,
};
enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *dev);
enum pcie_reset_state { pcie_deassert_reset = 1, pcie_warm_reset = 2, pcie_hot_reset = 3 };
int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);
int pci_remap_iospace(const struct resource *res, phys_addr_t phys_addr);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);
// Restores MSI and MSI-X after a reset or a low-power state.
void pci_restore_msi_state(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
void pci_disable_msix(struct pci_dev *dev);

// Power states and wake-up.
struct pci_platform_pm_ops {
	bool (*is_manageable)(struct pci_dev *dev);
	int (*set_state)(struct pci_dev *dev, pci_power_t state);
	pci_power_t (*choose_state)(struct pci_dev *dev);
	int (*sleep_wake)(struct pci_dev *dev, bool enable);
	int (*run_wake)(struct pci_dev *dev, bool enable);
	bool (*need_resume)(struct pci_dev *dev);
};
extern unsigned int pci_pm_d3_delay;
// Installs the firmware's share of power management, such as ACPI. The callbacks in the table are
// called long after this returns, so the table must stay in place.
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops);
void pci_pm_init(struct pci_dev *dev);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
// Goes through the function's own power management register and leaves the platform out, so it
// cannot reach D3cold. pci_set_power_state brings in the platform too.
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
void pci_power_up(struct pci_dev *dev);
int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state);
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state);
pci_power_t pci_target_state(struct pci_dev *dev);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable);
// The system-sleep form: `runtime` is fixed at false. Wake-up from a runtime suspend has to go
// through __pci_enable_wake.
static inline int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable)
{
	return __pci_enable_wake(dev, state, false, enable);
}
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
bool pci_check_pme_status(struct pci_dev *dev);
void pci_pme_wakeup_bus(struct pci_bus *bus);
void pci_wakeup(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
int pci_finish_runtime_suspend(struct pci_dev *dev);
bool pci_dev_keep_suspended(struct pci_dev *dev);
void pci_config_pm_runtime_get(struct pci_dev *dev);
void pci_config_pm_runtime_put(struct pci_dev *dev);
extern const struct dev_pm_ops pci_dev_pm_ops;

// Saved state and capabilities.
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
// Takes the address of the caller's pointer because it frees the copy and clears that pointer, so
// the stale copy cannot be loaded or freed again.
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
void pci_configure_ari(struct pci_dev *dev);
void pci_request_acs(void);
void pci_enable_acs(struct pci_dev *dev);
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
// Checks the way up from `start` to `end`; one hop without the requested isolation makes the whole
// answer false.
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
// Payload-size policies ("pci=pcie_bus_tune_off", "pcie_bus_safe", "pcie_bus_perf",
// "pcie_bus_peer2peer").
enum { PCIE_BUS_TUNE_OFF = 0, PCIE_BUS_SAFE = 1, PCIE_BUS_PERFORMANCE = 2, PCIE_BUS_PEER2PEER = 3 };
extern int pcie_bus_config;
void pcie_bus_configure_settings(struct pci_bus *bus);
int pcie_get_mps(struct pci_dev *dev);
// Sizes are in bytes, a power of two from 128 to 4096, not the register's code: 256 is passed as
// 256, not 1.
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
// The slowest link speed (a bus-speed code) and narrowest width on the way up from dev.
int pcie_get_minimum_link(struct pci_dev *dev, unsigned char *speed, unsigned int *width);
// Polls until the bits in `mask` read as 0 and returns false if they are still set when it gives
// up, so check the result before resetting.
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
bool pci_wait_for_pending_transaction(struct pci_dev *dev);

// Resets.
int pci_reset_function(struct pci_dev *dev);
// Fails at once when the device lock is taken, where pci_reset_function would wait. Use it where
// waiting could deadlock.
int pci_try_reset_function(struct pci_dev *dev);
int __pci_reset_function(struct pci_dev *dev);
// Expects the caller to hold the device lock already, and like __pci_reset_function does not save
// or restore configuration state.
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_probe_reset_function(struct pci_dev *dev);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_reset_bus(struct pci_bus *bus);
int pci_try_reset_bus(struct pci_bus *bus);
void pci_reset_bridge_secondary_bus(struct pci_dev *dev);
void pcibios_reset_secondary_bus(struct pci_dev *dev);
void pci_dev_lock(struct pci_dev *dev);
int pci_dev_trylock(struct pci_dev *dev);
void pci_dev_unlock(struct pci_dev *dev);

// Device-specific reset and ACS answers.
int pci_dev_specific_reset(struct pci_dev *dev, int probe);
// Has three kinds of answer: positive when the requested isolation holds, 0 when it does not, and
// negative when there is no device-specific rule, in which case the standard capability decides.
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
void pci_dev_specific_enable_acs(struct pci_dev *dev);
}
