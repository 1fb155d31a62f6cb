// Plug and Play: legacy devices that firmware or an ISA card names by EISA-style identifiers
// ("PNP0501") sit on one bus, `pnp`, fed by back-ends (protocols). Each device carries its
// current resources and the options it could be given instead.
#pragma once

#include <norvo/types.h>
#include <norvo/list.h>
#include <norvo/device.h>
#include <norvo/ioport.h>
#include <norvo/mutex.h>
#include <norvo/pm.h>

#define PNP_NAME_LEN 50
#define PNP_ID_LEN 8

// Resource flags beyond the type field of struct resource.
#define PNP_RES_READONLY 0x00004000UL
#define PNP_RES_CACHEABLE 0x00008000UL
#define PNP_RES_RANGELENGTH 0x00010000UL
#define PNP_RES_SHADOWABLE 0x00020000UL
#define PNP_RES_WINDOW 0x00200000UL
#define PNP_RES_DISABLED 0x10000000UL
#define PNP_RES_AUTO 0x40000000UL
#define PNP_RES_DMA 0x00000800UL
#define PNP_RES_BUS 0x00001000UL

// Option flags bytes.
#define IORESOURCE_IRQ_HIGHEDGE 0x01
#define IORESOURCE_IRQ_LOWEDGE 0x02
#define IORESOURCE_IRQ_HIGHLEVEL 0x04
#define IORESOURCE_IRQ_LOWLEVEL 0x08
#define IORESOURCE_IRQ_SHAREABLE 0x10
#define IORESOURCE_IRQ_OPTIONAL 0x20
#define IORESOURCE_DMA_TYPE_MASK 0x03
#define IORESOURCE_DMA_MASTER 0x04
#define IORESOURCE_DMA_BYTE 0x08
#define IORESOURCE_DMA_WORD 0x10
#define IORESOURCE_DMA_SPEED_MASK 0xc0
#define IORESOURCE_IO_16BIT_ADDR 0x01
#define IORESOURCE_IO_FIXED 0x02
#define IORESOURCE_MEM_WRITEABLE 0x01
#define IORESOURCE_MEM_CACHEABLE 0x02
#define IORESOURCE_MEM_RANGELENGTH 0x04
#define IORESOURCE_MEM_TYPE_MASK 0x18
#define IORESOURCE_MEM_SHADOWABLE 0x20
#define IORESOURCE_MEM_EXPANSIONROM 0x40

// Device capabilities.
#define PNP_READ 0x01
#define PNP_WRITE 0x02
#define PNP_DISABLE 0x04
#define PNP_CONFIGURABLE 0x08
#define PNP_REMOVABLE 0x10
#define PNP_CONSOLE 0x20

#define PNP_READY 0
#define PNP_ATTACHED 1

// Driver flags.
#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x1
#define PNP_DRIVER_RES_DISABLE 0x3

// Option flags word.
#define PNP_OPTION_DEPENDENT 0x80000000U
#define PNP_OPTION_SET_MASK 0xffff
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIORITY_MASK 0xfff
#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2
#define PNP_RES_PRIORITY_INVALID PNP_OPTION_PRIORITY_MASK

#define PNP_MAX_DEVICES 8

struct pnp_dev;
struct pnp_card;
struct pnp_card_link;

struct pnp_protocol {
	struct list_head protocol_list;
	const char *name;
	int (*get)(struct pnp_dev *dev);
	int (*set)(struct pnp_dev *dev);
	int (*disable)(struct pnp_dev *dev);
	bool (*can_wakeup)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	u8 number;
	struct device dev;
	struct list_head cards;
	struct list_head devices;
};

struct pnp_id {
	char id[PNP_ID_LEN];
	struct pnp_id *next;
};

struct pnp_dev {
	struct device dev;
	u64 dma_mask;
	unsigned int number;
	int status;
	struct list_head global_list;
	struct list_head protocol_list;
	struct list_head card_list;
	struct list_head rdev_list;
	struct pnp_protocol *protocol;
	struct pnp_card *card;
	struct pnp_driver *driver;
	struct pnp_card_link *card_link;
	struct pnp_id *id;
	int active;
	int capabilities;
	unsigned int num_dependent_sets;
	struct list_head resources;
	struct list_head options;
	char name[PNP_NAME_LEN];
	int flags;
	void *procent;
	void *data;
};

