// The vendor-neutral microcode frame: the operation table chosen at start-up, each CPU's
// signature record, the sysfs files, /dev/cpu/microcode, CPU hot-plug and resume, and the early
// dispatch by vendor.
//
// Late loading holds microcode_mutex with CPU hot-plug held off, and every patch is written by
// the CPU it is for, through a cross-call, because the update register belongs to that CPU.
#include "microcode_internal.h"
#include <norvo/kernel.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/cpu.h>
#include <norvo/smp.h>
#include <norvo/device.h>
#include <norvo/sysfs.h>
#include <norvo/fs.h>
#include <norvo/mm.h>
#include <norvo/miscdevice.h>
#include <norvo/platform_device.h>
#include <norvo/syscore_ops.h>
#include <norvo/capability.h>
#include <norvo/kstrtox.h>
#include <norvo/notifier.h>
#include <norvo/err.h>
#include <asm/processor.h>
#include <asm/cmdline.h>
#include <asm/setup.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/bootparam.h>

#undef pr_fmt
#define pr_fmt(fmt) "microcode: " fmt

#define MICROCODE_VERSION "2.00"

struct ucode_cpu_info ucode_cpu_info[NR_CPUS];
struct microcode_ops *microcode_ops;
DEFINE_MUTEX(microcode_mutex);
struct platform_device *microcode_pdev;
bool dis_ucode_ldr;

// The word is the early loader's, read from the command line there; the parameter table only
// needs to know it so that it is not handed on to init.
static int __init dis_ucode_ldr_setup(char *)
{
	dis_ucode_ldr = true;
	return 1;
}
__setup("dis_ucode_ldr", dis_ucode_ldr_setup);

unsigned int x86_family_of(u32 sig)
{
	unsigned int fam = (sig >> 8) & 0xf;

	return fam == 0xf ? fam + ((sig >> 20) & 0xff) : fam;
}

unsigned int x86_model_of(u32 sig)
{
	unsigned int fam = (sig >> 8) & 0xf, model = (sig >> 4) & 0xf;

	if (fam == 0x6 || fam == 0xf)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

const u8 *microcode_early_initrd(size_t *size)
{
	if (initrd_start) {
		*size = initrd_end - initrd_start;
		return (const u8 *)initrd_start;
	}
	u64 image = boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
	u64 len = boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
	// Before the RAM disk is reserved it is reachable only where the direct mapping covers it.
	if (!boot_params.hdr.type_of_loader || !image || !len ||
	    image + len > ((u64)max_low_pfn_mapped << PAGE_SHIFT))
		return NULL;
	*size = (size_t)len;
	return (const u8 *)__va((unsigned long)image);
}

// ---- early dispatch ---------------------------------------------------------------------------

enum early_vendor { EARLY_NONE, EARLY_INTEL, EARLY_AMD };

static enum early_vendor early_vendor(void)
{
	unsigned int eax = 0, ebx, ecx = 0, edx;

	if (boot_cpu_data.cpuid_level < 0)
		return EARLY_NONE;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	char v[12];
	memcpy(v, &ebx, 4);
	memcpy(v + 4, &edx, 4);
	memcpy(v + 8, &ecx, 4);
	unsigned int fam = x86_family_of(cpuid_eax(1));
	if (!memcmp(v, "GenuineIntel", 12))
		return fam > 5 ? EARLY_INTEL : EARLY_NONE;
	if (!memcmp(v, "AuthenticAMD", 12))
		return fam > 15 ? EARLY_AMD : EARLY_NONE;
	return EARLY_NONE;
}

void __init load_ucode_bsp(void)
{
	if (cmdline_find_option_bool(boot_command_line, "dis_ucode_ldr"))
		dis_ucode_ldr = true;
	if (dis_ucode_ldr)
		return;
	switch (early_vendor()) {
	case EARLY_INTEL:
		load_ucode_intel_bsp();
		break;
	case EARLY_AMD:
		load_ucode_amd_bsp();
		break;
	default:
		break;
	}
}

void load_ucode_ap(void)
{
	if (dis_ucode_ldr)
		return;
	switch (early_vendor()) {
	case EARLY_INTEL:
		load_ucode_intel_ap();
		break;
	case EARLY_AMD:
		load_ucode_amd_ap();
		break;
	default:
		break;
	}
}

void reload_early_microcode(void)
{
	switch (early_vendor()) {
	case EARLY_INTEL:
		reload_ucode_intel();
		break;
	case EARLY_AMD:
		reload_ucode_amd();
		break;
	default:
		break;
	}
}

int save_microcode_in_initrd(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (dis_ucode_ldr)
		return 0;
	if (c->x86_vendor == X86_VENDOR_INTEL && c->x86 > 5)
		save_microcode_in_initrd_intel();
	else if (c->x86_vendor == X86_VENDOR_AMD && c->x86 > 15)
		save_microcode_in_initrd_amd();
	return 0;
}

// ---- per-CPU steps ----------------------------------------------------------------------------

struct cpu_info_ctx {
	struct cpu_signature *cpu_sig;
	int err;
};

static void collect_cpu_info_local(void *arg)
{
	struct cpu_info_ctx *ctx = (struct cpu_info_ctx *)arg;

	ctx->err = microcode_ops->collect_cpu_info((int)smp_processor_id(), ctx->cpu_sig);
}

static int collect_cpu_info_on_target(int cpu, struct cpu_signature *cpu_sig)
{
	struct cpu_info_ctx ctx = { cpu_sig, 0 };
	int ret = smp_call_function_single(cpu, collect_cpu_info_local, &ctx, 1);

	return ret ? ret : ctx.err;
}

static int collect_cpu_info(int cpu)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	memset(uci, 0, sizeof(*uci));
	int ret = collect_cpu_info_on_target(cpu, &uci->cpu_sig);
	if (!ret)
		uci->valid = 1;
	return ret;
}

