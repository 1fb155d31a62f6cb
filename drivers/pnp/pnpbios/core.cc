// The PnP BIOS: found in the BIOS area when no ACPI PnP serves, its device nodes become pnp_devs,
// and a thread watches the docking state.
//
// Everything the BIOS hands back (the structure, node counts and sizes, node numbers, nodes) is
// outside input: a node is only ever walked within the buffer it was read into.
#include <norvo/kernel.h>
#include <norvo/init.h>
#include <norvo/errno.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kthread.h>
#include <norvo/freezer.h>
#include <norvo/completion.h>
#include <norvo/delay.h>
#include <norvo/umh.h>
#include <norvo/dmi.h>
#include <norvo/acpi.h>
#include <asm/page.h>
#include "pnpbios.h"
#include "../base.h"

struct pnp_bios_install_struct *pnp_bios_install;
struct pnp_dev_node_info node_info;
int pnpbios_disabled;
int pnpbios_dont_use_current_config;
static struct completion unload_sem;

// ---- the protocol ----

static struct pnp_bios_node *pnpbios_alloc_node(void)
{
	if (node_info.max_node_size < sizeof(struct pnp_bios_node))
		return NULL;
	return (struct pnp_bios_node *)kzalloc(node_info.max_node_size, GFP_KERNEL);
}

static int pnpbios_get_resources(struct pnp_dev *dev)
{
	struct pnp_bios_node *node;
	u8 nodenum = dev->number;

	if (!(dev->flags & PNPBIOS_DYNAMIC))
		return -EPERM;
	node = pnpbios_alloc_node();
	if (!node)
		return -1;
	if (pnp_bios_get_dev_node(&nodenum, 0, node)) {
		kfree(node);
		return -ENODEV;
	}
	pnpbios_read_resources_from_node(dev, node);
	dev->active = pnp_is_active(dev);
	kfree(node);
	return 0;
}

static int pnpbios_set_resources(struct pnp_dev *dev)
{
	struct pnp_bios_node *node;
	u8 nodenum = dev->number;
	int ret;

	if (!(dev->flags & PNPBIOS_DYNAMIC))
		return -EPERM;
	node = pnpbios_alloc_node();
	if (!node)
		return -1;
	if (pnp_bios_get_dev_node(&nodenum, 0, node)) {
		kfree(node);
		return -ENODEV;
	}
	if (pnpbios_write_resources_to_node(dev, node) < 0) {
		kfree(node);
		return -1;
	}
	ret = pnp_bios_set_dev_node(node->handle, 0, node);
	kfree(node);
	if (ret > 0)
		ret = -1;
	return ret;
}

static int pnpbios_disable_resources(struct pnp_dev *dev)
{
	struct pnp_bios_node *node;
	u8 nodenum = dev->number;
	int ret;

	if ((dev->flags & PNPBIOS_NO_DISABLE) || !(dev->flags & PNPBIOS_DYNAMIC))
		return -EPERM;
	node = pnpbios_alloc_node();
	if (!node)
		return -ENOMEM;
	if (pnp_bios_get_dev_node(&nodenum, 0, node)) {
		kfree(node);
		return -ENODEV;
	}
	// A stream that cannot be walked to its end is not written back half-cleared.
	if (pnpbios_zero_data_stream(node) < 0) {
		kfree(node);
		return -EIO;
	}
	ret = pnp_bios_set_dev_node(dev->number, 0, node);
	kfree(node);
	if (ret > 0)
		ret = -1;
	return ret;
}

struct pnp_protocol pnpbios_protocol = {
	.protocol_list = {},
	.name = "Plug and Play BIOS",
	.get = pnpbios_get_resources,
	.set = pnpbios_set_resources,
	.disable = pnpbios_disable_resources,
};

// ---- the device list ----

static int insert_device(struct pnp_bios_node *node)
{
	struct pnp_dev *dev;
	char id[PNP_ID_LEN];
	int error;

	pnp_eisa_id_to_string(node->eisa_id & 0x7fffffff, id);
	dev = pnp_alloc_dev(&pnpbios_protocol, node->handle, id);
	if (!dev)
		return -ENOMEM;
	pnpbios_parse_data_stream(dev, node);
	dev->data = (void *)(unsigned long)node->handle;
	dev->active = pnp_is_active(dev);
	dev->flags = node->flags;
	if (!(dev->flags & PNPBIOS_NO_CONFIG))
		dev->capabilities |= PNP_CONFIGURABLE;
	if (!(dev->flags & PNPBIOS_NO_DISABLE) && (dev->flags & PNPBIOS_DYNAMIC))
		dev->capabilities |= PNP_DISABLE;
	dev->capabilities |= PNP_READ;
	if (dev->flags & PNPBIOS_DYNAMIC)
		dev->capabilities |= PNP_WRITE;
	if (dev->flags & PNPBIOS_REMOVABLE)
		dev->capabilities |= PNP_REMOVABLE;
	// A disabled device reports no resources that mean anything.
	if (!dev->active)
		pnp_init_resources(dev);

	error = pnp_add_device(dev);
	if (error) {
		put_device(&dev->dev);
		return error;
	}
	return 0;
}

