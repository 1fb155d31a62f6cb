// The files of every PnP device: `id`, `options` and `resources`, the last of which also takes
// commands that reconfigure an idle device.
#include <norvo/pnp.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/sysfs.h>
#include <norvo/bitops.h>
#include <norvo/kernel.h>
#include <norvo/ctype.h>
#include <norvo/export.h>
#include "base.h"

// Formats a device's options and resources as text and parses the commands written back. The show
// functions wrap the one-page output buffer in this structure and append to it piece by piece;
// curr moves with size, and once stop is set later pieces are ignored, so the printing helpers
// need no error checks. Writes go through a command table, whose handlers either call the resource
// manager or, for "set", parse a list of items twice: once to check it and once to apply it.
struct pnp_info_buffer {
	char *buffer;
	char *curr;
	unsigned long size;
	unsigned long len;
	int stop;
	int error;
};

typedef struct pnp_info_buffer pnp_info_buffer_t;

// A piece that does not fit is dropped whole and stops the output, so a reader never sees half
// a line.
static void pnp_printf(pnp_info_buffer_t *buffer, const char *fmt, ...) __printf(2, 3);
static void pnp_printf(pnp_info_buffer_t *buffer, const char *fmt, ...)
{
	va_list args;
	int res;

	if (buffer->stop || buffer->error)
		return;
	va_start(args, fmt);
	res = vsnprintf(buffer->curr, buffer->len - buffer->size, fmt, args);
	va_end(args);
	// vsnprintf returns the length the full text needs, without its terminator. With len 4096 and
	// size 4090, five characters fit and six do not, as 4090 + 6 reaches 4096. Terminating at curr
	// removes the partial text, and stop keeps a later, shorter piece from slipping in after the
	// gap.
	if (buffer->size + res >= buffer->len) {
		buffer->curr[0] = '\0';
		buffer->stop = 1;
		return;
	}
	buffer->curr += res;
	buffer->size += res;
}

static void pnp_print_port(pnp_info_buffer_t *buffer, const char *space, struct pnp_port *port)
{
	// The alignment is shown as a mask: 8 prints as 0x7, while 0 stays 0 instead of wrapping
	// round.
	pnp_printf(buffer, "%sport %#llx-%#llx, align %#llx, size %#llx, %i-bit address decoding\n",
		   space, (unsigned long long)port->min, (unsigned long long)port->max,
		   port->align ? ((unsigned long long)port->align - 1) : 0,
		   (unsigned long long)port->size,
		   port->flags & IORESOURCE_IO_16BIT_ADDR ? 16 : 10);
}

static void pnp_print_irq(pnp_info_buffer_t *buffer, const char *space, struct pnp_irq *irq)
{
	int first = 1, i;

	pnp_printf(buffer, "%sirq ", space);
	for (i = 0; i < 256; i++) {
		if (test_bit(i, irq->map)) {
			if (!first)
				pnp_printf(buffer, ",");
			else
				first = 0;
			if (i == 2 || i == 9)
				pnp_printf(buffer, "2/9");
			else
				pnp_printf(buffer, "%i", i);
		}
	}
	if (first)
		pnp_printf(buffer, "<none>");
	if (irq->flags & IORESOURCE_IRQ_HIGHEDGE)
		pnp_printf(buffer, " High-Edge");
	if (irq->flags & IORESOURCE_IRQ_LOWEDGE)
		pnp_printf(buffer, " Low-Edge");
	if (irq->flags & IORESOURCE_IRQ_HIGHLEVEL)
		pnp_printf(buffer, " High-Level");
	if (irq->flags & IORESOURCE_IRQ_LOWLEVEL)
		pnp_printf(buffer, " Low-Level");
	if (irq->flags & IORESOURCE_IRQ_OPTIONAL)
		pnp_printf(buffer, " (optional)");
	pnp_printf(buffer, "\n");
}

