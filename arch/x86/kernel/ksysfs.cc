// /sys/kernel/boot_params: the boot block and its setup_data records, read-only. These are the
// files' read operations; the directory tree joins them once kernel objects and sysfs are part
// of the kernel.
//
// Every read walks the setup_data chain afresh from the boot block (the chain never changes after
// start-up), bounded like every other walk of it.
#include <norvo/kernel.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <asm/setup.h>
#include <asm/page.h>

// "version"
ssize_t boot_params_version_show(char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "0x%04x\n", boot_params.hdr.version);
}

// "data": the 4096 bytes of the block.
ssize_t boot_params_data_read(char *buf, loff_t off, size_t count)
{
	if (off < 0 || off >= (loff_t)sizeof(boot_params))
		return 0;
	if (count > sizeof(boot_params) - off)
		count = sizeof(boot_params) - off;
	memcpy(buf, (const char *)&boot_params + off, count);
	return count;
}

// The physical address of record nr (from 0) of the chain.
static int get_setup_data_paddr(int nr, u64 *paddr)
{
	u64 pa_data = boot_params.hdr.setup_data;

	for (int i = 0; pa_data; i++) {
		if (i == nr) {
			*paddr = pa_data;
			return 0;
		}
		struct setup_data *data = setup_data_map(pa_data, sizeof(*data));
		if (!data)
			return -ENOMEM;
		pa_data = setup_data_next(data, i);
	}
	return -EINVAL;
}

// "setup_data/<nr>/type"
ssize_t setup_data_type_show(int nr, char *buf)
{
	u64 paddr;
	int ret = get_setup_data_paddr(nr, &paddr);

	if (ret)
		return ret;
	struct setup_data *data = setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	return scnprintf(buf, PAGE_SIZE, "0x%x\n", data->type);
}

// "setup_data/<nr>/data": the record's len bytes.
ssize_t setup_data_data_read(int nr, char *buf, loff_t off, size_t count)
{
	u64 paddr;
	int ret = get_setup_data_paddr(nr, &paddr);

	if (ret)
		return ret;
	struct setup_data *data = setup_data_map(paddr, sizeof(*data));
	if (!data)
		return -ENOMEM;
	if (off < 0 || off > (loff_t)data->len)
		return -EINVAL;
	if (count > data->len - off)
		count = data->len - off;
	if (!count)
		return 0;
	const u8 *p = (const u8 *)setup_data_map(paddr, sizeof(*data) + data->len);
	if (!p)
		return -ENOMEM;
	memcpy(buf, p + sizeof(*data) + off, count);
	return count;
}
