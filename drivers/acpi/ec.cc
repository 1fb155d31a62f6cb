// The ACPI embedded controller: its two-port protocol as a state machine stepped by the EC's GPE
// and, when no GPE comes, by the waiting task; the EmbeddedControl address space for AML; the
// query methods (_Qxx) run for the events it raises; the boot EC found early from the ECDT.
//
// Locks: `mutex` serialises whole transactions (and the handler list); `lock` (interrupts off)
// serialises state-machine steps between the GPE and the waiting task. Nothing sleeps under
// `lock`; a task that must not sleep busy-waits in 550 us steps instead.
#include "internal.h"
#include "ec.h"
#include <norvo/acpi.h>
#include <norvo/ctype.h>
#include <norvo/hexdump.h>
#include <acpi/acpiosxf.h>
#include <norvo/delay.h>
#include <norvo/dmi.h>
#include <norvo/errno.h>
#include <norvo/ioport.h>
#include <norvo/jiffies.h>
#include <norvo/kernel.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <norvo/string.h>
#include <asm/io.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "acpi."

// A default only: ec_delay starts from it, and the parameter can change the length of an attempt
// at run time.
#define ACPI_EC_DELAY 500	 // ms per transaction attempt
#define ACPI_EC_UDELAY_POLL 550	 // us between polls where a task cannot sleep
#define ACPI_EC_WAIT_US 1000	 // us a sleeping task waits for a GPE before it polls
// With the default delay a dead controller costs about 5 x 500 ms = 2.5 s before ec_poll gives up
// with -ETIME.
#define ACPI_EC_ATTEMPTS 5
#define ACPI_EC_CLEAR_MAX 100
#define ACPI_EC_STORM_THRESHOLD 8
#define ACPI_EC_MAX_ADDRESS 0xFF

#define ACPI_EC_COMMAND_POLL 0x01     // the command byte is written
// Set by advance_transaction and tested by ec_transaction_completed; start_transaction clears it
// together with ACPI_EC_COMMAND_POLL.
#define ACPI_EC_COMMAND_COMPLETE 0x02

// Milliseconds. ec_poll reads it afresh for each attempt, so a new value counts from the next
// attempt on.
unsigned int ec_delay = ACPI_EC_DELAY;
module_param(ec_delay, uint, 0644);
unsigned int ec_storm_threshold = ACPI_EC_STORM_THRESHOLD;
module_param(ec_storm_threshold, uint, 0644);

// Plain booleans set by the DMI callbacks below. They share their prefix with EC_FLAGS_STARTED and
// its kin, which are bit numbers inside ec->flags, so the two kinds must not be mixed in test_bit
// calls.
static bool EC_FLAGS_MSI, EC_FLAGS_VALIDATE_ECDT, EC_FLAGS_SKIP_DSDT_SCAN,
	EC_FLAGS_CLEAR_ON_RESUME, EC_FLAGS_QUERY_HANDSHAKE;

// first_ec serves the callers that name no controller, such as ec_read and the suspend hooks.
// boot_ec is the early instance until acpi_ec_add adopts it and clears the pointer; both may point
// to the same object for a while.
struct acpi_ec *first_ec, *boot_ec;

static u8 ec_port_read(unsigned long port)
{
	return inb((u16)port);
}

static void ec_port_write(u8 value, unsigned long port)
{
	outb(value, (u16)port);
}

static const struct acpi_ec_io ec_ports = { ec_port_read, ec_port_write };
// The port helpers below reach the hardware through this pointer, so the accessors can be swapped
// as a pair; acpi_ec_io_reset puts the real ports back.
const struct acpi_ec_io *acpi_ec_io = &ec_ports;

void acpi_ec_io_reset(void)
{
	acpi_ec_io = &ec_ports;
}

// ---- ports --------------------------------------------------------------------------------------

static u8 acpi_ec_read_status(struct acpi_ec *ec)
{
	// One port, two meanings: a read of command_addr gives the status byte, a write to it issues a
	// command.
	u8 x = acpi_ec_io->read(ec->command_addr);

	pr_debug("ACPI : EC: EC_SC(R) = 0x%2.2x SCI_EVT=%d BURST=%d CMD=%d IBF=%d OBF=%d\n", x,
		 !!(x & ACPI_EC_FLAG_SCI), !!(x & ACPI_EC_FLAG_BURST), !!(x & ACPI_EC_FLAG_CMD),
		 !!(x & ACPI_EC_FLAG_IBF), !!(x & ACPI_EC_FLAG_OBF));
	return x;
}

static u8 acpi_ec_read_data(struct acpi_ec *ec)
{
	u8 x = acpi_ec_io->read(ec->data_addr);

	// The stamp marks the last byte moved. ec_poll compares against it, so a recent step by the
	// GPE holds polling off. It needs a current transaction, unlike the status read.
	ec->curr->timestamp = jiffies;
	pr_debug("ACPI : EC: EC_DATA(R) = 0x%2.2x\n", x);
	return x;
}

static void acpi_ec_write_cmd(struct acpi_ec *ec, u8 command)
{
	pr_debug("ACPI : EC: EC_SC(W) = 0x%2.2x\n", command);
	acpi_ec_io->write(command, ec->command_addr);
	ec->curr->timestamp = jiffies;
}

static void acpi_ec_write_data(struct acpi_ec *ec, u8 data)
{
	pr_debug("ACPI : EC: EC_DATA(W) = 0x%2.2x\n", data);
	acpi_ec_io->write(data, ec->data_addr);
	ec->curr->timestamp = jiffies;
}

static const char *acpi_ec_cmd_string(u8 cmd)
{
	switch (cmd) {
	case 0x80: return "RD_EC";
	case 0x81: return "WR_EC";
	case 0x82: return "BE_EC";
	case 0x83: return "BD_EC";
	case 0x84: return "QR_EC";
	}
	return "UNKNOWN";
}

// ---- the GPE and the references that keep it on ---------------------------------------------------

static bool acpi_ec_started(struct acpi_ec *ec)
{
	// Both bits are set while acpi_ec_stop drains, and that state counts as not started: new
	// transactions are refused while the running one finishes.
	return test_bit(EC_FLAGS_STARTED, &ec->flags) && !test_bit(EC_FLAGS_STOPPED, &ec->flags);
}

static void advance_transaction(struct acpi_ec *ec, bool interrupt);

static bool acpi_ec_gpe_status_set(struct acpi_ec *ec)
{
	// Starts at 0, so a query that fails without filling it in reads as no event.
	acpi_event_status st = 0;

	acpi_get_gpe_status(NULL, (u32)ec->gpe, &st);
	return st & ACPI_EVENT_FLAG_STATUS_SET;
}

