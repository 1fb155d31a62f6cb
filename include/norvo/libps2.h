// PS/2 command protocol over a serio port: one command at a time, its acknowledgement and its
// response bytes collected by the protocol driver's byte handler.
#pragma once
#include <norvo/serio.h>
#include <norvo/wait.h>

#define PS2_CMD_GETID 0x02f2
#define PS2_CMD_RESET_BAT 0x02ff

#define PS2_RET_BAT 0xaa
#define PS2_RET_ID 0x00
#define PS2_RET_ACK 0xfa
#define PS2_RET_NAK 0xfe
#define PS2_RET_ERR 0xfc

#define PS2_FLAG_ACK 1
#define PS2_FLAG_CMD 2
#define PS2_FLAG_CMD1 4
#define PS2_FLAG_WAITID 8
#define PS2_FLAG_NAK 16

struct ps2dev {
	struct serio *serio;
	struct mutex cmd_mutex;
	wait_queue_head_t wait;
	unsigned long flags;
	unsigned char cmdbuf[8];
	unsigned char cmdcnt;
	unsigned char nak;
};

extern "C" {
void ps2_init(struct ps2dev *ps2dev, struct serio *serio);
int ps2_sendbyte(struct ps2dev *ps2dev, unsigned char byte, unsigned int timeout);
void ps2_drain(struct ps2dev *ps2dev, int maxbytes, unsigned int timeout);
void ps2_begin_command(struct ps2dev *ps2dev);
void ps2_end_command(struct ps2dev *ps2dev);
int __ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
int ps2_command(struct ps2dev *ps2dev, unsigned char *param, int command);
bool ps2_is_keyboard_id(char id);
bool ps2_handle_ack(struct ps2dev *ps2dev, unsigned char data);
bool ps2_handle_response(struct ps2dev *ps2dev, unsigned char data);
void ps2_cmd_aborted(struct ps2dev *ps2dev);
}
