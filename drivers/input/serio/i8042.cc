// The PC keyboard controller: finds and checks the chip behind ports 0x60/0x64, decides which of
// its ports exist, registers them on the serio bus and feeds them one byte per interrupt.
//
// Locks: i8042_lock (interrupt-safe) around every access to the chip, the filter pointer and the
// acknowledgement suppression count; the interrupt handler drops it before handing the byte to
// serio. i8042_mutex is only the chip lock offered to the PS/2 library.
#include <norvo/i8042.h>
#include <norvo/serio.h>
#include <norvo/platform_device.h>
#include <norvo/kernel.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/interrupt.h>
#include <norvo/delay.h>
#include <norvo/jiffies.h>
#include <norvo/completion.h>
#include <norvo/panic.h>
#include <norvo/moduleparam.h>
#include <norvo/printk.h>
#include <asm/io.h>
#include <asm/x86_init.h>

#undef MODULE_PARAM_PREFIX
// Gives the parameters below their names on the command line, such as i8042.nokbd and i8042.noaux.
#define MODULE_PARAM_PREFIX "i8042."

static bool i8042_nokbd;
module_param_named(nokbd, i8042_nokbd, bool, 0);
static bool i8042_noaux;
module_param_named(noaux, i8042_noaux, bool, 0);
static bool i8042_nomux;
module_param_named(nomux, i8042_nomux, bool, 0);
static bool i8042_unlock;
module_param_named(unlock, i8042_unlock, bool, 0);
static bool i8042_reset;
module_param_named(reset, i8042_reset, bool, 0);
static bool i8042_direct;
module_param_named(direct, i8042_direct, bool, 0);
static bool i8042_dumbkbd;
module_param_named(dumbkbd, i8042_dumbkbd, bool, 0);
static bool i8042_noloop;
module_param_named(noloop, i8042_noloop, bool, 0);
static bool i8042_notimeout;
module_param_named(notimeout, i8042_notimeout, bool, 0);
static bool i8042_kbdreset;
module_param_named(kbdreset, i8042_kbdreset, bool, 0);
static bool i8042_dritek;
module_param_named(dritek, i8042_dritek, bool, 0);
static bool i8042_nopnp;
module_param_named(nopnp, i8042_nopnp, bool, 0);
// The other parameters have mode 0 and so no sysfs entry; this one, at 0600, lets root switch the
// tracing on and off at run time.
static bool i8042_debug;
module_param_named(debug, i8042_debug, bool, 0600);

#define I8042_DATA_REG_DEFAULT 0x60
#define I8042_COMMAND_REG_DEFAULT 0x64
static unsigned long i8042_data_reg = I8042_DATA_REG_DEFAULT;
static unsigned long i8042_command_reg = I8042_COMMAND_REG_DEFAULT;

// Polls per wait, 50 us apart, so one wait can last half a second or more, and callers spend it
// with i8042_lock held and interrupts off.
#define I8042_CTL_TIMEOUT 10000
#define I8042_BUFFER_SIZE 16
#define I8042_NUM_MUX_PORTS 4
// Slot 0 is the keyboard, slot 1 the plain AUX port, and slots 2 to 5 the multiplexed ones. Slot 1
// and slots 2 to 5 are alternatives: i8042_setup_aux fills one or the other.
#define I8042_NUM_PORTS (I8042_NUM_MUX_PORTS + 2)
#define I8042_KBD_PORT_NO 0
#define I8042_AUX_PORT_NO 1
#define I8042_MUX_PORT_NO 2
#define I8042_KBD_IRQ 1
#define I8042_AUX_IRQ 12

static unsigned long i8042_start_time;

#define dbg(format, ...)                                                                   \
	do {                                                                               \
		if (i8042_debug)                                                           \
			pr_debug("i8042: [%d] " format, (int)(jiffies - i8042_start_time), \
				 ##__VA_ARGS__);                                           \
	} while (0)

struct i8042_port {
	struct serio *serio;
	int irq;
	// True only between i8042_start and i8042_stop. Until then the interrupt handler still reads
	// bytes for this port but hands them to nobody.
	bool exists;
	// -1 for the keyboard and the plain AUX port, otherwise the multiplexer index 0 to 3 that
	// i8042_aux_write adds to the send command.
	signed char mux;
};

static DEFINE_SPINLOCK(i8042_lock);
static DEFINE_MUTEX(i8042_mutex);
static struct i8042_port i8042_ports[I8042_NUM_PORTS];
// The control register as found by i8042_controller_init, written back by i8042_controller_reset.
static unsigned char i8042_initial_ctr;
// Shadow of the control register. Code changes bits here and then writes the whole byte with
// i8042_write_ctr, so a stale bit left here would reach the chip with the next unrelated write.
static unsigned char i8042_ctr;
static bool i8042_mux_present;
static bool i8042_kbd_irq_registered;
static bool i8042_aux_irq_registered;
static unsigned char i8042_suppress_kbd_ack;
static int i8042_kbd_irq = I8042_KBD_IRQ;
static int i8042_aux_irq = I8042_AUX_IRQ;
static bool i8042_bypass_aux_irq_test;
static char i8042_kbd_firmware_id[128];
static char i8042_aux_firmware_id[128];
static bool (*i8042_platform_filter)(unsigned char data, unsigned char str, struct serio *serio);

static irqreturn_t i8042_interrupt(int irq, void *dev_id);

static inline int i8042_read_data(void)
{
	return inb(i8042_data_reg);
}
static inline int i8042_read_status(void)
{
	return inb(i8042_command_reg);
}
static inline void i8042_write_data(int val)
{
	outb(val, i8042_data_reg);
}
static inline void i8042_write_command(int val)
{
	outb(val, i8042_command_reg);
}

void i8042_lock_chip(void)
{
	mutex_lock(&i8042_mutex);
}

void i8042_unlock_chip(void)
{
	mutex_unlock(&i8042_mutex);
}

// There is one filter slot, and a second installation gets -EBUSY. The filter runs in the
// interrupt handler under i8042_lock, so it must not sleep or call i8042_command, which takes the
// same lock. Its serio argument is NULL when the port has not been started.
int i8042_install_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio))
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&i8042_lock, flags);
	if (i8042_platform_filter)
		ret = -EBUSY;
	else
		i8042_platform_filter = filter;
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