// A GPE raised while it was off is not seen as an edge again: one step catches up on it.
static void acpi_ec_poll_quirk(struct acpi_ec *ec)
{
	if (acpi_ec_gpe_status_set(ec)) {
		pr_debug("ACPI : EC: Polling quirk\n");
		advance_transaction(ec, false);
	}
}

static void acpi_ec_submit_request(struct acpi_ec *ec)
{
	// The running driver holds one reference and a transaction adds one, so the count is normally
	// 1 when idle and 2 during a transaction. The GPE is switched on at the step from 0 to 1. The
	// caller holds ec->lock.
	if (ec->reference_count++ == 0) {
		acpi_enable_gpe(NULL, (u32)ec->gpe);
		acpi_ec_poll_quirk(ec);
	}
}

static void acpi_ec_complete_request(struct acpi_ec *ec)
{
	// The count is unsigned, so a decrement at zero would wrap to a huge value and keep the GPE on
	// for good.
	if (!ec->reference_count)
		return;
	// Zero switches the GPE off. One means that just the driver's reference is left, which is the
	// condition acpi_ec_stop sleeps on, hence the wake-up.
	if (--ec->reference_count == 0)
		acpi_disable_gpe(NULL, (u32)ec->gpe);
	else if (ec->reference_count == 1)
		wake_up(&ec->wait);
}

static void acpi_ec_set_storm(struct acpi_ec *ec)
{
	// The handler leaves the GPE off in the hardware from here; its reference stays.
	if (!test_and_set_bit(EC_FLAGS_COMMAND_STORM, &ec->flags))
		pr_debug("ACPI : EC: Polling enabled\n");
}

static void acpi_ec_clear_storm(struct acpi_ec *ec)
{
	if (test_and_clear_bit(EC_FLAGS_COMMAND_STORM, &ec->flags)) {
		// Undoes what the handler did by returning without ACPI_REENABLE_GPE. The poll that
		// follows picks up an event that came in while the GPE was off.
		acpi_finish_gpe(NULL, (u32)ec->gpe);
		acpi_ec_poll_quirk(ec);
		pr_debug("ACPI : EC: Polling disabled\n");
	}
}

// ---- the state machine ---------------------------------------------------------------------------

static void acpi_ec_query_done(struct acpi_ec *ec)
{
	// With the bit clear, the next step that sees SCI_EVT may queue the work again.
	if (test_and_clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags))
		pr_debug("ACPI : EC: Event stopped\n");
}

static void advance_transaction(struct acpi_ec *ec, bool interrupt)
{
	// Each call moves at most one byte, and the caller holds ec->lock. A one-byte register read
	// takes three productive steps: the command goes out once IBF is clear, the address once IBF
	// is clear again, and the data is fetched once OBF is set, which completes it. A step whose
	// flag is not ready changes no index and is simply tried again later.
	struct transaction *t = ec->curr;
	bool wakeup = false;
	u8 status;

	// Cleared before the status is read: an event arriving after the read sets the GPE status
	// again and brings another step, whereas clearing afterwards could wipe it out.
	if (acpi_ec_gpe_status_set(ec))
		acpi_clear_gpe(NULL, (u32)ec->gpe);
	// Read even with no transaction current, because the exit path still has to notice SCI_EVT.
	status = acpi_ec_read_status(ec);
	if (!t)
		goto err;
	if (!(t->flags & ACPI_EC_COMMAND_POLL)) {
		// On machines with this quirk a query is not sent while SCI_EVT is clear. It completes at
		// once with the value 0, which acpi_ec_query reports as -ENODATA.
		if (EC_FLAGS_QUERY_HANDSHAKE && !(status & ACPI_EC_FLAG_SCI) &&
		    t->command == ACPI_EC_COMMAND_QUERY) {
			t->flags |= ACPI_EC_COMMAND_POLL;
			acpi_ec_query_done(ec);
			t->rdata[t->ri++] = 0x00;
			t->flags |= ACPI_EC_COMMAND_COMPLETE;
			pr_debug("ACPI : EC: Command(%s) software completion\n",
				 acpi_ec_cmd_string(t->command));
			wakeup = true;
		} else if (!(status & ACPI_EC_FLAG_IBF)) {
			acpi_ec_write_cmd(ec, t->command);
			// From here on the step works on data bytes; without this flag the command would be
			// written again on the next step.
			t->flags |= ACPI_EC_COMMAND_POLL;
			if (t->command == ACPI_EC_COMMAND_QUERY)
				acpi_ec_query_done(ec);
		} else {
			goto err;
		}
		goto out;
	}
	// Writes go before reads, so the address of a register read is out before the machine starts
	// to wait for OBF.
	if (t->wlen > t->wi) {
		if (status & ACPI_EC_FLAG_IBF)
			goto err;
		acpi_ec_write_data(ec, t->wdata[t->wi++]);
	} else if (t->rlen > t->ri) {
		if (!(status & ACPI_EC_FLAG_OBF))
			goto err;
		t->rdata[t->ri++] = acpi_ec_read_data(ec);
		if (t->rlen == t->ri) {
			t->flags |= ACPI_EC_COMMAND_COMPLETE;
			if (t->command == ACPI_EC_COMMAND_QUERY)
				pr_debug("ACPI : EC: Command(%s) hardware completion\n",
					 acpi_ec_cmd_string(t->command));
			wakeup = true;
		}
	} else if (!(status & ACPI_EC_FLAG_IBF)) {
		// Nothing is left to move, but a write counts as done only when the EC has emptied its
		// input buffer. A step that comes after completion may also land here and just sets the
		// same flag again.
		t->flags |= ACPI_EC_COMMAND_COMPLETE;
		wakeup = true;
	}
	goto out;
err:
	// A GPE that finds nothing to do, again and again within one transaction, is a storm:
	// the transaction goes on by polling alone.
	if (!(status & ACPI_EC_FLAG_SCI) && interrupt && t) {
		// The count stops at the threshold. With a threshold of 8, the eighth empty interrupt
		// turns the storm on, and acpi_ec_transaction_unlocked later recognises the case by the
		// equal value.
		if (t->irq_count < ec_storm_threshold)
			++t->irq_count;
		if (t->irq_count == ec_storm_threshold)
			acpi_ec_set_storm(ec);
	}
out:
	// QUERY_PENDING lets one queued query stand for repeated sightings of SCI_EVT. When this very
	// step sent the query command, the bit was just cleared while status still shows SCI_EVT, so a
	// follow-up query is queued; it fetches the next event or finds 0.
	if ((status & ACPI_EC_FLAG_SCI) && !test_and_set_bit(EC_FLAGS_QUERY_PENDING, &ec->flags)) {
		pr_debug("ACPI : EC: Event started\n");
		schedule_work(&ec->work);
	}
	// Steps taken by the waiting task need no wake-up, since that task checks for completion
	// itself on its next pass.
	if (wakeup && interrupt)
		wake_up(&ec->wait);
}