struct pnp_card {
	struct device dev;
	u8 number;
	struct list_head global_list;
	struct list_head protocol_list;
	struct list_head devices;
	struct pnp_protocol *protocol;
	struct pnp_id *id;
	char name[PNP_NAME_LEN];
	u8 pnpver;
	u8 productver;
	u32 serial;
	u8 checksum;
	void *procdir;
};

struct pnp_device_id {
	u8 id[PNP_ID_LEN];
	unsigned long driver_data;
};

struct pnp_driver {
	const char *name;
	const struct pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	void (*shutdown)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};

struct pnp_card_device_id {
	u8 id[PNP_ID_LEN];
	unsigned long driver_data;
	struct {
		u8 id[PNP_ID_LEN];
	} devs[PNP_MAX_DEVICES];
};

struct pnp_card_driver {
	struct list_head global_list;
	const char *name;
	const struct pnp_card_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_card_link *card, const struct pnp_card_device_id *card_id);
	void (*remove)(struct pnp_card_link *card);
	int (*suspend)(struct pnp_card_link *card, pm_message_t state);
	int (*resume)(struct pnp_card_link *card);
	struct pnp_driver link;
};

struct pnp_card_link {
	struct pnp_card *card;
	struct pnp_card_driver *driver;
	void *driver_data;
	int pm_state;
};

struct pnp_resource {
	struct list_head list;
	struct resource res;
};

struct pnp_port {
	resource_size_t min, max, align, size;
	unsigned char flags;
};

struct pnp_irq {
	unsigned long map[256 / (8 * sizeof(unsigned long))];
	unsigned char flags;
};

struct pnp_dma {
	unsigned char map;
	unsigned char flags;
};

struct pnp_mem {
	resource_size_t min, max, align, size;
	unsigned char flags;
};

struct pnp_option {
	struct list_head list;
	unsigned int flags;
	unsigned long type;
	union {
		struct pnp_port port;
		struct pnp_mem mem;
		struct pnp_irq irq;
		struct pnp_dma dma;
	} u;
};

static inline bool pnp_option_is_dependent(const struct pnp_option *option)
{
	return option->flags & PNP_OPTION_DEPENDENT;
}
static inline unsigned int pnp_option_set(const struct pnp_option *option)
{
	return (option->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned int pnp_option_priority(const struct pnp_option *option)
{
	return option->flags & PNP_OPTION_PRIORITY_MASK;
}

struct pnp_irq_mask {
	unsigned long bits[256 / (8 * sizeof(unsigned long))];
};

#define to_pnp_dev(n) container_of(n, struct pnp_dev, dev)
#define to_pnp_card(n) container_of(n, struct pnp_card, dev)
#define to_pnp_driver(drv) container_of(drv, struct pnp_driver, driver)
#define global_to_pnp_dev(n) list_entry(n, struct pnp_dev, global_list)
#define card_to_pnp_dev(n) list_entry(n, struct pnp_dev, card_list)
#define global_to_pnp_card(n) list_entry(n, struct pnp_card, global_list)
#define protocol_to_pnp_dev(n) list_entry(n, struct pnp_dev, protocol_list)

#define pnp_for_each_dev(dev) list_for_each_entry(dev, &pnp_global, global_list)
#define pnp_for_each_card(card) list_for_each_entry(card, &pnp_cards, global_list)
#define card_for_each_dev(card, dev) list_for_each_entry(dev, &(card)->devices, card_list)

static inline void *pnp_get_drvdata(struct pnp_dev *pdev)
{
	return pdev->dev.driver_data;
}
static inline void pnp_set_drvdata(struct pnp_dev *pdev, void *data)
{
	pdev->dev.driver_data = data;
}

#define pnp_can_read(dev) ((dev)->protocol->get && ((dev)->capabilities & PNP_READ))
#define pnp_can_write(dev) ((dev)->protocol->set && ((dev)->capabilities & PNP_WRITE))
#define pnp_can_configure(dev) (!(dev)->active && ((dev)->capabilities & PNP_CONFIGURABLE))

extern "C" {
extern struct list_head pnp_protocols;
extern struct list_head pnp_global;
extern struct list_head pnp_cards;
extern struct list_head pnp_card_drivers;
extern struct mutex pnp_lock;
extern struct mutex pnp_res_mutex;
extern struct bus_type pnp_bus_type;
extern const struct attribute_group *pnp_dev_groups[];
extern int pnp_reserve_irq[16];
extern int pnp_reserve_dma[8];
extern int pnp_reserve_io[16];
extern int pnp_reserve_mem[16];

// Core and cards.
void *pnp_alloc(long size);
int pnp_register_protocol(struct pnp_protocol *protocol);
void pnp_unregister_protocol(struct pnp_protocol *protocol);
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid);
struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id);
int __pnp_add_device(struct pnp_dev *dev);
int pnp_add_device(struct pnp_dev *dev);
void __pnp_remove_device(struct pnp_dev *dev);
struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid);
int pnp_add_card(struct pnp_card *card);
void pnp_remove_card(struct pnp_card *card);
int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev);
void pnp_remove_card_device(struct pnp_dev *dev);
int compare_pnp_id(struct pnp_id *pos, const char *id);
int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
int pnp_device_attach(struct pnp_dev *pnp_dev);
void pnp_device_detach(struct pnp_dev *pnp_dev);
int pnp_register_card_driver(struct pnp_card_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_driver *drv);
struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id,
					struct pnp_dev *from);
