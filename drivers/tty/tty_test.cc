// Tests of the terminal layer's pure parts: line-speed encoding, the discipline registry's
// number checks, and the serial core's rate and console-port choices; and the devices a driver's
// lines get in the terminal class.
#include <norvo/ktest.h>
#include <norvo/tty.h>
#include <norvo/device.h>
#include <norvo/err.h>
#include <norvo/serial_core.h>
#include <norvo/string.h>

static void speed_encoding_table(struct ktest *t)
{
	static const struct {
		speed_t in, out;
		tcflag_t cbaud;     // expected output field
		tcflag_t cibaud;    // expected input field (shifted down)
		speed_t read_out;   // what the modes then read as
	} cases[] = {
		{ 115200, 115200, 0010002, 0, 115200 },
		{ 9600, 9600, B9600, 0, 9600 },
		{ 9700, 9700, B9600, 0, 9600 },          // within 2 %: the table's rate
		{ 100000, 100000, BOTHER, 0, 100000 },   // no table rate near: exact speed
		{ 9600, 115200, 0010002, B9600, 115200 },
		{ 0, 0, B0, 0, 0 },
	};

	for (auto &c : cases) {
		struct ktermios k;

		memset(&k, 0, sizeof(k));
		k.c_cflag = CS8 | CREAD;
		tty_termios_encode_baud_rate(&k, c.in, c.out);
		KTEST_EXPECT_EQ(t, k.c_cflag & CBAUD, c.cbaud);
		KTEST_EXPECT_EQ(t, (k.c_cflag >> IBSHIFT) & CBAUD, c.cibaud);
		KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&k), c.read_out);
		// The other flags are left alone.
		KTEST_EXPECT_EQ(t, k.c_cflag & (CSIZE | CREAD), CS8 | CREAD);
	}
}

static void input_speed_follows_output_when_unset(struct ktest *t)
{
	struct ktermios k;

	memset(&k, 0, sizeof(k));
	k.c_cflag = B38400;
	KTEST_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), 38400);
	k.c_cflag |= B9600 << IBSHIFT;
	KTEST_EXPECT_EQ(t, tty_termios_input_baud_rate(&k), 9600);
	// The highest extended code is the table's last rate.
	k.c_cflag = CBAUDEX | 0x0f;
	KTEST_EXPECT_EQ(t, tty_termios_baud_rate(&k), 4000000);
}

static void discipline_numbers_out_of_range_are_refused(struct ktest *t)
{
	static struct tty_ldisc_ops dummy;
	static const int bad[] = { -1, -30, NR_LDISCS, NR_LDISCS + 1, 1 << 30 };

	for (int disc : bad) {
		KTEST_EXPECT_EQ(t, tty_register_ldisc(disc, &dummy), -EINVAL);
		KTEST_EXPECT_EQ(t, tty_unregister_ldisc(disc), -EINVAL);
	}
}

// A port for the serial core's pure helpers; no operations are called.
static struct uart_port fake_port(void)
{
	struct uart_port p;

	memset(&p, 0, sizeof(p));
	p.uartclk = 1843200;
	return p;
}

static void baud_rate_is_never_zero(struct ktest *t)
{
	static const struct {
		tcflag_t cbaud;
		unsigned int min, max;
		unsigned int want;
	} cases[] = {
		{ B9600, 0, 115200, 9600 },
		{ B0, 0, 115200, 9600 },                  // hang-up: 9600 for the hardware
		{ 0010017, 0, 115200, 115200 },           // 4000000 is past the port: the top rate
		{ B0, 115200, 230400, 115200 },           // nothing fits: the nearest bound, not 0
		{ 0010002, 300, 9600, 9600 },
	};

	for (auto &c : cases) {
		struct uart_port p = fake_port();
		struct ktermios k;
		unsigned int baud;

		memset(&k, 0, sizeof(k));
		k.c_cflag = c.cbaud | CS8 | CREAD;
		baud = uart_get_baud_rate(&p, &k, NULL, c.min, c.max);
		KTEST_EXPECT_EQ(t, baud, c.want);
		KTEST_EXPECT(t, baud != 0);
		KTEST_EXPECT(t, uart_get_divisor(&p, baud) >= 1);
	}
}