static void pnp_print_dma(pnp_info_buffer_t *buffer, const char *space, struct pnp_dma *dma)
{
	static const char *const speeds[] = { "compatible", "type-A", "type-B", "type-F" };
	int first = 1, i;
	const char *s;

	pnp_printf(buffer, "%sdma ", space);
	// One bit per channel: a map of 0x0a prints "1,3".
	for (i = 0; i < 8; i++) {
		if (dma->map & (1 << i)) {
			if (!first)
				pnp_printf(buffer, ",");
			else
				first = 0;
			pnp_printf(buffer, "%i", i);
		}
	}
	if (first)
		pnp_printf(buffer, "<none>");
	switch (dma->flags & IORESOURCE_DMA_TYPE_MASK) {
	case 0:
		s = "8-bit";
		break;
	case 1:
		s = "8-bit&16-bit";
		break;
	// Whatever the mask leaves besides 0 and 1 counts as 16-bit.
	default:
		s = "16-bit";
	}
	pnp_printf(buffer, " %s", s);
	if (dma->flags & IORESOURCE_DMA_MASTER)
		pnp_printf(buffer, " master");
	if (dma->flags & IORESOURCE_DMA_BYTE)
		pnp_printf(buffer, " byte-count");
	if (dma->flags & IORESOURCE_DMA_WORD)
		pnp_printf(buffer, " word-count");
	// The shift turns the masked flag field into a table index: 0x80 gives 2, "type-B". Mask,
	// shift and the four entries belong together, and a change to one needs the others checked.
	pnp_printf(buffer, " %s\n", speeds[(dma->flags & IORESOURCE_DMA_SPEED_MASK) >> 6]);
}

static void pnp_print_mem(pnp_info_buffer_t *buffer, const char *space, struct pnp_mem *mem)
{
	static const char *const widths[] = { "8-bit", "16-bit", "8-bit&16-bit", "32-bit" };

	pnp_printf(buffer, "%sMemory %#llx-%#llx, align %#llx, size %#llx", space,
		   (unsigned long long)mem->min, (unsigned long long)mem->max,
		   (unsigned long long)mem->align, (unsigned long long)mem->size);
	if (mem->flags & IORESOURCE_MEM_WRITEABLE)
		pnp_printf(buffer, ", writeable");
	if (mem->flags & IORESOURCE_MEM_CACHEABLE)
		pnp_printf(buffer, ", cacheable");
	if (mem->flags & IORESOURCE_MEM_RANGELENGTH)
		pnp_printf(buffer, ", range-length");
	if (mem->flags & IORESOURCE_MEM_SHADOWABLE)
		pnp_printf(buffer, ", shadowable");
	if (mem->flags & IORESOURCE_MEM_EXPANSIONROM)
		pnp_printf(buffer, ", expansion ROM");
	// Same scheme with a shift of 3: a masked 0x10 gives 2, "8-bit&16-bit".
	pnp_printf(buffer, ", %s\n", widths[(mem->flags & IORESOURCE_MEM_TYPE_MASK) >> 3]);
}

static void pnp_print_option(pnp_info_buffer_t *buffer, const char *space,
			     struct pnp_option *option)
{
	// An option of another type prints nothing.
	switch (option->type) {
	case RES_FLAG_IO:
		pnp_print_port(buffer, space, &option->u.port);
		break;
	case RES_FLAG_MEM:
		pnp_print_mem(buffer, space, &option->u.mem);
		break;
	case RES_FLAG_IRQ:
		pnp_print_irq(buffer, space, &option->u.irq);
		break;
	case PNP_RES_DMA:
		pnp_print_dma(buffer, space, &option->u.dma);
		break;
	}
}

static ssize_t options_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_info_buffer_t *buffer;
	struct pnp_option *option;
	int ret, dep = 0, set = 0;
	const char *indent;

	buffer = (pnp_info_buffer_t *)pnp_alloc(sizeof(*buffer));
	if (!buffer)
		return -ENOMEM;
	// pnp_alloc returns zeroed memory, so size, stop and error already start at 0.
	buffer->len = PAGE_SIZE;
	buffer->buffer = buf;
	buffer->curr = buffer->buffer;

	list_for_each_entry(option, &dev->options, list) {
		if (pnp_option_is_dependent(option)) {
			indent = "  ";
			// A heading is printed when the set number changes, and also after an independent
			// option, which clears dep. For sets 0, 0, 1, then an independent option, then 1,
			// headings appear before the first, third and fifth option. Options of one set must
			// therefore lie next to each other in the list.
			if (!dep || pnp_option_set(option) != (unsigned int)set) {
				set = pnp_option_set(option);
				dep = 1;
				pnp_printf(buffer, "Dependent: %02i - Priority %s\n", set,
					   pnp_option_priority_name(option));
			}
		} else {
			dep = 0;
			indent = "";
		}
		pnp_print_option(buffer, indent, option);
	}
	// The count leaves out the terminator, as a sysfs show function must report it.
	ret = buffer->size;
	kfree(buffer);
	return ret;
}
static DEVICE_ATTR_RO(options);

