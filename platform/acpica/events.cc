// The interpreter's start-up and its side of the hardware: loading the definition blocks the
// table manager found, ACPI mode, the fixed events of the PM1 registers, the GPE blocks of the
// FADT with their methods and handlers, and the SCI that reports all of them.
//
// The registers are the firmware's: a status bit that will not clear, a block length that makes
// no sense, a mode switch that never happens must not hang or crash start-up. Every wait on the
// hardware is bounded, every block is checked against what the FADT can describe, and an event
// nobody handles is switched off rather than left to storm.
#include "aml.h"
#include <norvo/acpi.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/printk.h>
#include <norvo/kernel.h>
#include <norvo/spinlock.h>

u8 acpi_gbl_disable_ssdt_table_install;
u8 acpi_gbl_enable_interpreter_slack;
u8 acpi_gbl_disable_auto_repair;
u8 acpi_gbl_auto_serialize_methods = 1;
u8 acpi_gbl_namespace_loaded;
u8 acpi_gbl_events_initialized;

// ---- loading the tables ---------------------------------------------------------------------

static acpi_status load_one(const char *sig, u32 instance, u32 *loaded)
{
	struct acpi_table_header *t;
	size_t size;
	acpi_status s = acpi_get_table_with_size(sig, instance, &t, &size);

	if (s)
		return s;
	s = acpi_load_table(t);
	early_acpi_os_unmap_memory(t, size);
	if (!s)
		(*loaded)++;
	return s == AE_NOT_FOUND ? AE_ERROR : s;
}

acpi_status acpi_load_tables(void)
{
	u32 loaded = 0;
	acpi_status s;

	s = acpi_initialize_subsystem();
	if (s)
		return s;
	s = load_one(ACPI_SIG_DSDT, 0, &loaded);
	if (s) {
		pr_err("ACPI Error: could not load the DSDT (%s)\n", acpi_format_exception(s));
		return s == AE_NOT_FOUND ? AE_NO_ACPI_TABLES : s;
	}
	// A secondary table that does not load is reported where it fails and left out; the
	// machine may well run without it.
	static const char *const secondary[] = { "SSDT", "PSDT" };
	for (const char *sig : secondary) {
		if (acpi_gbl_disable_ssdt_table_install)
			break;
		for (u32 i = 1; i <= AML_MAX_TABLES; i++) {
			s = load_one(sig, i, &loaded);
			if (s == AE_NOT_FOUND || s == AE_BAD_PARAMETER)
				break;
		}
	}
	acpi_gbl_namespace_loaded = 1;
	pr_info("ACPI: %u definition blocks loaded\n", loaded);
	return AE_OK;
}

// ---- registers ------------------------------------------------------------------------------

// The FADT's blocks: the extended address where it has one, else the old port number.
struct acpi_block {
	u8 space;
	u64 address;
};

static struct acpi_block pm1a_evt, pm1b_evt, pm1a_cnt, pm1b_cnt, gpe_blk[2];
static u32 pm1_half; // bytes of the PM1 status (and enable) register

static void pick_block(struct acpi_block *b, u32 legacy, const struct acpi_generic_address *x)
{
	if (x->address && (x->space_id == ACPI_ADR_SPACE_SYSTEM_IO ||
			   x->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)) {
		b->space = x->space_id;
		b->address = x->address;
	} else {
		b->space = ACPI_ADR_SPACE_SYSTEM_IO;
		b->address = legacy;
	}
}