static void apply_microcode_local(void *arg)
{
	int *err = (int *)arg;

	*err = microcode_ops->apply_microcode((int)smp_processor_id());
}

static int apply_microcode_on_target(int cpu)
{
	int err = 0;
	int ret = smp_call_function_single(cpu, apply_microcode_local, &err, 1);

	return ret ? ret : err;
}

static enum ucode_state microcode_init_cpu(int cpu, bool refresh_fw)
{
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	if (uci->valid)
		return UCODE_OK;
	if (collect_cpu_info(cpu))
		return UCODE_ERROR;
	// No file requests while the system is still starting.
	if (system_state != SYSTEM_RUNNING)
		return UCODE_NFOUND;
	enum ucode_state st = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, refresh_fw);
	if (st == UCODE_OK)
		apply_microcode_on_target(cpu);
	return st;
}

static enum ucode_state microcode_resume_cpu(int cpu)
{
	apply_microcode_on_target(cpu);
	return UCODE_OK;
}

// ---- /dev/cpu/microcode -----------------------------------------------------------------------

static int do_microcode_update(const void __user *buf, size_t size)
{
	int cpu;

	for_each_online_cpu(cpu) {
		struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

		if (!uci->valid)
			continue;
		enum ucode_state st = microcode_ops->request_microcode_user(cpu, buf, size);
		if (st == UCODE_ERROR)
			return -EINVAL;
		if (st == UCODE_OK)
			apply_microcode_on_target(cpu);
	}
	return 0;
}

static int microcode_open(struct inode *inode, struct file *file)
{
	return capable(CAP_SYS_RAWIO) ? nonseekable_open(inode, file) : -EPERM;
}

static ssize_t microcode_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
	if ((len >> PAGE_SHIFT) > totalram_pages) {
		pr_err("too much data (max %ld pages)\n", (long)totalram_pages);
		return -EINVAL;
	}
	get_online_cpus();
	mutex_lock(&microcode_mutex);
	ssize_t ret = do_microcode_update(buf, len) ? -EINVAL : (ssize_t)len;
	// STAND-IN: the performance events code is told that microcode changed, once it is built.
	mutex_unlock(&microcode_mutex);
	put_online_cpus();
	return ret;
}

static const struct file_operations microcode_fops = {
	.owner = NULL,
	.llseek = no_llseek,
	.write = microcode_write,
	.open = microcode_open,
};

static struct miscdevice microcode_dev = {
	.minor = MICROCODE_MINOR,
	.name = "microcode",
	.fops = &microcode_fops,
	.nodename = "cpu/microcode",
};

// ---- sysfs --------------------------------------------------------------------------------

static ssize_t reload_store(struct device *, struct device_attribute *, const char *buf, size_t size)
{
	unsigned long val;
	int cpu, ret = 0;
	ssize_t err = kstrtoul(buf, 0, &val);

	if (err)
		return err;
	if (val != 1)
		return (ssize_t)size;
	get_online_cpus();
	mutex_lock(&microcode_mutex);
	for_each_online_cpu(cpu) {
		struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

		if (!uci->valid)
			continue;
		enum ucode_state st = microcode_ops->request_microcode_fw(cpu, &microcode_pdev->dev, true);
		if (st == UCODE_ERROR) {
			pr_warn("Error reloading microcode on CPU %d\n", cpu);
			if (!ret)
				ret = -EINVAL;
		} else if (st == UCODE_OK) {
			apply_microcode_on_target(cpu);
		}
	}
	// STAND-IN: the performance events code is told that microcode changed, once it is built.
	mutex_unlock(&microcode_mutex);
	put_online_cpus();
	return ret ? ret : (ssize_t)size;
}

static ssize_t version_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.rev);
}

static ssize_t pf_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "0x%x\n", ucode_cpu_info[dev->id].cpu_sig.pf);
}

static DEVICE_ATTR(reload, 0200, NULL, reload_store);
static DEVICE_ATTR(version, 0400, version_show, NULL);
static DEVICE_ATTR(processor_flags, 0400, pf_show, NULL);

