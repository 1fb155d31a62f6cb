// What the console keyboard needs of the virtual consoles, until their layer exists. Each
// definition below is a placeholder for the console layer's own.
#include <norvo/kbd_kern.h>
#include <norvo/tty.h>
#include <norvo/errno.h>
#include <norvo/init.h>

// A console as the keyboard sees it: the terminal port its input goes to.
struct vc_data {
	struct tty_port *port;
};

static struct vc_data vc_standin_cons[MAX_NR_CONSOLES];

extern "C" {

// STAND-IN: the console layer's foreground console number
int fg_console;
// STAND-IN: the console layer's previous foreground console
int last_console;
// STAND-IN: the console layer's pending switch target, -1 when none
int want_console = -1;
// STAND-IN: the console layer's request to unblank at the next console work
int do_poke_blanked_console;
// STAND-IN: the console layer's vt.default_utf8 parameter (default 1)
int default_utf8 = 1;

// STAND-IN: the console layer records the switch in want_console and queues its work; -EINVAL for a console that does not exist
int set_console(int nr)
{
	if (nr < 0 || !vc_cons_allocated(nr))
		return -EINVAL;
	want_console = nr;
	return 0;
}

// STAND-IN: the console layer tells whether console i is allocated; here console 0 and any console with an attached port
bool vc_cons_allocated(unsigned int i)
{
	return i < MAX_NR_CONSOLES && (i == 0 || vc_standin_cons[i].port);
}

// STAND-IN: the console layer queues its console work (switches, blanking, scrolling)
void schedule_console_callback(void)
{
}

// STAND-IN: the console layer adds a view scroll back (0: half a screen) for its console work
void scrollback(struct vc_data *, int)
{
}

// STAND-IN: the console layer adds a view scroll forward (0: half a screen) for its console work
void scrollfront(struct vc_data *, int)
{
}

// STAND-IN: the character maps give the Unicode value of an 8-bit code; here Latin-1
u32 conv_8bit_to_uni(unsigned char c)
{
	return c;
}

// STAND-IN: the character maps give the 8-bit code of a Unicode value, -1 when none; here Latin-1
int conv_uni_to_8bit(u32 uni)
{
	return uni < 0x100 ? (int)uni : -1;
}

// STAND-IN: the console layer returns vc_cons[nr].d, none when the console is not allocated
struct vc_data *vc_cons_data(unsigned int nr)
{
	return vc_cons_allocated(nr) ? &vc_standin_cons[nr] : NULL;
}

// STAND-IN: the console layer returns the console's own terminal port (&vc->port)
struct tty_port *vc_tty_port(struct vc_data *vc)
{
	return vc->port;
}

// STAND-IN: the console layer queues the console's secure-attention work (vc_SAK)
void vc_sak_schedule(struct vc_data *)
{
}

// STAND-IN: the console layer owns each console's port; until then a terminal port is attached to a console number here (NULL detaches it)
void vc_standin_attach(unsigned int nr, struct tty_port *port)
{
	if (nr < MAX_NR_CONSOLES)
		vc_standin_cons[nr].port = port;
}

} // extern "C"

// STAND-IN: the console terminal driver's start-up (con_init) calls kbd_init
static int __init vt_standin_kbd_init(void)
{
	return kbd_init();
}
device_initcall(vt_standin_kbd_init);