void pnp_release_card_device(struct pnp_dev *dev);
int __pnp_bus_suspend(struct device *dev, int event);
int pnp_bus_resume(struct device *dev);

// Current resources.
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res);
struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags);
struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags);
struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start,
					 resource_size_t end, int flags);
struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start,
					  resource_size_t end, int flags);
struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start,
					  resource_size_t end);
void pnp_init_resources(struct pnp_dev *dev);
void pnp_free_resources(struct pnp_dev *dev);
const char *pnp_resource_type_name(struct resource *res);
}

static inline bool pnp_resource_enabled(const struct resource *res)
{
	return res && !(res->flags & PNP_RES_DISABLED);
}
static inline resource_size_t pnp_resource_len(const struct resource *res)
{
	if (res->start == 0 && res->end == 0)
		return 0;
	return resource_size(res);
}

// Options.
extern "C" {
unsigned int pnp_new_dependent_set(struct pnp_dev *dev, int priority);
int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags,
			      const unsigned long *map, unsigned char flags);
int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
			      unsigned char flags);
int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags,
			       resource_size_t min, resource_size_t max, resource_size_t align,
			       resource_size_t size, unsigned char flags);
int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags,
			      resource_size_t min, resource_size_t max, resource_size_t align,
			      resource_size_t size, unsigned char flags);
void pnp_free_options(struct pnp_dev *dev);
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start,
			resource_size_t size);
int pnp_range_reserved(resource_size_t start, resource_size_t end);
const char *pnp_option_priority_name(struct pnp_option *option);

// Checks and assignment.
int pnp_check_port(struct pnp_dev *dev, struct resource *res);
int pnp_check_mem(struct pnp_dev *dev, struct resource *res);
int pnp_check_irq(struct pnp_dev *dev, struct resource *res);
int pnp_check_dma(struct pnp_dev *dev, struct resource *res);
int pnp_assign_resources(struct pnp_dev *dev, int set);
int pnp_auto_config_dev(struct pnp_dev *dev);
int pnp_start_dev(struct pnp_dev *dev);
int pnp_stop_dev(struct pnp_dev *dev);
int pnp_activate_dev(struct pnp_dev *dev);
int pnp_disable_dev(struct pnp_dev *dev);
int pnp_is_active(struct pnp_dev *dev);
void pnp_eisa_id_to_string(u32 id, char *str);

// Quirks, run when a device is added.
void pnp_fixup_device(struct pnp_dev *dev);
}

// The PnP BIOS's fault state: set before each BIOS call, used by the exception fix-up when a
// fault's code selector is one of the BIOS's.
extern "C" {
extern int pnp_bios_is_utter_crap;
extern u32 pnp_bios_fault_esp;
extern u32 pnp_bios_fault_eip;
}