// Event registers are read in interrupt context: only port blocks are driven here, and a block
// in memory space is left alone (no machine of this kind has one).
static u32 reg_read(const struct acpi_block *b, u32 offset, u32 bytes)
{
	u32 v = 0;

	if (b->address && b->space == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_read_port(b->address + offset, &v, bytes * 8);
	return v;
}

static void reg_write(const struct acpi_block *b, u32 offset, u32 bytes, u32 v)
{
	if (b->address && b->space == ACPI_ADR_SPACE_SYSTEM_IO)
		acpi_os_write_port(b->address + offset, v, bytes * 8);
}

#define PM1_SCI_EN 0x0001

static u32 pm1_status(void)
{
	return reg_read(&pm1a_evt, 0, pm1_half) | reg_read(&pm1b_evt, 0, pm1_half);
}

static u32 pm1_enable(void)
{
	return reg_read(&pm1a_evt, pm1_half, pm1_half) | reg_read(&pm1b_evt, pm1_half, pm1_half);
}

static void pm1_write_status(u32 v)
{
	reg_write(&pm1a_evt, 0, pm1_half, v);
	reg_write(&pm1b_evt, 0, pm1_half, v);
}

static void pm1_write_enable(u32 v)
{
	reg_write(&pm1a_evt, pm1_half, pm1_half, v);
	reg_write(&pm1b_evt, pm1_half, pm1_half, v);
}

static bool sci_enabled(void)
{
	return reg_read(&pm1a_cnt, 0, 2) & PM1_SCI_EN;
}

static void read_fadt_blocks(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	pick_block(&pm1a_evt, f->pm1a_event_block, &f->xpm1a_event_block);
	pick_block(&pm1b_evt, f->pm1b_event_block, &f->xpm1b_event_block);
	pick_block(&pm1a_cnt, f->pm1a_control_block, &f->xpm1a_control_block);
	pick_block(&pm1b_cnt, f->pm1b_control_block, &f->xpm1b_control_block);
	pick_block(&gpe_blk[0], f->gpe0_block, &f->xgpe0_block);
	pick_block(&gpe_blk[1], f->gpe1_block, &f->xgpe1_block);
	// The status and the enable register are each half of the event block: 2 bytes, or 4
	// where the firmware says 8. Any other length is no block this code can drive.
	pm1_half = f->pm1_event_length / 2;
	if (pm1_half != 2 && pm1_half != 4) {
		if (pm1a_evt.address)
			aml_firmware_bug("PM1 event block length %u, events disabled\n",
					 f->pm1_event_length);
		pm1a_evt.address = pm1b_evt.address = 0;
		pm1_half = 2;
	}
}

// ---- ACPI mode ------------------------------------------------------------------------------

// Firmware answers the mode switch within a few milliseconds; three seconds is generous.
#define ACPI_MODE_WAIT_MS 3000

static acpi_status enter_acpi_mode(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;

	if (!pm1a_cnt.address)
		return AE_NO_HARDWARE_RESPONSE;
	if (sci_enabled())
		return AE_OK;
	// Without a switch the machine is in ACPI mode already or never will be.
	if (!f->smi_command || !f->acpi_enable) {
		pr_err("ACPI Error: Hardware did not enter ACPI mode\n");
		return AE_NO_HARDWARE_RESPONSE;
	}
	acpi_os_write_port(f->smi_command, f->acpi_enable, 8);
	for (u32 ms = 0; ms < ACPI_MODE_WAIT_MS; ms++) {
		if (sci_enabled())
			return AE_OK;
		acpi_os_stall(1000);
	}
	pr_err("ACPI Error: Hardware did not enter ACPI mode\n");
	return AE_NO_HARDWARE_RESPONSE;
}

acpi_status acpi_enable(void)
{
	return enter_acpi_mode();
}

// ---- fixed events ---------------------------------------------------------------------------

struct fixed_event {
	const char *name;
	u16 bit; // the same bit in the status and the enable register
	acpi_event_handler handler;
	void *context;
};

static struct fixed_event fixed_events[ACPI_NUM_FIXED_EVENTS] = {
	{ "PM_Timer", 1u << 0, NULL, NULL },
	{ "GlobalLock", 1u << 5, NULL, NULL },
	{ "PowerButton", 1u << 8, NULL, NULL },
	{ "SleepButton", 1u << 9, NULL, NULL },
	{ "RealTimeClock", 1u << 10, NULL, NULL },
};

// GPE and fixed-event state, and the event registers, change only under this lock: the SCI
// handler reads and writes the same registers.
static DEFINE_SPINLOCK(acpi_gbl_gpe_lock);
static acpi_gbl_event_handler global_handler;
static void *global_context;

static bool fixed_event_exists(u32 event)
{
	if (event > ACPI_EVENT_MAX || !pm1a_evt.address)
		return false;
	// The FADT says when the buttons are devices of the namespace instead.
	if (event == ACPI_EVENT_POWER_BUTTON && (acpi_gbl_FADT.flags & ACPI_FADT_POWER_BUTTON))
		return false;
	if (event == ACPI_EVENT_SLEEP_BUTTON && (acpi_gbl_FADT.flags & ACPI_FADT_SLEEP_BUTTON))
		return false;
	return true;
}

acpi_status acpi_enable_event(u32 event, u32)
{
	unsigned long flags;

	if (event > ACPI_EVENT_MAX)
		return AE_BAD_PARAMETER;
	if (!fixed_event_exists(event))
		return AE_NO_HARDWARE_RESPONSE;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	pm1_write_enable(pm1_enable() | fixed_events[event].bit);
	bool on = pm1_enable() & fixed_events[event].bit;
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	if (!on) {
		pr_err("ACPI Error: Could not enable %s event\n", fixed_events[event].name);
		return AE_NO_HARDWARE_RESPONSE;
	}
	return AE_OK;
}

acpi_status acpi_disable_event(u32 event, u32)
{
	unsigned long flags;

	if (event > ACPI_EVENT_MAX)
		return AE_BAD_PARAMETER;
	if (!fixed_event_exists(event))
		return AE_NO_HARDWARE_RESPONSE;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	pm1_write_enable(pm1_enable() & ~(u32)fixed_events[event].bit);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return AE_OK;
}

acpi_status acpi_clear_event(u32 event)
{
	unsigned long flags;

	if (event > ACPI_EVENT_MAX)
		return AE_BAD_PARAMETER;
	if (!fixed_event_exists(event))
		return AE_NO_HARDWARE_RESPONSE;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	pm1_write_status(fixed_events[event].bit);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return AE_OK;
}

acpi_status acpi_get_event_status(u32 event, acpi_event_status *st)
{
	unsigned long flags;

	if (event > ACPI_EVENT_MAX || !st)
		return AE_BAD_PARAMETER;
	*st = 0;
	if (!fixed_event_exists(event))
		return AE_NO_HARDWARE_RESPONSE;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	u16 bit = fixed_events[event].bit;
	if (pm1_enable() & bit)
		*st |= ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_ENABLE_SET;
	if (pm1_status() & bit)
		*st |= ACPI_EVENT_FLAG_STATUS_SET;
	if (fixed_events[event].handler)
		*st |= ACPI_EVENT_FLAG_HAS_HANDLER;
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return AE_OK;
}

acpi_status acpi_install_fixed_event_handler(u32 event, acpi_event_handler handler, void *context)
{
	unsigned long flags;
	acpi_status s = AE_OK;

	if (event > ACPI_EVENT_MAX || !handler)
		return AE_BAD_PARAMETER;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	if (fixed_events[event].handler) {
		s = AE_ALREADY_EXISTS;
	} else {
		fixed_events[event].handler = handler;
		fixed_events[event].context = context;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	if (s)
		return s;
	// A stale press from before the handler would be reported as a fresh one.
	acpi_clear_event(event);
	s = acpi_enable_event(event, 0);
	if (s) {
		spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
		fixed_events[event].handler = NULL;
		fixed_events[event].context = NULL;
		spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	}
	return s;
}

acpi_status acpi_remove_fixed_event_handler(u32 event, acpi_event_handler handler)
{
	unsigned long flags;
	acpi_status s = AE_OK;

	if (event > ACPI_EVENT_MAX || !handler)
		return AE_BAD_PARAMETER;
	if (fixed_event_exists(event))
		acpi_disable_event(event, 0);
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	if (fixed_events[event].handler != handler) {
		s = AE_NOT_EXIST;
	} else {
		fixed_events[event].handler = NULL;
		fixed_events[event].context = NULL;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context)
{
	unsigned long flags;
	acpi_status s = AE_OK;

	if (!handler)
		return AE_BAD_PARAMETER;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	if (global_handler) {
		s = AE_ALREADY_EXISTS;
	} else {
		global_handler = handler;
		global_context = context;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

// Called with the lock held, from the SCI.
static u32 fixed_event_detect(void)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;
	u32 status, enable;

	if (!pm1a_evt.address)
		return handled;
	status = pm1_status();
	enable = pm1_enable();
	for (u32 e = 0; e < ACPI_NUM_FIXED_EVENTS; e++) {
		struct fixed_event *fe = &fixed_events[e];

		if (!(status & enable & fe->bit))
			continue;
		if (global_handler)
			global_handler(ACPI_EVENT_TYPE_FIXED, NULL, e, global_context);
		pm1_write_status(fe->bit);
		if (!fe->handler) {
			// Nobody asked for it: switch it off, or it fires again at once.
			pm1_write_enable(pm1_enable() & ~(u32)fe->bit);
			pr_err("ACPI Error: No installed handler for fixed event - %s (%u), disabling\n",
			       fe->name, e);
			continue;
		}
		handled |= fe->handler(fe->context);
	}
	return handled;
}

// ---- GPEs -----------------------------------------------------------------------------------

enum gpe_dispatch : u8 { GPE_NONE = 0, GPE_METHOD = 1, GPE_HANDLER = 2 };

struct gpe_event {
	u8 dispatch;
	u8 level;    // level-triggered: cleared after the work is done, not before
	u8 refs;     // runtime enable references
	u8 wake;     // marked for wake-up: the update of all GPEs leaves it alone
	u8 pending;  // its method is queued or running: the GPE stays off until it is done
	u8 has_method;
	u8 method_level;
	u32 number;
	acpi_handle method;
	acpi_gpe_handler handler;
	void *context;
};

struct gpe_block {
	u32 base;      // number of its first GPE
	u32 registers; // status registers (as many enable registers follow)
	struct acpi_block *io;
	struct gpe_event *events;
};

static struct gpe_block gpe_blocks[2];
static u32 gpe_total;
static bool gpes_updated;

// A GPE block is described by bytes of status, then as many of enable; this many at most.
#define GPE_MAX_REGISTERS 128

u32 acpi_current_gpe_count(void)
{
	return gpe_total;
}

static struct gpe_event *gpe_find(acpi_handle gpe_device, u32 number, struct gpe_block **out)
{
	// Only the FADT's blocks exist: a GPE block device is no part of these machines.
	if (gpe_device)
		return NULL;
	for (auto &b : gpe_blocks) {
		if (b.events && number >= b.base && number < b.base + b.registers * 8) {
			if (out)
				*out = &b;
			return &b.events[number - b.base];
		}
	}
	return NULL;
}

static void gpe_hw_enable(struct gpe_block *b, struct gpe_event *e, bool on)
{
	u32 i = e->number - b->base, reg = i / 8;
	u8 bit = (u8)(1u << (i % 8));
	u8 v = (u8)reg_read(b->io, b->registers + reg, 1);

	reg_write(b->io, b->registers + reg, 1, on ? (v | bit) : (v & ~bit));
}

static void gpe_hw_clear(struct gpe_block *b, struct gpe_event *e)
{
	u32 i = e->number - b->base;

	reg_write(b->io, i / 8, 1, 1u << (i % 8));
}

static bool gpe_hw_bit(struct gpe_block *b, struct gpe_event *e, u32 offset)
{
	u32 i = e->number - b->base;

	return reg_read(b->io, offset + i / 8, 1) & (1u << (i % 8));
}

// Clears the GPE's status and gives it back to the hardware if anyone still wants it.
static void gpe_finish_locked(struct gpe_block *b, struct gpe_event *e)
{
	if (e->level)
		gpe_hw_clear(b, e);
	if (e->refs)
		gpe_hw_enable(b, e, true);
}

acpi_status acpi_enable_gpe(acpi_handle gpe_device, u32 number)
{
	struct gpe_block *b;
	struct gpe_event *e;
	unsigned long flags;
	acpi_status s = AE_OK;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, &b);
	if (!e) {
		s = AE_BAD_PARAMETER;
	} else if (e->dispatch == GPE_NONE) {
		// Enabled with nothing to run, it would fire and be turned off again at once.
		s = AE_NO_HANDLER;
	} else if (e->refs == 0xFF) {
		s = AE_LIMIT;
	} else if (!e->refs++ && !e->pending) {
		gpe_hw_clear(b, e);
		gpe_hw_enable(b, e, true);
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

acpi_status acpi_disable_gpe(acpi_handle gpe_device, u32 number)
{
	struct gpe_block *b;
	struct gpe_event *e;
	unsigned long flags;
	acpi_status s = AE_OK;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, &b);
	if (!e)
		s = AE_BAD_PARAMETER;
	else if (!e->refs)
		s = AE_LIMIT;
	else if (!--e->refs)
		gpe_hw_enable(b, e, false);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

acpi_status acpi_clear_gpe(acpi_handle gpe_device, u32 number)
{
	struct gpe_block *b;
	struct gpe_event *e;
	unsigned long flags;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, &b);
	if (e)
		gpe_hw_clear(b, e);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return e ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_finish_gpe(acpi_handle gpe_device, u32 number)
{
	struct gpe_block *b;
	struct gpe_event *e;
	unsigned long flags;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, &b);
	if (e)
		gpe_finish_locked(b, e);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return e ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_get_gpe_status(acpi_handle gpe_device, u32 number, acpi_event_status *st)
{
	struct gpe_block *b;
	struct gpe_event *e;
	unsigned long flags;

	if (!st)
		return AE_BAD_PARAMETER;
	*st = 0;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, &b);
	if (e) {
		if (e->refs)
			*st |= ACPI_EVENT_FLAG_ENABLED;
		if (e->wake)
			*st |= ACPI_EVENT_FLAG_WAKE_ENABLED;
		if (gpe_hw_bit(b, e, 0))
			*st |= ACPI_EVENT_FLAG_STATUS_SET;
		if (gpe_hw_bit(b, e, b->registers))
			*st |= ACPI_EVENT_FLAG_ENABLE_SET;
		if (e->dispatch != GPE_NONE)
			*st |= ACPI_EVENT_FLAG_HAS_HANDLER;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return e ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_install_gpe_handler(acpi_handle gpe_device, u32 number, u32 type,
				     acpi_gpe_handler handler, void *context)
{
	struct gpe_event *e;
	unsigned long flags;
	acpi_status s = AE_OK;

	if (!handler || (type & ~ACPI_GPE_XRUPT_TYPE_MASK))
		return AE_BAD_PARAMETER;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, NULL);
	if (!e) {
		s = AE_BAD_PARAMETER;
	} else if (e->dispatch == GPE_HANDLER) {
		s = AE_ALREADY_EXISTS;
	} else {
		e->dispatch = GPE_HANDLER;
		e->handler = handler;
		e->context = context;
		e->level = (type & ACPI_GPE_XRUPT_TYPE_MASK) == ACPI_GPE_LEVEL_TRIGGERED;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

acpi_status acpi_remove_gpe_handler(acpi_handle gpe_device, u32 number, acpi_gpe_handler handler)
{
	struct gpe_event *e;
	unsigned long flags;
	acpi_status s = AE_OK;

	if (!handler)
		return AE_BAD_PARAMETER;
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, NULL);
	if (!e) {
		s = AE_BAD_PARAMETER;
	} else if (e->dispatch != GPE_HANDLER || e->handler != handler) {
		s = AE_NOT_EXIST;
	} else {
		// The firmware's method takes the GPE back.
		e->handler = NULL;
		e->context = NULL;
		e->dispatch = e->has_method ? GPE_METHOD : GPE_NONE;
		e->level = e->method_level;
	}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return s;
}

acpi_status acpi_mark_gpe_for_wake(acpi_handle gpe_device, u32 number)
{
	struct gpe_event *e;
	unsigned long flags;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e = gpe_find(gpe_device, number, NULL);
	if (e)
		e->wake = 1;
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return e ? AE_OK : AE_BAD_PARAMETER;
}

acpi_status acpi_update_all_gpes(void)
{
	if (gpes_updated)
		return AE_OK;
	gpes_updated = true;
	for (auto &b : gpe_blocks) {
		for (u32 i = 0; b.events && i < b.registers * 8; i++) {
			struct gpe_event *e = &b.events[i];

			if (e->dispatch == GPE_METHOD && !e->wake && !e->refs &&
			    acpi_enable_gpe(NULL, e->number))
				pr_err("ACPI Error: Could not enable GPE 0x%02X\n", e->number);
		}
	}
	return AE_OK;
}

static void gpe_method_work(void *arg)
{
	struct gpe_event *e = (struct gpe_event *)arg;
	struct gpe_block *b;
	unsigned long flags;
	acpi_status s;

	s = acpi_evaluate_object(e->method, NULL, NULL, NULL);
	if (s) {
		char name[5] = {};
		acpi_buffer buf = { sizeof(name), name };
		acpi_get_name(e->method, ACPI_SINGLE_NAME, &buf);
		acpi_exception(__FILE__, __LINE__, s, "while evaluating GPE method [%4.4s]", name);
	}
	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	e->pending = 0;
	if (gpe_find(NULL, e->number, &b) == e)
		gpe_finish_locked(b, e);
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
}

// Called with the lock held, from the SCI, for a GPE whose status and enable bits are set.
static u32 gpe_dispatch(struct gpe_block *b, struct gpe_event *e)
{
	u32 r;

	if (global_handler)
		global_handler(ACPI_EVENT_TYPE_GPE, NULL, e->number, global_context);
	// An edge is cleared before it is handled, so that the next one is not lost; a level
	// stays set until its cause is gone.
	if (!e->level)
		gpe_hw_clear(b, e);
	switch (e->dispatch) {
	case GPE_HANDLER:
		gpe_hw_enable(b, e, false);
		r = e->handler(NULL, e->number, e->context);
		if (r & ACPI_REENABLE_GPE)
			gpe_finish_locked(b, e);
		return ACPI_INTERRUPT_HANDLED;
	case GPE_METHOD:
		// The method runs in a thread; the GPE stays off until it has.
		gpe_hw_enable(b, e, false);
		if (e->pending)
			return ACPI_INTERRUPT_HANDLED;
		e->pending = 1;
		if (acpi_os_execute(OSL_GPE_HANDLER, gpe_method_work, e)) {
			e->pending = 0;
			pr_err("ACPI Error: Unable to queue handler for GPE 0x%02X, disabling event\n",
			       e->number);
		}
		return ACPI_INTERRUPT_HANDLED;
	default:
		gpe_hw_enable(b, e, false);
		pr_err("ACPI Error: No handler or method for GPE 0x%02X, disabling event\n",
		       e->number);
		return ACPI_INTERRUPT_HANDLED;
	}
}

static u32 gpe_detect(void)
{
	u32 handled = ACPI_INTERRUPT_NOT_HANDLED;

	for (auto &b : gpe_blocks) {
		for (u32 r = 0; b.events && r < b.registers; r++) {
			u8 pending = (u8)(reg_read(b.io, r, 1) & reg_read(b.io, b.registers + r, 1));

			for (u32 bit = 0; pending && bit < 8; bit++)
				if (pending & (1u << bit))
					handled |= gpe_dispatch(&b, &b.events[r * 8 + bit]);
		}
	}
	return handled;
}

u32 acpi_ev_sci_handler(void *)
{
	unsigned long flags;
	u32 handled;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	handled = fixed_event_detect();
	handled |= gpe_detect();
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return handled;
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// \_GPE._Lxx and _Exx: the firmware's handler of GPE xx, level- or edge-triggered.
static acpi_status gpe_match_method(acpi_handle h, u32, void *, void **)
{
	char name[5] = {};
	struct acpi_buffer buf = { sizeof(name), name };
	struct gpe_event *e;
	int hi, lo;

	if (acpi_get_name(h, ACPI_SINGLE_NAME, &buf) || name[0] != '_' ||
	    (name[1] != 'L' && name[1] != 'E'))
		return AE_OK;
	hi = hex_digit(name[2]);
	lo = hex_digit(name[3]);
	if (hi < 0 || lo < 0)
		return AE_OK;
	e = gpe_find(NULL, (u32)(hi * 16 + lo), NULL);
	if (!e) {
		aml_firmware_bug("GPE method %4.4s names no GPE of the FADT's blocks\n", name);
		return AE_OK;
	}
	e->has_method = 1;
	e->method = h;
	e->method_level = name[1] == 'L';
	if (e->dispatch == GPE_NONE) {
		e->dispatch = GPE_METHOD;
		e->level = e->method_level;
	}
	return AE_OK;
}

static acpi_status gpe_block_init(struct gpe_block *b, struct acpi_block *io, u32 length, u32 base)
{
	u32 regs = length / 2;

	b->io = io;
	b->base = base;
	if (!io->address || !length)
		return AE_OK;
	if (length % 2 || regs > GPE_MAX_REGISTERS) {
		aml_firmware_bug("GPE block length %u is not usable, block ignored\n", length);
		return AE_OK;
	}
	b->events = (struct gpe_event *)kcalloc(regs * 8, sizeof(*b->events), GFP_KERNEL);
	if (!b->events)
		return AE_NO_MEMORY;
	b->registers = regs;
	for (u32 i = 0; i < regs * 8; i++)
		b->events[i].number = base + i;
	// Nothing runs until someone asks: all off, stale status gone.
	for (u32 r = 0; r < regs; r++) {
		reg_write(io, regs + r, 1, 0);
		reg_write(io, r, 1, 0xFF);
	}
	gpe_total += regs * 8;
	return AE_OK;
}

static void map_facs(void);

static acpi_status events_init(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	acpi_status s;
	acpi_handle gpe_scope;

	if (acpi_gbl_events_initialized)
		return AE_OK;
	// Fixed events start off, with stale status cleared.
	if (pm1a_evt.address) {
		pm1_write_enable(0);
		pm1_write_status(0xFFFF);
	}
	s = gpe_block_init(&gpe_blocks[0], &gpe_blk[0], f->gpe0_block_length, 0);
	if (!s)
		s = gpe_block_init(&gpe_blocks[1], &gpe_blk[1], f->gpe1_block_length, f->gpe1_base);
	if (s)
		return s;
	// The blocks must not overlap in GPE numbers: the second one is believed only after the
	// first.
	if (gpe_blocks[1].events && gpe_blocks[0].events &&
	    gpe_blocks[1].base < gpe_blocks[0].registers * 8) {
		aml_firmware_bug("GPE1 block overlaps GPE0 block, GPE1 ignored\n");
		gpe_total -= gpe_blocks[1].registers * 8;
		kfree(gpe_blocks[1].events);
		gpe_blocks[1].events = NULL;
		gpe_blocks[1].registers = 0;
	}
	map_facs();
	if (!acpi_get_handle(NULL, "\\_GPE", &gpe_scope))
		acpi_walk_namespace(ACPI_TYPE_METHOD, gpe_scope, 1, gpe_match_method, NULL, NULL,
				    NULL);
	acpi_gbl_events_initialized = 1;
	return AE_OK;
}

// ---- the global lock ------------------------------------------------------------------------
//
// Shared with the firmware through the FACS: bit 1 owned, bit 0 pending (the other side waits
// and wants to be told). The firmware holds it only briefly; a waiter polls it every
// millisecond up to its time-out instead of waiting for the release event.

#define GL_PENDING 0x1u
#define GL_OWNED 0x2u
#define PM1_GBL_RLS 0x0004

struct acpi_table_facs_head {
	char signature[4];
	u32 length;
	u32 hardware_signature;
	u32 firmware_waking_vector;
	u32 global_lock;
	u32 flags;
	u64 x_firmware_waking_vector;
	u8 version;
};
static_assert(__builtin_offsetof(struct acpi_table_facs_head, x_firmware_waking_vector) == 24);

static struct acpi_table_facs_head *facs_mapped;
static u32 *facs_lock;
static DEFINE_MUTEX(os_gl_lock); // the OS's own acquisitions, for their handles
static u32 os_gl_handle, os_gl_sequence;

static void map_facs(void)
{
	const struct acpi_table_fadt *f = &acpi_gbl_FADT;
	u64 phys = f->Xfacs ? f->Xfacs : f->facs;
	struct acpi_table_facs_head *facs;

	if (!phys)
		return;
	facs = (struct acpi_table_facs_head *)acpi_os_map_memory(phys, sizeof(*facs));
	if (!facs)
		return;
	if (memcmp(facs->signature, "FACS", 4) || facs->length < sizeof(*facs)) {
		aml_firmware_bug("FACS at 0x%llx is no FACS, no global lock\n", (unsigned long long)phys);
		acpi_os_unmap_memory(facs, sizeof(*facs));
		return;
	}
	// Stays mapped: the lock is taken for as long as the machine runs.
	facs_lock = &facs->global_lock;
	facs_mapped = facs;
}

// The 64-bit vector exists from FACS version 1 on; firmware that finds it non-zero prefers it,
// so a stale value there would send a resume somewhere else.
acpi_status acpi_set_firmware_waking_vector(u32 physical_address, u64 physical_address64)
{
	struct acpi_table_facs_head *facs = facs_mapped;

	if (!facs)
		return AE_NOT_EXIST;
	WRITE_ONCE(facs->firmware_waking_vector, physical_address);
	if (facs->version >= 1)
		WRITE_ONCE(facs->x_firmware_waking_vector, physical_address64);
	return AE_OK;
}

static bool facs_try_acquire(void)
{
	u32 old, new_;

	do {
		old = READ_ONCE(*facs_lock);
		new_ = (old & ~GL_PENDING) | GL_OWNED;
		if (old & GL_OWNED)
			new_ |= GL_PENDING;
	} while (cmpxchg(facs_lock, old, new_) != old);
	return !(new_ & GL_PENDING);
}

acpi_status aml_hw_global_lock_acquire(u16 timeout)
{
	if (!facs_lock)
		return AE_OK;
	for (u32 ms = 0;; ms++) {
		if (facs_try_acquire())
			return AE_OK;
		if (timeout != ACPI_WAIT_FOREVER && ms >= timeout)
			break;
		acpi_os_sleep(1);
	}
	// Not ours after all: the pending bit we set asks the firmware for an event nobody waits
	// for any more.
	u32 old, new_;
	do {
		old = READ_ONCE(*facs_lock);
		new_ = old & ~GL_PENDING;
	} while (cmpxchg(facs_lock, old, new_) != old);
	return AE_TIME;
}

void aml_hw_global_lock_release(void)
{
	u32 old, new_;

	if (!facs_lock)
		return;
	do {
		old = READ_ONCE(*facs_lock);
		new_ = old & ~(GL_PENDING | GL_OWNED);
	} while (cmpxchg(facs_lock, old, new_) != old);
	// The firmware waits for it: tell it through the release bit.
	if (old & GL_PENDING) {
		unsigned long flags;

		spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
		reg_write(&pm1a_cnt, 0, 2, reg_read(&pm1a_cnt, 0, 2) | PM1_GBL_RLS);
		spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	}
}

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle)
{
	acpi_status s;

	if (!handle)
		return AE_BAD_PARAMETER;
	if (!aml_global_lock)
		return AE_NO_GLOBAL_LOCK;
	s = acpi_os_wait_semaphore(aml_global_lock->mutex.sem, 1, timeout);
	if (s)
		return s;
	s = aml_hw_global_lock_acquire(timeout);
	if (s) {
		acpi_os_signal_semaphore(aml_global_lock->mutex.sem, 1);
		return s;
	}
	mutex_lock(&os_gl_lock);
	os_gl_handle = ++os_gl_sequence ? os_gl_sequence : ++os_gl_sequence;
	*handle = os_gl_handle;
	mutex_unlock(&os_gl_lock);
	return AE_OK;
}

acpi_status acpi_release_global_lock(u32 handle)
{
	mutex_lock(&os_gl_lock);
	if (!handle || handle != os_gl_handle) {
		mutex_unlock(&os_gl_lock);
		return AE_NOT_ACQUIRED;
	}
	os_gl_handle = 0;
	mutex_unlock(&os_gl_lock);
	aml_hw_global_lock_release();
	acpi_os_signal_semaphore(aml_global_lock->mutex.sem, 1);
	return AE_OK;
}

static bool sci_installed;

acpi_status acpi_enable_subsystem(u32 flags)
{
	acpi_status s;

	if (!acpi_gbl_namespace_loaded)
		return AE_NO_NAMESPACE;
	read_fadt_blocks();
	if (!(flags & ACPI_NO_ACPI_ENABLE)) {
		s = enter_acpi_mode();
		if (s)
			return s;
	}
	if (!(flags & ACPI_NO_EVENT_INIT)) {
		s = events_init();
		if (s)
			return s;
	}
	if (!(flags & ACPI_NO_HANDLER_INIT) && !sci_installed) {
		s = acpi_os_install_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_handler,
						      NULL);
		if (s)
			return s;
		sci_installed = true;
	}
	return AE_OK;
}

acpi_status acpi_terminate(void)
{
	if (sci_installed) {
		acpi_os_remove_interrupt_handler(acpi_gbl_FADT.sci_interrupt, acpi_ev_sci_handler);
		sci_installed = false;
	}
	return acpi_os_terminate();
}

// ---- object initialisation ------------------------------------------------------------------

struct init_walk {
	acpi_handle sb;
	u32 devices;
	u32 ini_run;
	u32 ini_failed;
};

static acpi_status run_ini(acpi_handle h, struct init_walk *w)
{
	acpi_handle ini;
	acpi_status s;

	if (acpi_get_handle(h, "_INI", &ini))
		return AE_OK;
	s = acpi_evaluate_object(ini, NULL, NULL, NULL);
	if (s) {
		w->ini_failed++;
		acpi_exception(__FILE__, __LINE__, s, "while evaluating _INI");
	} else {
		w->ini_run++;
	}
	return s;
}

// A device is looked at when its parent was; its _STA decides whether its _INI runs and
// whether its children are looked at: a device that is neither present nor functioning hides
// its subtree.
static acpi_status init_one(acpi_handle h, u32, void *ctx, void **)
{
	struct init_walk *w = (struct init_walk *)ctx;
	acpi_object_type type;
	union acpi_object sta_obj;
	struct acpi_buffer b = { sizeof(sta_obj), &sta_obj };
	u64 sta = ACPI_STA_DEFAULT;
	acpi_status s;

	if (acpi_get_type(h, &type) || (type != ACPI_TYPE_DEVICE && type != ACPI_TYPE_PROCESSOR &&
					 type != ACPI_TYPE_THERMAL))
		return AE_OK;
	w->devices++;
	if (h == w->sb)
		return AE_OK;
	s = acpi_evaluate_object(h, "_STA", NULL, &b);
	if (!s && b.length && sta_obj.type == ACPI_TYPE_INTEGER)
		sta = sta_obj.integer.value;
	else if (s != AE_NOT_FOUND && s != AE_OK)
		acpi_exception(__FILE__, __LINE__, s, "while evaluating _STA");
	if (!(sta & ACPI_STA_DEVICE_PRESENT))
		return (sta & ACPI_STA_DEVICE_FUNCTIONING) ? AE_OK : AE_CTRL_DEPTH;
	if (type == ACPI_TYPE_DEVICE)
		run_ini(h, w);
	return AE_OK;
}

acpi_status acpi_initialize_objects(u32 flags)
{
	struct init_walk w = {};
	acpi_handle sb;

	if (!acpi_gbl_namespace_loaded)
		return AE_NO_NAMESPACE;
	if (flags & ACPI_NO_DEVICE_INIT)
		return AE_OK;
	// The root's and \_SB's own _INI come before those of the devices below.
	run_ini(ACPI_ROOT_OBJECT, &w);
	if (!acpi_get_handle(NULL, "\\_SB", &sb)) {
		w.sb = sb;
		run_ini(sb, &w);
	}
	acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, init_one, NULL, &w,
			    NULL);
	pr_debug("ACPI: %u devices, %u _INI methods run, %u failed\n", w.devices, w.ini_run,
		 w.ini_failed);
	return AE_OK;
}

// ---- sleep states and reset -----------------------------------------------------------------
//
// The \_Sx_ packages give the sleep types written to the PM1 control blocks; each is a 3-bit
// field, so a firmware value wider than that is refused rather than spilling into other bits.

#define PM1_SLP_TYP_SHIFT 10
#define PM1_SLP_TYP_MASK (7u << PM1_SLP_TYP_SHIFT)
#define PM1_SLP_EN 0x2000
#define PM1_WAK_STS 0x8000
#define ACPI_MAX_SLEEP_STATE 5

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *typ_a, u8 *typ_b)
{
	char path[] = "\\_S0_";
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	const union acpi_object *o, *e;
	acpi_status s;
	u64 a, bv;

	if (sleep_state > ACPI_MAX_SLEEP_STATE || !typ_a || !typ_b)
		return AE_BAD_PARAMETER;
	path[3] = (char)('0' + sleep_state);
	s = acpi_evaluate_object(NULL, path, NULL, &b);
	if (s)
		return s;
	o = (const union acpi_object *)b.pointer;
	s = AE_AML_OPERAND_TYPE;
	if (o && o->type == ACPI_TYPE_PACKAGE && o->package.count >= 1) {
		e = o->package.elements;
		if (e[0].type == ACPI_TYPE_INTEGER) {
			a = e[0].integer.value;
			// One element holds both types, a in its low byte and b in the next.
			if (o->package.count == 1) {
				bv = a >> 8;
				a &= 0xFF;
				s = AE_OK;
			} else if (e[1].type == ACPI_TYPE_INTEGER) {
				bv = e[1].integer.value;
				s = AE_OK;
			}
			if (!s && (a > 7 || bv > 7))
				s = AE_AML_OPERAND_VALUE;
			if (!s) {
				*typ_a = (u8)a;
				*typ_b = (u8)bv;
			}
		}
	}
	kfree(b.pointer);
	return s;
}

static u8 sleep_typ_a, sleep_typ_b;

static acpi_status eval_sleep_method(const char *path, u8 state)
{
	union acpi_object arg = {};
	struct acpi_object_list args = { 1, &arg };
	acpi_status s;

	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = state;
	s = acpi_evaluate_object(NULL, path, &args, NULL);
	return s == AE_NOT_FOUND ? AE_OK : s;
}

acpi_status acpi_enter_sleep_state_prep(u8 sleep_state)
{
	acpi_status s = acpi_get_sleep_type_data(sleep_state, &sleep_typ_a, &sleep_typ_b);

	if (s)
		return s;
	s = eval_sleep_method("\\_PTS", sleep_state);
	if (s)
		return s;
	// The system-status indicator is a nicety: its absence or failure changes nothing.
	eval_sleep_method("\\_SI._SST", sleep_state == 0 ? 1 : (sleep_state < 4 ? 3 : 4));
	return AE_OK;
}

// The caller has interrupts off. S5 does not come back; S1-S4 return once the wake status is
// set (or the hardware ignored the request, which the bounded wait notices).
acpi_status acpi_enter_sleep_state(u8 sleep_state)
{
	u32 cnt_a, cnt_b;

	if (sleep_state > ACPI_MAX_SLEEP_STATE || sleep_typ_a > 7 || sleep_typ_b > 7)
		return AE_BAD_PARAMETER;
	if (!pm1a_cnt.address)
		return AE_NOT_EXIST;
	if (pm1a_evt.address)
		pm1_write_status(PM1_WAK_STS);
	cnt_a = reg_read(&pm1a_cnt, 0, 2) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
	cnt_b = reg_read(&pm1b_cnt, 0, 2) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
	cnt_a |= (u32)sleep_typ_a << PM1_SLP_TYP_SHIFT;
	cnt_b |= (u32)sleep_typ_b << PM1_SLP_TYP_SHIFT;
	// The type first, then the enable bit with it: some chipsets latch only on the second write.
	reg_write(&pm1a_cnt, 0, 2, cnt_a);
	reg_write(&pm1b_cnt, 0, 2, cnt_b);
	reg_write(&pm1a_cnt, 0, 2, cnt_a | PM1_SLP_EN);
	reg_write(&pm1b_cnt, 0, 2, cnt_b | PM1_SLP_EN);
	if (sleep_state == ACPI_MAX_SLEEP_STATE) {
		// The machine switches off a moment later; a machine that does not is told so.
		for (int i = 0; i < 5000; i++)
			acpi_os_stall(1000);
		return AE_ERROR;
	}
	for (int i = 0; i < 1000000 && pm1a_evt.address && !(pm1_status() & PM1_WAK_STS); i++)
		acpi_os_stall(10);
	return AE_OK;
}

acpi_status acpi_leave_sleep_state_prep(u8 sleep_state)
{
	u32 cnt;

	if (sleep_state > ACPI_MAX_SLEEP_STATE)
		return AE_BAD_PARAMETER;
	// The S0 types, so that a stray enable bit does not put the machine back to sleep. After
	// S3 the chipset was reset: the SCI comes back on with them, or no event reaches the OS.
	if (pm1a_cnt.address) {
		cnt = reg_read(&pm1a_cnt, 0, 2) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
		if (sleep_state)
			cnt |= PM1_SCI_EN;
		reg_write(&pm1a_cnt, 0, 2, cnt);
		cnt = reg_read(&pm1b_cnt, 0, 2) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
		reg_write(&pm1b_cnt, 0, 2, cnt);
	}
	eval_sleep_method("\\_SI._SST", 2);
	return AE_OK;
}

static void gpe_set_all(bool wake);

acpi_status acpi_leave_sleep_state(u8 sleep_state)
{
	if (sleep_state > ACPI_MAX_SLEEP_STATE)
		return AE_BAD_PARAMETER;
	// The sleep hooks turned every GPE off on the way down; the runtime ones serve again, and
	// before _WAK, which may raise one.
	gpe_set_all(false);
	eval_sleep_method("\\_WAK", sleep_state);
	if (pm1a_evt.address)
		pm1_write_status(PM1_WAK_STS);
	eval_sleep_method("\\_SI._SST", 1);
	return AE_OK;
}

acpi_status acpi_disable_all_gpes(void)
{
	unsigned long flags;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (auto &b : gpe_blocks)
		for (u32 r = 0; b.events && r < b.registers; r++) {
			reg_write(b.io, b.registers + r, 1, 0);
			reg_write(b.io, r, 1, 0xFF);
		}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
	return AE_OK;
}

// The FADT's reset register in I/O or memory space; PCI space is the caller's (it needs the
// PCI configuration access, which the interpreter does not own).
acpi_status acpi_reset(void)
{
	const struct acpi_generic_address *r = &acpi_gbl_FADT.reset_register;

	if (!(acpi_gbl_FADT.flags & ACPI_FADT_RESET_REGISTER) || !r->address)
		return AE_NOT_EXIST;
	if (r->space_id == ACPI_ADR_SPACE_SYSTEM_IO)
		return acpi_os_write_port((acpi_io_address)r->address, acpi_gbl_FADT.reset_value, 8);
	if (r->space_id == ACPI_ADR_SPACE_SYSTEM_MEMORY)
		return acpi_os_write_memory(r->address, acpi_gbl_FADT.reset_value, 8);
	return AE_BAD_PARAMETER;
}

// While the machine sleeps only the GPEs marked for wake may raise the SCI; afterwards the ones
// with runtime references come back. The references themselves are never touched.
static void gpe_set_all(bool wake)
{
	unsigned long flags;

	spin_lock_irqsave(&acpi_gbl_gpe_lock, flags);
	for (auto &b : gpe_blocks)
		for (u32 i = 0; b.events && i < b.registers * 8; i++) {
			struct gpe_event *e = &b.events[i];

			gpe_hw_enable(&b, e, wake ? e->wake : (e->refs && !e->pending));
		}
	spin_unlock_irqrestore(&acpi_gbl_gpe_lock, flags);
}

acpi_status acpi_enable_all_wakeup_gpes(void)
{
	gpe_set_all(true);
	return AE_OK;
}

acpi_status acpi_enable_all_runtime_gpes(void)
{
	gpe_set_all(false);
	return AE_OK;
}