static void start_transaction(struct acpi_ec *ec)
{
	// Resetting both indexes replays the transaction from its command byte, which is what makes a
	// restart from ec_poll possible; bytes read earlier are overwritten from index 0. The caller
	// holds ec->lock and has set ec->curr.
	ec->curr->irq_count = ec->curr->wi = ec->curr->ri = 0;
	ec->curr->flags = 0;
	ec->curr->timestamp = jiffies;
	advance_transaction(ec, false);
}

static bool ec_transaction_completed(struct acpi_ec *ec)
{
	unsigned long flags;
	bool ret;

	spin_lock_irqsave(&ec->lock, flags);
	// Tested under the lock, so the flag is seen after the whole step that set it, data byte
	// included.
	ret = ec->curr && (ec->curr->flags & ACPI_EC_COMMAND_COMPLETE);
	spin_unlock_irqrestore(&ec->lock, flags);
	return ret;
}

static int ec_poll(struct acpi_ec *ec)
{
	unsigned long flags;

	// Each attempt lasts about ec_delay ms and then starts the transaction over. The return value
	// is 0 as soon as completion is seen, or -ETIME.
	for (int repeat = 0; repeat < ACPI_EC_ATTEMPTS; repeat++) {
		unsigned long delay = jiffies + msecs_to_jiffies(ec_delay);
		unsigned long usecs = ACPI_EC_UDELAY_POLL;

		do {
			// Sleeping needs interrupts on; with them off, or with the MSI quirk set, the task
			// spins with udelay instead.
			if (!irqs_disabled() && !EC_FLAGS_MSI) {
				usecs = ACPI_EC_WAIT_US;
				if (wait_event_timeout(ec->wait, ec_transaction_completed(ec),
						       usecs_to_jiffies(usecs)))
					return 0;
			} else {
				udelay(ACPI_EC_UDELAY_POLL);
				if (ec_transaction_completed(ec))
					return 0;
			}
			spin_lock_irqsave(&ec->lock, flags);
			// Step by hand only if no byte has moved for a whole wait period. While the GPE drives
			// the transaction the stamp stays fresh and the task leaves the ports alone.
			if (time_after(jiffies, ec->curr->timestamp + usecs_to_jiffies(usecs)))
				advance_transaction(ec, false);
			spin_unlock_irqrestore(&ec->lock, flags);
		} while (time_before(jiffies, delay));
		// No restart after the last attempt: nothing is left half-written in the EC.
		if (repeat == ACPI_EC_ATTEMPTS - 1)
			break;
		pr_debug("ACPI : EC: controller reset, restart transaction\n");
		spin_lock_irqsave(&ec->lock, flags);
		start_transaction(ec);
		spin_unlock_irqrestore(&ec->lock, flags);
	}
	return -ETIME;
}

static int acpi_ec_transaction_unlocked(struct acpi_ec *ec, struct transaction *t)
{
	unsigned long flags;
	int ret;

	// The caller holds ec->mutex; the name refers to that, as ec->lock is taken here.
	if (EC_FLAGS_MSI)
		udelay(ACPI_EC_UDELAY_POLL);
	spin_lock_irqsave(&ec->lock, flags);
	// Checked under the same lock under which acpi_ec_stop sets STOPPED. A transaction therefore
	// either takes its reference first and is waited for, or is turned away with -EINVAL.
	if (!acpi_ec_started(ec)) {
		spin_unlock_irqrestore(&ec->lock, flags);
		return -EINVAL;
	}
	// Taken before ec->curr is set: if this switches the GPE on, the catch-up step finds no
	// transaction and looks at events alone.
	acpi_ec_submit_request(ec);
	ec->curr = t;
	pr_debug("ACPI : EC: Command(%s) started\n", acpi_ec_cmd_string(t->command));
	start_transaction(ec);
	spin_unlock_irqrestore(&ec->lock, flags);

	ret = ec_poll(ec);

	spin_lock_irqsave(&ec->lock, flags);
	// This transaction ran into the storm limit, so the GPE comes back on now that the transaction
	// is over.
	if (t->irq_count == ec_storm_threshold)
		acpi_ec_clear_storm(ec);
	pr_debug("ACPI : EC: Command(%s) stopped\n", acpi_ec_cmd_string(t->command));
	// t usually lives on the caller's stack. The pointer must be gone before the lock is dropped,
	// or a later GPE would step a dead transaction.
	ec->curr = NULL;
	acpi_ec_complete_request(ec);
	spin_unlock_irqrestore(&ec->lock, flags);
	return ret;
}

int acpi_ec_transaction(struct acpi_ec *ec, struct transaction *t)
{
	u32 glk = 0;
	int status;

	// A length without a buffer is rejected before any port is touched. A zero length with a NULL
	// buffer is fine.
	if (!ec || !t || (t->wlen && !t->wdata) || (t->rlen && !t->rdata))
		return -EINVAL;
	// A read that fails later leaves zeros for the bytes it did not get, not stale data.
	if (t->rdata)
		memset(t->rdata, 0, t->rlen);
	mutex_lock(&ec->mutex);
	// Needed where firmware shares the EC with the system, as _GLK reports. The wait is limited to
	// 1000 ms and a failure gives -ENODEV with nothing sent.
	if (ec->global_lock && ACPI_FAILURE(acpi_acquire_global_lock(1000, &glk))) {
		status = -ENODEV;
		goto unlock;
	}
	status = acpi_ec_transaction_unlocked(ec, t);
	if (test_bit(EC_FLAGS_COMMAND_STORM, &ec->flags))
		msleep(1);
	if (ec->global_lock)
		acpi_release_global_lock(glk);
unlock:
	mutex_unlock(&ec->mutex);
	return status;
}

static int acpi_ec_burst_enable(struct acpi_ec *ec)
{
	u8 d;
	// The initialisers are positional: the seventh and eighth are wlen and rlen. Here the EC
	// answers with one byte, which is read to finish the command and then dropped.
	struct transaction t = { NULL, &d, 0, ACPI_EC_BURST_ENABLE, 0, 0, 0, 1, 0, 0 };

	return acpi_ec_transaction(ec, &t);
}

static int acpi_ec_burst_disable(struct acpi_ec *ec)
{
	struct transaction t = { NULL, NULL, 0, ACPI_EC_BURST_DISABLE, 0, 0, 0, 0, 0, 0 };

	// The EC may have left burst mode on its own; then there is nothing to send and the result is
	// 0.
	return (acpi_ec_read_status(ec) & ACPI_EC_FLAG_BURST) ? acpi_ec_transaction(ec, &t) : 0;
}

