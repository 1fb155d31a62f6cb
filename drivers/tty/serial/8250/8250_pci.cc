// PCI and PCI Express serial boards: one or more 16550s behind I/O or memory BARs, often behind
// a bridge chip that must be set up first. The PCI driver "serial" matches a board by its
// identifiers or by the serial and modem classes, takes the layout from the board table (or
// guesses it from the BARs), lets the vendor's quirk prepare the hardware and place each UART,
// and registers every UART as an 8250 line.
#include "8250_pci.h"
#include <norvo/kernel.h>
#include <norvo/errno.h>
#include <norvo/init.h>
#include <norvo/slab.h>
#include <norvo/string.h>
#include <norvo/delay.h>
#include <norvo/printk.h>
#include <norvo/device.h>
#include <norvo/serial_reg.h>
#include <norvo/rational.h>
#include <norvo/devres.h>
#include <norvo/tty.h>
#include <norvo/ioport.h>
#include <asm/io.h>

// Binds PCI serial functions to 8250 lines. pciserial_init_one turns a matched identifier row into
// a board layout, and pciserial_init_ports runs the quirk's init, then calls its setup once per
// port index to fill one shared uart_8250_port that is registered after each call. Removal
// unregisters the lines, unmaps the BARs and runs the quirk's exit; suspend, resume and bus error
// recovery reuse the same exit and init hooks around the lines. These enumerators are the indexes
// into pciserial_boards stored in the identifier table, so this list and that table must keep the
// same order.
enum pci_board_num_t {
	pbn_default,
	pbn_b0_1_115200,
	pbn_b0_2_115200,
	pbn_b0_4_115200,
	pbn_b0_5_115200,
	pbn_b0_8_115200,
	pbn_b0_1_921600,
	pbn_b0_2_921600,
	pbn_b0_4_921600,
	pbn_b0_2_1130000,
	pbn_b0_4_1152000,
	pbn_b0_2_1152000_200,
	pbn_b0_4_1152000_200,
	pbn_b0_8_1152000_200,
	pbn_b0_2_1843200,
	pbn_b0_4_1843200,
	pbn_b0_2_1843200_200,
	pbn_b0_4_1843200_200,
	pbn_b0_8_1843200_200,
	pbn_b0_1_4000000,
	pbn_b0_bt_1_115200,
	pbn_b0_bt_2_115200,
	pbn_b0_bt_4_115200,
	pbn_b0_bt_8_115200,
	pbn_b0_bt_1_460800,
	pbn_b0_bt_2_460800,
	pbn_b0_bt_4_460800,
	pbn_b0_bt_1_921600,
	pbn_b0_bt_2_921600,
	pbn_b0_bt_4_921600,
	pbn_b0_bt_8_921600,
	pbn_b1_1_115200,
	pbn_b1_2_115200,
	pbn_b1_4_115200,
	pbn_b1_8_115200,
	pbn_b1_16_115200,
	pbn_b1_1_921600,
	pbn_b1_2_921600,
	pbn_b1_4_921600,
	pbn_b1_8_921600,
	pbn_b1_2_1250000,
	pbn_b1_bt_1_115200,
	pbn_b1_bt_2_115200,
	pbn_b1_bt_4_115200,
	pbn_b1_bt_2_921600,
	pbn_b1_1_1382400,
	pbn_b1_2_1382400,
	pbn_b1_4_1382400,
	pbn_b1_8_1382400,
	pbn_b2_1_115200,
	pbn_b2_2_115200,
	pbn_b2_4_115200,
	pbn_b2_8_115200,
	pbn_b2_1_460800,
	pbn_b2_4_460800,
	pbn_b2_8_460800,
	pbn_b2_16_460800,
	pbn_b2_1_921600,
	pbn_b2_4_921600,
	pbn_b2_8_921600,
	pbn_b2_8_1152000,
	pbn_b2_bt_1_115200,
	pbn_b2_bt_2_115200,
	pbn_b2_bt_4_115200,
	pbn_b2_bt_2_921600,
	pbn_b2_bt_4_921600,
	pbn_b3_2_115200,
	pbn_b3_4_115200,
	pbn_b3_8_115200,
	pbn_b4_bt_2_921600,
	pbn_b4_bt_4_921600,
	pbn_b4_bt_8_921600,
	pbn_panacom,
	pbn_panacom2,
	pbn_panacom4,
	pbn_plx_romulus,
	pbn_endrun_2_4000000,
	pbn_oxsemi,
	pbn_oxsemi_1_4000000,
	pbn_oxsemi_2_4000000,
	pbn_oxsemi_4_4000000,
	pbn_oxsemi_8_4000000,
	pbn_intel_i960,
	pbn_sgi_ioc3,
	pbn_computone_4,
	pbn_computone_6,
	pbn_computone_8,
	pbn_sbsxrsio,
	pbn_exar_XR17C152,
	pbn_exar_XR17C154,
	pbn_exar_XR17C158,
	pbn_exar_XR17V352,
	pbn_exar_XR17V354,
	pbn_exar_XR17V358,
	pbn_exar_XR17V8358,
	pbn_exar_ibm_saturn,
	pbn_pasemi_1682M,
	pbn_ni8430_2,
	pbn_ni8430_4,
	pbn_ni8430_8,
	pbn_ni8430_16,
	pbn_ADDIDATA_PCIe_1_3906250,
	pbn_ADDIDATA_PCIe_2_3906250,
	pbn_ADDIDATA_PCIe_4_3906250,
	pbn_ADDIDATA_PCIe_8_3906250,
	pbn_ce4100_1_115200,
	pbn_byt,
	pbn_pnw,
	pbn_tng,
	pbn_qrk,
	pbn_omegapci,
	pbn_NETMOS9900_2s_115200,
	pbn_brcm_trumanage,
	pbn_fintek_4,
	pbn_fintek_8,
	pbn_fintek_12,
	pbn_wch384_4,
	pbn_pericom_PI7C9X7951,
	pbn_pericom_PI7C9X7952,
	pbn_pericom_PI7C9X7954,
	pbn_pericom_PI7C9X7958,
};

// The columns are flags, port count, base baud, distance between UARTs, register shift and offset
// of the first UART. A row is found by its position alone, so a new one goes in at the place of
// its enumerator. The base baud is a sixteenth of the UART clock: 115200 stands for 1843200 Hz.
// With pbn_b0_4_1152000_200, port 3 lies at 3 * 512 = 1536 bytes into BAR 0.
const struct pciserial_board pciserial_boards[] = {
	{ 0x0, 1, 115200, 8, 0, 0 }, // pbn_default
	{ 0x0, 1, 115200, 8, 0, 0 }, // pbn_b0_1_115200
	{ 0x0, 2, 115200, 8, 0, 0 }, // pbn_b0_2_115200
	{ 0x0, 4, 115200, 8, 0, 0 }, // pbn_b0_4_115200
	{ 0x0, 5, 115200, 8, 0, 0 }, // pbn_b0_5_115200
	{ 0x0, 8, 115200, 8, 0, 0 }, // pbn_b0_8_115200
	{ 0x0, 1, 921600, 8, 0, 0 }, // pbn_b0_1_921600
	{ 0x0, 2, 921600, 8, 0, 0 }, // pbn_b0_2_921600
	{ 0x0, 4, 921600, 8, 0, 0 }, // pbn_b0_4_921600
	{ 0x0, 2, 1130000, 8, 0, 0 }, // pbn_b0_2_1130000
	{ 0x0, 4, 1152000, 8, 0, 0 }, // pbn_b0_4_1152000
	{ 0x0, 2, 1152000, 512, 0, 0 }, // pbn_b0_2_1152000_200
	{ 0x0, 4, 1152000, 512, 0, 0 }, // pbn_b0_4_1152000_200
	{ 0x0, 8, 1152000, 512, 0, 0 }, // pbn_b0_8_1152000_200
	{ 0x0, 2, 1843200, 8, 0, 0 }, // pbn_b0_2_1843200
	{ 0x0, 4, 1843200, 8, 0, 0 }, // pbn_b0_4_1843200
	{ 0x0, 2, 1843200, 512, 0, 0 }, // pbn_b0_2_1843200_200
	{ 0x0, 4, 1843200, 512, 0, 0 }, // pbn_b0_4_1843200_200
	{ 0x0, 8, 1843200, 512, 0, 0 }, // pbn_b0_8_1843200_200
	{ 0x0, 1, 4000000, 8, 0, 0 }, // pbn_b0_1_4000000
	{ 0x8, 1, 115200, 8, 0, 0 }, // pbn_b0_bt_1_115200
	{ 0x8, 2, 115200, 8, 0, 0 }, // pbn_b0_bt_2_115200
	{ 0x8, 4, 115200, 8, 0, 0 }, // pbn_b0_bt_4_115200
	{ 0x8, 8, 115200, 8, 0, 0 }, // pbn_b0_bt_8_115200
	{ 0x8, 1, 460800, 8, 0, 0 }, // pbn_b0_bt_1_460800
	{ 0x8, 2, 460800, 8, 0, 0 }, // pbn_b0_bt_2_460800
	{ 0x8, 4, 460800, 8, 0, 0 }, // pbn_b0_bt_4_460800
	{ 0x8, 1, 921600, 8, 0, 0 }, // pbn_b0_bt_1_921600
	{ 0x8, 2, 921600, 8, 0, 0 }, // pbn_b0_bt_2_921600
	{ 0x8, 4, 921600, 8, 0, 0 }, // pbn_b0_bt_4_921600
	{ 0x8, 8, 921600, 8, 0, 0 }, // pbn_b0_bt_8_921600
	{ 0x1, 1, 115200, 8, 0, 0 }, // pbn_b1_1_115200
	{ 0x1, 2, 115200, 8, 0, 0 }, // pbn_b1_2_115200
	{ 0x1, 4, 115200, 8, 0, 0 }, // pbn_b1_4_115200
	{ 0x1, 8, 115200, 8, 0, 0 }, // pbn_b1_8_115200
	{ 0x1, 16, 115200, 8, 0, 0 }, // pbn_b1_16_115200
	{ 0x1, 1, 921600, 8, 0, 0 }, // pbn_b1_1_921600
	{ 0x1, 2, 921600, 8, 0, 0 }, // pbn_b1_2_921600
	{ 0x1, 4, 921600, 8, 0, 0 }, // pbn_b1_4_921600
	{ 0x1, 8, 921600, 8, 0, 0 }, // pbn_b1_8_921600
	{ 0x1, 2, 1250000, 8, 0, 0 }, // pbn_b1_2_1250000
	{ 0x9, 1, 115200, 8, 0, 0 }, // pbn_b1_bt_1_115200
	{ 0x9, 2, 115200, 8, 0, 0 }, // pbn_b1_bt_2_115200
	{ 0x9, 4, 115200, 8, 0, 0 }, // pbn_b1_bt_4_115200
	{ 0x9, 2, 921600, 8, 0, 0 }, // pbn_b1_bt_2_921600
	{ 0x1, 1, 1382400, 8, 0, 0 }, // pbn_b1_1_1382400
	{ 0x1, 2, 1382400, 8, 0, 0 }, // pbn_b1_2_1382400
	{ 0x1, 4, 1382400, 8, 0, 0 }, // pbn_b1_4_1382400
	{ 0x1, 8, 1382400, 8, 0, 0 }, // pbn_b1_8_1382400
	{ 0x2, 1, 115200, 8, 0, 0 }, // pbn_b2_1_115200
	{ 0x2, 2, 115200, 8, 0, 0 }, // pbn_b2_2_115200
	{ 0x2, 4, 115200, 8, 0, 0 }, // pbn_b2_4_115200
	{ 0x2, 8, 115200, 8, 0, 0 }, // pbn_b2_8_115200
	{ 0x2, 1, 460800, 8, 0, 0 }, // pbn_b2_1_460800
	{ 0x2, 4, 460800, 8, 0, 0 }, // pbn_b2_4_460800
	{ 0x2, 8, 460800, 8, 0, 0 }, // pbn_b2_8_460800
	{ 0x2, 16, 460800, 8, 0, 0 }, // pbn_b2_16_460800
	{ 0x2, 1, 921600, 8, 0, 0 }, // pbn_b2_1_921600
	{ 0x2, 4, 921600, 8, 0, 0 }, // pbn_b2_4_921600
	{ 0x2, 8, 921600, 8, 0, 0 }, // pbn_b2_8_921600
	{ 0x2, 8, 1152000, 8, 0, 0 }, // pbn_b2_8_1152000
	{ 0xa, 1, 115200, 8, 0, 0 }, // pbn_b2_bt_1_115200
	{ 0xa, 2, 115200, 8, 0, 0 }, // pbn_b2_bt_2_115200
	{ 0xa, 4, 115200, 8, 0, 0 }, // pbn_b2_bt_4_115200
	{ 0xa, 2, 921600, 8, 0, 0 }, // pbn_b2_bt_2_921600
	{ 0xa, 4, 921600, 8, 0, 0 }, // pbn_b2_bt_4_921600
	{ 0x3, 2, 115200, 8, 0, 0 }, // pbn_b3_2_115200
	{ 0x3, 4, 115200, 8, 0, 0 }, // pbn_b3_4_115200
	{ 0x3, 8, 115200, 8, 0, 0 }, // pbn_b3_8_115200
	{ 0x4, 2, 921600, 8, 0, 0 }, // pbn_b4_bt_2_921600
	{ 0x4, 4, 921600, 8, 0, 0 }, // pbn_b4_bt_4_921600
	{ 0x4, 8, 921600, 8, 0, 0 }, // pbn_b4_bt_8_921600
	{ 0x2, 2, 921600, 1024, 7, 0 }, // pbn_panacom
	{ 0xa, 2, 921600, 1024, 7, 0 }, // pbn_panacom2
	{ 0xa, 4, 921600, 1024, 7, 0 }, // pbn_panacom4
	{ 0x2, 4, 921600, 32, 2, 3 }, // pbn_plx_romulus
	{ 0x0, 2, 4000000, 512, 0, 4096 }, // pbn_endrun_2_4000000
	{ 0x100, 32, 115200, 8, 0, 0 }, // pbn_oxsemi
	{ 0x0, 1, 4000000, 512, 0, 4096 }, // pbn_oxsemi_1_4000000
	{ 0x0, 2, 4000000, 512, 0, 4096 }, // pbn_oxsemi_2_4000000
	{ 0x0, 4, 4000000, 512, 0, 4096 }, // pbn_oxsemi_4_4000000
	{ 0x0, 8, 4000000, 512, 0, 4096 }, // pbn_oxsemi_8_4000000
	{ 0x0, 32, 921600, 32, 2, 65536 }, // pbn_intel_i960
	{ 0x80, 1, 458333, 8, 0, 131448 }, // pbn_sgi_ioc3
	{ 0x0, 4, 921600, 64, 2, 512 }, // pbn_computone_4
	{ 0x0, 6, 921600, 64, 2, 512 }, // pbn_computone_6
	{ 0x0, 8, 921600, 64, 2, 512 }, // pbn_computone_8
	{ 0x0, 8, 460800, 256, 4, 0 }, // pbn_sbsxrsio
	{ 0x0, 2, 921600, 512, 0, 0 }, // pbn_exar_XR17C152
	{ 0x0, 4, 921600, 512, 0, 0 }, // pbn_exar_XR17C154
	{ 0x0, 8, 921600, 512, 0, 0 }, // pbn_exar_XR17C158
	{ 0x0, 2, 7812500, 1024, 0, 0 }, // pbn_exar_XR17V352
	{ 0x0, 4, 7812500, 1024, 0, 0 }, // pbn_exar_XR17V354
	{ 0x0, 8, 7812500, 1024, 0, 0 }, // pbn_exar_XR17V358
	{ 0x0, 16, 7812500, 1024, 0, 0 }, // pbn_exar_XR17V8358
	{ 0x0, 1, 921600, 512, 0, 0 }, // pbn_exar_ibm_saturn
	{ 0x0, 1, 8333333, 0, 0, 0 }, // pbn_pasemi_1682M
	{ 0x0, 2, 3686400, 16, 0, 2048 }, // pbn_ni8430_2
	{ 0x0, 4, 3686400, 16, 0, 2048 }, // pbn_ni8430_4
	{ 0x0, 8, 3686400, 16, 0, 2048 }, // pbn_ni8430_8
	{ 0x0, 16, 3686400, 16, 0, 2048 }, // pbn_ni8430_16
	{ 0x0, 1, 3906250, 512, 0, 4096 }, // pbn_ADDIDATA_PCIe_1_3906250
	{ 0x0, 2, 3906250, 512, 0, 4096 }, // pbn_ADDIDATA_PCIe_2_3906250
	{ 0x0, 4, 3906250, 512, 0, 4096 }, // pbn_ADDIDATA_PCIe_4_3906250
	{ 0x0, 8, 3906250, 512, 0, 4096 }, // pbn_ADDIDATA_PCIe_8_3906250
	{ 0x8, 2, 921600, 0, 2, 0 }, // pbn_ce4100_1_115200
	{ 0x0, 1, 2764800, 128, 2, 0 }, // pbn_byt
	{ 0x0, 1, 115200, 0, 0, 0 }, // pbn_pnw
	{ 0x0, 1, 1843200, 0, 0, 0 }, // pbn_tng
	{ 0x0, 1, 2764800, 0, 2, 0 }, // pbn_qrk
	{ 0x0, 8, 115200, 512, 0, 0 }, // pbn_omegapci
	{ 0x0, 2, 115200, 0, 0, 0 }, // pbn_NETMOS9900_2s_115200
	{ 0x0, 1, 115200, 0, 2, 0 }, // pbn_brcm_trumanage
	{ 0x0, 4, 115200, 8, 0, 64 }, // pbn_fintek_4
	{ 0x0, 8, 115200, 8, 0, 64 }, // pbn_fintek_8
	{ 0x0, 12, 115200, 8, 0, 64 }, // pbn_fintek_12
	{ 0x0, 4, 115200, 8, 0, 192 }, // pbn_wch384_4
	{ 0x0, 1, 921600, 8, 0, 0 }, // pbn_pericom_PI7C9X7951
	{ 0x0, 2, 921600, 8, 0, 0 }, // pbn_pericom_PI7C9X7952
	{ 0x0, 4, 921600, 8, 0, 0 }, // pbn_pericom_PI7C9X7954
	{ 0x0, 8, 921600, 8, 0, 0 }, // pbn_pericom_PI7C9X7958
};