static struct attribute *mc_default_attrs[] = { &dev_attr_version.attr,
						 &dev_attr_processor_flags.attr, NULL };
static const struct attribute_group mc_attr_group = { .name = "microcode",
						      .attrs = mc_default_attrs };
static struct attribute *cpu_root_microcode_attrs[] = { &dev_attr_reload.attr, NULL };
static const struct attribute_group cpu_root_microcode_group = {
	.name = "microcode",
	.attrs = cpu_root_microcode_attrs,
};

static int mc_device_add(struct device *dev, struct subsys_interface *)
{
	int cpu = dev->id;

	if (!cpu_online(cpu))
		return 0;
	int err = sysfs_create_group(&dev->kobj, &mc_attr_group);
	if (err)
		return err;
	return microcode_init_cpu(cpu, true) == UCODE_ERROR ? -EINVAL : 0;
}

static void mc_device_remove(struct device *dev, struct subsys_interface *)
{
	int cpu = dev->id;

	if (!cpu_online(cpu))
		return;
	microcode_ops->microcode_fini_cpu(cpu);
	sysfs_remove_group(&dev->kobj, &mc_attr_group);
}

static struct subsys_interface mc_cpu_interface = {
	.name = "microcode",
	.subsys = &cpu_subsys,
	.node = LIST_HEAD_INIT(mc_cpu_interface.node),
	.add_dev = mc_device_add,
	.remove_dev = mc_device_remove,
};

// After system resume, on the boot CPU.
static void mc_bp_resume(void)
{
	int cpu = (int)smp_processor_id();
	struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];

	if (uci->valid && uci->mc)
		microcode_ops->apply_microcode(cpu);
	else if (!uci->mc)
		reload_early_microcode();
}

static struct syscore_ops mc_syscore_ops = { .node = {}, .suspend = NULL, .resume = mc_bp_resume,
					     .shutdown = NULL };

static int mc_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct device *dev = get_cpu_device((unsigned int)cpu);

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		if (ucode_cpu_info[cpu].valid)
			microcode_resume_cpu(cpu);
		else
			microcode_init_cpu(cpu, false);
		[[fallthrough]];
	case CPU_DOWN_FAILED:
		if (dev && sysfs_create_group(&dev->kobj, &mc_attr_group))
			pr_err("Failed to create group for CPU%d\n", cpu);
		break;
	case CPU_DOWN_PREPARE:
		if (dev)
			sysfs_remove_group(&dev->kobj, &mc_attr_group);
		break;
	case CPU_UP_CANCELED:
		// A CPU going offline keeps its patch; only one that failed to come back on resume
		// lets go of it.
		if (action & CPU_TASKS_FROZEN)
			microcode_ops->microcode_fini_cpu(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block mc_cpu_notifier = { .notifier_call = mc_cpu_callback };

static int __init microcode_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;
	int error;

	// STAND-IN: a paravirtualised start refuses here too, with paravirtual guests.
	if (dis_ucode_ldr)
		return -EINVAL;
	if (c->x86_vendor == X86_VENDOR_INTEL)
		microcode_ops = init_intel_microcode();
	else if (c->x86_vendor == X86_VENDOR_AMD)
		microcode_ops = init_amd_microcode();
	else
		pr_err("no support for this CPU vendor\n");
	if (!microcode_ops)
		return -ENODEV;

	microcode_pdev = platform_device_register_simple("microcode", -1, NULL, 0);
	if (IS_ERR(microcode_pdev)) {
		error = (int)PTR_ERR(microcode_pdev);
		goto out_ops;
	}
	get_online_cpus();
	mutex_lock(&microcode_mutex);
	error = subsys_interface_register(&mc_cpu_interface);
	// STAND-IN: the performance events code is told that microcode changed, once it is built.
	mutex_unlock(&microcode_mutex);
	put_online_cpus();
	if (error)
		goto out_pdev;
	error = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
	if (error) {
		pr_err("Error creating microcode group!\n");
		goto out_driver;
	}
	error = misc_register(&microcode_dev);
	if (error) {
		pr_err("can't misc_register on minor=%d\n", MICROCODE_MINOR);
		goto out_group;
	}
	register_syscore_ops(&mc_syscore_ops);
	register_cpu_notifier(&mc_cpu_notifier);
	pr_info("Microcode update driver v" MICROCODE_VERSION "\n");
	return 0;

out_group:
	sysfs_remove_group(&cpu_subsys.dev_root->kobj, &cpu_root_microcode_group);
out_driver:
	get_online_cpus();
	mutex_lock(&microcode_mutex);
	subsys_interface_unregister(&mc_cpu_interface);
	mutex_unlock(&microcode_mutex);
	put_online_cpus();
out_pdev:
	platform_device_unregister(microcode_pdev);
	microcode_pdev = NULL;
out_ops:
	microcode_ops = NULL;
	return error;
}
device_initcall(microcode_init);
