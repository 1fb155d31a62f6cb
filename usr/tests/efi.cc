// /sys/firmware/efi as user space sees it. EFI_BOOT=runtime (a boot through the 32-bit UEFI
// firmware) or EFI_BOOT=noruntime (the same with "efi=noruntime") says what the boot was; without
// it the machine booted from the BIOS and there is no EFI directory at all. With EFI_RESET=1 the
// program then restarts the machine (the boot test gives "reboot=e" and judges how it ended).
#include "utest.h"
#include "files.h"

enum : int { ENOENT_ = 2, O_WRONLY_ = 1, O_DIRECTORY_ = 0200000 };

static const char *efi_boot = "";
static bool efi_reset;

static void mount_sys(void)
{
	sys(__NR_mkdir, "/sys", 0755);
	sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, nullptr);
}

static bool exists(const char *path)
{
	struct stat64 st;
	return stat_(path, &st) == 0;
}

static bool hex_line(const char *s, const char *prefix, unsigned long long *v)
{
	size_t n = strlen(prefix);
	if (strncmp(s, prefix, n) || s[n] != '0' || s[n + 1] != 'x')
		return false;
	s += n + 2;
	*v = 0;
	int digits = 0;
	for (; (*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'); s++, digits++)
		*v = *v * 16 + (unsigned)(*s <= '9' ? *s - '0' : *s - 'a' + 10);
	return digits > 0 && *s == '\n' && !s[1];
}

UTEST(directory_only_after_an_efi_boot)
{
	static char buf[64];

	if (!*efi_boot) {
		UEXPECT(!exists("/sys/firmware/efi"));
		return;
	}
	UASSERT(read_file("/sys/firmware/efi/fw_platform_size", buf, sizeof(buf)) > 0);
	UEXPECT(!strcmp(buf, "32\n"));
	// Runtime services bring the runtime map; without them it is not published.
	UEXPECT_EQ(exists("/sys/firmware/efi/runtime-map"), !strcmp(efi_boot, "runtime"));
}

// One line a table, names in their fixed order: the firmware's ACPI and SMBIOS tables are there
// (the kernel found its ACPI tables through the same address).
UTEST(systab_lines_in_order)
{
	static const char *const order[] = { "MPS=", "ACPI20=", "ACPI=", "SMBIOS=", "SMBIOS3=",
					     "HCDP=", "BOOTINFO=", "UGA=" };
	static char buf[512];
	struct stat64 st;

	if (!*efi_boot)
		return;
	UASSERT(stat_("/sys/firmware/efi/systab", &st) == 0);
	UEXPECT_EQ(st.st_mode & 0777, 0400u);
	UASSERT(read_file("/sys/firmware/efi/systab", buf, sizeof(buf)) > 0);
	size_t next = 0;
	bool acpi20 = false, smbios = false;
	for (char *line = buf; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		UASSERT(*end == '\n');
		char saved = end[1];
		end[1] = 0;
		size_t i = next;
		unsigned long long v = 0;
		while (i < sizeof(order) / sizeof(order[0]) && !hex_line(line, order[i], &v))
			i++;
		UEXPECT(i < sizeof(order) / sizeof(order[0]));
		if (i == sizeof(order) / sizeof(order[0])) {
			printf("efi: systab line out of order or malformed: %s", line);
			return;
		}
		UEXPECT(v != 0);
		acpi20 |= i == 1;
		smbios |= i == 3;
		next = i + 1;
		end[1] = saved;
		line = end + 1;
	}
	UEXPECT(acpi20);
	UEXPECT(smbios);
}

// Every runtime range: numbered from 0 without a gap, each with the runtime attribute, some
// pages, and (after the switch to virtual mode) a virtual address.
UTEST(runtime_map_entries)
{
	static char path[96], buf[64];
	unsigned long long v;
	int n = 0;

	if (strcmp(efi_boot, "runtime"))
		return;
	for (;; n++) {
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%d", n);
		if (!exists(path))
			break;
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%d/attribute", n);
		UASSERT(read_file(path, buf, sizeof(buf)) > 0);
		UEXPECT(hex_line(buf, "", &v) && (v >> 63));
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%d/num_pages", n);
		UASSERT(read_file(path, buf, sizeof(buf)) > 0);
		UEXPECT(hex_line(buf, "", &v) && v > 0);
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%d/virt_addr", n);
		UASSERT(read_file(path, buf, sizeof(buf)) > 0);
		UEXPECT(hex_line(buf, "", &v) && v != 0);
		snprintf(path, sizeof(path), "/sys/firmware/efi/runtime-map/%d/type", n);
		UASSERT(read_file(path, buf, sizeof(buf)) > 0);
		UEXPECT(hex_line(buf, "", &v));
	}
	printf("efi: %d runtime ranges\n", n);
	UEXPECT(n > 0);
}

int main(int argc, char **argv, char **envp)
{
	for (char **e = envp; *e; e++) {
		if (!strncmp(*e, "EFI_BOOT=", 9))
			efi_boot = *e + 9;
		if (!strcmp(*e, "EFI_RESET=1"))
			efi_reset = true;
	}
	mount_sys();
	int ret = utest_main(argc, argv);
	if (efi_reset && mount_proc()) {
		// An emergency restart takes the first method "reboot=" named.
		long fd = open_("/proc/sysrq-trigger", O_WRONLY_);
		if (fd >= 0 && write((int)fd, "b", 1) == 1)
			for (;;)
				sys(__NR_pause);
	}
	return ret;
}
