// A simulated C2 target for the suites of the C2 port core: a board whose line accessors drive a
// software model of a microcontroller with flash, instead of pins.
//
// The model sees what the wires would show: the clock's rising edges (one per bit cycle, the
// data line sampled there or driven by the target for the host to read after it) and a clock
// held low long enough to reset it. It decodes the four C2 frames, keeps the address register,
// the device and revision IDs, the programming-control unlock, and a flash behind the flash data
// register that answers erase, block read and block write the way a target does: status 0x0D
// for an accepted command, one byte handed out per output-ready, programming only clearing bits.
// Faults are switched on per case: a WAIT never answered, input busy that never clears, output
// that never becomes ready, a command refused.
//
// The reset is told from a pulse by the guest clock alone, as the target would: with other CPUs
// taking turns on the emulator's one thread, a 1 us pulse can read as long, so the model is for
// one-CPU runs.
#pragma once
#include <norvo/c2port.h>
#include <norvo/timekeeping.h>
#include <norvo/string.h>

#define C2SIM_FLASH_MAX 2048
#define C2SIM_RESET_NS 20000 // a clock low this long resets the target

enum c2sim_frame {
	C2F_IDLE,
	C2F_INS,
	C2F_ADDR_W,  // address write: 8 address bits from the host
	C2F_AR_READ, // address read: 8 status bits to the host
	C2F_LEN,
	C2F_DATA_W,
	C2F_WAIT,
	C2F_DATA_R,
	C2F_STOP,
};

enum c2sim_flash {
	C2FL_IDLE,
	C2FL_CMD_STATUS, // the verdict on a command waits to be read
	C2FL_ARM,        // erase: the arming bytes
	C2FL_PARAM,      // block command: address high, low, length
	C2FL_PARAM_STATUS,
	C2FL_READ,
	C2FL_WRITE,
};

struct c2sim {
	// The model.
	u8 dev_id, rev_id;
	unsigned int flash_size;
	u8 flash[C2SIM_FLASH_MAX];
	bool fp_unlocked; // the control register saw 0x02 then 0x01
	u8 fpctl_last;
	u8 ar;
	// Frame decoding.
	enum c2sim_frame frame;
	int nbits;
	u8 ins, len, shift;
	bool host_drives, host_bit, out_bit, pins_on;
	u64 ck_low_since;
	// Flash engine.
	enum c2sim_flash fl;
	u8 cmd, pending_out, params[3];
	int nparams, arm_pos, remaining;
	unsigned int addr;
	bool out_ready;
	int busy_reads; // status reads still showing input busy after a data write
	// Faults.
	bool never_wait, stuck_busy, never_out_ready, refuse_commands;
	int busy_after_write; // status reads of input busy after each data write
	// What happened.
	int resets, frames_bad, erases, block_reads, block_writes;
	struct c2port_ops ops;
	struct c2port_device *port;
};

static struct c2sim *c2sim_of(struct c2port_device *dev)
{
	return container_of(dev->ops, struct c2sim, ops);
}

static void c2sim_frame_reset(struct c2sim *s)
{
	s->frame = C2F_IDLE;
	s->nbits = 0;
	s->out_bit = false;
}

static void c2sim_target_reset(struct c2sim *s)
{
	c2sim_frame_reset(s);
	s->fp_unlocked = false;
	s->fpctl_last = 0;
	s->fl = C2FL_IDLE;
	s->out_ready = false;
	s->busy_reads = 0;
	s->resets++;
}

static u8 c2sim_status(struct c2sim *s)
{
	u8 st = 0;

	if (s->out_ready && !s->never_out_ready)
		st |= 0x01;
	if (s->stuck_busy || s->busy_reads > 0)
		st |= 0x02;
	if (s->busy_reads > 0)
		s->busy_reads--;
	return st;
}

static void c2sim_output(struct c2sim *s, u8 byte)
{
	s->pending_out = byte;
	s->out_ready = true;
}

