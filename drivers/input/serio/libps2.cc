// PS/2 commands: send a command and its parameters byte by byte, each acknowledged by the device,
// then collect the response bytes the command word announces. The flags and the response buffer
// are written with the port paused (its lock held) because the byte handler reads them from the
// interrupt; cmd_mutex keeps one command at a time per device.
#include <norvo/libps2.h>
#include <norvo/i8042.h>
#include <norvo/kernel.h>
#include <norvo/jiffies.h>
#include <norvo/sched.h>
#include <norvo/errno.h>
#include <norvo/bug.h>

#define PS2_CMD_SEND(command) (((command) >> 12) & 0xf)
#define PS2_CMD_RECEIVE(command) (((command) >> 8) & 0xf)

// Waits until none of `flags` is set any more; the time left, 0 when it ran out.
static long ps2_wait_flags_clear(struct ps2dev *ps2dev, unsigned long flags, long timeout)
{
	return wait_event_timeout(ps2dev->wait, !(READ_ONCE(ps2dev->flags) & flags), timeout);
}

int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout)
{
	serio_pause_rx(ps2dev->serio);
	ps2dev->nak = 1;
	ps2dev->flags |= PS2_FLAG_ACK;
	serio_continue_rx(ps2dev->serio);

	if (serio_write(ps2dev->serio, byte) == 0)
		ps2_wait_flags_clear(ps2dev, PS2_FLAG_ACK, msecs_to_jiffies(timeout));

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags &= ~PS2_FLAG_ACK;
	serio_continue_rx(ps2dev->serio);
	return -ps2dev->nak;
}

void ps2_begin_command(struct ps2dev *ps2dev)
{
	mutex_lock(&ps2dev->cmd_mutex);
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_lock_chip();
}

void ps2_end_command(struct ps2dev *ps2dev)
{
	if (i8042_check_port_owner(ps2dev->serio))
		i8042_unlock_chip();
	mutex_unlock(&ps2dev->cmd_mutex);
}

void ps2_drain(struct ps2dev *ps2dev, int maxbytes, unsigned int timeout)
{
	if (maxbytes > (int)sizeof(ps2dev->cmdbuf) || maxbytes < 0) {
		WARN(1, "%s: maxbytes %d out of range\n", __FILE__, maxbytes);
		maxbytes = sizeof(ps2dev->cmdbuf);
	}
	ps2_begin_command(ps2dev);
	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = PS2_FLAG_CMD;
	ps2dev->cmdcnt = maxbytes;
	serio_continue_rx(ps2dev->serio);
	ps2_wait_flags_clear(ps2dev, PS2_FLAG_CMD, msecs_to_jiffies(timeout));
	ps2_end_command(ps2dev);
}

bool ps2_is_keyboard_id(char id_byte)
{
	static const unsigned char keyboard_ids[] = {
		0xab, // regular keyboards
		0xac, // NCD Sun keyboard
		0x2b, // Trust keyboard, translated
		0x5d, // Trust keyboard
		0x60, // NMB SGI keyboard, translated
		0x47, // NMB SGI keyboard
	};

	for (unsigned char k : keyboard_ids)
		if (k == (unsigned char)id_byte)
			return true;
	return false;
}

// Shortens the wait for the rest of a response once its first byte tells what follows.
static int ps2_adjust_timeout(struct ps2dev *ps2dev, int command, int timeout)
{
	switch (command) {
	case PS2_CMD_RESET_BAT:
		// The self-test byte comes after a long pause; the device ID right behind it.
		if (timeout > (int)msecs_to_jiffies(100))
			timeout = msecs_to_jiffies(100);
		break;
	case PS2_CMD_GETID:
		if (ps2dev->cmdbuf[1] == 0xaa) {
			// A reset keyboard announced itself instead of answering.
			serio_pause_rx(ps2dev->serio);
			ps2dev->flags = 0;
			serio_continue_rx(ps2dev->serio);
			timeout = 0;
		}
		if (!ps2_is_keyboard_id(ps2dev->cmdbuf[1])) {
			// Mice and others send one ID byte only.
			serio_pause_rx(ps2dev->serio);
			ps2dev->flags = ps2dev->cmdcnt = 0;
			serio_continue_rx(ps2dev->serio);
			timeout = 0;
		}
		break;
	}
	return timeout;
}