int i8042_remove_filter(bool (*filter)(unsigned char data, unsigned char str, struct serio *serio))
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&i8042_lock, flags);
	// Only the filter that is installed can be removed; passing another one leaves it in place and
	// gives -EINVAL.
	if (i8042_platform_filter != filter)
		ret = -EINVAL;
	else
		i8042_platform_filter = NULL;
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret;
}

// ---- low-level access ------------------------------------------------------------------------

static int i8042_wait_read(void)
{
	int i = 0;

	while (!(i8042_read_status() & I8042_STR_OBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	// The comparison is 1 on timeout, so the result is -1 then and 0 otherwise. i8042_wait_write
	// returns the same way.
	return -(i == I8042_CTL_TIMEOUT);
}

static int i8042_wait_write(void)
{
	int i = 0;

	while ((i8042_read_status() & I8042_STR_IBF) && i < I8042_CTL_TIMEOUT) {
		udelay(50);
		i++;
	}
	return -(i == I8042_CTL_TIMEOUT);
}

// Throws away whatever the output buffer holds. Besides clearing stale bytes it serves as the
// presence test: where no chip answers, the status typically reads as all ones, the buffer never
// seems to empty, and the result is -EIO.
static int i8042_flush(void)
{
	unsigned long flags;
	unsigned char data, str;
	int count = 0;
	int retval = 0;

	spin_lock_irqsave(&i8042_lock, flags);
	while ((str = i8042_read_status()) & I8042_STR_OBF) {
		// Sixteen bytes are read and dropped; if the status still announces a seventeenth, the
		// loop gives up.
		if (count++ < I8042_BUFFER_SIZE) {
			udelay(50);
			data = i8042_read_data();
			dbg("%02x <- i8042 (flush, %s)\n", data,
			    str & I8042_STR_AUXDATA ? "aux" : "kbd");
		} else {
			retval = -EIO;
			break;
		}
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return retval;
}

// The command number also describes the transfer: bits 0-7 are the byte sent, bits 8-11 the number
// of answer bytes, bits 12-15 the number of parameters. 0x1059 thus sends 0x59 and one parameter
// and reads nothing back. Answers overwrite param from index 0, so it must have room for the
// larger count. The caller holds i8042_lock.
static int __i8042_command(unsigned char *param, int command)
{
	int i, error;

	if (i8042_noloop && command == I8042_CMD_AUX_LOOP)
		return -1;
	error = i8042_wait_write();
	if (error)
		return error;
	dbg("%02x -> i8042 (command)\n", command & 0xff);
	i8042_write_command(command & 0xff);

	for (i = 0; i < ((command >> 12) & 0xf); i++) {
		error = i8042_wait_write();
		if (error) {
			dbg("     -- i8042 (timeout)\n");
			return error;
		}
		dbg("%02x -> i8042 (parameter)\n", param[i]);
		i8042_write_data(param[i]);
	}
	for (i = 0; i < ((command >> 8) & 0xf); i++) {
		error = i8042_wait_read();
		if (error) {
			dbg("     -- i8042 (timeout)\n");
			return error;
		}
		// A byte without the AUX flag is not the loopback's echo. It is left unread in the buffer
		// and the command fails.
		if (command == I8042_CMD_AUX_LOOP && !(i8042_read_status() & I8042_STR_AUXDATA)) {
			dbg("     -- i8042 (auxerr)\n");
			return -1;
		}
		param[i] = i8042_read_data();
		dbg("%02x <- i8042 (return)\n", param[i]);
	}
	return 0;
}

int i8042_command(unsigned char *param, int command)
{
	unsigned long flags;
	int retval;

	// Held over the whole exchange, so that the interrupt handler cannot take an answer byte for
	// input and no other command can slip in between.
	spin_lock_irqsave(&i8042_lock, flags);
	retval = __i8042_command(param, command);
	spin_unlock_irqrestore(&i8042_lock, flags);
	return retval;
}

// Keyboard bytes go straight to the data port with no command before them. The serio argument is
// unused, which is why i8042_check_aux can pass NULL.
static int i8042_kbd_write(struct serio *, unsigned char c)
{
	unsigned long flags;
	int retval;

	spin_lock_irqsave(&i8042_lock, flags);
	retval = i8042_wait_write();
	if (!retval) {
		dbg("%02x -> i8042 (kbd-data)\n", c);
		i8042_write_data(c);
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return retval;
}

static int i8042_aux_write(struct serio *serio, unsigned char c)
{
	struct i8042_port *port = (struct i8042_port *)serio->port_data;

	return i8042_command(&c, port->mux == -1 ? I8042_CMD_AUX_SEND
						 : I8042_CMD_MUX_SEND + port->mux);
}

static int i8042_write_ctr(void)
{
	return i8042_command(&i8042_ctr, I8042_CMD_CTL_WCTR);
}

// ---- ports -----------------------------------------------------------------------------------

static void i8042_port_close(struct serio *serio)
{
	int irq_bit, disable_bit;
	const char *port_name;

	// Everything but the plain AUX port is treated as the keyboard here. The multiplexed ports
	// must therefore not use this function, and i8042_create_aux_port gives them no close method.
	if (serio == i8042_ports[I8042_AUX_PORT_NO].serio) {
		irq_bit = I8042_CTR_AUXINT;
		disable_bit = I8042_CTR_AUXDIS;
		port_name = "AUX";
	} else {
		irq_bit = I8042_CTR_KBDINT;
		disable_bit = I8042_CTR_KBDDIS;
		port_name = "KBD";
	}
	// Closing does not leave the port off: its interrupt is switched off and on again, and the
	// port ends up enabled, so later bytes still reach the interrupt handler.
	i8042_ctr &= ~irq_bit;
	if (i8042_write_ctr())
		pr_warn("i8042: Can't write CTR while closing %s port\n", port_name);
	udelay(50);
	i8042_ctr &= ~disable_bit;
	i8042_ctr |= irq_bit;
	if (i8042_write_ctr())
		pr_err("i8042: Can't reactivate %s port\n", port_name);
	// A byte that came while the interrupt was off would otherwise sit there forever.
	i8042_interrupt(0, NULL);
}

static int i8042_start(struct serio *serio)
{
	struct i8042_port *port = (struct i8042_port *)serio->port_data;

	// The interrupt handler may pass bytes on as soon as it sees the port exist.
	smp_mb();
	port->exists = true;
	smp_mb();
	return 0;
}

static void i8042_stop(struct serio *serio)
{
	struct i8042_port *port = (struct i8042_port *)serio->port_data;

	port->exists = false;
	// No handler may still be about to pass a byte to this port when it goes.
	synchronize_irq(i8042_aux_irq);
	synchronize_irq(i8042_kbd_irq);
	// With the slot empty, the i8042_free functions no longer free this serio and
	// i8042_check_port_owner no longer matches it.
	port->serio = NULL;
}

// Returns true when the byte must not reach serio. Runs under i8042_lock, which guards both the
// count and the filter pointer.
static bool i8042_filter(unsigned char data, unsigned char str, struct serio *serio)
{
	// Swallows the keyboard's answers to i8042_panic_blink. With the count at 2, the replies to
	// the command and to its LED byte are dropped and a third one passes. This comes before the
	// platform filter, which never sees the swallowed bytes.
	if (unlikely(i8042_suppress_kbd_ack) && (data == 0xfa || data == 0xfe) &&
	    !(str & I8042_STR_AUXDATA)) {
		i8042_suppress_kbd_ack--;
		dbg("Extra keyboard ACK - filtered out\n");
		return true;
	}
	if (i8042_platform_filter && i8042_platform_filter(data, str, serio)) {
		dbg("Filtered out by platform filter\n");
		return true;
	}
	return false;
}

static irqreturn_t i8042_interrupt(int irq, void *)
{
	struct i8042_port *port;
	struct serio *serio;
	unsigned long flags;
	unsigned char str, data;
	unsigned int dfl;
	unsigned int port_no;
	bool filtered;

	spin_lock_irqsave(&i8042_lock, flags);
	// The status describes the byte now waiting in the buffer, so it must be read before the data;
	// afterwards it may belong to the next byte.
	str = i8042_read_status();
	// No data is normal when i8042_port_close calls in with irq 0, and possible on a shared line,
	// where IRQ_NONE tells the kernel that this handler had nothing to do.
	if (unlikely(~str & I8042_STR_OBF)) {
		spin_unlock_irqrestore(&i8042_lock, flags);
		if (irq)
			dbg("Interrupt %d, without any data\n", irq);
		return IRQ_NONE;
	}
	data = i8042_read_data();

	if (i8042_mux_present && (str & I8042_STR_AUXDATA)) {
		// Both are guarded by i8042_lock and remember the previous multiplexed byte for the stale
		// error case below.
		static unsigned long last_transmit;
		static unsigned char last_str;

		dfl = 0;
		if (str & I8042_STR_MUXERR) {
			dbg("MUX error, status is %02x, data is %02x\n", str, data);
			switch (data) {
			default:
				// A good byte with a stale error bit: it belongs to the port of
				// the byte just before it, if that one is recent.
				if (time_before(jiffies, last_transmit + HZ / 10)) {
					// Only the status is replaced, so the port bits come from the previous byte
					// while the data stays as received. If that byte is older than a tenth of a
					// second, the case falls through and is reported as a timeout.
					str = last_str;
					break;
				}
				[[fallthrough]];
			// With the error bit set, these data values are error codes rather than input. They
			// become a timeout or, for 0xff, a parity flag, and the data is replaced by 0xfe.
			case 0xfc:
			case 0xfd:
			case 0xfe:
				dfl = SERIO_TIMEOUT;
				data = 0xfe;
				break;
			case 0xff:
				dfl = SERIO_PARITY;
				data = 0xfe;
				break;
			}
		}
		// In multiplexed mode status bits 6 and 7 carry the port index: a status of 0x80 in those
		// bits gives 2, hence slot 4. The other branch can take its parity and timeout flags from
		// the status instead.
		port_no = I8042_MUX_PORT_NO + ((str >> 6) & 3);
		// Stored after a possible replacement above, so a run of bytes with stale error bits stays
		// with the same port.
		last_str = str;
		last_transmit = jiffies;
	} else {
		dfl = ((str & I8042_STR_PARITY) ? SERIO_PARITY : 0) |
		      ((str & I8042_STR_TIMEOUT && !i8042_notimeout) ? SERIO_TIMEOUT : 0);
		port_no = (str & I8042_STR_AUXDATA) ? I8042_AUX_PORT_NO : I8042_KBD_PORT_NO;
	}

	port = &i8042_ports[port_no];
	// The pointer is used after the lock is dropped. That works because i8042_stop clears exists
	// and then waits for running handlers before it lets the serio go.
	serio = port->exists ? port->serio : NULL;
	dbg("%02x <- i8042 (interrupt, %d, %d%s%s)\n", data, port_no, irq,
	    dfl & SERIO_PARITY ? ", bad parity" : "", dfl & SERIO_TIMEOUT ? ", timeout" : "");
	filtered = i8042_filter(data, str, serio);
	// Released before serio_interrupt because a driver may answer a byte by writing to its port,
	// and i8042_kbd_write and i8042_command take this same lock.
	spin_unlock_irqrestore(&i8042_lock, flags);

	if (likely(serio && !filtered))
		serio_interrupt(serio, data, dfl);
	return IRQ_HANDLED;
}

// ---- controller ------------------------------------------------------------------------------

static int i8042_enable_kbd_port(void)
{
	i8042_ctr &= ~I8042_CTR_KBDDIS;
	i8042_ctr |= I8042_CTR_KBDINT;
	if (i8042_write_ctr()) {
		// The shadow is rolled back, so that the next i8042_write_ctr made for another purpose
		// does not switch the keyboard on after all.
		i8042_ctr &= ~I8042_CTR_KBDINT;
		i8042_ctr |= I8042_CTR_KBDDIS;
		pr_err("i8042: Failed to enable KBD port\n");
		return -EIO;
	}
	return 0;
}

static int i8042_enable_aux_port(void)
{
	i8042_ctr &= ~I8042_CTR_AUXDIS;
	i8042_ctr |= I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		i8042_ctr &= ~I8042_CTR_AUXINT;
		i8042_ctr |= I8042_CTR_AUXDIS;
		pr_err("i8042: Failed to enable AUX port\n");
		return -EIO;
	}
	return 0;
}

static int i8042_enable_mux_ports(void)
{
	unsigned char param;
	int i;

	for (i = 0; i < I8042_NUM_MUX_PORTS; i++) {
		// The prefix directs the next AUX command to multiplexer port i, so these two must stay
		// paired and in this order.
		i8042_command(&param, I8042_CMD_MUX_PFX + i);
		i8042_command(&param, I8042_CMD_AUX_ENABLE);
	}
	return i8042_enable_aux_port();
}

// Enters (or with 0xf0, 0xf6, 0xa5 leaves) multiplexing mode; the third answer is the version.
static int i8042_set_mux_mode(bool multiplex, unsigned char *mux_version)
{
	unsigned char param, val;

	// A leftover byte would otherwise be read as the answer to the first loopback command.
	i8042_flush();
	param = val = 0xf0;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	param = val = multiplex ? 0x56 : 0xf6;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param != val)
		return -1;
	// The first two bytes must come back unchanged, but for this one the test is reversed. A plain
	// loopback echoes 0xa4, which means there is no multiplexer; a different answer is the
	// version, for example 0x11 for revision 1.1.
	param = val = multiplex ? 0xa4 : 0xa5;
	if (i8042_command(&param, I8042_CMD_AUX_LOOP) || param == val)
		return -1;
	// Workaround for interference with the USB legacy emulation of some boards.
	if (param == 0xac)
		return -1;
	if (mux_version)
		*mux_version = param;
	return 0;
}

// A nonzero result makes i8042_setup_aux fall back to a single AUX port. On success the AUX side
// is left disabled until i8042_enable_mux_ports runs.
static int i8042_check_mux(void)
{
	unsigned char mux_version;

	if (i8042_set_mux_mode(true, &mux_version))
		return -1;
	pr_info("i8042: Detected active multiplexing controller, rev %d.%d\n",
		(mux_version >> 4) & 0xf, mux_version & 0xf);
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= ~I8042_CTR_AUXINT;
	if (i8042_write_ctr()) {
		pr_err("i8042: Failed to disable AUX port, can't use MUX\n");
		return -EIO;
	}
	// i8042_interrupt picks its decoding by this flag, so it must be set before that handler is
	// installed on the AUX line. i8042_controller_reset also uses it to know that the mode has to
	// be left.
	i8042_mux_present = true;
	return 0;
}

static struct completion i8042_aux_irq_delivered;
static bool i8042_irq_being_tested;

// Stands in for i8042_interrupt during i8042_check_aux. It consumes any waiting byte, but only the
// 0xa5 sent through the loopback, arriving with the AUX flag while the test is armed, completes
// the wait.
static irqreturn_t i8042_aux_test_irq(int, void *)
{
	unsigned long flags;
	unsigned char str, data;
	int ret = 0;

	spin_lock_irqsave(&i8042_lock, flags);
	str = i8042_read_status();
	if (str & I8042_STR_OBF) {
		data = i8042_read_data();
		dbg("%02x <- i8042 (aux_test_irq, %s)\n", data,
		    str & I8042_STR_AUXDATA ? "aux" : "kbd");
		if (i8042_irq_being_tested && data == 0xa5 && (str & I8042_STR_AUXDATA))
			complete(&i8042_aux_irq_delivered);
		ret = 1;
	}
	spin_unlock_irqrestore(&i8042_lock, flags);
	return ret ? IRQ_HANDLED : IRQ_NONE;
}

// Waits until the CTR shows the AUX port disabled (or enabled).
static int i8042_toggle_aux(bool on)
{
	unsigned char param;
	int i;

	if (i8042_command(&param, on ? I8042_CMD_AUX_ENABLE : I8042_CMD_AUX_DISABLE))
		return -1;
	for (i = 0; i < 100; i++) {
		udelay(50);
		if (i8042_command(&param, I8042_CMD_CTL_RCTR))
			return -1;
		// A set AUXDIS bit means disabled, so the negation is true when the port is enabled and
		// can be compared with on directly. A failed read or 100 polls without a match gives -1.
		if (!(param & I8042_CTR_AUXDIS) == on)
			return 0;
	}
	return -1;
}

// Tests in three stages: the loopback echo (or the connection test), whether the AUX disable bit
// follows commands, and whether a looped byte raises the interrupt. Zero means the AUX side can be
// used.
static int i8042_check_aux(void)
{
	int retval = -1;
	bool irq_registered = false;
	bool aux_loop_broken = false;
	unsigned long flags;
	unsigned char param;

	i8042_flush();
	param = 0x5a;
	retval = i8042_command(&param, I8042_CMD_AUX_LOOP);
	if (retval || param != 0x5a) {
		// External connection test, for controllers without a working loopback.
		if (i8042_command(&param, I8042_CMD_AUX_TEST) ||
		    (param && param != 0xfa && param != 0xff))
			return -1;
		// retval still holds the result of the loopback command. Zero here means the command was
		// answered, but with the wrong byte, so the loopback cannot be used for the interrupt test
		// either.
		if (!retval)
			aux_loop_broken = true;
	}

	// Failure to disable the port only brings a warning, while failure to enable it again ends the
	// check.
	if (i8042_toggle_aux(false)) {
		pr_warn("i8042: Failed to disable AUX port, but continuing anyway... Is this a SiS?\n");
		pr_warn("i8042: If AUX port is really absent please use the 'i8042.noaux' option\n");
	}
	if (i8042_toggle_aux(true))
		return -1;

	if (i8042_kbdreset) {
		pr_warn("i8042: Attempting to reset device connected to KBD port\n");
		i8042_kbd_write(NULL, (unsigned char)0xff);
	}

	// The interrupt test needs a byte sent through the loopback. Without a working one the port is
	// accepted on the strength of the earlier stages.
	if (i8042_noloop || i8042_bypass_aux_irq_test || aux_loop_broken)
		return 0;

	if (request_irq(i8042_aux_irq, i8042_aux_test_irq, IRQF_SHARED, "i8042", i8042_ports))
		goto out;
	irq_registered = true;
	if (i8042_enable_aux_port())
		goto out;

	// The test handler takes the same lock, so it cannot see the looped byte before the completion
	// and the flag are ready.
	spin_lock_irqsave(&i8042_lock, flags);
	init_completion(&i8042_aux_irq_delivered);
	i8042_irq_being_tested = true;
	param = 0xa5;
	// The mask clears the answer count in bits 8-11. __i8042_command then leaves the echoed byte
	// in the buffer, where it should raise the interrupt, instead of reading it itself.
	retval = __i8042_command(&param, I8042_CMD_AUX_LOOP & 0xf0ff);
	spin_unlock_irqrestore(&i8042_lock, flags);
	if (retval)
		goto out;

	// This sleeps, so it has to come after the lock is released.
	if (wait_for_completion_timeout(&i8042_aux_irq_delivered, msecs_to_jiffies(250)) == 0) {
		dbg("     -- i8042 (aux irq test timeout)\n");
		// If the interrupt never came, the echoed byte may still be waiting and would block what
		// follows.
		i8042_flush();
		retval = -1;
	}
out:
	// Success passes through here too: the test is disarmed, the port disabled, and the line
	// released so that i8042_setup_aux can request it for i8042_interrupt.
	i8042_irq_being_tested = false;
	// Leave the AUX side off until its ports are set up.
	i8042_ctr |= I8042_CTR_AUXDIS;
	i8042_ctr &= ~I8042_CTR_AUXINT;
	if (i8042_write_ctr())
		retval = -1;
	if (irq_registered)
		free_irq(i8042_aux_irq, i8042_ports);
	return retval;
}

static int i8042_controller_check(void)
{
	if (i8042_flush()) {
		pr_err("i8042: No controller found\n");
		return -ENODEV;
	}
	return 0;
}

static int i8042_controller_selftest(void)
{
	unsigned char param;
	int i = 0;

	// Up to six tries, 50 ms apart. Only a command that cannot be completed is an error; wrong
	// answers merely use up the tries. It sleeps, so it needs process context.
	do {
		if (i8042_command(&param, I8042_CMD_CTL_TEST)) {
			pr_err("i8042: i8042 controller selftest timeout\n");
			return -ENODEV;
		}
		if (param == 0x55)
			return 0;
		dbg("i8042 controller selftest: %#x != %#x\n", param, 0x55);
		msleep(50);
	} while (++i < 6);
	// Some controllers never answer 0x55 yet work: go on.
	pr_info("i8042: giving up on controller selftest, continuing anyway...\n");
	return 0;
}

static int i8042_controller_init(void)
{
	unsigned long flags;
	int n = 0;
	unsigned char ctr[2];

	do {
		if (n >= 10) {
			pr_err("i8042: Unable to get stable CTR read\n");
			return -EIO;
		}
		if (n != 0)
			udelay(50);
		// The reads alternate between the two elements until the latest two agree. For 0x47, 0x65,
		// 0x65 the third read overwrites ctr[0], both hold 0x65, and the loop ends. After ten
		// reads without agreement it gives up.
		if (i8042_command(&ctr[n++ % 2], I8042_CMD_CTL_RCTR)) {
			pr_err("i8042: Can't read CTR while initializing i8042\n");
			return -EIO;
		}
	} while (n < 2 || ctr[0] != ctr[1]);
	// Saved before any bit is changed, as this is the value to restore later.
	i8042_initial_ctr = i8042_ctr = ctr[0];

	// The keyboard stays off until i8042_enable_kbd_port, once its port and interrupt handler
	// exist.
	i8042_ctr |= I8042_CTR_KBDDIS;
	i8042_ctr &= ~I8042_CTR_KBDINT;

	spin_lock_irqsave(&i8042_lock, flags);
	// The bit is active low: clear means the keyboard is locked.
	if (~i8042_read_status() & I8042_STR_KEYLOCK) {
		if (i8042_unlock)
			i8042_ctr |= I8042_CTR_IGNKEYLOCK;
		else
			pr_warn("i8042: Warning: Keylock active\n");
	}
	spin_unlock_irqrestore(&i8042_lock, flags);

	// If the chip was not translating scan codes, they are taken as raw even without the
	// parameter. i8042_create_kbd_port picks the serio type from this flag, so it must run after
	// this function.
	if (~i8042_ctr & I8042_CTR_XLATE)
		i8042_direct = true;
	if (i8042_direct)
		i8042_ctr &= ~I8042_CTR_XLATE;

	if (i8042_write_ctr()) {
		pr_err("i8042: Can't write CTR while initializing i8042\n");
		return -EIO;
	}
	i8042_flush();
	return 0;
}

// Undoes the set-up after a failed probe or at shutdown. The initial control register goes back
// last, because the earlier steps write the register or may run the self-test.
static void i8042_controller_reset(bool s2r_wants_reset)
{
	i8042_flush();
	i8042_ctr |= I8042_CTR_KBDDIS | I8042_CTR_AUXDIS;
	i8042_ctr &= ~(I8042_CTR_KBDINT | I8042_CTR_AUXINT);
	if (i8042_write_ctr())
		pr_warn("i8042: Can't write CTR while resetting\n");
	if (i8042_mux_present)
		i8042_set_mux_mode(false, NULL);
	if (i8042_reset || s2r_wants_reset)
		i8042_controller_selftest();
	if (i8042_command(&i8042_initial_ctr, I8042_CMD_CTL_WCTR))
		pr_warn("i8042: Can't restore CTR\n");
}

// Works by polling and busy-waiting, without locks or sleep, since it is called while the system
// is panicking. Returns the milliseconds spent. Both waits share one count, so the function gives
// up at 11 ms in total.
static long i8042_panic_blink(int state)
{
	long delay = 0;
	char led = state ? 0x01 | 0x04 : 0;

	while (i8042_read_status() & I8042_STR_IBF) {
		mdelay(1);
		if (++delay > 10)
			return delay;
	}
	dbg("%02x -> i8042 (panic blink)\n", 0xed);
	// Set before the first write because the answers may arrive at once. One is expected for each
	// of the two bytes.
	i8042_suppress_kbd_ack = 2;
	i8042_write_data(0xed);
	while (i8042_read_status() & I8042_STR_IBF) {
		mdelay(1);
		if (++delay > 10)
			return delay;
	}
	dbg("%02x -> i8042 (panic blink)\n", led);
	i8042_write_data(led);
	return delay;
}

// ---- port set-up -----------------------------------------------------------------------------

static struct platform_device i8042_platform_device = {
	.name = "i8042",
	.id = PLATFORM_ID_NONE,
};

static int i8042_create_kbd_port(void)
{
	struct serio *serio = (struct serio *)kzalloc(sizeof(*serio), GFP_KERNEL);
	struct i8042_port *port = &i8042_ports[I8042_KBD_PORT_NO];

	if (!serio)
		return -ENOMEM;
	serio->id.type = i8042_direct ? SERIO_8042 : SERIO_8042_XL;
	// Without a write method the keyboard cannot be probed and is taken as it is, the situation
	// the keyboard driver's test sets up with its raw line.
	serio->write = i8042_dumbkbd ? NULL : i8042_kbd_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->close = i8042_port_close;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device.dev;
	strlcpy(serio->name, "i8042 KBD port", sizeof(serio->name));
	strlcpy(serio->phys, "isa0060/serio0", sizeof(serio->phys));
	strlcpy(serio->firmware_id, i8042_kbd_firmware_id, sizeof(serio->firmware_id));
	port->serio = serio;
	port->irq = i8042_kbd_irq;
	port->mux = -1;
	return 0;
}

static int i8042_create_aux_port(int idx)
{
	struct serio *serio = (struct serio *)kzalloc(sizeof(*serio), GFP_KERNEL);
	// An idx of -1 takes slot 1 and is named serio1; an idx of 2 takes slot 4 and is named serio3.
	int port_no = idx < 0 ? I8042_AUX_PORT_NO : I8042_MUX_PORT_NO + idx;
	struct i8042_port *port = &i8042_ports[port_no];

	if (!serio)
		return -ENOMEM;
	serio->id.type = SERIO_8042;
	serio->write = i8042_aux_write;
	serio->start = i8042_start;
	serio->stop = i8042_stop;
	serio->port_data = port;
	serio->dev.parent = &i8042_platform_device.dev;
	if (idx < 0) {
		strlcpy(serio->name, "i8042 AUX port", sizeof(serio->name));
		strlcpy(serio->phys, "isa0060/serio1", sizeof(serio->phys));
		serio->close = i8042_port_close;
	} else {
		snprintf(serio->name, sizeof(serio->name), "i8042 AUX%d port", idx);
		snprintf(serio->phys, sizeof(serio->phys), "isa0060/serio%d", idx + 1);
	}
	strlcpy(serio->firmware_id, i8042_aux_firmware_id, sizeof(serio->firmware_id));
	port->serio = serio;
	port->mux = idx;
	port->irq = i8042_aux_irq;
	return 0;
}

static void i8042_free_kbd_port(void)
{
	kfree(i8042_ports[I8042_KBD_PORT_NO].serio);
	i8042_ports[I8042_KBD_PORT_NO].serio = NULL;
}

static void i8042_free_aux_ports(void)
{
	int i;

	// Covers both layouts and a creation that stopped halfway, since kfree ignores the NULL of an
	// empty slot.
	for (i = I8042_AUX_PORT_NO; i < I8042_NUM_PORTS; i++) {
		kfree(i8042_ports[i].serio);
		i8042_ports[i].serio = NULL;
	}
}

static void i8042_register_ports(void)
{
	int i;

	for (i = 0; i < I8042_NUM_PORTS; i++) {
		struct serio *serio = i8042_ports[i].serio;

		// Slots are empty for the unused AUX layout and for ports that were disabled or not found.
		if (!serio)
			continue;
		pr_info("serio: %s at %#lx,%#lx irq %d\n", serio->name, i8042_data_reg,
			i8042_command_reg, i8042_ports[i].irq);
		serio_register_port(serio);
		serio->dev.power.can_wakeup = 1;
	}
}

static void i8042_free_irqs(void)
{
	// The flags keep a line from being freed twice: they are set only when a set-up function has
	// fully succeeded, and its own error path frees the line otherwise.
	if (i8042_aux_irq_registered)
		free_irq(i8042_aux_irq, i8042_ports);
	if (i8042_kbd_irq_registered)
		free_irq(i8042_kbd_irq, i8042_ports);
	i8042_aux_irq_registered = i8042_kbd_irq_registered = false;
}

static int i8042_setup_aux(void)
{
	int (*aux_enable)(void);
	int error;
	int i;

	// Every failure of the check becomes -ENODEV, which i8042_probe tolerates, so the keyboard is
	// still set up.
	if (i8042_check_aux())
		return -ENODEV;
	if (i8042_nomux || i8042_check_mux()) {
		error = i8042_create_aux_port(-1);
		if (error)
			goto err_free_ports;
		aux_enable = i8042_enable_aux_port;
	} else {
		for (i = 0; i < I8042_NUM_MUX_PORTS; i++) {
			error = i8042_create_aux_port(i);
			if (error)
				goto err_free_ports;
		}
		aux_enable = i8042_enable_mux_ports;
	}
	// The handler must be in place before aux_enable lets the port raise interrupts.
	error = request_irq(i8042_aux_irq, i8042_interrupt, IRQF_SHARED, "i8042", i8042_ports);
	if (error)
		goto err_free_ports;
	error = aux_enable();
	if (error)
		goto err_free_irq;
	i8042_aux_irq_registered = true;
	return 0;

err_free_irq:
	free_irq(i8042_aux_irq, i8042_ports);
err_free_ports:
	i8042_free_aux_ports();
	return error;
}

static int i8042_setup_kbd(void)
{
	int error;

	error = i8042_create_kbd_port();
	if (error)
		return error;
	error = request_irq(i8042_kbd_irq, i8042_interrupt, IRQF_SHARED, "i8042", i8042_ports);
	if (error)
		goto err_free_port;
	error = i8042_enable_kbd_port();
	if (error)
		goto err_free_irq;
	i8042_kbd_irq_registered = true;
	return 0;

err_free_irq:
	free_irq(i8042_kbd_irq, i8042_ports);
err_free_port:
	i8042_free_kbd_port();
	return error;
}

static int i8042_probe(struct platform_device *)
{
	int error;

	if (i8042_reset) {
		error = i8042_controller_selftest();
		if (error)
			return error;
	}
	error = i8042_controller_init();
	if (error)
		return error;
	if (i8042_dritek) {
		unsigned char param = 0x90;

		// Sends 0x59 with one parameter and expects no answer. A failure is only reported.
		error = i8042_command(&param, 0x1059);
		if (error)
			pr_warn("i8042: Failed to enable DRITEK extension: %d\n", error);
	}
	// The AUX side goes first, while i8042_controller_init still has the keyboard disabled; the
	// AUX tests flush the buffer and would swallow key bytes.
	if (!i8042_noaux) {
		error = i8042_setup_aux();
		// A missing AUX port or a busy interrupt line does not cost the user the keyboard; other
		// errors abort the probe.
		if (error && error != -ENODEV && error != -EBUSY)
			goto out_fail;
	}
	if (!i8042_nokbd) {
		error = i8042_setup_kbd();
		if (error)
			goto out_fail;
	}
	// Comes after the last step that can fail, so the failure path below can simply free serios
	// that the bus has never seen.
	i8042_register_ports();
	return 0;

out_fail:
	// The keyboard port needs no cleanup here, because i8042_setup_kbd undoes its own work when it
	// fails.
	i8042_free_aux_ports();
	i8042_free_irqs();
	i8042_controller_reset(false);
	return error;
}

static void i8042_shutdown(struct platform_device *)
{
	i8042_controller_reset(false);
}

static struct platform_driver i8042_driver = {
	.probe = i8042_probe,
	.shutdown = i8042_shutdown,
	.driver = {
		.name = "i8042",
	},
};

// The device is a static object, so there is nothing to free when its last reference goes.
static void i8042_platform_release(struct device *)
{
}

bool i8042_check_port_owner(const struct serio *serio)
{
	int i;

	// Ports that do not exist have no serio: none of them owns a null one.
	if (!serio)
		return false;
	for (i = 0; i < I8042_NUM_PORTS; i++)
		if (i8042_ports[i].serio == serio)
			return true;
	return false;
}

static int __init i8042_init(void)
{
	int err;

	i8042_start_time = jiffies;
	if (!x86_platform.i8042_detect())
		return -ENODEV;
	i8042_kbd_irq = I8042_KBD_IRQ;
	i8042_aux_irq = I8042_AUX_IRQ;
	// No Plug-and-Play layer reports the controller on this platform: the legacy ports it is.
	if (i8042_nopnp)
		pr_info("i8042: PNP detection disabled\n");
	else
		pr_info("i8042: PNP: No PS/2 controller found. Probing ports directly.\n");

	{
		unsigned char param = 0xdf;

		i8042_command(&param, 0x10d1);
		// The encoded counts are zero, so the NULL parameter is never touched.
		i8042_command(NULL, 0x00ff);
	}
	err = i8042_controller_check();
	if (err)
		return err;

	i8042_platform_device.dev.release = i8042_platform_release;
	// The driver is registered first, so that adding the device probes it at once and the result
	// can be checked right after.
	err = platform_driver_register(&i8042_driver);
	if (err)
		return err;
	err = platform_device_register(&i8042_platform_device);
	// Registering the device can succeed although the probe failed; a missing driver pointer is
	// what shows that.
	if (err || !i8042_platform_device.dev.driver) {
		// The probe failed: the device is forgotten.
		if (!err)
			platform_device_del(&i8042_platform_device);
		platform_driver_unregister(&i8042_driver);
		return err ? err : -ENODEV;
	}
	// Hooked up only now, when the controller is known to be working.
	panic_blink = i8042_panic_blink;
	return 0;
}
module_init(i8042_init);