static void c2sim_flash_write(struct c2sim *s, u8 b)
{
	switch (s->fl) {
	case C2FL_ARM: {
		static const u8 arming[] = { 0xDE, 0xAD, 0xA5 };

		if (b != arming[s->arm_pos]) {
			s->fl = C2FL_IDLE; // a broken sequence: the erase is ignored
			return;
		}
		if (++s->arm_pos == 3) {
			memset(s->flash, 0xff, s->flash_size);
			s->erases++;
			c2sim_output(s, 0x0D);
			s->fl = C2FL_IDLE;
		}
		return;
	}
	case C2FL_PARAM:
		s->params[s->nparams++] = b;
		if (s->nparams == 3) {
			s->addr = (unsigned int)(s->params[0] << 8 | s->params[1]);
			s->remaining = s->params[2] ? s->params[2] : 256;
			c2sim_output(s, s->addr + (unsigned int)s->remaining <= s->flash_size ? 0x0D : 0x01);
			s->fl = C2FL_PARAM_STATUS;
		}
		return;
	case C2FL_WRITE:
		s->flash[s->addr++] &= b;
		if (--s->remaining == 0) {
			s->block_writes++;
			c2sim_output(s, 0x0D);
			s->fl = C2FL_IDLE;
		}
		return;
	default:
		break;
	}
	// Anything else starts a command.
	s->cmd = b;
	s->out_ready = false;
	if (s->refuse_commands || !s->fp_unlocked ||
	    (b != 0x03 && b != 0x06 && b != 0x07)) {
		c2sim_output(s, 0x02);
		s->fl = C2FL_IDLE;
		return;
	}
	c2sim_output(s, 0x0D);
	s->fl = C2FL_CMD_STATUS;
}

static u8 c2sim_flash_read(struct c2sim *s)
{
	u8 b = s->pending_out;

	s->out_ready = false;
	switch (s->fl) {
	case C2FL_CMD_STATUS:
		if (s->cmd == 0x03) {
			s->fl = C2FL_ARM;
			s->arm_pos = 0;
		} else {
			s->fl = C2FL_PARAM;
			s->nparams = 0;
		}
		break;
	case C2FL_PARAM_STATUS:
		if (b != 0x0D) {
			s->fl = C2FL_IDLE;
		} else if (s->cmd == 0x06) {
			s->fl = C2FL_READ;
			c2sim_output(s, s->flash[s->addr++]);
		} else {
			s->fl = C2FL_WRITE;
		}
		break;
	case C2FL_READ:
		if (--s->remaining == 0) {
			s->block_reads++;
			s->fl = C2FL_IDLE;
		} else {
			c2sim_output(s, s->flash[s->addr++]);
		}
		break;
	default:
		break;
	}
	return b;
}

static void c2sim_data_write(struct c2sim *s, u8 b)
{
	s->busy_reads = s->busy_after_write;
	switch (s->ar) {
	case 0x02:
		if (b == 0x01 && s->fpctl_last == 0x02)
			s->fp_unlocked = true;
		s->fpctl_last = b;
		break;
	case 0xB4:
		c2sim_flash_write(s, b);
		break;
	default:
		break;
	}
}

static u8 c2sim_data_read(struct c2sim *s)
{
	switch (s->ar) {
	case 0x00:
		return s->dev_id;
	case 0x01:
		return s->rev_id;
	case 0xB4:
		return c2sim_flash_read(s);
	default:
		return 0;
	}
}