int acpi_ec_read(struct acpi_ec *ec, u8 address, u8 *data)
{
	u8 d;
	struct transaction t = { &address, &d, 0, ACPI_EC_COMMAND_READ, 0, 0, 1, 1, 0, 0 };
	int result = acpi_ec_transaction(ec, &t);

	*data = d;
	return result;
}

int acpi_ec_write(struct acpi_ec *ec, u8 address, u8 data)
{
	// The order on the wire: the register address first, then its new value.
	u8 wdata[2] = { address, data };
	struct transaction t = { wdata, NULL, 0, ACPI_EC_COMMAND_WRITE, 0, 0, 2, 0, 0, 0 };

	return acpi_ec_transaction(ec, &t);
}

int ec_read(u8 addr, u8 *val)
{
	// The result goes through a local, so *val keeps its old content when the read fails.
	u8 temp = 0;
	int err;

	if (!first_ec)
		return -ENODEV;
	err = acpi_ec_read(first_ec, addr, &temp);
	if (!err)
		*val = temp;
	return err;
}

int ec_write(u8 addr, u8 val)
{
	return first_ec ? acpi_ec_write(first_ec, addr, val) : -ENODEV;
}

int ec_transaction(u8 command, const u8 *wdata, unsigned wdata_len, u8 *rdata,
		   unsigned rdata_len)
{
	struct transaction t = {};

	if (!first_ec)
		return -ENODEV;
	// The lengths and indexes in struct transaction are bytes. Without this check a length of 256
	// would be cut to 0 by the casts below.
	if (wdata_len > 255 || rdata_len > 255)
		return -EINVAL;
	t.command = command;
	t.wdata = wdata;
	t.rdata = rdata;
	t.wlen = (u8)wdata_len;
	t.rlen = (u8)rdata_len;
	return acpi_ec_transaction(first_ec, &t);
}

acpi_handle ec_get_handle(void)
{
	return first_ec ? first_ec->handle : NULL;
}

// ---- the GPE handler -------------------------------------------------------------------------------