static void console_port_choice(struct ktest *t)
{
	struct uart_port ports[3];
	struct console co;

	memset(ports, 0, sizeof(ports));
	memset(&co, 0, sizeof(co));
	ports[1].iobase = 0x2f8;

	// No index: the first port that exists.
	co.index = -1;
	KTEST_EXPECT_EQ(t, uart_get_console(ports, 3, &co), &ports[1]);
	KTEST_EXPECT_EQ(t, co.index, 1);
	// An index past the table: the same, never one past it.
	co.index = 9;
	KTEST_EXPECT_EQ(t, uart_get_console(ports, 3, &co), &ports[1]);
	// No port at all: a clean failure.
	ports[1].iobase = 0;
	co.index = 0;
	KTEST_EXPECT(t, uart_get_console(ports, 3, &co) == NULL);
	KTEST_EXPECT(t, uart_get_console(ports, 0, &co) == NULL);
}

KTEST_SUITE(tty_modes, KTEST_CASE(speed_encoding_table), KTEST_CASE(input_speed_follows_output_when_unset),
	    KTEST_CASE(discipline_numbers_out_of_range_are_refused), KTEST_CASE(baud_rate_is_never_zero),
	    KTEST_CASE(console_port_choice));

static int devt_matches(struct device *dev, const void *data)
{
	return dev->devt == *(const dev_t *)data;
}

// The class device of a number, with a reference, or null.
static struct device *tty_class_device(dev_t devt)
{
	return class_find_device(tty_class, NULL, &devt, devt_matches);
}

static const struct tty_operations no_ops = {};

static void line_devices_come_and_go_with_the_driver(struct ktest *t)
{
	static const struct {
		unsigned int lines;
		unsigned long flags;
		const char *name0, *name1;
	} cases[] = {
		{ 2, 0, "ktty0", "ktty1" },
		{ 1, TTY_DRIVER_UNNUMBERED_NODE, "ktty", nullptr },
	};

	KTEST_ASSERT(t, tty_class);
	for (auto &c : cases) {
		struct tty_driver *d = __tty_alloc_driver(c.lines, NULL, c.flags);

		KTEST_ASSERT(t, !IS_ERR(d));
		d->name = "ktty";
		d->driver_name = "ktty";
		d->type = TTY_DRIVER_TYPE_SERIAL;
		d->init_termios = tty_std_termios;
		tty_set_operations(d, &no_ops);
		KTEST_ASSERT(t, tty_register_driver(d) == 0);
		dev_t base = MKDEV(d->major, d->minor_start);

		const char *names[] = { c.name0, c.name1 };
		for (unsigned int i = 0; i < c.lines; i++) {
			struct device *dev = tty_class_device(base + i);
			KTEST_EXPECT(t, dev != NULL);
			if (dev) {
				KTEST_EXPECT_STREQ(t, dev_name(dev), names[i]);
				put_device(dev);
			}
		}
		// A terminal of the first line holds its device.
		struct tty_struct *tty = alloc_tty_struct(d, 0);
		KTEST_EXPECT(t, tty && tty->dev && !strcmp(dev_name(tty->dev), c.name0));
		if (tty) {
			tty_ldisc_deinit(tty);
			free_tty_struct(tty);
		}
		// One past the last line is refused and leaves nothing behind.
		KTEST_EXPECT_EQ(t, PTR_ERR(tty_register_device(d, c.lines, NULL)), -EINVAL);
		struct device *past = tty_class_device(base + c.lines);
		KTEST_EXPECT(t, past == NULL);
		put_device(past);

		tty_unregister_driver(d);
		put_tty_driver(d);
		for (unsigned int i = 0; i < c.lines; i++) {
			struct device *gone = tty_class_device(base + i);
			KTEST_EXPECT(t, gone == NULL);
			put_device(gone);
		}
	}
}

KTEST_SUITE(tty_devices, KTEST_CASE(line_devices_come_and_go_with_the_driver));