static bool pnpbios_has_device(unsigned int number)
{
	struct pnp_dev *dev;

	list_for_each_entry(dev, &pnpbios_protocol.devices, protocol_list)
		if (dev->number == number)
			return true;
	return false;
}

int pnpbios_build_devlist(void)
{
	unsigned int nodes_got = 0, devs = 0;
	struct pnp_bios_node *node;
	u8 nodenum, thisnodenum;

	node = pnpbios_alloc_node();
	if (!node)
		return 0;
	for (nodenum = 0; nodenum < 0xff;) {
		thisnodenum = nodenum;
		// The BIOS moves nodenum on to the next node.
		if (pnp_bios_get_dev_node(&nodenum, pnpbios_dont_use_current_config ? 1 : 0, node))
			break;
		nodes_got++;
		if (!pnpbios_has_device(thisnodenum) && insert_device(node) == 0)
			devs++;
		if (nodenum <= thisnodenum) {
			printk(KERN_ERR "PnPBIOS: build_devlist: Node number 0x%x is out of sequence "
					"following node 0x%x. Aborting.\n",
			       (unsigned int)nodenum, (unsigned int)thisnodenum);
			break;
		}
	}
	kfree(node);
	printk(KERN_INFO "PnPBIOS: %i node%s reported by PnP BIOS; %i recorded by driver\n",
	       nodes_got, nodes_got != 1 ? "s" : "", devs);
	return 0;
}

// ---- finding the interface ----

static bool pnpbios_checksum_ok(const u8 *p, unsigned int len)
{
	u8 sum = 0;

	for (unsigned int i = 0; i < len; i++)
		sum += p[i];
	return sum == 0;
}

struct pnp_bios_install_struct *pnpbios_find(u8 *area, unsigned long len)
{
	for (unsigned long off = 0; off + 0x20 < len; off += 16) {
		struct pnp_bios_install_struct *check = (struct pnp_bios_install_struct *)(area + off);

		if (check->signature != PNP_SIGNATURE)
			continue;
		printk(KERN_INFO "PnPBIOS: Found PnP BIOS installation structure at 0x%p\n", check);
		if (check->length == 0) {
			printk(KERN_ERR "PnPBIOS: installation structure is invalid, skipping\n");
			continue;
		}
		// A length running past the area cannot be summed: it is no valid structure.
		if (check->length > len - off || !pnpbios_checksum_ok((u8 *)check, check->length)) {
			printk(KERN_ERR "PnPBIOS: installation structure is corrupted, skipping\n");
			continue;
		}
		if (check->version < 0x10) {
			printk(KERN_WARNING "PnPBIOS: PnP BIOS version %d.%d is not supported\n",
			       check->version >> 4, check->version & 0x0f);
			continue;
		}
		printk(KERN_INFO "PnPBIOS: PnP BIOS version %d.%d, entry 0x%x:0x%x, dseg 0x%x\n",
		       check->version >> 4, check->version & 0x0f, check->pm16cseg,
		       check->pm16offset, check->pm16dseg);
		return check;
	}
	return NULL;
}

static int __init exploding_pnp_bios(const struct dmi_system_id *d)
{
	printk(KERN_WARNING "%s detected. Disabling PnPBIOS\n", d->ident);
	return 0;
}

static const struct dmi_system_id pnpbios_dmi_table[] __initconst = {
	{
		.callback = exploding_pnp_bios,
		.ident = "Higraded P14H",
		.matches = {
			DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc."),
			DMI_MATCH(DMI_BIOS_VERSION, "07.00T"),
			DMI_MATCH(DMI_SYS_VENDOR, "Higraded"),
			DMI_MATCH(DMI_PRODUCT_NAME, "P14H"),
		},
	},
	{
		.callback = exploding_pnp_bios,
		.ident = "ASUS P4P800",
		.matches = {
			DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer Inc."),
			DMI_MATCH(DMI_BOARD_NAME, "P4P800"),
		},
	},
	{}
};

