// ISA Plug and Play: the three ports every card listens on, and the steps the suite drives.
#pragma once
#include <norvo/pnp.h>
#include <norvo/isapnp.h>

#define ISAPNP_ADDRESS 0x279
#define ISAPNP_WRITE_DATA 0xa79

// The port accesses, replaceable so that a suite can answer as a card would.
struct isapnp_port_ops {
	void (*write_addr)(u8 val);
	void (*write_data)(u8 val);
	u8 (*read_data)(u16 rdp);
};

extern "C" {
extern struct pnp_protocol isapnp_protocol;
extern int isapnp_rdp;
extern int isapnp_reset;
extern int isapnp_verbose;
extern int isapnp_csn_count;
void isapnp_set_port_ops(const struct isapnp_port_ops *ops);
int isapnp_cfg_begin(int csn, int logdev);
int isapnp_cfg_end(void);
unsigned char isapnp_read_byte(unsigned char idx);
void isapnp_write_byte(unsigned char idx, unsigned char val);
int isapnp_isolate(void);
void isapnp_release_rdp(void);
int isapnp_build_device_list(void);
int isapnp_setup(char *str);
// A read-data port given as a parameter (0x203-0x3ff): its low bits set, claimed and set in the
// cards. 1 when one was taken, 0 when none was given, -EBUSY when it is in use.
int isapnp_given_rdp(void);
int isapnp_proc_init(void);
void isapnp_proc_done(void);
ssize_t isapnp_proc_read_dev(struct pnp_dev *dev, char __user *buf, size_t nbytes, loff_t *ppos);
}