u32 acpi_ec_gpe_handler(acpi_handle, u32, void *data)
{
	struct acpi_ec *ec = (struct acpi_ec *)data;
	unsigned long flags;
	bool storm;

	spin_lock_irqsave(&ec->lock, flags);
	advance_transaction(ec, true);
	// Sampled under the lock right after the step, so the interrupt that reaches the threshold
	// already leaves the GPE off. acpi_ec_clear_storm switches it on again.
	storm = test_bit(EC_FLAGS_COMMAND_STORM, &ec->flags);
	spin_unlock_irqrestore(&ec->lock, flags);
	return storm ? ACPI_INTERRUPT_HANDLED : ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

// ---- queries ----------------------------------------------------------------------------------------

static void acpi_ec_query_handler_release(struct kref *kref)
{
	kfree(container_of(kref, struct acpi_ec_query_handler, kref));
}

int acpi_ec_add_query_handler(struct acpi_ec *ec, u8 query_bit, acpi_handle handle,
			      acpi_ec_query_func func, void *data)
{
	// The handler starts with one reference, owned by the list; a queued run takes its own.
	// list_add puts it at the head, so of two handlers with the same query_bit the later one is
	// found first.
	struct acpi_ec_query_handler *h;

	h = (struct acpi_ec_query_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	h->query_bit = query_bit;
	h->handle = handle;
	h->func = func;
	h->data = data;
	kref_init(&h->kref);
	mutex_lock(&ec->mutex);
	list_add(&h->node, &ec->list);
	mutex_unlock(&ec->mutex);
	return 0;
}

static void acpi_ec_remove_query_handlers(struct acpi_ec *ec, bool remove_all, u8 query_bit)
{
	struct acpi_ec_query_handler *h, *tmp;
	// Matches are unhooked under the mutex and released outside it. One that a queued run still
	// uses outlives this call until acpi_ec_run drops its reference.
	LIST_HEAD(free_list);

	mutex_lock(&ec->mutex);
	list_for_each_entry_safe(h, tmp, &ec->list, node)
		if (remove_all || query_bit == h->query_bit)
			list_move(&h->node, &free_list);
	mutex_unlock(&ec->mutex);
	list_for_each_entry_safe(h, tmp, &free_list, node) {
		list_del(&h->node);
		kref_put(&h->kref, acpi_ec_query_handler_release);
	}
}

void acpi_ec_remove_query_handler(struct acpi_ec *ec, u8 query_bit)
{
	acpi_ec_remove_query_handlers(ec, false, query_bit);
}

// One queued run of a handler. It holds a reference on the handler, and acpi_ec_run frees it.
struct acpi_ec_query {
	struct acpi_ec_query_handler *handler;
	u8 value;
};

static void acpi_ec_run(void *cxt)
{
	struct acpi_ec_query *q = (struct acpi_ec_query *)cxt;
	struct acpi_ec_query_handler *h = q->handler;

	pr_debug("ACPI : EC: Query(0x%02x) started\n", q->value);
	// Runs without ec->mutex, which matters because a query method may itself access EC registers
	// and so need that mutex. A native func takes precedence over the AML method.
	if (h->func)
		h->func(h->data);
	else if (h->handle)
		acpi_evaluate_object(h->handle, NULL, NULL, NULL);
	pr_debug("ACPI : EC: Query(0x%02x) stopped\n", q->value);
	kref_put(&h->kref, acpi_ec_query_handler_release);
	kfree(q);
}

static int acpi_ec_query(struct acpi_ec *ec, u8 *data)
{
	u8 value = 0;
	struct transaction t = { NULL, &value, 0, ACPI_EC_COMMAND_QUERY, 0, 0, 0, 1, 0, 0 };
	struct acpi_ec_query_handler *h;
	// The transaction takes and releases ec->mutex itself, so the handler list can be locked only
	// afterwards.
	int result = acpi_ec_transaction(ec, &t);

	if (result)
		return result;
	if (data)
		*data = value;
	// The EC answers 0 when no event is waiting. A caller that passed data has already been given
	// that 0.
	if (!value)
		return -ENODATA;
	mutex_lock(&ec->mutex);
	list_for_each_entry(h, &ec->list, node) {
		struct acpi_ec_query *q;

		if (h->query_bit != value)
			continue;
		q = (struct acpi_ec_query *)kzalloc(sizeof(*q), GFP_KERNEL);
		if (!q) {
			result = -ENOMEM;
			break;
		}
		// Taken while the list is still locked, so that the handler cannot be freed between being
		// found and being run.
		kref_get(&h->kref);
		q->handler = h;
		q->value = value;
		if (ACPI_FAILURE(acpi_os_execute(h->func ? OSL_NOTIFY_HANDLER : OSL_GPE_HANDLER,
						 acpi_ec_run, q))) {
			// Nothing was queued, so the reference and the allocation that acpi_ec_run would have
			// dropped are given back here.
			kref_put(&h->kref, acpi_ec_query_handler_release);
			kfree(q);
			result = -EBUSY;
		}
		// One event runs one handler. If none matches, the loop just ends and the result stays 0.
		break;
	}
	mutex_unlock(&ec->mutex);
	return result;
}

static void acpi_ec_event_handler(struct work_struct *work)
{
	struct acpi_ec *ec = container_of(work, struct acpi_ec, work);

	// One event for each run of the work; advance_transaction queues it again if SCI_EVT shows
	// that more are waiting.
	acpi_ec_query(ec, NULL);
}

static void acpi_ec_clear(struct acpi_ec *ec)
{
	int i;
	u8 value = 0;

	// Stops at the first error or at the value 0. The limit keeps a controller that reports events
	// without end from hanging the caller.
	for (i = 0; i < ACPI_EC_CLEAR_MAX; i++)
		if (acpi_ec_query(ec, &value) || !value)
			break;
	if (i == ACPI_EC_CLEAR_MAX)
		pr_warn("ACPI : EC: Warning: Maximum of %d stale EC events cleared\n", i);
	else
		pr_info("ACPI : EC: %d stale EC events cleared\n", i);
}

// ---- the EmbeddedControl region ---------------------------------------------------------------------

acpi_status acpi_ec_space_handler(u32 function, acpi_physical_address address, u32 bits,
				  u64 *value64, void *handler_context, void *)
{
	struct acpi_ec *ec = (struct acpi_ec *)handler_context;
	// A 32-bit access becomes 4 byte transfers; 12 bits would give 1 here, but is refused below
	// because it is not a multiple of 8.
	u32 bytes = bits / 8;
	u8 *value = (u8 *)value64;
	int result = 0;

	// The whole access stays inside the 256 registers, and inside the value it fills.
	if (address > ACPI_EC_MAX_ADDRESS || !value || !ec || !bytes || bits % 8 ||
	    bytes > sizeof(*value64) || address + bytes - 1 > ACPI_EC_MAX_ADDRESS)
		return AE_BAD_PARAMETER;
	if (function != ACPI_READ && function != ACPI_WRITE)
		return AE_BAD_PARAMETER;
	// Clears the bytes above a narrow read, since the loop fills just the ones asked for.
	if (function == ACPI_READ)
		*value64 = 0;
	// Burst mode spans the loop when several bytes follow one another. Its result is ignored:
	// without burst the bytes still go one by one.
	if (EC_FLAGS_MSI || bits > 8)
		acpi_ec_burst_enable(ec);
	// The lowest address goes to the first byte in memory. On a little-endian machine a 16-bit
	// read at 0x10 puts register 0x10 in bits 0-7 and 0x11 in bits 8-15.
	for (u32 i = 0; i < bytes; i++, address++, value++)
		result = function == ACPI_READ ? acpi_ec_read(ec, (u8)address, value)
					       : acpi_ec_write(ec, (u8)address, *value);
	if (EC_FLAGS_MSI || bits > 8)
		acpi_ec_burst_disable(ec);
	switch (result) {
	case -EINVAL:
		return AE_BAD_PARAMETER;
	case -ENODEV:
		return AE_NOT_FOUND;
	case -ETIME:
		return AE_TIME;
	default:
		return AE_OK;
	}
}

// ---- start and stop ----------------------------------------------------------------------------

static void acpi_ec_start(struct acpi_ec *ec, bool resuming)
{
	unsigned long flags;

	spin_lock_irqsave(&ec->lock, flags);
	// A second call changes nothing, which the resume path relies on: it starts the EC early and
	// then again.
	if (!test_and_set_bit(EC_FLAGS_STARTED, &ec->flags)) {
		pr_debug("ACPI : EC: Starting EC\n");
		// Suspend keeps the driver's reference, so taking another on resume would leave the count
		// one too high and a later stop would wait for ever.
		if (!resuming) {
			acpi_ec_submit_request(ec);
			pr_debug("ACPI : EC: %lu: Increase driver\n", ec->reference_count);
		}
		pr_info("ACPI : EC: EC started\n");
	}
	spin_unlock_irqrestore(&ec->lock, flags);
}

static bool acpi_ec_stopped(struct acpi_ec *ec)
{
	unsigned long flags;
	bool flushed;

	spin_lock_irqsave(&ec->lock, flags);
	// What remains at 1 is the driver's own reference, so no transaction is in flight.
	flushed = ec->reference_count <= 1;
	spin_unlock_irqrestore(&ec->lock, flags);
	return flushed;
}

static void acpi_ec_stop(struct acpi_ec *ec, bool suspending)
{
	unsigned long flags;

	spin_lock_irqsave(&ec->lock, flags);
	if (acpi_ec_started(ec)) {
		pr_debug("ACPI : EC: Stopping EC\n");
		// New transactions fail from here on, so the count can only fall while the loop below
		// waits.
		set_bit(EC_FLAGS_STOPPED, &ec->flags);
		// wait_event sleeps and tests a condition that takes the same lock, so the lock has to be
		// let go first. The wake-up comes from acpi_ec_complete_request.
		spin_unlock_irqrestore(&ec->lock, flags);
		wait_event(ec->wait, acpi_ec_stopped(ec));
		spin_lock_irqsave(&ec->lock, flags);
		// For suspend the reference stays and with it the GPE; otherwise dropping it switches the
		// GPE off.
		if (!suspending) {
			acpi_ec_complete_request(ec);
			pr_debug("ACPI : EC: %lu: Decrease driver\n", ec->reference_count);
		}
		// Both bits go in one locked section, which leaves the state acpi_ec_start expects.
		clear_bit(EC_FLAGS_STARTED, &ec->flags);
		clear_bit(EC_FLAGS_STOPPED, &ec->flags);
		pr_info("ACPI : EC: EC stopped\n");
	}
	spin_unlock_irqrestore(&ec->lock, flags);
}

void acpi_ec_block_transactions(void)
{
	struct acpi_ec *ec = first_ec;

	if (!ec)
		return;
	// Waits for a transaction already under way and keeps others from starting until the EC is
	// marked as stopped.
	mutex_lock(&ec->mutex);
	acpi_ec_stop(ec, true);
	mutex_unlock(&ec->mutex);
}

void acpi_ec_unblock_transactions_early(void)
{
	if (first_ec)
		acpi_ec_start(first_ec, true);
}

void acpi_ec_unblock_transactions(void)
{
	if (!first_ec)
		return;
	// Has no effect if the early call already started the EC; what is left then is draining stale
	// events on machines that need it.
	acpi_ec_start(first_ec, true);
	if (EC_FLAGS_CLEAR_ON_RESUME)
		acpi_ec_clear(first_ec);
}

// ---- the device ---------------------------------------------------------------------------------

static struct acpi_ec *make_acpi_ec(void)
{
	// Zeroed memory gives a reference count of 0, so the first request switches the GPE on. The
	// caller owns the object.
	struct acpi_ec *ec = (struct acpi_ec *)kzalloc(sizeof(*ec), GFP_KERNEL);

	if (!ec)
		return NULL;
	// No query runs before the EC's handlers are in place.
	ec->flags = 1ul << EC_FLAGS_QUERY_PENDING;
	mutex_init(&ec->mutex);
	init_waitqueue_head(&ec->wait);
	INIT_LIST_HEAD(&ec->list);
	spin_lock_init(&ec->lock);
	INIT_WORK(&ec->work, acpi_ec_event_handler);
	return ec;
}

// Carries the count between callbacks, since the position among the I/O resources alone tells the
// two ports apart.
struct ec_ports_walk {
	struct acpi_ec *ec;
	int seen;
};

static acpi_status ec_parse_io_ports(struct acpi_resource *resource, void *context)
{
	struct ec_ports_walk *w = (struct ec_ports_walk *)context;

	if (resource->type != ACPI_RESOURCE_TYPE_IO)
		return AE_OK;
	// The data port comes first, then the command port.
	switch (w->seen++) {
	case 0:
		w->ec->data_addr = resource->data.io.minimum;
		return AE_OK;
	case 1:
		w->ec->command_addr = resource->data.io.minimum;
		return AE_OK;
	default:
		return AE_CTRL_TERMINATE;
	}
}

static acpi_status ec_parse_device(acpi_handle handle, u32, void *context, void **)
{
	struct acpi_ec *ec = (struct acpi_ec *)context;
	// Success is AE_CTRL_TERMINATE, not AE_OK, so that a device search ends at the first usable
	// EC; acpi_ec_add tests for the same code. ec->handle is set last and can thus serve as the
	// mark of a complete parse.
	struct ec_ports_walk w = { ec, 0 };
	acpi_status status;
	u64 tmp = 0;

	status = acpi_walk_resources(handle, "_CRS", ec_parse_io_ports, &w);
	if (ACPI_FAILURE(status))
		return status;
	// Both ports or none: a controller reached through one port only is no EC.
	if (w.seen < 2)
		return AE_BAD_DATA;
	status = acpi_scan_eval_integer(handle, "_GPE", &tmp);
	if (ACPI_FAILURE(status))
		return status;
	ec->gpe = (unsigned long)tmp;
	// _GLK is optional. Without this reset its absence would leave the _GPE number in tmp and
	// switch the global lock on by mistake.
	tmp = 0;
	acpi_scan_eval_integer(handle, "_GLK", &tmp);
	ec->global_lock = tmp;
	ec->handle = handle;
	return AE_CTRL_TERMINATE;
}

static acpi_status acpi_ec_register_query_methods(acpi_handle handle, u32, void *context, void **)
{
	// The ACPI core allocates the name buffer, and it is freed here once copied. AE_OK is returned
	// in all cases so that the walk goes on to the remaining methods.
	struct acpi_buffer b = { ACPI_ALLOCATE_BUFFER, NULL };
	struct acpi_ec *ec = (struct acpi_ec *)context;
	char node_name[5];
	unsigned int value;

	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_SINGLE_NAME, &b)))
		return AE_OK;
	memcpy(node_name, b.pointer, 4);
	node_name[4] = '\0';
	kfree(b.pointer);
	if (node_name[0] == '_' && node_name[1] == 'Q' && isxdigit(node_name[2]) &&
	    isxdigit(node_name[3])) {
		// The name gives the query value in hex: _Q1C becomes 1 * 16 + 12 = 28, that is 0x1C.
		value = (unsigned int)(hex_to_bin(node_name[2]) * 16 + hex_to_bin(node_name[3]));
		acpi_ec_add_query_handler(ec, (u8)value, handle, NULL, NULL);
	}
	return AE_OK;
}