int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
	unsigned int timeout;
	unsigned int send = PS2_CMD_SEND(command);
	unsigned int receive = PS2_CMD_RECEIVE(command);
	int rc = -1;
	unsigned int i;

	if (receive > sizeof(ps2dev->cmdbuf)) {
		WARN(1, "%s: receive count %u too large\n", __FILE__, receive);
		return -1;
	}
	if (send && !param) {
		WARN(1, "%s: parameters missing\n", __FILE__);
		return -1;
	}

	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = command == PS2_CMD_GETID ? PS2_FLAG_WAITID : 0;
	ps2dev->cmdcnt = receive;
	if (receive && param)
		for (i = 0; i < receive; i++)
			ps2dev->cmdbuf[(receive - 1) - i] = param[i];
	serio_continue_rx(ps2dev->serio);

	// The reset's acknowledgement may take a while: the device tests itself first.
	if (ps2_sendbyte(ps2dev, command & 0xff, command == PS2_CMD_RESET_BAT ? 1000 : 200))
		goto out;
	for (i = 0; i < send; i++)
		if (ps2_sendbyte(ps2dev, param[i], 200))
			goto out;

	timeout = msecs_to_jiffies(command == PS2_CMD_RESET_BAT ? 4000 : 500);
	timeout = ps2_wait_flags_clear(ps2dev, PS2_FLAG_CMD1, timeout);
	if (ps2dev->cmdcnt && !(ps2dev->flags & PS2_FLAG_CMD1)) {
		timeout = ps2_adjust_timeout(ps2dev, command, timeout);
		ps2_wait_flags_clear(ps2dev, PS2_FLAG_CMD, timeout);
	}

	serio_pause_rx(ps2dev->serio);
	if (param)
		for (i = 0; i < receive; i++)
			param[i] = ps2dev->cmdbuf[(receive - 1) - i];
	// A reset may end without the device ID: the self-test result is what counts.
	if (ps2dev->cmdcnt && (command != PS2_CMD_RESET_BAT || ps2dev->cmdcnt != 1))
		rc = -1;
	else
		rc = 0;
	serio_continue_rx(ps2dev->serio);
out:
	serio_pause_rx(ps2dev->serio);
	ps2dev->flags = 0;
	serio_continue_rx(ps2dev->serio);
	return rc;
}

int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command)
{
	int rc;

	ps2_begin_command(ps2dev);
	rc = __ps2_command(ps2dev, param, command);
	ps2_end_command(ps2dev);
	return rc;
}

void ps2_init(struct ps2dev *ps2dev, struct serio *serio)
{
	mutex_init(&ps2dev->cmd_mutex);
	init_waitqueue_head(&ps2dev->wait);
	ps2dev->serio = serio;
	ps2dev->flags = 0;
	ps2dev->cmdcnt = 0;
	ps2dev->nak = 0;
}

// Called from the protocol driver's byte handler, port lock held.
bool ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data)
{
	switch (data) {
	case PS2_RET_ACK:
		ps2dev->nak = 0;
		break;
	case PS2_RET_NAK:
		ps2dev->flags |= PS2_FLAG_NAK;
		ps2dev->nak = PS2_RET_NAK;
		break;
	case PS2_RET_ERR:
		if (ps2dev->flags & PS2_FLAG_NAK) {
			ps2dev->flags &= ~PS2_FLAG_NAK;
			ps2dev->nak = PS2_RET_ERR;
			break;
		}
		// Without a NAK before it, 0xfc can be an ID byte.
		[[fallthrough]];
	case 0x00:
	case 0x03:
	case 0x04:
		// Some devices answer get-ID without acknowledging it first.
		if (ps2dev->flags & PS2_FLAG_WAITID) {
			ps2dev->nak = 0;
			break;
		}
		[[fallthrough]];
	default:
		return false;
	}

	if (!ps2dev->nak) {
		ps2dev->flags &= ~PS2_FLAG_NAK;
		if (ps2dev->cmdcnt)
			ps2dev->flags |= PS2_FLAG_CMD | PS2_FLAG_CMD1;
	}
	ps2dev->flags &= ~PS2_FLAG_ACK;
	wake_up(&ps2dev->wait);
	if (data != PS2_RET_ACK)
		ps2_handle_response(ps2dev, data);
	return true;
}

bool ps2_handle_response(struct ps2dev *ps2dev, unsigned char data)
{
	if (ps2dev->cmdcnt)
		ps2dev->cmdbuf[--ps2dev->cmdcnt] = data;
	if (ps2dev->flags & PS2_FLAG_CMD1) {
		ps2dev->flags &= ~PS2_FLAG_CMD1;
		if (ps2dev->cmdcnt)
			wake_up(&ps2dev->wait);
	}
	if (!ps2dev->cmdcnt) {
		ps2dev->flags &= ~PS2_FLAG_CMD;
		wake_up(&ps2dev->wait);
	}
	return true;
}

void ps2_cmd_aborted(struct ps2dev *ps2dev)
{
	if (ps2dev->flags & PS2_FLAG_ACK)
		ps2dev->nak = 1;
	if (ps2dev->flags & (PS2_FLAG_ACK | PS2_FLAG_CMD))
		wake_up(&ps2dev->wait);
	// Only the NAK memory survives an aborted byte.
	ps2dev->flags &= PS2_FLAG_NAK;
}