// The first matching row wins, so rows that name a subsystem must stand before the wildcard row of
// the same device, and the class rows come last. A 13a8:0152 with subsystem 1014:03d4 thus gets
// pbn_exar_ibm_saturn, and other subsystems not listed fall through to pbn_exar_XR17C152. The
// fifth and sixth columns are a class and its mask, the last is the board index. The row of zeros
// ends the table.
const struct pci_device_id serial_pci_tbl[] = {
	{ 0x13fe, 0x3620, 0x3620, 0x0001, 0, 0, pbn_b2_8_921600 },
	{ 0x10b5, 0x9030, 0x155f, 0xf010, 0, 0, pbn_b2_8_921600 },
	{ 0x13fe, 0x3618, 0x3618, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x13fe, 0xf618, 0x3618, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x11cb, 0x9501, 0x11cb, 0xa004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1600, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1600, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x16ff, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1700, 0x1204, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x1700, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x1982, 0x17ff, 0x1208, 0x0004, 0, 0, pbn_b0_4_921600 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0001, 0, 0, pbn_b1_8_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0001, 0, 0, pbn_b1_8_1382400 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0002, 0, 0, pbn_b1_4_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0002, 0, 0, pbn_b1_4_1382400 },
	{ 0x11b0, 0x0001, 0x12c4, 0x0003, 0, 0, pbn_b1_2_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0003, 0, 0, pbn_b1_2_1382400 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0004, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0005, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0009, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000a, 0, 0, pbn_b1_8_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0006, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0007, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000b, 0, 0, pbn_b1_4_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x0008, 0, 0, pbn_b1_2_921600 },
	{ 0x11b0, 0x0002, 0x12c4, 0x000c, 0, 0, pbn_b1_2_1250000 },
	{ 0x1415, 0x9501, 0x12c4, 0x0201, 0, 0, pbn_b0_2_1843200 },
	{ 0x1415, 0x9501, 0x12c4, 0x0202, 0, 0, pbn_b0_4_1843200 },
	{ 0x1415, 0x9501, 0x14db, 0x2150, 0, 0, pbn_b0_4_1152000 },
	{ 0x1415, 0x9501, 0x131f, 0x2050, 0, 0, pbn_b0_4_1152000 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0300, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0310, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0320, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0152, 0x12c4, 0x0330, 0, 0, pbn_b0_2_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0301, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0311, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0321, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0154, 0x12c4, 0x0331, 0, 0, pbn_b0_4_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0302, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0312, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0322, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0158, 0x12c4, 0x0332, 0, 0, pbn_b0_8_1843200_200 },
	{ 0x13a8, 0x0152, 0x1014, 0x03d4, 0, 0, pbn_exar_ibm_saturn },
	{ 0x10b5, 0x9050, 0x10b5, 0x1588, 0, 0, pbn_b2_8_115200 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0021, 0, 0, pbn_b2_8_460800 },
	{ 0x10b5, 0x9050, 0x124d, 0xf010, 0, 0, pbn_b2_8_460800 },
	{ 0x10b5, 0x9030, 0x155f, 0xf001, 0, 0, pbn_b2_4_921600 },
	{ 0x10b5, 0x9050, 0x10b5, 0x1584, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9030, 0x12fe, 0x0111, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9050, 0xd84d, 0x4055, 0, 0, pbn_b2_4_115200 },
	{ 0x10b5, 0x9050, 0x11a9, 0x5334, 0, 0, pbn_panacom },
	{ 0x10b5, 0x9050, 0x12e0, 0x0031, 0, 0, pbn_b2_4_460800 },
	{ 0x10b5, 0x9050, 0x124d, 0xf001, 0, 0, pbn_b2_4_460800 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0011, 0, 0, pbn_b2_16_460800 },
	{ 0x10b5, 0x9050, 0x12e0, 0x0041, 0, 0, pbn_b2_16_460800 },
	{ 0x10b5, 0x106a, 0x10b5, 0x106a, 0, 0, pbn_plx_romulus },
	{ 0x1522, 0x0100, 0x1522, 0x0800, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x1d00, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2600, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2700, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3c00, 0, 0, pbn_b0_8_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3d00, 0, 0, pbn_b0_8_115200 },
	{ 0x1415, 0x950a, 0x131f, 0x2500, 0, 0, pbn_b0_2_115200 },
	{ 0x1415, 0x950a, 0x131f, 0x2530, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0400, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0600, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0c00, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2300, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3200, 0, 0, pbn_b0_2_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3300, 0, 0, pbn_b0_2_115200 },
	{ 0x1415, 0x950b, 0x1415, 0x0001, 0, 0, pbn_b0_1_921600 },
	{ 0x1522, 0x0100, 0x1522, 0x0300, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0700, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x0d00, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2400, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3400, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3500, 0, 0, pbn_b0_4_115200 },
	{ 0x1522, 0x4000, 0x1522, 0x4001, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4002, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x114f, 0x00f6, 0x1014, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4004, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1522, 0x4000, 0x1522, 0x4008, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x124b, 0x0001, 0x124b, 0x0108, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0208, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0308, 0, 0, pbn_sbsxrsio },
	{ 0x124b, 0x0001, 0x124b, 0x0408, 0, 0, pbn_sbsxrsio },
	{ 0x127a, 0x1004, 0x1048, 0x1500, 0, 0, pbn_b1_1_115200 },
	{ 0x103c, 0x1048, 0x103c, 0x1301, 0, 0, pbn_b1_1_115200 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0001, 0, 0, pbn_computone_4 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0002, 0, 0, pbn_computone_8 },
	{ 0x8e0e, 0x0302, 0x8e0e, 0x0003, 0, 0, pbn_computone_6 },
	{ 0x1409, 0x7168, 0x1409, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_921600 },
	{ 0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070000, 0xffff00, pbn_b0_bt_1_921600 },
	{ 0x1fd4, 0x1999, 0x1fd4, PCI_ANY_ID, 0x070200, 0xffff00, pbn_b0_bt_1_921600 },
	{ 0x9710, 0x9835, 0x1014, 0x0299, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x3002, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x8086, 0x1960, 0xe4bf, PCI_ANY_ID, 0, 0, pbn_intel_i960 },
	{ 0x1522, 0x0100, 0x1522, 0x2000, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x2100, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3000, 0, 0, pbn_b0_1_115200 },
	{ 0x1522, 0x0100, 0x1522, 0x3100, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9901, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9912, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9922, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9904, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9900, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x1000, 0, 0, pbn_b0_1_115200 },
	{ 0x10a9, 0x0003, 0xff00, 0x0000, 0, 0, pbn_sgi_ioc3 },
	{ 0x9710, 0x9900, 0xa000, 0x3002, 0, 0, pbn_NETMOS9900_2s_115200 },
	{ 0x9710, 0x9865, 0xa000, 0x3004, 0, 0, pbn_b0_bt_4_115200 },
	{ 0x8086, 0x0f0a, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt },
	{ 0x8086, 0x0f0c, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt },
	{ 0x8086, 0x228a, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt },
	{ 0x8086, 0x228c, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xff0000, pbn_byt },
	{ 0x10b5, 0x1076, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_921600 },
	{ 0x14d2, 0xa003, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa007, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa310, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa312, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa314, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x14d2, 0xa315, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_921600 },
	{ 0x135e, 0x7101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_1_115200 },
	{ 0x135e, 0x7201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x135e, 0x7202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x10b5, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x15aa, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_115200 },
	{ 0x135e, 0x7402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
	{ 0x135e, 0x7401, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_115200 },
	{ 0x135e, 0x7801, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
	{ 0x135e, 0x7804, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_115200 },
	{ 0x135e, 0x7803, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_460800 },
	{ 0x10b5, 0x1103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x131f, 0x1032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_2_921600 },
	{ 0x10b5, 0x1077, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_921600 },
	{ 0x135c, 0x0170, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x135c, 0x01a0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x135a, 0x0dc0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_4_115200 },
	{ 0x14d4, 0x0400, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom4 },
	{ 0x14d4, 0x0402, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_panacom2 },
	{ 0x7401, 0xe100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_endrun_2_4000000 },
	{ 0x135c, 0x0010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_4_115200 },
	{ 0x135c, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_2_115200 },
	{ 0x135c, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x01b1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x01b0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135a, 0x0d80, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_2_115200 },
	{ 0x135c, 0x0050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x135c, 0x0060, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x1093, 0xd150, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x1093, 0xd1f0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x10e8, 0x818e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_8_115200 },
	{ 0x135c, 0x0190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x135c, 0x01c0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x103c, 0x1290, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_115200 },
	{ 0x135c, 0x01e0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
	{ 0x15b8, 0x700f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_115200 },
	{ 0x1415, 0x9505, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x1415, 0x9521, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x14d2, 0xa306, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2030, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2031, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x131f, 0x2032, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_921600 },
	{ 0x15b8, 0x7001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x15b8, 0x700a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x15b8, 0x700d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_115200 },
	{ 0x1415, 0x950a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1130000 },
	{ 0x14d2, 0xa001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x131f, 0x2002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_921600 },
	{ 0x1415, 0x9501, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x7000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x7009, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x15b8, 0x700c, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_115200 },
	{ 0x1415, 0x9538, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_8_1152000 },
	{ 0x1415, 0xc101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc105, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc124, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc141, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc144, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc145, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_4000000 },
	{ 0x1415, 0xc11b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc11f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc138, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc13d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc40b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc40f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc41b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc41f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc42b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc42f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc43b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc43f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc44b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc44f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc45b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc45f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc46b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc46f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc47b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc47f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc48b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc48f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc49b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc49f, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4ab, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4af, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4bb, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4bf, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4cb, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc4cf, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x14d2, 0xa010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_1_4000000 },
	{ 0x1415, 0xc158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1415, 0xc15d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa016, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x14d2, 0xa017, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_2_4000000 },
	{ 0x1415, 0xc208, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1415, 0xc20d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x14d2, 0xa013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_4_4000000 },
	{ 0x1415, 0xc308, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x1415, 0xc30d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x14d2, 0xa014, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi_8_4000000 },
	{ 0x11c1, 0x0480, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_115200 },
	{ 0x14d2, 0xa005, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_921600 },
	{ 0x14d2, 0x8010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_921600 },
	{ 0x14d2, 0x8020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_921600 },
	{ 0x14d2, 0x8040, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x131f, 0x2052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_921600 },
	{ 0x14d2, 0x8080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x131f, 0x2080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x131f, 0x2081, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x131f, 0x2082, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_921600 },
	{ 0x14d2, 0x8028, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_2_921600 },
	{ 0x14d2, 0x8048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_4_921600 },
	{ 0x14d2, 0x8088, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b4_bt_8_921600 },
	{ 0x131f, 0x1000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_1_460800 },
	{ 0x131f, 0x1050, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x131f, 0x1051, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x131f, 0x1052, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b2_bt_4_921600 },
	{ 0x1415, 0x9511, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_oxsemi },
	{ 0x14db, 0x2180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
	{ 0x14db, 0x2182, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_8_115200 },
	{ 0x1407, 0x0100, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0102, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0120, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0121, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x5372, 0x6872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x4348, 0x5046, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_115200 },
	{ 0x1407, 0x0180, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
	{ 0x1407, 0x0181, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_460800 },
	{ 0x1407, 0x0200, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0201, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0202, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_2_460800 },
	{ 0x1407, 0x0500, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_115200 },
	{ 0x1407, 0x0600, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_1_460800 },
	{ 0x1028, 0x0012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
	{ 0x1028, 0x0008, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_1_1382400 },
	{ 0x115d, 0x0103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x115d, 0x0101, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x151f, 0x0000, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x15b8, 0x7002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x15b8, 0x700b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x15b8, 0x700e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_1_115200 },
	{ 0x103c, 0x1048, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_5_115200 },
	{ 0x6666, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_2_115200 },
	{ 0x6666, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_4_115200 },
	{ 0x6666, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b3_8_115200 },
	{ 0x13a8, 0x0152, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C152 },
	{ 0x13a8, 0x0154, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C154 },
	{ 0x13a8, 0x0158, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17C158 },
	{ 0x13a8, 0x0352, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
	{ 0x18f7, 0x0022, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V352 },
	{ 0x13a8, 0x0354, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
	{ 0x18f7, 0x0020, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V354 },
	{ 0x13a8, 0x0358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
	{ 0x18f7, 0x0021, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V358 },
	{ 0x13a8, 0x8358, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_exar_XR17V8358 },
	{ 0x12d8, 0x7951, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7951 },
	{ 0x12d8, 0x7952, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7952 },
	{ 0x12d8, 0x7954, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7954 },
	{ 0x12d8, 0x7958, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pericom_PI7C9X7958 },
	{ 0x1283, 0x8872, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_1_115200 },
	{ 0x1959, 0xa004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pasemi_1682M },
	{ 0x1093, 0xd2b0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
	{ 0x1093, 0xd1f1, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_16_115200 },
	{ 0x1093, 0xd140, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd270, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd1e0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd1a0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_4_115200 },
	{ 0x1093, 0xd130, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd250, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd1d0, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0xd190, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b1_bt_2_115200 },
	{ 0x1093, 0x7080, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70db, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70e8, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70ea, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_2 },
	{ 0x1093, 0x70dd, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70df, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70ec, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70ee, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_4 },
	{ 0x1093, 0x70e2, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
	{ 0x1093, 0x70e4, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_8 },
	{ 0x1093, 0x70e6, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
	{ 0x1093, 0x70e7, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ni8430_16 },
	{ 0x15b8, 0x7012, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_4_3906250 },
	{ 0x15b8, 0x7011, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_2_3906250 },
	{ 0x15b8, 0x7010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_1_3906250 },
	{ 0x15b8, 0x7013, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ADDIDATA_PCIe_8_3906250 },
	{ 0x4348, 0x3453, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_bt_4_115200 },
	{ 0x8086, 0x2e66, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_ce4100_1_115200 },
	{ 0x8086, 0x081b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pnw },
	{ 0x8086, 0x081c, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pnw },
	{ 0x8086, 0x081d, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_pnw },
	{ 0x8086, 0x1191, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_tng },
	{ 0x8086, 0x0936, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_qrk },
	{ 0x10b5, 0xc001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_omegapci },
	{ 0x14e4, 0x160a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_brcm_trumanage },
	{ 0x1c00, 0x3470, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_wch384_4 },
	{ 0x18f7, 0x0004, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_2_1152000_200 },
	{ 0x18f7, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
	{ 0x18f7, 0x000a, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_4_1152000_200 },
	{ 0x18f7, 0x000b, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_b0_8_1152000_200 },
	{ 0x1c29, 0x1104, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_4 },
	{ 0x1c29, 0x1108, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_8 },
	{ 0x1c29, 0x1112, PCI_ANY_ID, PCI_ANY_ID, 0, 0, pbn_fintek_12 },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070000, 0xffff00, pbn_default },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070300, 0xffff00, pbn_default },
	{ PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x070200, 0xffff00, pbn_default },
	{ 0, 0, 0, 0, 0, 0, 0 },
};

// pciserial_init_one checks driver_data against this count before indexing the table. The
// assertions below stop the build when a row is added or dropped without its number being updated;
// they do not notice two rows that changed places.
const unsigned int pciserial_nr_boards = sizeof(pciserial_boards) / sizeof(pciserial_boards[0]);
static_assert(sizeof(pciserial_boards) / sizeof(pciserial_boards[0]) == 121, "board table");
static_assert(sizeof(serial_pci_tbl) / sizeof(serial_pci_tbl[0]) == 354, "identifier table");

// A board nobody described: the owner's report is what lets the table grow.
static void moan_device(const char *str, struct pci_dev *dev)
{
	// This only logs; the caller decides what follows. pci_plx9050_init carries on and returns 0
	// after it, while pci_siig_init refuses the device.
	dev_err(&dev->dev,
		"%s: %s\nPlease send the output of lspci -vv, this\nmessage (0x%04x,0x%04x,0x%04x,0x%04x), the\n"
		"manufacturer and name of serial board or\nmodem board to <serial@norvo.dev>.\n",
		pci_name(dev), str, dev->vendor, dev->device, dev->subsystem_vendor, dev->subsystem_device);
}

// Fills in where one UART lives: BAR number plus byte offset, as memory or as I/O ports depending
// on the BAR. Nearly all the setup hooks end here, directly or through pci_default_setup. A
// nonzero return ends the port loop in pciserial_init_ports, and ports registered before it stay.
static int setup_port(struct serial_private *priv, struct uart_8250_port *port, int bar, int offset,
		      int regshift)
{
	struct pci_dev *dev = priv->dev;

	// A PCI function has six standard BARs, and callers compute the number from the port index
	// without a check of their own. In pci_timedia_setup, for example, index 7 gives BAR 5 and
	// index 8 would give BAR 6, which is refused here.
	if (bar >= 6)
		return -EINVAL;
	if (pci_resource_flags(dev, bar) & RES_FLAG_MEM) {
		// The mapping is made on first use and kept in priv, so ports that share a BAR share one
		// mapping. pciserial_remove_ports unmaps it; a setup hook must not do so.
		if (!priv->remapped_bar[bar])
			priv->remapped_bar[bar] = pci_ioremap_bar(dev, bar);
		if (!priv->remapped_bar[bar])
			return -ENOMEM;
		port->port.iotype = UPIO_MEM;
		// The record is reused from one port to the next, so each branch also clears the address
		// fields of the other kind. Otherwise a port on an I/O BAR after one on a memory BAR would
		// keep the old membase.
		port->port.iobase = 0;
		port->port.mapbase = pci_resource_start(dev, bar) + (unsigned int)offset;
		port->port.membase = (unsigned char __iomem *)priv->remapped_bar[bar] + offset;
		port->port.regshift = (unsigned char)regshift;
	} else {
		port->port.iotype = UPIO_PORT;
		port->port.iobase = (unsigned long)pci_resource_start(dev, bar) + (unsigned int)offset;
		port->port.mapbase = 0;
		port->port.membase = NULL;
		// I/O port registers are taken as one byte apart, whatever shift the board row asks for.
		port->port.regshift = 0;
	}
	return 0;
}

// The ordinary placement, and the last step of many quirks. With FL_BASE_BARS each port has a BAR
// of its own, counted up from the base BAR; without it all ports sit in the base BAR, uart_offset
// bytes apart. For pbn_b2_bt_2_921600 port 1 is BAR 3, offset 0; for pbn_b2_4_921600 it is BAR 2,
// offset 8.
int pci_default_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset, maxnr;

	if (board->flags & FL_BASE_BARS)
		bar += (unsigned int)idx;
	else
		offset += (unsigned int)idx * board->uart_offset;
	// With this flag the BAR's length limits the ports, so a board row may state a generous count.
	// A 32-byte BAR with no first offset and no shift has room for 32 >> 3 = 4 UARTs; index 4
	// returns 1, which ends the loop without an error message. The test of bar guards the length
	// lookup, since the index may have pushed it past the last BAR.
	if (board->flags & FL_REGION_SZ_CAP) {
		u64 len = bar < 6 ? pci_resource_len(priv->dev, (int)bar) : 0;

		// A BAR shorter than the first offset holds no port at all.
		maxnr = len > board->first_offset
				? (unsigned int)((len - board->first_offset) >> (board->reg_shift + 3))
				: 0;
		if ((unsigned int)idx >= maxnr)
			return 1;
	}
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// ---- quirks -------------------------------------------------------------------------------------

static int addidata_apci7800_setup(struct serial_private *priv, const struct pciserial_board *board,
				   struct uart_8250_port *port, int idx)
{
	// Two ports share each BAR. With the pbn_b1_8_115200 row, index 5 lands on BAR 1 + 5 / 2 = 3
	// at offset 8.
	unsigned int bar = (board->flags & FL_BASE_MASK) + (unsigned int)idx / 2;
	unsigned int offset = board->first_offset + (unsigned int)(idx % 2) * board->uart_offset;

	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

static int afavlab_setup(struct serial_private *priv, const struct pciserial_board *board,
			 struct uart_8250_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK, offset = board->first_offset;

	// The first four ports have a BAR each, counted from the base BAR; the rest are packed into
	// BAR 4. Index 3 of a board based at BAR 0 is BAR 3, index 4 is BAR 4 at the first offset, and
	// index 6 is BAR 4 plus 16 bytes with a uart_offset of 8.
	if (idx < 4)
		bar += (unsigned int)idx;
	else {
		bar = 4;
		offset += (unsigned int)(idx - 4) * board->uart_offset;
	}
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Answers with the number of ports for the subsystem. Zero for an unlisted one is not a refusal:
// pciserial_init_ports then keeps the count of the board row.
static int pci_hp_diva_init(struct pci_dev *dev)
{
	switch (dev->subsystem_device) {
	case 0x1049: case 0x1223: case 0x1226: case 0x1282:
		return 3;
	case 0x104A:
		return 2;
	case 0x104B:
		return 4;
	case 0x1227: case 0x132A:
		return 1;
	}
	return 0;
}

static int pci_hp_diva_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	unsigned int offset = board->first_offset, bar = board->flags & FL_BASE_MASK;

	// The index is turned into a slot number first. For 0x1282, index 1 becomes slot 2, and index
	// 2 becomes 3 and then 4, so the two tests must stay in this order.
	switch (priv->dev->subsystem_device) {
	case 0x104B: // the fourth port sits where a fifth would
		if (idx == 3)
			idx++;
		break;
	case 0x1282: // its second port is absent
		if (idx > 0)
			idx++;
		if (idx > 2)
			idx++;
		break;
	}
	// Slots from 3 on start over from 0x18. With 8 bytes per UART, slots 0 to 2 lie at 0x00, 0x08
	// and 0x10, slot 3 at 0x18 + 24 = 0x30 and slot 4 at 0x38. The board's first offset does not
	// count for these later slots.
	if (idx > 2)
		offset = 0x18;
	offset += (unsigned int)idx * board->uart_offset;
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

// Lets a board through only when its subsystem device has bit 0x1000 set and configuration word
// 0x44 does not read exactly 0x1000, the value taken to mean missing firmware. A refusal here
// makes the probe fail before any port is registered.
static int pci_inteli960ni_init(struct pci_dev *dev)
{
	u32 oldval;

	if (!(dev->subsystem_device & 0x1000))
		return -ENODEV;
	pci_read_config_dword(dev, 0x44, &oldval);
	if (oldval == 0x00001000L) {
		dev_dbg(&dev->dev, "Local i960 firmware missing\n");
		return -ENODEV;
	}
	return 0;
}

// Adds UPF_NO_TXEN_TEST and leaves the placement to pci_default_setup. The devices tied to it in
// the quirk table have no row of their own in serial_pci_tbl, so they arrive through the class
// rows with a guessed layout. kt_serial_setup also ends here.
static int skip_tx_en_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	port->port.flags |= UPF_NO_TXEN_TEST;
	dev_dbg(&priv->dev->dev,
		"serial8250: skipping TxEn test for device [%04x:%04x] subsystem [%04x:%04x]\n",
		priv->dev->vendor, priv->dev->device, priv->dev->subsystem_vendor,
		priv->dev->subsystem_device);
	return pci_default_setup(priv, board, port, idx);
}

static int ce4100_serial_setup(struct serial_private *priv, const struct pciserial_board *,
			       struct uart_8250_port *port, int idx)
{
	// Port n is BAR n at offset 0; the board row is not looked at. setup_port writes iotype and
	// regshift itself, so the 32-bit access and the shift of 2 have to be set after it. They are
	// set even when it fails, which does no harm because the caller drops the record on a nonzero
	// return.
	int ret = setup_port(priv, port, idx, 0, 0);

	port->port.iotype = UPIO_MEM32;
	port->port.type = PORT_XSCALE;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	port->port.regshift = 2;
	return ret;
}

// Bridges whose local interrupt must be routed before the UARTs' interrupts reach the bus.
static int pci_plx9050_init(struct pci_dev *dev)
{
	u8 __iomem *p;
	unsigned int irq_config;

	// A board whose BAR 0 is not memory is reported but still accepted: the 0 keeps the row's port
	// count, and the interrupt register is left as it was.
	if (!(pci_resource_flags(dev, 0) & RES_FLAG_MEM)) {
		moan_device("no memory in bar 0", dev);
		return 0;
	}
	// The later test wins. The default is 0x41, vendor 14d4 or subsystem vendor d84d takes 0x43,
	// and 10b5:106a takes 0x5b whatever the test before it chose.
	irq_config = 0x41;
	if (dev->vendor == 0x14d4 || dev->subsystem_vendor == 0xd84d)
		irq_config = 0x43;
	if (dev->vendor == 0x10b5 && dev->device == 0x106a)
		irq_config = 0x5b;
	// BAR 0 holds the bridge's own registers. A short mapping of 0x80 bytes covers offset 0x4c and
	// is dropped again at once, apart from the mappings that setup_port keeps in priv.
	p = (u8 __iomem *)ioremap(pci_resource_start(dev, 0), 0x80);
	if (!p)
		return -ENOMEM;
	writel(irq_config, p + 0x4c);
	(void)readl(p + 0x4c); // flush the posted write
	iounmap(p);
	return 0;
}

static void pci_plx9050_exit(struct pci_dev *dev)
{
	u8 __iomem *p;

	// Mirrors the test in pci_plx9050_init, so a board whose bridge was not set up is not written
	// to on the way out either.
	if (!(pci_resource_flags(dev, 0) & RES_FLAG_MEM))
		return;
	p = (u8 __iomem *)ioremap(pci_resource_start(dev, 0), 0x80);
	if (p) {
		// Zero undoes whichever of the three values init wrote. This also runs on suspend, and
		// pci_plx9050_init writes the value again on resume.
		writel(0, p + 0x4c);
		(void)readl(p + 0x4c);
		iounmap(p);
	}
}

static int pci_pericom_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	// Replaces the clock that pciserial_init_ports derived from the board row. The pbn_pericom
	// rows come to the same number, 921600 * 16 = 14745600; a device of this vendor that came in
	// by class would otherwise get 115200 * 16 = 1843200.
	port->port.uartclk = 14745600;
	return pci_default_setup(priv, board, port, idx);
}

static int titan_400l_800l_setup(struct serial_private *priv, const struct pciserial_board *board,
				 struct uart_8250_port *port, int idx)
{
	unsigned int bar, offset = board->first_offset;

	// BARs 1 and 2 carry one port each, and BAR 4 carries the others from its very start. With a
	// uart_offset of 8, index 2 is at offset 0 and index 5 at (5 - 2) * 8 = 24.
	switch (idx) {
	case 0:
		bar = 1;
		break;
	case 1:
		bar = 2;
		break;
	default:
		bar = 4;
		offset = (unsigned int)(idx - 2) * board->uart_offset;
	}
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

static int pci_siig_setup(struct serial_private *priv, const struct pciserial_board *board,
			  struct uart_8250_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK, offset = 0;

	// Four ports take a BAR each from the base BAR on, and from the fifth they share BAR 4 at
	// 8-byte steps: index 6 gives offset 16. A four-port board based at BAR 2 uses BARs 2 to 5 and
	// does not reach the shared case.
	if (idx > 3) {
		bar = 4;
		offset = (unsigned int)(idx - 4) * 8;
	} else
		bar += (unsigned int)idx;
	return setup_port(priv, port, (int)bar, (int)offset, 0);
}

static int pci_siig_init(struct pci_dev *dev)
{
	// The high byte of the device identifier tells two families apart. One is set up through a
	// memory register, the other through configuration space, and anything else is refused.
	unsigned int type = dev->device & 0xff00;

	if (type == 0x1000) {
		u16 mask = 0xfffb;
		u8 __iomem *p;

		// Each mask clears a single bit of the word at 0x28. Devices 0x1000 to 0x1007 lose bit 5,
		// 0x1030 loses bit 11, and the rest of the family, such as 0x1050, loses bit 2.
		if ((dev->device & 0xfff8) == 0x1000)
			mask = 0xffdf;
		else if (dev->device == 0x1030)
			mask = 0xf7ff;
		p = (u8 __iomem *)ioremap(pci_resource_start(dev, 0), 0x80);
		if (!p)
			return -ENOMEM;
		// Read, mask and write back, so the other fifteen bits keep their state. The read that
		// follows pushes the posted write out to the card before the mapping goes away.
		writew((u16)(readw(p + 0x28) & mask), p + 0x28);
		(void)readw(p + 0x28);
		iounmap(p);
		return 0;
	}
	if (type == 0x2000) {
		u8 data;

		// Clears bit 4 of configuration byte 0x6f. Devices 0x2030 to 0x2033 and 0x2060 to 0x2063
		// need the same bit cleared in byte 0x73 too.
		pci_read_config_byte(dev, 0x6f, &data);
		pci_write_config_byte(dev, 0x6f, data & 0xef);
		if ((dev->device & 0xfffc) == 0x2060 || (dev->device & 0xfffc) == 0x2030) {
			pci_read_config_byte(dev, 0x73, &data);
			pci_write_config_byte(dev, 0x73, data & 0xef);
		}
		return 0;
	}
	moan_device("Unknown SIIG card", dev);
	return -ENODEV;
}

// Timedia boards share one device identifier: the subsystem device says how many ports.
static const struct {
	unsigned short num;
	// Each list ends in 0, and the search in pci_timedia_init relies on it: a new list without the
	// terminator would be read past its end.
	const unsigned short *ids;
} timedia_data[] = {
	{ 1, (const unsigned short[]){ 0x4025, 0x4027, 0x4028, 0x5025, 0x5027, 0 } },
	{ 2, (const unsigned short[]){ 0x0002, 0x4036, 0x4037, 0x4038, 0x4078, 0x4079, 0x4085, 0x4088,
				       0x4089, 0x5037, 0x5078, 0x5079, 0x5085, 0x6079, 0x7079, 0x8079,
				       0x8137, 0x8138, 0x8237, 0x8238, 0x9079, 0x9137, 0x9138, 0x9237,
				       0x9238, 0xa079, 0xb079, 0xc079, 0xd079, 0 } },
	{ 4, (const unsigned short[]){ 0x4055, 0x4056, 0x4095, 0x4096, 0x5056, 0x8156, 0x8157, 0x8256,
				       0x8257, 0x9056, 0x9156, 0x9157, 0x9158, 0x9159, 0x9256, 0x9257,
				       0xa056, 0xa157, 0xa158, 0xa159, 0xb056, 0xb157, 0 } },
	{ 8, (const unsigned short[]){ 0x4065, 0x4066, 0x5065, 0x5066, 0x8166, 0x9066, 0x9166, 0x9167,
				       0x9168, 0xa066, 0xa167, 0xa168, 0 } },
};

// Subdevices from 0x70 on in bits 7-4 carry a parallel port and belong to the parport driver.
static int pci_timedia_probe(struct pci_dev *dev)
{
	// This runs as the quirk's probe hook, before the device is enabled, so a refused board is
	// left untouched for the other driver. Subsystem device 0x4078 gives 0x70 and is refused;
	// 0x4065 gives 0x60 and passes.
	if ((dev->subsystem_device & 0x00f0) >= 0x70) {
		dev_info(&dev->dev, "ignoring Timedia subdevice %04x for parport_serial\n",
			 dev->subsystem_device);
		return -ENODEV;
	}
	return 0;
}

static int pci_timedia_init(struct pci_dev *dev)
{
	// Walks the four lists for the subsystem device and returns the port count of the list that
	// holds it: 0x5066 gives 8. An unlisted identifier gives 0, which keeps the count of the board
	// row.
	for (const auto &d : timedia_data)
		for (const unsigned short *id = d.ids; *id; id++)
			if (*id == dev->subsystem_device)
				return d.num;
	return 0;
}

static int pci_timedia_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	unsigned int bar = 0, offset = board->first_offset;

	// BARs 0 and 1 carry two ports each and the following BARs one each: index 1 is BAR 0 plus
	// uart_offset, index 2 is BAR 1, index 4 is BAR 2 and index 7 is BAR 5. Eight ports thus use
	// up all six BARs.
	switch (idx) {
	case 0:
		break;
	case 1:
		offset = board->uart_offset;
		break;
	case 2:
		bar = 1;
		break;
	case 3:
		bar = 1;
		offset = board->uart_offset;
		break;
	default:
		bar = (unsigned int)idx - 2;
	}
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

static int pci_xr17c154_setup(struct serial_private *priv, const struct pciserial_board *board,
			      struct uart_8250_port *port, int idx)
{
	// Tells the 8250 core about the chip's enhanced registers; the placement is the ordinary one.
	// exar_setup sets the same flag for the chips that also need register writes.
	port->port.flags |= UPF_EXAR_EFR;
	return pci_default_setup(priv, board, port, idx);
}

// Exar's multipurpose pins start as inputs and the trigger levels at their lowest: a first port
// clears the former, every port sets the latter.
static int exar_setup(struct serial_private *priv, const struct pciserial_board *board,
		      struct uart_8250_port *port, int idx, bool fastcom)
{
	struct pci_dev *dev = priv->dev;
	u8 __iomem *p;
	// Each port has its own register block. On the pbn_exar_XR17V35x rows, which step by 1024,
	// port 2 starts at 0x800, and its write to 0x88 below goes to 0x888.
	unsigned int offset = (unsigned int)idx * board->uart_offset;
	u8 trig = fastcom ? 32 : 128;

	// A mapping for this function's own writes, released before pci_default_setup makes the
	// lasting one through setup_port. Every call maps BAR 0 anew.
	p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
	if (!p)
		return -ENOMEM;
	port->port.flags |= UPF_EXAR_EFR;
	// These registers exist once per chip, so they are written while the first port is set up and
	// left alone for the others.
	if (idx == 0) {
		if (!fastcom) {
			// Twelve consecutive byte registers, 0x8f to 0x9a.
			for (unsigned int r = 0x8f; r <= 0x9a; r++)
				writeb(0, p + r);
		} else {
			// Devices 0x0002 and 0x0004 get one set of pin values; the other devices bound to
			// pci_fastcom335_setup, 0x000a and 0x000b, get the other set.
			bool rs232 = dev->device == 0x0002 || dev->device == 0x0004;

			writeb(rs232 ? 0x78 : 0x00, p + 0x90);
			writeb(rs232 ? 0x00 : 0xc0, p + 0x92);
			writeb(rs232 ? 0x00 : 0xc0, p + 0x93);
			writeb(0, p + 0x8f);
			writeb(0, p + 0x91);
			writeb(0, p + 0x94);
		}
	}
	writeb(0x00, p + offset + 0x88);
	writeb(0xc0, p + offset + 0x08);
	// The same level goes to both trigger registers of the port: 32 on the boards set up through
	// pci_fastcom335_setup, 128 on the others.
	writeb(trig, p + offset + 0x0a);
	writeb(trig, p + offset + 0x0b);
	iounmap(p);
	return pci_default_setup(priv, board, port, idx);
}

static int pci_xr17v35x_setup(struct serial_private *priv, const struct pciserial_board *board,
			      struct uart_8250_port *port, int idx)
{
	return exar_setup(priv, board, port, idx, false);
}

static int pci_fastcom335_setup(struct serial_private *priv, const struct pciserial_board *board,
				struct uart_8250_port *port, int idx)
{
	return exar_setup(priv, board, port, idx, true);
}

// The card needs time after power-up before its UARTs answer.
static int pci_xircom_init(struct pci_dev *)
{
	// Runs before any port is registered, and again in pciserial_resume_ports, where the card may
	// have been without power. The 0 keeps the row's port count.
	msleep(100);
	return 0;
}

static int pci_netmos_init(struct pci_dev *dev)
{
	// On these boards the low digit of the subsystem device is the number of serial ports: 0x3004
	// means four.
	unsigned int num_serial = dev->subsystem_device & 0xf;

	// Exceptions to that rule, for which 0 keeps the count of the board row. Subsystem 1014:0299
	// shows why: its low digit would claim nine ports, while its row says two.
	if (dev->device == 0x9901 || dev->device == 0x9865 ||
	    (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299))
		return 0;
	if (dev->device == 0x9904 || dev->device == 0x9912 || dev->device == 0x9922 ||
	    dev->device == 0x9900) {
		// The programming interface byte of the class tells how these chips are wired. A 2 means
		// one UART in this function. A 0 on device 0x9900 means that the subsystem digit counts,
		// and a digit of 0 is then refused, because nothing tells how many ports there are.
		unsigned int pi = dev->class_ & 0xff;

		if (pi == 2)
			return 1;
		if (pi == 0 && dev->device == 0x9900) {
			if (!num_serial) {
				dev_err(&dev->dev,
					"NetMos/Mostech serial driver ignoring port on ambiguous config.\n");
				return -ENODEV;
			}
			return (int)num_serial;
		}
		moan_device("unknown NetMos/Mostech program interface", dev);
		return -ENODEV;
	}
	// The remaining devices have nothing but the subsystem digit to go by, so a zero is reported
	// and refused instead of falling back to the board row.
	if (!num_serial) {
		moan_device("unknown NetMos/Mostech device", dev);
		return -ENODEV;
	}
	return (int)num_serial;
}

static int pci_netmos_9900_setup(struct serial_private *priv, const struct pciserial_board *board,
				 struct uart_8250_port *port, int idx)
{
	// Subsystems 0x3000 to 0x30ff place a UART on every third BAR, at offset 0: port 0 on BAR 0
	// and port 1 on BAR 3. A third port would ask for BAR 6, which setup_port refuses. Device
	// 0x9865 is left out and uses the ordinary layout of its row.
	if (priv->dev->device != 0x9865 && (priv->dev->subsystem_device & 0xff00) == 0x3000)
		return setup_port(priv, port, 3 * idx, 0, (int)board->reg_shift);
	return pci_default_setup(priv, board, port, idx);
}

// PCI Express boards that describe themselves: a first word of 0x07000200 is followed by the
// port count. Anything else keeps the board's count.
static int pci_self_describing_init(struct pci_dev *dev, const char *maker)
{
	u8 __iomem *p;
	int number_uarts = 0;

	p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
	if (!p)
		return -ENOMEM;
	if (readl(p) == 0x07000200) {
		// The count found here replaces the one in the board row. If a pbn_oxsemi_1_4000000 board
		// reports two, the second UART is placed by the same row at 4096 + 512 = 0x1200.
		number_uarts = readb(p + 4);
		dev_dbg(&dev->dev, "%d ports detected on %s PCI Express device\n", number_uarts, maker);
	}
	iounmap(p);
	(void)maker;
	return number_uarts;
}

static int pci_endrun_init(struct pci_dev *dev)
{
	// For this vendor only devices 0xe000 to 0xefff carry the self-description; the others return
	// 0 without BAR 0 being mapped.
	if (dev->vendor == 0x7401 && (dev->device & 0xf000) != 0xe000)
		return 0;
	return pci_self_describing_init(dev, "EndRun");
}

static int pci_oxsemi_tornado_init(struct pci_dev *dev)
{
	// Vendor 1415 also makes boards without the description, so just its 0xc000 to 0xcfff devices
	// are looked at. A 1415:9501 keeps the count of its row. The other vendors bound to this hook
	// pass the test whatever their device number and are checked by the first word alone.
	if (dev->vendor == 0x1415 && (dev->device & 0xf000) != 0xc000)
		return 0;
	return pci_self_describing_init(dev, "Oxford");
}

// Functions of these controllers are not UARTs this driver can drive.
static int pci_eg20t_init(struct pci_dev *)
{
	// A negative init makes pciserial_init_ports give up before it allocates anything, and
	// pciserial_init_one then disables the device. The setup hook in these quirk rows is therefore
	// not reached.
	return -ENODEV;
}

static int pci_omegapci_setup(struct serial_private *priv, const struct pciserial_board *,
			      struct uart_8250_port *port, int idx)
{
	// The UARTs sit 8 bytes apart in BAR 2. The board row serves for its port count and clock,
	// while its BAR and its spacing of 512 are not used.
	return setup_port(priv, port, 2, idx * 8, 0);
}

static int pci_wch_ch353_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	// With the type fixed, the 8250 core takes the port as a 16550A and does not work out the type
	// by probing. Flag and type must be in the record before it is registered.
	port->port.flags |= UPF_FIXED_TYPE;
	port->port.type = PORT_16550A;
	return pci_default_setup(priv, board, port, idx);
}

static int pci_wch_ch38x_setup(struct serial_private *priv, const struct pciserial_board *board,
			       struct uart_8250_port *port, int idx)
{
	// The same scheme as pci_wch_ch353_setup, but these chips are declared as a 16850.
	port->port.flags |= UPF_FIXED_TYPE;
	port->port.type = PORT_16850;
	return pci_default_setup(priv, board, port, idx);
}

static int pci_brcm_trumanage_setup(struct serial_private *priv, const struct pciserial_board *board,
				    struct uart_8250_port *port, int idx)
{
	// setup_port touches neither type nor flags, so they can be filled in after the placement. Its
	// result is kept and returned, so a failed mapping still ends the port loop.
	int ret = pci_default_setup(priv, board, port, idx);

	port->port.type = PORT_BRCM_TRUMANAGE;
	port->port.flags = (port->port.flags | UPF_FIXED_PORT | UPF_FIXED_TYPE);
	return ret;
}

static int sbs_init(struct pci_dev *dev)
{
	u8 __iomem *p = (u8 __iomem *)pci_ioremap_bar(dev, 0);

	if (!p)
		return -ENOMEM;
	// All eight ports share the control byte at 0x500, so it is handled once per board, before any
	// setup. The reset bit is held for 50 microseconds, then released, and interrupts are let
	// through last, when the UARTs are out of reset.
	writeb(0x10, p + 0x500); // reset the UARTs
	udelay(50);
	writeb(0x00, p + 0x500);
	writeb(0x04, p + 0x500); // interrupts on
	iounmap(p);
	return 0;
}

static int sbs_setup(struct serial_private *priv, const struct pciserial_board *board,
		     struct uart_8250_port *port, int idx)
{
	unsigned int offset;

	if (idx >= 8)
		return 1;
	// The eight UARTs form two banks of four, with the second bank 0xc00 higher. With the row's
	// spacing of 256, index 3 is at 0x300, index 4 at 0xc00 and index 5 at 256 + 0xc00 = 0xd00.
	offset = board->first_offset + (unsigned int)(idx & 3) * board->uart_offset;
	if (idx >= 4)
		offset += 0xc00;
	return setup_port(priv, port, 0, (int)offset, (int)board->reg_shift);
}

static void sbs_exit(struct pci_dev *dev)
{
	u8 __iomem *p = (u8 __iomem *)pci_ioremap_bar(dev, 0);

	if (p) {
		// Takes back the interrupt enable that sbs_init left set. The lines are already
		// unregistered or suspended when the exit hook runs from the removal and suspend paths.
		writeb(0, p + 0x500);
		iounmap(p);
	}
}

static int pci_fintek_init(struct pci_dev *dev)
{
	unsigned int max_port;
	u32 bars[3];

	// The device number gives the count, and that count also bounds the loop below. Twelve ports
	// at four to a BAR need exactly the three entries of bars[].
	switch (dev->device) {
	case 0x1104:
		max_port = 4;
		break;
	case 0x1108:
		max_port = 8;
		break;
	case 0x1112:
		max_port = 12;
		break;
	default:
		return -EINVAL;
	}
	// The I/O bases are taken from the last BARs downwards: configuration offset 0x24 is BAR 5,
	// 0x20 is BAR 4 and 0x1c is BAR 3. Ports 0 to 3 live in BAR 5, 4 to 7 in BAR 4 and 8 to 11 in
	// BAR 3.
	pci_read_config_dword(dev, 0x24, &bars[0]);
	pci_read_config_dword(dev, 0x20, &bars[1]);
	pci_read_config_dword(dev, 0x1c, &bars[2]);
	for (unsigned int i = 0; i < max_port; i++) {
		// Each port has an 8-byte block in configuration space from 0x40 on. For port 5 the block
		// is at 0x68, and its base is BAR 4 plus (5 % 4) * 8 = 8.
		int c = 0x40 + 8 * (int)i;
		// Masking the low five bits drops the flag bits of the I/O BAR and leaves the start of a
		// 32-port window, which is room for four UARTs of 8 registers.
		u32 iobase = (bars[i / 4] & ~0x1fu) + (i % 4) * 8;
		u8 irq;

		pci_write_config_byte(dev, c + 0, 0x01);
		pci_write_config_byte(dev, c + 1, 0x33);
		// The base address is stored low byte first; pci_fintek_setup reads it back as one 16-bit
		// word. Offset 0x3c in the next step is the standard interrupt line register, so all ports
		// are given the function's own interrupt.
		pci_write_config_byte(dev, c + 4, (u8)(iobase & 0xff));
		pci_write_config_byte(dev, c + 5, (u8)((iobase >> 8) & 0xff));
		pci_read_config_byte(dev, 0x3c, &irq);
		pci_write_config_byte(dev, c + 6, irq);
	}
	return (int)max_port;
}

static int pci_fintek_setup(struct serial_private *priv, const struct pciserial_board *,
			    struct uart_8250_port *port, int idx)
{
	u16 iobase;

	// Relies on pci_fintek_init having written this word, because the address is taken from the
	// port's block and not from the board row. Nothing is mapped: the UART is reached through I/O
	// ports.
	pci_read_config_word(priv->dev, 0x40 + 8 * idx + 4, &iobase);
	dev_dbg(&priv->dev->dev, "%s: idx=%d iobase=0x%x", __func__, idx, iobase);
	port->port.iotype = UPIO_PORT;
	port->port.iobase = iobase;
	return 0;
}

// ---- integrated Intel UARTs ----------------------------------------------------------------------

// What a channel filter needs to know of the controller serving a port.
struct intel_uart_dma {
	// Embedded so that port->dma can point here while the filters get the enclosing record as
	// their parameter. The record is allocated with devm_kzalloc, so it is freed with the PCI
	// device's binding and not by pciserial_remove_ports.
	struct uart_8250_dma dma;
	// The controller that channels must belong to. It is NULL when the expected PCI function was
	// not found, and then the filter turns down every channel.
	struct device *dma_dev;
	int chan_id;	   // the channel (Penwell, Tangier), -1 for any
	unsigned int src_id, dst_id; // request lines (Bay Trail)
	unsigned int src_master, dst_master;
};

// A private clock divider behind the UART registers. The register holds M from bit 1 and N from
// bit 16, 15 bits each, between the enable bit at the bottom and the update bit at the top.
#define BYT_PRV_CLK 0x800
#define BYT_PRV_CLK_EN (1u << 0)
#define BYT_PRV_CLK_UPDATE (1u << 31)
#define BYT_TX_OVF_INT 0x820
#define BYT_TX_OVF_INT_MASK (1u << 1)

static bool byt_dma_filter(struct dma_chan *chan, void *param)
{
	struct intel_uart_dma *d = (struct intel_uart_dma *)param;

	// The DMA core offers channels from whatever controllers exist. This accepts one from the
	// expected controller alone, so the UART does not end up on a channel it has no request line
	// to. A missing parameter or controller refuses as well.
	if (!d || !d->dma_dev || chan->device->dev != d->dma_dev)
		return false;
	// Leaves the request lines and masters where the DMA driver can find them once the channel is
	// taken.
	chan->private_ = d;
	return true;
}

static bool intel_mid_dma_filter(struct dma_chan *chan, void *param)
{
	struct intel_uart_dma *d = (struct intel_uart_dma *)param;

	// First the right controller, then the one channel number that belongs to this UART and
	// direction. The receive and transmit parameters differ in chan_id, which is why
	// intel_mid_serial_setup builds two records.
	return byt_dma_filter(chan, param) && chan->chan_id == d->chan_id;
}

static void byt_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
	unsigned int baud = tty_termios_baud_rate(termios);
	unsigned long fuart = (unsigned long)baud * 16, m, n;
	u32 reg;

	// B0 hangs up: there is no rate to derive a clock from, the old one stays.
	if (baud) {
		// Doubles the 16x clock as often as it fits under the 100 MHz source. For 115200 baud it
		// is 1843200 Hz; 100000000 / 1843200 is 54, fls gives 6, and a shift by 5 makes 58982400
		// Hz. A power of two keeps the result an exact multiple of 16 times the baud rate.
		fuart <<= fls((unsigned int)(100000000UL / fuart)) - 1;
		// Finds M / N nearest to the wanted fraction of 100 MHz with both terms within their
		// 15-bit fields. For 58982400 Hz the fraction is exactly 9216 / 15625.
		rational_best_approximation(fuart, 100000000UL, 0x7fff, 0x7fff, &m, &n);
		// The 8250 core derives its divisor from uartclk, so this has to be set before
		// serial8250_do_set_termios. At 115200 baud the divisor becomes 58982400 / (16 * 115200) =
		// 32.
		p->uartclk = (unsigned int)fuart;
		reg = (u32)((n << 16) | (m << 1)) | BYT_PRV_CLK_EN;
		// The new values are written first without the update bit and then once more with it, so M
		// and N are already in place when the update is requested.
		writel(reg, p->membase + BYT_PRV_CLK);
		reg |= BYT_PRV_CLK_UPDATE;
		writel(reg, p->membase + BYT_PRV_CLK);
	}
	serial8250_do_set_termios(p, termios, old);
}

// The reference clock of a Penwell or Tangier UART, kept per port for its termios hook.
static unsigned int mid_reference(struct uart_port *p)
{
	// private_data holds the frequency itself as a number, put there by intel_mid_serial_setup; it
	// must not be followed as a pointer.
	return (unsigned int)(unsigned long)p->private_data;
}

static void intel_mid_set_termios(struct uart_port *p, struct ktermios *termios, struct ktermios *old)
{
	unsigned int baud = tty_termios_baud_rate(termios), ref = mid_reference(p);
	// Clocks of input per bit. Sixteen is normal and is kept as long as the reference is at least
	// 16 times the baud rate.
	unsigned short ps = 16;
	unsigned long fuart = (unsigned long)baud * ps, mul, div;

	// With no rate or no reference there is nothing to compute and both would lead to a division
	// by zero, so the clock registers and uartclk stay as they are.
	if (baud && ref) {
		if (ref < fuart) {
			// A rate this close to the reference needs a smaller prescaler.
			ps = (unsigned short)(baud < ref ? ref / baud : 1);
			// Example with the 50 MHz reference: 4000000 baud would need 64 MHz, so the prescaler
			// becomes 50000000 / 4000000 = 12 and the UART is fed 48 MHz.
			fuart = (unsigned long)baud * ps;
		} else {
			// As in byt_set_termios, the clock is doubled as far as the reference allows. At
			// 115200 baud and 50 MHz the quotient is 27, fls gives 5, and a shift by 4 makes
			// 29491200 Hz.
			fuart <<= fls((unsigned int)(ref / fuart)) - 1;
		}
		rational_best_approximation(fuart, ref, 0xffffff, 0xffffff, &mul, &div);
		// The core assumes 16 clocks per bit, so it is told a clock scaled by 16 / ps. In the
		// 4000000 baud case that is 48000000 * 16 / 12 = 64000000, which yields a divisor of 1.
		p->uartclk = (unsigned int)(fuart * 16 / ps);
		writel(ps, p->membase + 0x30);
		writel((u32)mul, p->membase + 0x34);
		writel((u32)div, p->membase + 0x38);
	}
	serial8250_do_set_termios(p, termios, old);
}

static int byt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	struct pci_dev *pdev = priv->dev, *dma_fn;
	struct intel_uart_dma *d;
	int ret;

	d = (struct intel_uart_dma *)devm_kzalloc(&pdev->dev, sizeof(*d), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	// The two UARTs use different request lines at the DMA controller, the receive line being one
	// above the transmit line. A device that is not listed here is refused before the port record
	// is touched.
	switch (pdev->device) {
	case 0x0f0a: case 0x228a:
		d->src_id = 3;
		d->dst_id = 2;
		break;
	case 0x0f0c: case 0x228c:
		d->src_id = 5;
		d->dst_id = 4;
		break;
	default:
		return -EINVAL;
	}
	d->src_master = 1;
	d->dst_master = 0;
	d->chan_id = -1;
	d->dma.rxconf.src_maxburst = 16;
	d->dma.txconf.dst_maxburst = 16;
	// The DMA controller is function 0 of the UART's own slot. pci_get_slot takes a reference,
	// which is given back right after the pointer has been stored; the filter only compares that
	// pointer.
	dma_fn = pci_get_slot(pdev->bus, PCI_DEVFN(PCI_SLOT(pdev->devfn), 0));
	d->dma_dev = dma_fn ? &dma_fn->dev : NULL;
	if (dma_fn)
		pci_dev_put(dma_fn);
	d->dma.fn = byt_dma_filter;
	d->dma.rx_param = d;
	d->dma.tx_param = d;

	// Placement comes first because the register write at the end needs membase. The fields in
	// between are filled in whatever the result, and a nonzero result makes the caller drop them.
	ret = pci_default_setup(priv, board, port, idx);
	port->port.iotype = UPIO_MEM;
	port->port.type = PORT_16550A;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	// From the first termios change on, this hook replaces the clock taken from the board row,
	// 2764800 * 16 = 44236800 Hz, by one that fits the requested rate.
	port->port.set_termios = byt_set_termios;
	port->port.fifosize = 64;
	port->tx_loadsz = 64;
	port->dma = &d->dma;
	// Declared outright, because the type is fixed and the core does not probe for a FIFO or for
	// automatic flow control.
	port->capabilities = UART_CAP_FIFO | UART_CAP_AFE;
	// The transmit-overflow interrupt would only ever fire for a driver bug.
	if (ret == 0 && port->port.membase)
		writel(BYT_TX_OVF_INT_MASK, port->port.membase + BYT_TX_OVF_INT);
	return ret;
}

static int intel_mid_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
				  struct uart_8250_port *port, int idx, int index, struct pci_dev *dma_fn,
				  unsigned int reference)
{
	struct intel_uart_dma *d;

	d = (struct intel_uart_dma *)devm_kzalloc(&priv->dev->dev, sizeof(*d), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->dma_dev = dma_fn ? &dma_fn->dev : NULL;
	// Each UART owns a pair of channels. Index 1 receives on channel 3 and transmits on channel 2.
	d->chan_id = index * 2 + 1;
	d->dma.rxconf.src_maxburst = 64;
	d->dma.txconf.dst_maxburst = 64;
	d->dma.fn = intel_mid_dma_filter;
	d->dma.rx_param = d;
	// The transmit channel is the even one of the pair: a filter argument of its own.
	{
		struct intel_uart_dma *tx = (struct intel_uart_dma *)devm_kzalloc(&priv->dev->dev,
										   sizeof(*tx), GFP_KERNEL);

		if (!tx)
			return -ENOMEM;
		*tx = *d;
		// The copy is taken after the fields above have been filled in, so the transmit record
		// shares the controller and differs in its channel number. Like the first record it is
		// freed with the device.
		tx->chan_id = index * 2;
		d->dma.tx_param = tx;
	}
	port->port.type = PORT_16750;
	port->port.flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
	port->port.set_termios = intel_mid_set_termios;
	// Stored as a number in the pointer field, for mid_reference to read back: 50000000 or
	// 38400000, depending on the caller.
	port->port.private_data = (void *)(unsigned long)reference;
	port->dma = &d->dma;
	// Last, so its result can be returned as it is. setup_port does not touch type, flags,
	// private_data or the termios hook set above.
	return pci_default_setup(priv, board, port, idx);
}

static int pnw_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	struct pci_dev *pdev = priv->dev, *dma_fn;
	int index, ret;

	// The device identifier gives the UART's index, from which the channel pair follows: 0x081d is
	// index 2 and uses channels 4 and 5.
	switch (pdev->device) {
	case 0x081b:
		index = 0;
		break;
	case 0x081c:
		index = 1;
		break;
	case 0x081d:
		index = 2;
		break;
	default:
		return -EINVAL;
	}
	// Here the DMA controller is function 3 of the UART's own slot. The reference is held while
	// intel_mid_serial_setup runs; a missing function is passed on as NULL, and the port then
	// works without a matching channel.
	dma_fn = pci_get_slot(pdev->bus, PCI_DEVFN(PCI_SLOT(pdev->devfn), 3));
	ret = intel_mid_serial_setup(priv, board, port, idx, index, dma_fn, 50000000);
	if (dma_fn)
		pci_dev_put(dma_fn);
	return ret;
}

static int tng_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	struct pci_dev *pdev = priv->dev, *dma_fn;
	// The UARTs are functions 1 and up of one slot, so the function number minus one is the index.
	// The test below compares before it decrements: function 3 goes on as index 2.
	int index = (int)PCI_FUNC(pdev->devfn), ret;

	// Function 0 of the slot is no UART.
	if (index-- == 0)
		return -ENODEV;
	// The DMA controller is looked up at device 5, function 0 of the same bus, and not in the
	// UART's own slot.
	dma_fn = pci_get_slot(pdev->bus, PCI_DEVFN(5, 0));
	ret = intel_mid_serial_setup(priv, board, port, idx, index, dma_fn, 38400000);
	if (dma_fn)
		pci_dev_put(dma_fn);
	return ret;
}

// The management engine may clear IER for a moment: a read of 0 means the shadow is right.
static unsigned int kt_serial_in(struct uart_port *p, int offset)
{
	struct uart_8250_port *up = up_to_u8250p(p);
	// Installed as the port's serial_in hook, so it reads the I/O port directly. A register shift
	// is not applied, as setup_port sets none for I/O BARs.
	unsigned int val = inb((u16)(p->iobase + (unsigned long)offset));

	if (offset == UART_IER && val == 0)
		val = up->ier;
	return val;
}

static void kt_handle_break(struct uart_port *p)
{
	// After a break the FIFOs are cleared and set up anew, so nothing left over from the break is
	// taken for data.
	serial8250_clear_and_reinit_fifos(up_to_u8250p(p));
}

static int kt_serial_setup(struct serial_private *priv, const struct pciserial_board *board,
			   struct uart_8250_port *port, int idx)
{
	// Hooks and flags go in first, then skip_tx_en_setup adds its own flag and places the port.
	// None of the placement code overwrites serial_in or handle_break.
	port->port.flags |= UPF_BUG_THRE;
	port->port.serial_in = kt_serial_in;
	port->port.handle_break = kt_handle_break;
	return skip_tx_en_setup(priv, board, port, idx);
}

// ---- National Instruments bridges ----------------------------------------------------------------

#define MITE_IOWBSR1 0xc4
#define MITE_IOWCR1 0xf4
#define MITE_LCIMR1 0x08
#define MITE_LCIMR2 0x10
#define MITE_IOWBSR1_WSIZE 0xa
#define MITE_IOWBSR1_WIN_OFFSET 0x800
#define MITE_IOWBSR1_WENAB (1 << 7)
#define MITE_LCIMR1_IO_IE_0 (1 << 24)
#define MITE_LCIMR2_SET_CPU_IE (1u << 31)
#define MITE_LCIMR2_CLR_CPU_IE (1 << 30)
#define MITE_IOWCR1_RAMSEL_MASK 0xfffffffe
#define NI8420_INT_ENABLE_REG 0x38
#define NI8420_INT_ENABLE_BIT 0x2000
#define NI8430_PORTCON 0x0f
#define NI8430_PORTCON_TXVR_ENABLE (1 << 3)

// One routine for both directions, so init and exit change the same bit and leave the rest of the
// register alone. A board without a memory BAR 0 is reported and accepted, as 0 keeps the row's
// port count.
static int ni8420_set_irq(struct pci_dev *dev, bool enable)
{
	u8 __iomem *p;
	u32 v;

	if (!(pci_resource_flags(dev, 0) & RES_FLAG_MEM)) {
		moan_device("no memory in bar", dev);
		return 0;
	}
	p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
	if (!p)
		return -ENOMEM;
	v = readl(p + NI8420_INT_ENABLE_REG);
	if (enable)
		v |= NI8420_INT_ENABLE_BIT;
	else
		v &= ~(u32)NI8420_INT_ENABLE_BIT;
	writel(v, p + NI8420_INT_ENABLE_REG);
	iounmap(p);
	return 0;
}

static int pci_ni8420_init(struct pci_dev *dev)
{
	return ni8420_set_irq(dev, true);
}

static void pci_ni8420_exit(struct pci_dev *dev)
{
	ni8420_set_irq(dev, false);
}

static int pci_ni8430_init(struct pci_dev *dev)
{
	struct pci_bus_region region;
	u8 __iomem *p;
	u32 v;

	// Without a memory BAR 0 there is no bridge to program. The board is reported and its ports
	// are still tried with the row's count.
	if (!(pci_resource_flags(dev, 0) & RES_FLAG_MEM)) {
		moan_device("no memory in bar", dev);
		return 0;
	}
	p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
	if (!p)
		return -ENOMEM;
	// Open the window onto the UARTs' registers, then route their interrupts to the CPU.
	pcibios_resource_to_bus(dev->bus, &region, &dev->resource[0]);
	// The window must be given as the bus sees it, hence the conversion from the CPU's resource
	// address. For a BAR at bus address 0xd0000000 the value is 0xd0000800 | 0x80 | 0xa =
	// 0xd000088a. The offset 0x800 is the first_offset of 2048 in the pbn_ni8430 rows.
	v = (u32)(((region.start + MITE_IOWBSR1_WIN_OFFSET) & 0xffffff00u) | MITE_IOWBSR1_WENAB |
		  MITE_IOWBSR1_WSIZE);
	writel(v, p + MITE_IOWBSR1);
	// Clears bit 0 and keeps the other 31 bits as they were read.
	v = readl(p + MITE_IOWCR1) & MITE_IOWCR1_RAMSEL_MASK;
	writel(v, p + MITE_IOWCR1);
	writel(MITE_LCIMR1_IO_IE_0, p + MITE_LCIMR1);
	writel(MITE_LCIMR2_SET_CPU_IE, p + MITE_LCIMR2);
	iounmap(p);
	return 0;
}

static int pci_ni8430_setup(struct serial_private *priv, const struct pciserial_board *board,
			    struct uart_8250_port *port, int idx)
{
	unsigned int bar = board->flags & FL_BASE_MASK;
	unsigned int offset = board->first_offset + (unsigned int)idx * board->uart_offset;
	u8 __iomem *p;

	if ((unsigned int)idx >= board->num_ports)
		return 1;
	// A mapping for the transceiver register alone, dropped before setup_port makes the one that
	// stays. With the row's spacing of 16, the register of port 1 is at 2048 + 16 + 15.
	p = (u8 __iomem *)pci_ioremap_bar(priv->dev, (int)bar);
	if (!p)
		return -ENOMEM;
	// The transceiver stays off until told otherwise.
	writeb((u8)(readb(p + offset + NI8430_PORTCON) | NI8430_PORTCON_TXVR_ENABLE),
	       p + offset + NI8430_PORTCON);
	iounmap(p);
	return setup_port(priv, port, (int)bar, (int)offset, (int)board->reg_shift);
}

static void pci_ni8430_exit(struct pci_dev *dev)
{
	u8 __iomem *p;

	if (!(pci_resource_flags(dev, 0) & RES_FLAG_MEM))
		return;
	p = (u8 __iomem *)pci_ioremap_bar(dev, 0);
	if (p) {
		// Cuts the bridge's interrupt to the CPU; the window opened by init is left in place. On
		// resume pci_ni8430_init writes both again.
		writel(MITE_LCIMR2_CLR_CPU_IE, p + MITE_LCIMR2);
		iounmap(p);
	}
}

// ---- ITE887x ---------------------------------------------------------------------------------

// Where the chip's 32-port window may go, in the order tried.
static const unsigned short ite887x_window[] = { 0x2a0, 0x2c0, 0x220, 0x240, 0x1e0, 0x200, 0x280 };

static int pci_ite887x_init(struct pci_dev *dev)
{
	unsigned int base = 0;
	int type, ret, i;

	for (unsigned short w : ite887x_window) {
		// The 32 ports are claimed before the chip is pointed at them, so a range that another
		// driver holds is skipped and not disturbed.
		if (!request_region(w, 32, "ite887x"))
			continue;
		// The chip takes the window address in two configuration words. The low half of the one at
		// 0x60 keeps the address, and pci_ite887x_exit gets it from there.
		pci_write_config_dword(dev, 0x60, 0xe5000000u | w);
		pci_write_config_dword(dev, 0x78, w);
		// Nothing answers there when the chip did not take the window.
		if (inb(w) != 0xff) {
			base = w;
			break;
		}
		// The range did not answer, so it is given back before the next one is tried; without this
		// each failed try would stay reserved.
		release_region(w, 32);
	}
	if (!base) {
		dev_err(&dev->dev, "ite887x: could not find iobase\n");
		return -ENODEV;
	}
	// The low four bits of this register tell which variant the chip is, and the switch turns them
	// into the number of UARTs.
	type = inb((u16)(base + 0x18)) & 0x0f;
	switch (type) {
	case 0x2: case 0xa:
		ret = 0;
		break;
	case 0x6:
		ret = 1;
		break;
	case 0x8: case 0xe:
		ret = 2;
		break;
	default:
		moan_device("Unknown ITE887x", dev);
		ret = -ENODEV;
	}
	for (i = 0; i < ret; i++) {
		u32 ioport, uartbar, miscr;

		// UART i takes its base from BAR i + 1, at configuration offset 0x14 or 0x18. Bits 8 to 15
		// are kept, which also drops the BAR's flag bits: 0xd001 becomes 0xd000, and 0xe300d000
		// goes to offset 0x64.
		pci_read_config_dword(dev, 0x14 + 4 * i, &ioport);
		ioport &= 0x0000ff00;
		pci_write_config_dword(dev, 0x64 + 4 * i, ioport | 0xe3000000u);
		pci_read_config_dword(dev, 0x7c, &uartbar);
		// Both UARTs share the word at 0x7c, the first in the low half and the second in the high
		// half. Only the half being set is cleared, so the second pass keeps what the first one
		// wrote.
		uartbar &= ~(0xffffu << (16 * i));
		uartbar |= ioport << (16 * i);
		pci_write_config_dword(dev, 0x7c, uartbar);
		pci_read_config_dword(dev, 0x9c, &miscr);
		// The four-bit field is bits 12 to 15 for the first UART and 8 to 11 for the second; the
		// bit then set is 23 or 22.
		miscr &= ~(0xfu << (12 - 4 * i));
		miscr |= 1u << (23 - i);
		pci_write_config_dword(dev, 0x9c, miscr);
	}
	// With no UARTs or an unknown variant the window is given back here. With a positive count it
	// stays claimed until pci_ite887x_exit.
	if (ret <= 0)
		release_region(base, 32);
	return ret;
}

static void pci_ite887x_exit(struct pci_dev *dev)
{
	u32 base;

	// The address was not kept in memory; it is read from the word that init wrote at 0x60. For
	// 0xe50002a0 the low half gives 0x2a0.
	pci_read_config_dword(dev, 0x60, &base);
	release_region(base & 0xffff, 32);
}

// ---- Quatech ---------------------------------------------------------------------------------

static const struct {
	unsigned short device;
	bool bridged; // behind an AMCC bridge that must be set up
} quatech_cards[] = {
	{ 0x0010, true }, { 0x0020, true }, { 0x0181, false }, { 0x0030, true }, { 0x01b1, false },
	{ 0x0050, true }, { 0x0060, true }, { 0x0120, true }, { 0x0130, true }, { 0x0140, true },
	{ 0x0150, true }, { 0x01e0, false }, { 0x0170, false }, { 0x0180, false }, { 0x0190, false },
	{ 0x01a0, false }, { 0x01b0, false }, { 0x01c0, false }, { 0x0278, false },
};

static int pci_quatech_init(struct pci_dev *dev)
{
	unsigned long base;
	u32 tmp;

	for (const auto &c : quatech_cards) {
		if (c.device != dev->device)
			continue;
		base = (unsigned long)pci_resource_start(dev, 0);
		// Cards without the bridge, or whose BAR 0 is not a usable I/O range, need nothing here.
		// The 0 keeps the port count of the board row.
		if (!c.bridged || !base || !(pci_resource_flags(dev, 0) & RES_FLAG_IO))
			return 0;
		// Sets bit 13 at 0x38, then pulses bit 24 at 0x3c. Both writes of the pulse start from the
		// same value read beforehand, so the other bits come out unchanged.
		outl(inl((u16)(base + 0x38)) | 0x00002000, (u16)(base + 0x38));
		tmp = inl((u16)(base + 0x3c));
		outl(tmp | 0x01000000, (u16)(base + 0x3c));
		outl(tmp & ~0x01000000u, (u16)(base + 0x3c));
		return 0;
	}
	// An unknown card is reported but not refused; its ports are set up from its board row like
	// the others.
	dev_err(&dev->dev, "quatech: unknown port type '0x%04X'.\n", dev->device);
	return 0;
}

static void pci_quatech_exit(struct pci_dev *)
{
}

// The option register is SCR seen with LCR at 0xBF.
static u8 quatech_rqopr(unsigned long base)
{
	// Switching LCR changes what the other offsets mean, so the old value is saved and put back.
	// Without that the UART would keep answering with the alternate register set.
	u8 lcr = inb((u16)(base + UART_LCR)), v;

	outb(0xbf, (u16)(base + UART_LCR));
	v = inb((u16)(base + UART_SCR));
	outb(lcr, (u16)(base + UART_LCR));
	return v;
}

static void quatech_wqopr(unsigned long base, u8 v)
{
	u8 lcr = inb((u16)(base + UART_LCR));

	outb(0xbf, (u16)(base + UART_LCR));
	outb(v, (u16)(base + UART_SCR));
	outb(lcr, (u16)(base + UART_LCR));
}

static bool quatech_has_qopr(unsigned long base)
{
	// The top two bits do not simply read back what was written: 0x00, 0x40, 0x80 and 0xc0 must
	// come back as 0x00, 0x40, 0x40 and 0x80. An ordinary scratch register echoes 0x80 unchanged
	// and so fails at the third step.
	static const struct {
		u8 set, expect;
	} steps[] = { { 0x00, 0x00 }, { 0x40, 0x40 }, { 0x80, 0x40 }, { 0xc0, 0x80 } };
	u8 o = quatech_rqopr(base);
	bool ok = true;

	for (const auto &s : steps) {
		// The low six bits are written back as found, so the test does not change the clock
		// selection held there.
		quatech_wqopr(base, (u8)((o & 0x3f) | s.set));
		if ((quatech_rqopr(base) & 0xc0) != s.expect) {
			ok = false;
			break;
		}
	}
	// The original value is restored whether the test passed or stopped early.
	quatech_wqopr(base, o);
	return ok;
}

static unsigned int quatech_clock(unsigned long base)
{
	static const unsigned int clocks[] = { 1843200, 3686400, 7372800, 14745600 };
	u8 o, bits;

	// Without the option register there is no clock selection, and the standard 1.8432 MHz
	// applies.
	if (!quatech_has_qopr(base))
		return 1843200;
	o = quatech_rqopr(base);
	// The clock bits must be writable both ways to mean anything.
	quatech_wqopr(base, (u8)(o & ~0x03));
	if (quatech_rqopr(base) & 0x03) {
		quatech_wqopr(base, o);
		return 1843200;
	}
	// Asks for the highest setting and sees which bits stick; they index clocks[]. If both stick
	// the clock is 14745600 Hz, if just the lower one does it is 3686400 Hz.
	quatech_wqopr(base, (u8)(o | 0x03));
	bits = quatech_rqopr(base) & 0x03;
	if (!bits) {
		quatech_wqopr(base, o);
		return 1843200;
	}
	// The value found is left in the register, so the UART really runs at the clock reported to
	// the core. The failing paths above restore the old value instead.
	o = (u8)((o & ~0x03) | bits);
	quatech_wqopr(base, o);
	return clocks[bits];
}

static bool quatech_rs422(unsigned long base)
{
	u8 lcr = inb((u16)(base + UART_LCR)), scr, xmr, v;
	bool ext = false;

	outb(0xbf, (u16)(base + UART_LCR));
	scr = inb((u16)(base + UART_SCR));
	// Bit 0x20 has to be set in SCR with LCR at 0xbf and clear with LCR at 0x80. That difference
	// shows that two separate registers answer; a plain scratch register gives the same value both
	// times.
	if (scr & 0x20) {
		outb(0x80, (u16)(base + UART_LCR));
		ext = !(inb((u16)(base + UART_SCR)) & 0x20);
	}
	outb(lcr, (u16)(base + UART_LCR));
	if (!ext)
		return false;
	// The extended modem register answers at MCR while SCR carries 0x10.
	outb(0xbf, (u16)(base + UART_LCR));
	outb((u8)(scr | 0x10), (u16)(base + UART_SCR));
	outb(lcr, (u16)(base + UART_LCR));
	xmr = inb((u16)(base + UART_MCR));
	// Writes all ones and looks for any bit that holds. A result of zero means there is nothing to
	// control behind this address.
	outb(0xff, (u16)(base + UART_MCR));
	v = inb((u16)(base + UART_MCR));
	// Restored in the reverse order of the changes: the modem register while SCR still selects it,
	// then SCR, then LCR.
	outb(xmr, (u16)(base + UART_MCR));
	outb(0xbf, (u16)(base + UART_LCR));
	outb(scr, (u16)(base + UART_SCR));
	outb(lcr, (u16)(base + UART_LCR));
	return v != 0;
}

static int pci_quatech_setup(struct serial_private *priv, const struct pciserial_board *board,
			     struct uart_8250_port *port, int idx)
{
	// The clock and RS422 tests talk to the UART at the start of the board's BAR by I/O port,
	// whatever the index is. pci_default_setup afterwards replaces iobase with the port's own
	// address.
	unsigned long base = (unsigned long)pci_resource_start(priv->dev, board->flags & FL_BASE_MASK);

	port->port.iobase = base;
	port->port.uartclk = quatech_clock(base);
	if (quatech_rs422(base))
		dev_warn(&priv->dev->dev,
			 "quatech: software control of RS422 features not currently supported.\n");
	return pci_default_setup(priv, board, port, idx);
}

#define ANY PCI_ANY_ID
// Names the eight columns in order: four identifiers, then the probe, init, setup and exit hooks.
// QD is the short form for boards that need a setup hook alone and match any subsystem.
#define Q(v, d, sv, sd, probe, init, setup, exit) { v, d, sv, sd, probe, init, setup, exit }
#define QD(v, d, setup) Q(v, d, ANY, ANY, NULL, NULL, setup, NULL)

// Searched from the top, and the first match is taken, so narrow rows must stand above wide ones.
// Device 1093:d2b0 finds its pci_ni8420 row before the catch-all for vendor 1093, which leaves
// 1093:7080 to the pci_ni8430 hooks. The setup hook is called without a test and must be present
// in every row; the other hooks may be NULL.
static const struct pci_serial_quirk pci_serial_quirks[] = {
	QD(0x10e8, 0x818e, addidata_apci7800_setup),
	QD(0x14db, ANY, afavlab_setup),
	Q(0x103c, 0x1048, ANY, ANY, NULL, pci_hp_diva_init, pci_hp_diva_setup, NULL),
	Q(0x8086, 0x1960, 0xe4bf, ANY, NULL, pci_inteli960ni_init, pci_default_setup, NULL),
	QD(0x8086, 0x1062, skip_tx_en_setup),
	QD(0x8086, 0x108f, skip_tx_en_setup),
	QD(0x8086, 0x1085, skip_tx_en_setup),
	QD(0x8086, 0x2e66, ce4100_serial_setup),
	QD(0x8086, 0x1d3d, kt_serial_setup),
	QD(0x8086, 0x0f0a, byt_serial_setup),
	QD(0x8086, 0x0f0c, byt_serial_setup),
	QD(0x8086, 0x228a, byt_serial_setup),
	QD(0x8086, 0x228c, byt_serial_setup),
	QD(0x8086, 0x081b, pnw_serial_setup),
	QD(0x8086, 0x081c, pnw_serial_setup),
	QD(0x8086, 0x081d, pnw_serial_setup),
	QD(0x8086, 0x1191, tng_serial_setup),
	Q(0x1283, 0x8872, ANY, ANY, NULL, pci_ite887x_init, pci_default_setup, pci_ite887x_exit),
	Q(0x1093, 0xd2b0, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd150, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd140, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd130, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd270, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd250, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd1f1, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd1f0, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd1e0, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd1d0, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd1a0, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, 0xd190, ANY, ANY, NULL, pci_ni8420_init, pci_default_setup, pci_ni8420_exit),
	Q(0x1093, ANY, ANY, ANY, NULL, pci_ni8430_init, pci_ni8430_setup, pci_ni8430_exit),
	Q(0x135c, ANY, ANY, ANY, NULL, pci_quatech_init, pci_quatech_setup, pci_quatech_exit),
	Q(0x14d4, 0x0400, ANY, ANY, NULL, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
	Q(0x14d4, 0x0402, ANY, ANY, NULL, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
	QD(0x12d8, ANY, pci_pericom_setup),
	Q(0x10b5, 0x9050, 0xd84d, 0x4055, NULL, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
	Q(0x10b5, 0x9050, 0x11a9, 0x5334, NULL, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
	Q(0x10b5, 0x106a, 0x10b5, 0x106a, NULL, pci_plx9050_init, pci_default_setup, pci_plx9050_exit),
	Q(0x124b, 0x0001, 0x124b, 0x0108, NULL, sbs_init, sbs_setup, sbs_exit),
	Q(0x124b, 0x0001, 0x124b, 0x0208, NULL, sbs_init, sbs_setup, sbs_exit),
	Q(0x124b, 0x0001, 0x124b, 0x0308, NULL, sbs_init, sbs_setup, sbs_exit),
	Q(0x124b, 0x0001, 0x124b, 0x0408, NULL, sbs_init, sbs_setup, sbs_exit),
	Q(0x131f, ANY, ANY, ANY, NULL, pci_siig_init, pci_siig_setup, NULL),
	QD(0x14d2, 0x8040, titan_400l_800l_setup),
	QD(0x14d2, 0x8080, titan_400l_800l_setup),
	Q(0x1409, 0x7168, 0x1409, ANY, pci_timedia_probe, pci_timedia_init, pci_timedia_setup, NULL),
	QD(0x1409, ANY, pci_timedia_setup),
	Q(0x1fd4, 0x1999, 0x1fd4, ANY, NULL, pci_timedia_init, pci_timedia_setup, NULL),
	QD(0x13a8, 0x0152, pci_xr17c154_setup),
	QD(0x13a8, 0x0154, pci_xr17c154_setup),
	QD(0x13a8, 0x0158, pci_xr17c154_setup),
	QD(0x13a8, 0x0352, pci_xr17v35x_setup),
	QD(0x13a8, 0x0354, pci_xr17v35x_setup),
	QD(0x13a8, 0x0358, pci_xr17v35x_setup),
	QD(0x13a8, 0x8358, pci_xr17v35x_setup),
	Q(0x115d, 0x0103, ANY, ANY, NULL, pci_xircom_init, pci_default_setup, NULL),
	Q(0x9710, ANY, ANY, ANY, NULL, pci_netmos_init, pci_netmos_9900_setup, NULL),
	Q(0x7401, ANY, ANY, ANY, NULL, pci_endrun_init, pci_default_setup, NULL),
	Q(0x1415, ANY, ANY, ANY, NULL, pci_oxsemi_tornado_init, pci_default_setup, NULL),
	Q(0x1522, ANY, ANY, ANY, NULL, pci_oxsemi_tornado_init, pci_default_setup, NULL),
	Q(0x114f, 0x00f6, 0x1014, ANY, NULL, pci_oxsemi_tornado_init, pci_default_setup, NULL),
	Q(0x8086, 0x8811, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x8086, 0x8812, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x8086, 0x8813, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x8086, 0x8814, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x10db, 0x8027, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x10db, 0x8028, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x10db, 0x8029, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x10db, 0x800c, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	Q(0x10db, 0x800d, ANY, ANY, NULL, pci_eg20t_init, pci_default_setup, NULL),
	QD(0x10b5, 0xc001, pci_omegapci_setup),
	QD(0x4348, 0x5053, pci_wch_ch353_setup),
	QD(0x4348, 0x7053, pci_wch_ch353_setup),
	QD(0x4348, 0x3453, pci_wch_ch353_setup),
	QD(0x4348, 0x5046, pci_wch_ch353_setup),
	QD(0x4348, 0x3253, pci_wch_ch353_setup),
	QD(0x1c00, 0x3250, pci_wch_ch38x_setup),
	QD(0x1c00, 0x3470, pci_wch_ch38x_setup),
	QD(0x18f7, 0x0004, pci_fastcom335_setup),
	QD(0x18f7, 0x0002, pci_fastcom335_setup),
	QD(0x18f7, 0x000a, pci_fastcom335_setup),
	QD(0x18f7, 0x000b, pci_fastcom335_setup),
	QD(0x18f7, 0x0022, pci_xr17v35x_setup),
	QD(0x18f7, 0x0020, pci_xr17v35x_setup),
	QD(0x18f7, 0x0021, pci_xr17v35x_setup),
	QD(0x14e4, 0x160a, pci_brcm_trumanage_setup),
	Q(0x1c29, 0x1104, ANY, ANY, NULL, pci_fintek_init, pci_fintek_setup, NULL),
	Q(0x1c29, 0x1108, ANY, ANY, NULL, pci_fintek_init, pci_fintek_setup, NULL),
	Q(0x1c29, 0x1112, ANY, ANY, NULL, pci_fintek_init, pci_fintek_setup, NULL),
	QD(ANY, ANY, pci_default_setup),
};

static inline bool quirk_id_matches(u32 quirk_id, u32 dev_id)
{
	return quirk_id == PCI_ANY_ID || quirk_id == dev_id;
}

// The last rule matches everything, so there is always one.
const struct pci_serial_quirk *pciserial_find_quirk(struct pci_dev *dev)
{
	const struct pci_serial_quirk *q;

	for (q = pci_serial_quirks;; q++)
		if (quirk_id_matches(q->vendor, dev->vendor) && quirk_id_matches(q->device, dev->device) &&
		    quirk_id_matches(q->subvendor, dev->subsystem_vendor) &&
		    quirk_id_matches(q->subdevice, dev->subsystem_device))
			return q;
}

// ---- guessing the layout -------------------------------------------------------------------------

// Devices of the serial or modem class that carry no 16550 where the guess would look.
static const struct {
	// Being listed here bars the guess, not the driver: 1c00:3470 is still driven through its own
	// row in serial_pci_tbl.
	u16 vendor, device;
} blacklist[] = {
	{ 0x10b9, 0x5457 }, { 0x1057, 0x3052 }, { 0x1543, 0x3052 }, { 0x4348, 0x7053 },
	{ 0x4348, 0x5053 }, { 0x1c00, 0x3250 }, { 0x1c00, 0x3470 },
};

// Works out flags and num_ports from the BARs and returns 0, or -ENODEV when no known layout fits.
// It leaves the other fields alone, so the caller must fill the record first, as
// pciserial_init_one does from pbn_default.
int serial_pci_guess_board(struct pci_dev *dev, struct pciserial_board *board)
{
	int num_iomem = 0, num_port = 0, first_port = -1, i;
	// The low byte of the class is the programming interface: 0x070002 splits into class 0x0700
	// and interface 2. Class 0x0700 is serial, 0x0703 is modem.
	unsigned int cls = dev->class_ >> 8;

	// Programming interfaces above 6 are not 16550-compatible.
	if ((cls != 0x0700 && cls != 0x0703) || (dev->class_ & 0xff) > 6)
		return -ENODEV;
	for (const auto &b : blacklist)
		if (dev->vendor == b.vendor && dev->device == b.device)
			return -ENODEV;
	for (i = 0; i < 6; i++) {
		if (pci_resource_flags(dev, i) & RES_FLAG_IO) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
		if (pci_resource_flags(dev, i) & RES_FLAG_MEM)
			num_iomem++;
	}
	// One I/O BAR holding all UARTs, 8 registers each.
	if (num_iomem <= 1 && num_port == 1) {
		// A 32-byte I/O BAR at number 2 gives flags 2 and 32 / 8 = 4 ports. A BAR shorter than 8
		// bytes gives no port and is refused. One memory BAR beside it is tolerated.
		board->flags = (unsigned int)first_port;
		board->num_ports = (unsigned int)(pci_resource_len(dev, first_port) / 8);
		return board->num_ports ? 0 : -ENODEV;
	}
	// Or one UART per 8-byte I/O BAR, consecutive from the first such BAR.
	first_port = -1;
	num_port = 0;
	for (i = 0; i < 6; i++) {
		// The run must have no gap. With 8-byte I/O BARs at 0, 1 and 3, the third is not counted,
		// since 0 + 2 is not 3, and the result is two ports.
		if ((pci_resource_flags(dev, i) & RES_FLAG_IO) && pci_resource_len(dev, i) == 8 &&
		    (first_port == -1 || first_port + num_port == i)) {
			num_port++;
			if (first_port == -1)
				first_port = i;
		}
	}
	// At least two such BARs are needed, because a single one is too weak a sign once the first
	// layout has been ruled out.
	if (num_port > 1) {
		board->flags = (unsigned int)first_port | FL_BASE_BARS;
		board->num_ports = (unsigned int)num_port;
		return 0;
	}
	return -ENODEV;
}

// ---- ports -----------------------------------------------------------------------------------

struct serial_private *pciserial_init_ports(struct pci_dev *dev, const struct pciserial_board *board)
{
	struct uart_8250_port uart;
	struct serial_private *priv;
	const struct pci_serial_quirk *quirk;
	int rc, nr_ports, i;

	nr_ports = (int)board->num_ports;
	quirk = pciserial_find_quirk(dev);
	// The hook's result has three meanings. Negative aborts, and exit is then not called; zero
	// keeps the count of the board row; positive replaces it.
	if (quirk->init) {
		rc = quirk->init(dev);
		if (rc < 0)
			return (struct serial_private *)ERR_PTR(rc);
		if (rc)
			nr_ports = rc;
	}
	// The line numbers are stored behind the structure, one int per port. The allocation must
	// therefore come after init has settled the count. kzalloc also leaves remapped_bar all NULL,
	// which setup_port takes as not yet mapped.
	priv = (struct serial_private *)kzalloc(sizeof(*priv) + sizeof(int) * (unsigned int)nr_ports,
						GFP_KERNEL);
	if (!priv) {
		// Init succeeded, so its effect on the hardware has to be taken back.
		if (quirk->exit)
			quirk->exit(dev);
		return (struct serial_private *)ERR_PTR(-ENOMEM);
	}
	priv->dev = dev;
	priv->quirk = quirk;

	memset(&uart, 0, sizeof(uart));
	uart.port.flags = UPF_SKIP_TEST | UPF_BOOT_AUTOCONF | UPF_SHARE_IRQ;
	// The table stores the highest rate at a divisor of 1, which is a sixteenth of the clock:
	// 921600 becomes 14745600 Hz. A setup hook may overwrite this.
	uart.port.uartclk = board->base_baud * 16;
	uart.port.irq = (board->flags & FL_NOIRQ) ? 0 : dev->irq;
	uart.port.dev = &dev->dev;

	// What one setup sets stays set for the ports after it.
	for (i = 0; i < nr_ports; i++) {
		// Any nonzero result ends the loop: an error as well as the 1 that means no further port.
		// Neither fails the board, so the function can return a priv that has fewer ports than
		// expected, even none.
		if (quirk->setup(priv, board, &uart, i))
			break;
		dev_dbg(&dev->dev, "Setup PCI port: port %lx, irq %d, type %d\n", uart.port.iobase,
			uart.port.irq, uart.port.iotype);
		priv->line[i] = serial8250_register_8250_port(&uart);
		if (priv->line[i] < 0) {
			dev_err(&dev->dev, "Couldn't register serial port %lx, irq %d, type %d, error %d\n",
				uart.port.iobase, uart.port.irq, uart.port.iotype, priv->line[i]);
			break;
		}
	}
	// Counts the lines that were registered. If registration fails at index 2, nr is 2 and
	// line[2], which holds the error, is outside the range that the remove, suspend and resume
	// loops visit.
	priv->nr = (unsigned int)i;
	return priv;
}

void pciserial_remove_ports(struct serial_private *priv)
{
	const struct pci_serial_quirk *quirk;
	unsigned int i;

	// The lines go first, since they may still use the mappings until they are unregistered. Then
	// the BARs are unmapped, the bridge is shut down through exit, and priv is freed last.
	for (i = 0; i < priv->nr; i++)
		serial8250_unregister_port(priv->line[i]);
	for (i = 0; i < 6; i++) {
		if (priv->remapped_bar[i])
			iounmap(priv->remapped_bar[i]);
		priv->remapped_bar[i] = NULL;
	}
	quirk = pciserial_find_quirk(priv->dev);
	if (quirk->exit)
		quirk->exit(priv->dev);
	kfree(priv);
}

void pciserial_suspend_ports(struct serial_private *priv)
{
	// Lines before bridge: the UARTs must still be reachable while they are being suspended.
	// pciserial_resume_ports goes the other way round.
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_suspend_port(priv->line[i]);
	// The bridge is set up again on resume: it may have lost power.
	if (priv->quirk->exit)
		priv->quirk->exit(priv->dev);
}

void pciserial_resume_ports(struct serial_private *priv)
{
	// The bridge has to work again before the lines touch their UARTs. The port count that init
	// returns is not needed here, because the lines exist already.
	if (priv->quirk->init)
		priv->quirk->init(priv->dev);
	for (unsigned int i = 0; i < priv->nr; i++)
		if (priv->line[i] >= 0)
			serial8250_resume_port(priv->line[i]);
}

// ---- the PCI driver ------------------------------------------------------------------------------

static void pciserial_detach_ports(struct pci_dev *dev)
{
	struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);

	// No data means that no ports were set up, and there is nothing to undo. The pointer is
	// cleared afterwards so that the suspend, resume and error hooks, which test it, do not reach
	// the freed record.
	if (priv)
		pciserial_remove_ports(priv);
	dev_set_drvdata(&dev->dev, NULL);
}

static int pciserial_init_one(struct pci_dev *dev, const struct pci_device_id *ent)
{
	const struct pci_serial_quirk *quirk;
	struct serial_private *priv;
	const struct pciserial_board *board;
	struct pciserial_board tmp;
	int rc;

	quirk = pciserial_find_quirk(dev);
	// Asked before the device is enabled, so a board that belongs to another driver is turned away
	// with its state unchanged.
	if (quirk->probe) {
		rc = quirk->probe(dev);
		if (rc)
			return rc;
	}
	// The value is used directly as an index into pciserial_boards, so one outside the table must
	// be refused here.
	if (ent->driver_data >= pciserial_nr_boards) {
		dev_err(&dev->dev, "invalid driver_data: %ld\n", (long)ent->driver_data);
		return -EINVAL;
	}
	board = &pciserial_boards[ent->driver_data];
	rc = pci_enable_device(dev);
	// The saved configuration is what serial8250_io_slot_reset restores after a bus reset.
	pci_save_state(dev);
	if (rc)
		return rc;

	// Supplies what the guess does not fill in: 115200 base baud, 8 bytes between UARTs, no shift
	// and no first offset.
	memcpy(&tmp, &pciserial_boards[pbn_default], sizeof(tmp));
	// The row matched by class alone, so the layout has to come from the BARs. If they tell
	// nothing, the device is disabled again and left to others.
	if (ent->driver_data == pbn_default) {
		rc = serial_pci_guess_board(dev, &tmp);
		if (rc) {
			pci_disable_device(dev);
			return -ENODEV;
		}
		// Points at a record on this function's stack. That is enough, because
		// pciserial_init_ports and the setup hooks read the board during the call and store no
		// pointer to it.
		board = &tmp;
	} else if (serial_pci_guess_board(dev, &tmp) == 0 && tmp.num_ports == board->num_ports &&
		   tmp.base_baud == board->base_baud && tmp.uart_offset == board->uart_offset &&
		   tmp.reg_shift == board->reg_shift && tmp.first_offset == board->first_offset) {
		// The guess gave the same layout as the table, so the row may not be needed. This is only
		// a report; the ports are still set up from the table's row.
		moan_device("Redundant entry in serial pci_table.", dev);
	}

	priv = pciserial_init_ports(dev, board);
	// Failure arrives as an error pointer and not as NULL. Nothing is attached at this point, so
	// disabling the device is all the cleanup left.
	if (IS_ERR(priv)) {
		pci_disable_device(dev);
		return (int)PTR_ERR(priv);
	}
	dev_set_drvdata(&dev->dev, priv);
	return 0;
}

static void pciserial_remove_one(struct pci_dev *dev)
{
	// The ports go while the device still decodes its addresses, since unregistering a line and
	// the exit hook both access the hardware.
	pciserial_detach_ports(dev);
	pci_disable_device(dev);
}

static int pciserial_suspend_one(struct device *d)
{
	struct serial_private *priv = (struct serial_private *)dev_get_drvdata(d);

	// The device itself is not disabled here; the hook stops the lines and the bridge. Without
	// attached ports it does nothing and still reports success.
	if (priv)
		pciserial_suspend_ports(priv);
	return 0;
}

static int pciserial_resume_one(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);
	struct serial_private *priv = (struct serial_private *)dev_get_drvdata(d);

	if (priv) {
		// The ports are resumed either way: a console on them must not stay silent.
		if (pci_enable_device(dev))
			dev_err(d, "Unable to re-enable ports, trying to continue.\n");
		pciserial_resume_ports(priv);
	}
	return 0;
}

static pci_ers_result_t serial8250_io_error_detected(struct pci_dev *dev,
						     enum pci_channel_state state)
{
	struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);

	// The bus is gone for good, so the hardware is not touched; the ports are left for the removal
	// of the device.
	if (state == pci_channel_io_perm_failure)
		return PCI_ERS_RESULT_DISCONNECT;
	// For a recoverable error the lines are quieted before the device is disabled, and a reset is
	// asked for. After the reset, serial8250_io_slot_reset and then serial8250_io_resume bring the
	// device back.
	if (priv)
		pciserial_suspend_ports(priv);
	pci_disable_device(dev);
	return PCI_ERS_RESULT_NEED_RESET;
}

static pci_ers_result_t serial8250_io_slot_reset(struct pci_dev *dev)
{
	if (pci_enable_device(dev))
		return PCI_ERS_RESULT_DISCONNECT;
	// The reset wiped the configuration, so the copy from the probe is written back. It is saved
	// again at once because restoring uses it up, and a later error would otherwise find nothing
	// to restore.
	pci_restore_state(dev);
	pci_save_state(dev);
	return PCI_ERS_RESULT_RECOVERED;
}

static void serial8250_io_resume(struct pci_dev *dev)
{
	struct serial_private *priv = (struct serial_private *)dev_get_drvdata(&dev->dev);

	// The last step of recovery: the configuration is back, so the bridge can be set up again
	// through init and the lines restarted.
	if (priv)
		pciserial_resume_ports(priv);
}

// Recovery here goes straight from the error report to a slot reset, so the steps in between have
// no handler.
static const struct pci_error_handlers serial8250_err_handler = {
	.error_detected = serial8250_io_error_detected,
	.mmio_enabled = NULL,
	.link_reset = NULL,
	.slot_reset = serial8250_io_slot_reset,
	.reset_notify = NULL,
	.resume = serial8250_io_resume,
};

// Sleep and hibernation use the same two hooks, so each stop is matched by a restart that runs the
// quirk's init again.
static const struct dev_pm_ops pciserial_pm_ops = {
	.suspend = pciserial_suspend_one,
	.resume = pciserial_resume_one,
	.freeze = pciserial_suspend_one,
	.thaw = pciserial_resume_one,
	.poweroff = pciserial_suspend_one,
	.restore = pciserial_resume_one,
};

static struct pci_driver serial_pci_driver = {
	.name = "serial",
	.id_table = serial_pci_tbl,
	.probe = pciserial_init_one,
	.remove = pciserial_remove_one,
	.err_handler = &serial8250_err_handler,
};

int serial8250_pci_init(void)
{
	// The power management hooks have to be in place before registration, since matching boards
	// may be probed during that call.
	serial_pci_driver.driver.pm = &pciserial_pm_ops;
	return __pci_register_driver(&serial_pci_driver, NULL, "8250_pci");
}

void serial8250_pci_exit(void)
{
	// Unregistering runs pciserial_remove_one for the boards still bound, which releases their
	// lines and mappings.
	pci_unregister_driver(&serial_pci_driver);
}