static int ec_install_handlers(struct acpi_ec *ec)
{
	acpi_status status;

	// Lets acpi_ec_add call this for a boot EC that is already running without installing the
	// handlers twice.
	if (test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return 0;
	status = acpi_install_gpe_handler(NULL, (u32)ec->gpe, ACPI_GPE_EDGE_TRIGGERED,
					  acpi_ec_gpe_handler, ec);
	if (ACPI_FAILURE(status))
		return -ENODEV;
	// The GPE handler is in place by now, as starting enables the GPE. The region handler comes
	// after, because installing it can run _REG, whose AML may already access the EC.
	acpi_ec_start(ec, false);
	status = acpi_install_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC,
						    acpi_ec_space_handler, NULL, ec);
	if (ACPI_FAILURE(status)) {
		// Tolerated with a message: the EC keeps running and counts as installed. Other failures
		// undo the two steps above in reverse order.
		if (status == AE_NOT_FOUND) {
			pr_err("ACPI : EC: Fail in evaluating the _REG object of EC device. Broken bios is suspected.\n");
		} else {
			acpi_ec_stop(ec, false);
			acpi_remove_gpe_handler(NULL, (u32)ec->gpe, acpi_ec_gpe_handler);
			return -ENODEV;
		}
	}
	set_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
	return 0;
}

// node_gone: the EC's namespace node was deleted, and its region handler with it; its handle
// must not be used again.
static void ec_remove_handlers(struct acpi_ec *ec, bool node_gone)
{
	if (!test_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags))
		return;
	// Comes first, so that transactions have drained and the GPE is off before its handler is
	// removed.
	acpi_ec_stop(ec, false);
	if (!node_gone &&
	    ACPI_FAILURE(acpi_remove_address_space_handler(ec->handle, ACPI_ADR_SPACE_EC,
							   acpi_ec_space_handler)))
		pr_err("ACPI : EC: failed to remove space handler\n");
	if (ACPI_FAILURE(acpi_remove_gpe_handler(NULL, (u32)ec->gpe, acpi_ec_gpe_handler)))
		pr_err("ACPI : EC: failed to remove gpe handler\n");
	clear_bit(EC_FLAGS_HANDLERS_INSTALLED, &ec->flags);
	// A query the last event queued runs no more against a controller that is gone.
	cancel_work_sync(&ec->work);
}

static void acpi_ec_release_ports(struct acpi_ec *ec)
{
	if (ec->data_port_held)
		release_region(ec->data_addr, 1);
	if (ec->cmd_port_held)
		release_region(ec->command_addr, 1);
	// Cleared so that a second call does not release regions that someone else may have taken
	// since.
	ec->data_port_held = ec->cmd_port_held = false;
}