static ssize_t resources_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	pnp_info_buffer_t *buffer;
	struct pnp_resource *pnp_res;
	struct resource *res;
	int ret;

	buffer = (pnp_info_buffer_t *)pnp_alloc(sizeof(*buffer));
	if (!buffer)
		return -ENOMEM;
	buffer->len = PAGE_SIZE;
	buffer->buffer = buf;
	buffer->curr = buffer->buffer;

	pnp_printf(buffer, "state = %s\n", dev->active ? "active" : "disabled");

	list_for_each_entry(pnp_res, &dev->resources, list) {
		res = &pnp_res->res;
		pnp_printf(buffer, "%s", pnp_resource_type_name(res));
		// A disabled entry keeps its place in the listing but shows no addresses.
		if (res->flags & PNP_RES_DISABLED) {
			pnp_printf(buffer, " disabled\n");
			continue;
		}
		switch (resource_type(res)) {
		case RES_FLAG_IO:
		case RES_FLAG_MEM:
		case PNP_RES_BUS:
			pnp_printf(buffer, " %#llx-%#llx%s\n", (unsigned long long)res->start,
				   (unsigned long long)res->end,
				   res->flags & PNP_RES_WINDOW ? " window" : "");
			break;
		case RES_FLAG_IRQ:
		case PNP_RES_DMA:
			pnp_printf(buffer, " %lld\n", (unsigned long long)res->start);
			break;
		}
	}
	ret = buffer->size;
	kfree(buffer);
	return ret;
}

static const char *pnp_get_resource_value(const char *buf, unsigned long,
					  resource_size_t *start, resource_size_t *end)
{
	char *p;

	// Base 0 lets the prefix choose: 0x is hexadecimal, a leading 0 octal, anything else decimal.
	// For "0x220-0x22f irq 5" the range form yields 0x220 and 0x22f and returns a pointer to " irq
	// 5"; without a dash the end equals the start. A NULL end means a single value, and a
	// following dash is left unread.
	buf = skip_spaces(buf);
	*start = simple_strtoull(buf, &p, 0);
	buf = p;
	if (end) {
		buf = skip_spaces(buf);
		if (*buf == '-') {
			buf = skip_spaces(buf + 1);
			*end = simple_strtoull(buf, &p, 0);
			buf = p;
		} else {
			*end = *start;
		}
		// A range whose end lies below its start is not a range; the caller refuses it.
	}
	return buf;
}

// The items "set" takes: a keyword, then a value or a range.
static const struct {
	const char *word;
	unsigned long type;
	// Whether the value may be followed by a dash and an end.
	bool range;
} pnp_set_kinds[] = {
	{ "io", RES_FLAG_IO, true },
	{ "mem", RES_FLAG_MEM, true },
	{ "irq", RES_FLAG_IRQ, false },
	{ "dma", PNP_RES_DMA, false },
	{ "bus", PNP_RES_BUS, true },
};

static void pnp_add_set_item(struct pnp_dev *dev, unsigned long type, resource_size_t start,
			     resource_size_t end)
{
	switch (type) {
	case RES_FLAG_IO:
		pnp_add_io_resource(dev, start, end, 0);
		break;
	case RES_FLAG_MEM:
		pnp_add_mem_resource(dev, start, end, 0);
		break;
	case RES_FLAG_IRQ:
		// Interrupts and DMA channels are single numbers, so end is not used for them.
		pnp_add_irq_resource(dev, start, 0);
		break;
	case PNP_RES_DMA:
		pnp_add_dma_resource(dev, start, 0);
		break;
	case PNP_RES_BUS:
		pnp_add_bus_resource(dev, start, end);
		break;
	}
}

// Returns 0, or -EINVAL for an inverted range. Without `apply` it only checks, so that a
// refused command leaves the device's resources as they were. The first word that is no item
// ends the list.
static int pnp_set_items(struct pnp_dev *dev, const char *buf, bool apply)
{
	resource_size_t start, end;

	for (;;) {
		unsigned int i, len = 0;

		// For "io 0x220-0x22f irq 5" the first round matches "io" and takes the range, the second
		// matches "irq" and takes 5, and the third finds the end of the text, matches no keyword
		// and returns 0. Keywords are compared as prefixes without regard to case.
		buf = skip_spaces(buf);
		for (i = 0; i < ARRAY_SIZE(pnp_set_kinds); i++) {
			len = strlen(pnp_set_kinds[i].word);
			if (!strncasecmp(buf, pnp_set_kinds[i].word, len))
				break;
		}
		if (i == ARRAY_SIZE(pnp_set_kinds))
			return 0;
		buf = pnp_get_resource_value(buf + len, pnp_set_kinds[i].type, &start,
					     pnp_set_kinds[i].range ? &end : NULL);
		// The parser did not write end for single values; setting it here lets the check below
		// serve both kinds.
		if (!pnp_set_kinds[i].range)
			end = start;
		if (end < start)
			return -EINVAL;
		if (apply)
			pnp_add_set_item(dev, pnp_set_kinds[i].type, start, end);
	}
}