static int __init pnpbios_init(void)
{
	int ret;

	// The kernel never runs paravirtualised, so only the two switches and the table count.
	if (pnpbios_disabled || dmi_check_system(pnpbios_dmi_table)) {
		printk(KERN_INFO "PnPBIOS: Disabled\n");
		return -ENODEV;
	}
	if (!acpi_disabled && !pnpacpi_disabled) {
		pnpbios_disabled = 1;
		printk(KERN_INFO "PnPBIOS: Disabled by ACPI PNP\n");
		return -ENODEV;
	}

	printk(KERN_INFO "PnPBIOS: Scanning system for PnP BIOS support...\n");
	pnp_bios_install = pnpbios_find((u8 *)__va(0xf0000), 0x10000);
	if (!pnp_bios_install) {
		printk(KERN_INFO "PnPBIOS: PnP BIOS support was not detected.\n");
		return -ENODEV;
	}
	pnpbios_calls_init(pnp_bios_install);

	ret = pnp_bios_dev_node_info(&node_info);
	if (ret) {
		printk(KERN_ERR "PnPBIOS: Unable to get node info.  Aborting.\n");
		return ret;
	}

	ret = pnp_register_protocol(&pnpbios_protocol);
	if (ret) {
		printk(KERN_ERR "PnPBIOS: Unable to register driver.  Aborting.\n");
		return ret;
	}
	pnpbios_build_devlist();
	return 0;
}
fs_initcall(pnpbios_init);

// pnpbios=[on|off][,curr|,no-curr]...
int pnpbios_setup(char *str)
{
	while (str && *str) {
		if (!strncmp(str, "off", 3))
			pnpbios_disabled = 1;
		if (!strncmp(str, "on", 2))
			pnpbios_disabled = 0;
		if (!strncmp(str, "curr", 4))
			pnpbios_dont_use_current_config = 0;
		if (!strncmp(str, "no-curr", 7))
			pnpbios_dont_use_current_config = 1;
		str = strchr(str, ',');
		if (str)
			str++;
		while (str && (*str == ' ' || *str == '\t'))
			str++;
	}
	return 1;
}
__setup("pnpbios=", pnpbios_setup);

// ---- docking ----

static int pnp_dock_run_default(char **argv, char **envp)
{
	return call_usermodehelper(argv[0], argv, envp, HELPER_WAIT_EXEC);
}

int (*pnp_dock_run_helper)(char **argv, char **envp) = pnp_dock_run_default;

// Tells user space that the machine was docked or undocked. Fails only for want of memory.
static int pnp_dock_event(int dock, struct pnp_docking_station_info *info)
{
	char *argv[3], **envp, *buf, *scratch;
	int i = 0;

	envp = (char **)kcalloc(20, sizeof(char *), GFP_KERNEL);
	if (!envp)
		return -ENOMEM;
	buf = (char *)kmalloc(256, GFP_KERNEL);
	if (!buf) {
		kfree(envp);
		return -ENOMEM;
	}
	argv[0] = (char *)"/sbin/pnpbios";
	argv[1] = (char *)"dock";
	argv[2] = NULL;

	envp[i++] = (char *)"HOME=/";
	envp[i++] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	scratch = buf;
	envp[i++] = scratch;
	scratch += sprintf(scratch, "ACTION=%s", dock ? "add" : "remove") + 1;
	envp[i++] = scratch;
	sprintf(scratch, "DOCK=%x/%x/%x", info->location_id, info->serial, info->capabilities);
	envp[i] = NULL;

	pnp_dock_run_helper(argv, envp);
	kfree(buf);
	kfree(envp);
	return 0;
}

int pnp_dock_poll(int last)
{
	struct pnp_docking_station_info now;
	int status, state;

	status = pnp_bios_dock_station_info(&now);
	switch (status) {
	case PNP_FUNCTION_NOT_SUPPORTED:
		return -2;
	case PNP_SYSTEM_NOT_DOCKED:
		state = 0;
		break;
	case PNP_SUCCESS:
		state = 1;
		break;
	default:
		pnpbios_print_status("pnp_dock_thread", status);
		printk(KERN_WARNING "PnPBIOS: disabling dock monitoring.\n");
		return -2;
	}
	if (state != last) {
		// Without memory the change is announced at the next poll.
		if (pnp_dock_event(state, &now) == 0)
			last = state;
	}
	return last;
}

static int pnp_dock_thread(void *)
{
	int last = -1;

	set_freezable();
	for (;;) {
		msleep_interruptible(2000);
		try_to_freeze();
		last = pnp_dock_poll(last);
		if (last == -2)
			break;
	}
	complete_and_exit(&unload_sem, 0);
	return 0;
}

static int __init pnpbios_thread_init(void)
{
	struct task_struct *task;

	if (pnpbios_disabled)
		return 0;
	init_completion(&unload_sem);
	task = kthread_run(pnp_dock_thread, NULL, "kpnpbiosd");
	return PTR_ERR_OR_ZERO(task);
}
device_initcall(pnpbios_thread_init);