static int acpi_ec_add(struct acpi_device *device)
{
	struct acpi_ec *ec;
	int ret;

	strcpy(device->pnp.device_name, "Embedded Controller");
	strcpy(device->pnp.device_class, "embedded_controller");
	// The early instance is adopted if it names this device, or if it still has the root as a
	// placeholder because the path in the ECDT did not resolve. It then belongs to this device, so
	// boot_ec is cleared.
	if (boot_ec && (boot_ec->handle == device->handle || boot_ec->handle == ACPI_ROOT_OBJECT)) {
		ec = boot_ec;
		boot_ec = NULL;
	} else {
		ec = make_acpi_ec();
		if (!ec)
			return -ENOMEM;
	}
	if (ec_parse_device(device->handle, 0, ec, NULL) != AE_CTRL_TERMINATE) {
		// The global must let go of the object before it is freed, since ec_read and others follow
		// it.
		if (first_ec == ec)
			first_ec = NULL;
		ec_remove_handlers(ec, false);
		acpi_ec_remove_query_handlers(ec, true, 0);
		kfree(ec);
		return -EINVAL;
	}
	// Depth 1 takes the methods directly below the EC and none of those further down.
	acpi_walk_namespace(ACPI_TYPE_METHOD, ec->handle, 1, acpi_ec_register_query_methods, NULL,
			    ec, NULL);
	if (!first_ec)
		first_ec = ec;
	device->driver_data = ec;
	// A port claimed elsewhere brings just a warning; whether the claim succeeded is kept for
	// acpi_ec_release_ports.
	ec->data_port_held = request_region(ec->data_addr, 1, "EC data") != NULL;
	if (!ec->data_port_held)
		pr_warn("Could not request EC data io port 0x%lx\n", ec->data_addr);
	ec->cmd_port_held = request_region(ec->command_addr, 1, "EC cmd") != NULL;
	if (!ec->cmd_port_held)
		pr_warn("Could not request EC cmd io port 0x%lx\n", ec->command_addr);
	pr_info("ACPI : EC: GPE = 0x%lx, I/O: command/status = 0x%lx, data = 0x%lx\n", ec->gpe,
		ec->command_addr, ec->data_addr);
	ret = ec_install_handlers(ec);
	if (ret) {
		// Nothing of a controller that cannot run is left behind.
		acpi_ec_release_ports(ec);
		acpi_ec_remove_query_handlers(ec, true, 0);
		if (first_ec == ec)
			first_ec = NULL;
		device->driver_data = NULL;
		kfree(ec);
		return ret;
	}
	acpi_walk_dep_device_list(ec->handle);
	// The query handlers are registered by now, so SCI_EVT may queue work. An event that is still
	// waiting shows in the status byte and is picked up by the next step.
	clear_bit(EC_FLAGS_QUERY_PENDING, &ec->flags);
	if (EC_FLAGS_CLEAR_ON_RESUME)
		acpi_ec_clear(ec);
	return 0;
}

static int acpi_ec_remove(struct acpi_device *device)
{
	struct acpi_ec *ec;

	if (!device)
		return -EINVAL;
	ec = (struct acpi_ec *)acpi_driver_data(device);
	if (!ec)
		return 0;
	// The order matters: stop the EC and its work, let queued runs finish, then drop the handlers,
	// the ports and at last the object those runs depend on.
	ec_remove_handlers(ec, device->handle == INVALID_ACPI_HANDLE);
	// Query calls already queued finish before their handlers go.
	acpi_os_wait_events_complete();
	acpi_ec_remove_query_handlers(ec, true, 0);
	acpi_ec_release_ports(ec);
	device->driver_data = NULL;
	if (ec == first_ec)
		first_ec = NULL;
	kfree(ec);
	return 0;
}

// ---- the boot EC ------------------------------------------------------------------------------------

static int ec_flag_msi(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected MSI hardware, enabling workarounds.\n");
	EC_FLAGS_MSI = true;
	EC_FLAGS_VALIDATE_ECDT = true;
	// As in the callbacks below, returning 0 lets dmi_check_system go on, so one machine can
	// collect several quirks.
	return 0;
}

static int ec_validate_ecdt(const struct dmi_system_id *)
{
	EC_FLAGS_VALIDATE_ECDT = true;
	return 0;
}

static int ec_skip_dsdt_scan(const struct dmi_system_id *)
{
	EC_FLAGS_SKIP_DSDT_SCAN = true;
	return 0;
}

static int ec_enlarge_storm_threshold(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Setting the EC GPE storm threshold to 20\n");
	// Replaces the module parameter's value as well, since both use the same variable.
	ec_storm_threshold = 20;
	return 0;
}

static int ec_clear_on_resume(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected system needing EC poll on resume.\n");
	EC_FLAGS_CLEAR_ON_RESUME = true;
	return 0;
}

static int ec_flag_query_handshake(const struct dmi_system_id *)
{
	pr_debug("ACPI : EC: Detected the EC firmware requiring QR_EC issued when SCI_EVT set\n");
	EC_FLAGS_QUERY_HANDSHAKE = true;
	return 0;
}

// #v1 turns the argument into text for the entry's label; the match itself uses the argument
// unchanged.
#define EC_QUIRK1(fn, f1, v1) { fn, #v1, { DMI_MATCH(f1, v1) } }
#define EC_QUIRK2(fn, f1, v1, f2, v2) { fn, v1 " " v2, { DMI_MATCH(f1, v1), DMI_MATCH(f2, v2) } }