static int pnp_cmd_disable(struct pnp_dev *dev, const char *)
{
	return pnp_disable_dev(dev);
}

static int pnp_cmd_activate(struct pnp_dev *dev, const char *)
{
	return pnp_activate_dev(dev);
}

static int pnp_cmd_fill(struct pnp_dev *dev, const char *)
{
	return pnp_auto_config_dev(dev);
}

static int pnp_cmd_auto(struct pnp_dev *dev, const char *)
{
	// Dropping the current choice first is what sets "auto" apart from "fill", which configures on
	// top of what is there.
	pnp_init_resources(dev);
	return pnp_auto_config_dev(dev);
}

static int pnp_cmd_clear(struct pnp_dev *dev, const char *)
{
	pnp_init_resources(dev);
	return 0;
}

static int pnp_cmd_get(struct pnp_dev *dev, const char *)
{
	// For an ISA PnP device the protocol's get takes isapnp_cfg_mutex, so that lock nests inside
	// pnp_res_mutex; taking them the other way round could deadlock.
	mutex_lock(&pnp_res_mutex);
	if (pnp_can_read(dev))
		dev->protocol->get(dev);
	mutex_unlock(&pnp_res_mutex);
	return 0;
}

static int pnp_cmd_set(struct pnp_dev *dev, const char *args)
{
	// The dry run must come before pnp_init_resources, or an inverted range would be noticed only
	// after the old resources were gone. The second pass reads the same text, so its result needs
	// no check.
	int retval = pnp_set_items(dev, args, false);

	if (retval < 0)
		return retval;
	pnp_init_resources(dev);
	mutex_lock(&pnp_res_mutex);
	pnp_set_items(dev, args, true);
	mutex_unlock(&pnp_res_mutex);
	return 0;
}

// The commands "resources" takes; those that change the chosen resources leave an active device
// alone (and succeed).
static const struct {
	const char *word;
	// When set, the command is skipped for an active device.
	bool idle_only;
	// Receives the text just behind the command word; only "set" reads it.
	int (*run)(struct pnp_dev *dev, const char *args);
} pnp_commands[] = {
	{ "disable", false, pnp_cmd_disable },
	{ "activate", false, pnp_cmd_activate },
	{ "fill", true, pnp_cmd_fill },
	{ "auto", true, pnp_cmd_auto },
	{ "clear", true, pnp_cmd_clear },
	{ "get", false, pnp_cmd_get },
	{ "set", true, pnp_cmd_set },
};

static ssize_t resources_store(struct device *dmdev, struct device_attribute *,
			       const char *ubuf, size_t count)
{
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	const char *buf = ubuf;
	int retval = 0;

	// A device claimed through pnp_device_attach is no longer PNP_READY, so its resources cannot
	// be changed here underneath a bound driver.
	if (dev->status != PNP_READY) {
		dev_info(&dev->dev, "in use; can't configure\n");
		return -EBUSY;
	}

	buf = skip_spaces(buf);
	for (const auto &cmd : pnp_commands) {
		size_t len = strlen(cmd.word);

		// This is a prefix comparison. No command word is the beginning of another, so the table
		// order does not matter; a new word that breaks this would have to be placed with care.
		if (strncasecmp(buf, cmd.word, len))
			continue;
		if (!cmd.idle_only || !dev->active)
			retval = cmd.run(dev, buf + len);
		break;
	}
	if (retval < 0)
		return retval;
	// Reporting the full count tells the writer that everything was consumed. A word that matches
	// no command also ends here, with retval still 0.
	return count;
}
static DEVICE_ATTR_RW(resources);

static ssize_t id_show(struct device *dmdev, struct device_attribute *, char *buf)
{
	char *str = buf;
	struct pnp_dev *dev = to_pnp_dev(dmdev);
	struct pnp_id *pos = dev->id;

	while (pos) {
		str += sprintf(str, "%s\n", pos->id);
		pos = pos->next;
	}
	return (str - buf);
}
static DEVICE_ATTR_RO(id);

static struct attribute *pnp_dev_attrs[] = {
	&dev_attr_resources.attr,
	&dev_attr_options.attr,
	&dev_attr_id.attr,
	NULL,
};

static const struct attribute_group pnp_dev_group = {
	.attrs = pnp_dev_attrs,
};

// The list ends with NULL; pnp_init attaches it to the bus, which creates the files for each
// device.
const struct attribute_group *pnp_dev_groups[] = {
	&pnp_dev_group,
	NULL,
};