// One bit cycle: the rising edge of a short clock pulse.
static void c2sim_edge(struct c2sim *s)
{
	bool in = s->host_drives ? s->host_bit : true;

	switch (s->frame) {
	case C2F_IDLE:
		s->frame = C2F_INS;
		s->nbits = 0;
		s->ins = 0;
		return;
	case C2F_INS:
		s->ins |= (u8)(in << s->nbits);
		if (++s->nbits < 2)
			return;
		s->nbits = 0;
		s->shift = 0;
		s->len = 0;
		if (s->ins == 3)
			s->frame = C2F_ADDR_W;
		else if (s->ins == 2) {
			s->frame = C2F_AR_READ;
			s->shift = c2sim_status(s);
		} else
			s->frame = C2F_LEN;
		return;
	case C2F_ADDR_W:
		s->shift |= (u8)(in << s->nbits);
		if (++s->nbits == 8) {
			s->ar = s->shift;
			s->frame = C2F_STOP;
		}
		return;
	case C2F_AR_READ:
		s->out_bit = (s->shift >> s->nbits) & 1;
		if (++s->nbits == 8)
			s->frame = C2F_STOP;
		return;
	case C2F_LEN:
		s->len |= (u8)(in << s->nbits);
		if (++s->nbits < 2)
			return;
		s->nbits = 0;
		if (s->len != 0)
			s->frames_bad++;
		s->frame = s->ins == 1 ? C2F_DATA_W : C2F_WAIT;
		return;
	case C2F_DATA_W:
		s->shift |= (u8)(in << s->nbits);
		if (++s->nbits == 8) {
			s->nbits = 0;
			c2sim_data_write(s, s->shift);
			s->frame = C2F_WAIT;
		}
		return;
	case C2F_WAIT:
		if (s->never_wait) {
			s->out_bit = false;
			return;
		}
		s->out_bit = true;
		if (s->ins == 0) {
			s->shift = c2sim_data_read(s);
			s->nbits = 0;
			s->frame = C2F_DATA_R;
		} else {
			s->frame = C2F_STOP;
		}
		return;
	case C2F_DATA_R:
		s->out_bit = (s->shift >> s->nbits) & 1;
		if (++s->nbits == 8)
			s->frame = C2F_STOP;
		return;
	case C2F_STOP:
		s->frame = C2F_IDLE;
		return;
	}
}

// ---- the board's accessors ----

static void c2sim_access(struct c2port_device *dev, int status)
{
	struct c2sim *s = c2sim_of(dev);

	s->pins_on = status;
	// Pins handed back and forth leave the target between frames.
	c2sim_frame_reset(s);
}

static void c2sim_c2d_dir(struct c2port_device *dev, int dir)
{
	c2sim_of(dev)->host_drives = dir == 0;
}

static int c2sim_c2d_get(struct c2port_device *dev)
{
	struct c2sim *s = c2sim_of(dev);

	if (!s->pins_on)
		return 0;
	return s->host_drives ? s->host_bit : s->out_bit;
}

static void c2sim_c2d_set(struct c2port_device *dev, int status)
{
	c2sim_of(dev)->host_bit = status;
}

static void c2sim_c2ck_set(struct c2port_device *dev, int status)
{
	struct c2sim *s = c2sim_of(dev);

	if (!s->pins_on)
		return;
	if (!status) {
		s->ck_low_since = ktime_get_ns();
		return;
	}
	if (!s->ck_low_since)
		return; // the clock raised to idle: no pulse
	if (ktime_get_ns() - s->ck_low_since >= C2SIM_RESET_NS)
		c2sim_target_reset(s);
	else
		c2sim_edge(s);
	s->ck_low_since = 0;
}

static void c2sim_init(struct c2sim *s, u16 block_size, u16 blocks_num)
{
	memset(s, 0, sizeof(*s));
	s->dev_id = 0x22;
	s->rev_id = 0x03;
	s->flash_size = (unsigned int)block_size * blocks_num;
	for (unsigned int i = 0; i < s->flash_size && i < C2SIM_FLASH_MAX; i++)
		s->flash[i] = (u8)(i * 7 + 1);
	s->ops.block_size = block_size;
	s->ops.blocks_num = blocks_num;
	s->ops.access = c2sim_access;
	s->ops.c2d_dir = c2sim_c2d_dir;
	s->ops.c2d_get = c2sim_c2d_get;
	s->ops.c2d_set = c2sim_c2d_set;
	s->ops.c2ck_set = c2sim_c2ck_set;
}