// An entry applies when all of its matches hold, and the empty entry at the end stops the scan.
static const struct dmi_system_id ec_dmi_table[] = {
	EC_QUIRK2(ec_skip_dsdt_scan, DMI_BIOS_VENDOR, "COMPAL", DMI_BOARD_NAME, "JFL92"),
	EC_QUIRK2(ec_skip_dsdt_scan, DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME,
		  "HP Folio 13"),
	EC_QUIRK1(ec_flag_msi, DMI_BIOS_VENDOR, "Micro-Star"),
	EC_QUIRK1(ec_flag_msi, DMI_SYS_VENDOR, "Micro-Star"),
	EC_QUIRK1(ec_flag_msi, DMI_CHASSIS_VENDOR, "MICRO-Star"),
	EC_QUIRK1(ec_flag_msi, DMI_CHASSIS_VENDOR, "MICRO-STAR"),
	EC_QUIRK2(ec_flag_msi, DMI_SYS_VENDOR, "Quanta", DMI_PRODUCT_NAME, "TW8/SW8/DW8"),
	EC_QUIRK2(ec_flag_msi, DMI_SYS_VENDOR, "Quanta", DMI_PRODUCT_NAME, "TW9/SW9"),
	EC_QUIRK2(ec_flag_msi, DMI_SYS_VENDOR, "CLEVO CO.", DMI_PRODUCT_NAME, "W35_37ET"),
	EC_QUIRK1(ec_validate_ecdt, DMI_BIOS_VENDOR, "ASUS"),
	EC_QUIRK1(ec_validate_ecdt, DMI_BOARD_VENDOR, "ASUSTeK Computer Inc."),
	EC_QUIRK2(ec_validate_ecdt, DMI_SYS_VENDOR, "ASUSTek Computer Inc.", DMI_PRODUCT_NAME,
		  "L4R"),
	EC_QUIRK2(ec_enlarge_storm_threshold, DMI_SYS_VENDOR, "CLEVO Co.", DMI_PRODUCT_NAME,
		  "M720T/M730T"),
	EC_QUIRK1(ec_clear_on_resume, DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."),
	EC_QUIRK1(ec_flag_query_handshake, DMI_SYS_VENDOR, "Acer"),
	{}
};

// The ECDT as the firmware lays it out: the two ports, the GPE and the EC's namepath.
struct acpi_table_ecdt {
	struct acpi_table_header header;
	struct acpi_generic_address control;
	struct acpi_generic_address data;
	u32 uid;
	u8 gpe;
	// First byte of a string that runs on to the end of the table, so its room comes from
	// header.length and not from sizeof.
	char id[1];
} __packed;

int acpi_ec_ecdt_probe(void)
{
	struct acpi_table_header *hdr = NULL;
	struct acpi_ec *saved_ec = NULL;
	acpi_status status;

	// Returns 0 if the EC is running at the end. -ENODEV need not mean that boot_ec is gone: on
	// the path that leaves installation for later it stays set, while the error path clears it.
	boot_ec = make_acpi_ec();
	if (!boot_ec)
		return -ENOMEM;
	// Has to come before the quirk flags are tested below, as its callbacks set them.
	dmi_check_system(ec_dmi_table);
	status = acpi_get_table("ECDT", 1, &hdr);
	if (ACPI_SUCCESS(status) && hdr && hdr->length >= sizeof(struct acpi_table_ecdt)) {
		const struct acpi_table_ecdt *ecdt = (const struct acpi_table_ecdt *)hdr;
		// The fixed part is 36 + 12 + 12 + 4 + 1 = 65 bytes, so a table of 80 bytes leaves 15 for
		// the path with its terminator.
		u32 idlen = hdr->length - offsetof(struct acpi_table_ecdt, id);
		char path[64];

		pr_info("ACPI : EC: EC description table is found, configuring boot EC\n");
		boot_ec->command_addr = (unsigned long)ecdt->control.address;
		boot_ec->data_addr = (unsigned long)ecdt->data.address;
		boot_ec->gpe = ecdt->gpe;
		// The fallback when the path does not resolve; acpi_ec_add accepts it as a match for the
		// device it is given.
		boot_ec->handle = ACPI_ROOT_OBJECT;
		// The namepath ends inside the table, or is not used.
		if (idlen >= sizeof(path))
			idlen = sizeof(path) - 1;
		memcpy(path, ecdt->id, idlen);
		path[idlen] = '\0';
		// The lookup is skipped unless a terminator lies within the table's own bytes.
		if (strnlen(ecdt->id, hdr->length - offsetof(struct acpi_table_ecdt, id)) <
		    hdr->length - offsetof(struct acpi_table_ecdt, id))
			acpi_get_handle(NULL, path, &boot_ec->handle);
		if (!EC_FLAGS_VALIDATE_ECDT)
			goto install;
		// A flat copy used just to compare addresses, GPE and handle with the DSDT; the lock and
		// list inside it are not to be used.
		saved_ec = (struct acpi_ec *)kmemdup(boot_ec, sizeof(*boot_ec), GFP_KERNEL);
		if (!saved_ec)
			goto error;
	}
	if (EC_FLAGS_SKIP_DSDT_SCAN) {
		kfree(saved_ec);
		return -ENODEV;
	}
	pr_debug("ACPI : EC: Look up EC in DSDT\n");
	// Cleared so that a handle found set after the search proves that ec_parse_device succeeded.
	boot_ec->handle = NULL;
	status = acpi_get_devices("PNP0C09", ec_parse_device, boot_ec, NULL);
	if (ACPI_FAILURE(status) || !boot_ec->handle)
		goto error;
	if (saved_ec) {
		// A mismatch is just reported. Either way boot_ec now holds the DSDT values, and those are
		// used.
		if (saved_ec->gpe != boot_ec->gpe || saved_ec->handle != boot_ec->handle ||
		    saved_ec->data_addr != boot_ec->data_addr ||
		    saved_ec->command_addr != boot_ec->command_addr)
			pr_info("ACPI : EC: ASUSTek keeps feeding us with broken ECDT tables, which are very hard to workaround. Trying to use DSDT EC info instead. Please send output of acpidump to norvo-acpi@lists.norvo.org\n");
		kfree(saved_ec);
		// Keeps the kfree on the error path from freeing the copy a second time.
		saved_ec = NULL;
	} else if (!(dmi_name_in_vendors("ASUS") && acpi_scan_has_method(boot_ec->handle, "_INI"))) {
		// Installed after object initialisation, by acpi_boot_ec_enable.
		return -ENODEV;
	}
install:
	if (!ec_install_handlers(boot_ec)) {
		// Published once the handlers are in, so users of first_ec do not meet an EC that failed
		// to start.
		first_ec = boot_ec;
		return 0;
	}
error:
	kfree(boot_ec);
	kfree(saved_ec);
	boot_ec = NULL;
	return -ENODEV;
}

int acpi_boot_ec_enable(void)
{
	// Nothing to do when the probe gave up, when acpi_ec_add already took the EC over, or when its
	// handlers are installed.
	if (!boot_ec || test_bit(EC_FLAGS_HANDLERS_INSTALLED, &boot_ec->flags))
		return 0;
	if (!ec_install_handlers(boot_ec)) {
		first_ec = boot_ec;
		return 0;
	}
	return -EFAULT;
}

static const struct acpi_device_id ec_device_ids[] = {
	{ "PNP0C09", 0 },
	{ "", 0 },
};

static struct acpi_driver acpi_ec_driver = {
	.name = "ec",
	.class_ = "embedded_controller",
	.ids = ec_device_ids,
	.flags = 0,
	.ops = { .add = acpi_ec_add, .remove = acpi_ec_remove, .notify = NULL },
	.drv = {},
	.owner = NULL,
};

int acpi_ec_init(void)
{
	// Whatever error registration returns, the caller sees -ENODEV.
	return acpi_bus_register_driver(&acpi_ec_driver) ? -ENODEV : 0;
}
