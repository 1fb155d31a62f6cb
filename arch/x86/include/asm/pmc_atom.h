// The power-management controller of one Atom system-on-chip family (PCI 8086:0F1C): the
// registers its driver uses and the driver's one record.
#pragma once
#include <norvo/types.h>
#include <norvo/compiler.h>

#define PMC_DEVICE_ID 0x0f1c

// PCI configuration words.
#define ACPI_BASE_ADDR_OFFSET 0x40
#define ACPI_BASE_ADDR_MASK 0xfffffe00u
#define PMC_BASE_ADDR_OFFSET 0x44
#define PMC_BASE_ADDR_MASK 0xfffffe00u
#define PMC_MMIO_REG_LEN 0x100

// Registers of the PMC's window.
#define PMC_FUNC_DIS 0x34
#define PMC_FUNC_DIS_2 0x38
#define PMC_S0IX_WAKE_EN 0x3c
#define PMC_WAKE_EN_SETTING 0xffe3ffcfu // all wake events but bits 4, 5 and 18-20
#define PMC_S0IR_TMR 0x80
#define PMC_S0I1_TMR 0x84
#define PMC_S0I2_TMR 0x88
#define PMC_S0I3_TMR 0x8c
#define PMC_S0_TMR 0x90
#define PMC_TMR_SHIFT 5 // the counters tick every 32 us
#define PMC_PSS 0x98
#define PMC_D3_STS_0 0xa0
#define PMC_D3_STS_1 0xa4

// PM1 control, in the ACPI I/O block.
#define PM1_CNT 0x4
#define SLEEP_TYPE_MASK 0xffffecffu // bits 8, 9 and 12 cleared
#define SLEEP_TYPE_S5 0x1c00        // sleep type 7 in bits 10-12
#define SLEEP_ENABLE 0x2000

struct dentry;
struct pmc_dev {
	u32 base_addr;
	void __iomem *regmap;
	struct dentry *dbgfs_dir;
};

extern "C" {
extern struct pmc_dev pmc_device;
extern u32 acpi_base_addr;
int pmc_atom_init(void);
void pmc_power_off(void);
}
