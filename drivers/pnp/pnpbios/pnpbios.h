// The PnP BIOS: its installation structure, the results of its functions, the device node and
// the stream walks over it.
#pragma once
#include <norvo/pnp.h>

#define PNP_SIGNATURE 0x506e5024 // "$PnP", read little-endian

struct pnp_bios_install_struct {
	u32 signature;
	u8 version;
	u8 length;
	u16 control;
	u8 checksum;
	u32 eventflag;
	u16 rmoffset;
	u16 rmcseg;
	u16 pm16offset;
	u32 pm16cseg;
	u32 deviceID;
	u16 rmdseg;
	u32 pm16dseg;
} __packed;
static_assert(sizeof(struct pnp_bios_install_struct) == 33);

struct pnp_dev_node_info {
	u16 no_nodes;
	u16 max_node_size;
} __packed;

struct pnp_docking_station_info {
	u32 location_id;
	u32 serial;
	u16 capabilities;
} __packed;

struct pnp_isa_config_struc {
	u8 revision;
	u8 no_csns;
	u16 isa_rd_data_port;
	u16 reserved;
} __packed;

struct escd_info_struc {
	u16 min_escd_write_size;
	u16 escd_size;
	u32 nv_storage_base;
} __packed;

struct pnp_bios_node {
	u16 size;
	u8 handle;
	u32 eisa_id;
	u8 type_code[3];
	u16 flags;
	u8 data[];
} __packed;

#define PNPBIOS_NO_DISABLE 0x0001
#define PNPBIOS_NO_CONFIG 0x0002
#define PNPBIOS_REMOVABLE 0x0040
#define PNPBIOS_DYNAMIC 0x0080

// Function numbers.
#define PNP_GET_NUM_SYS_DEV_NODES 0x00
#define PNP_GET_SYS_DEV_NODE 0x01
#define PNP_SET_SYS_DEV_NODE 0x02
#define PNP_GET_DOCKING_STATION_INFORMATION 0x05
#define PNP_GET_STATIC_ALLOCED_RES_INFO 0x0a
#define PNP_GET_PNP_ISA_CONFIG_STRUC 0x40
#define PNP_GET_ESCD_INFO 0x41
#define PNP_READ_ESCD 0x42

// Statuses.
#define PNP_SUCCESS 0x00
#define PNP_NOT_SET_STATICALLY 0x7f
#define PNP_UNKNOWN_FUNCTION 0x81
#define PNP_FUNCTION_NOT_SUPPORTED 0x82
#define PNP_INVALID_HANDLE 0x83
#define PNP_BAD_PARAMETER 0x84
#define PNP_SET_FAILED 0x85
#define PNP_EVENTS_NOT_PENDING 0x86
#define PNP_SYSTEM_NOT_DOCKED 0x87
#define PNP_NO_ISA_PNP_CARDS 0x88
#define PNP_UNABLE_TO_DETERMINE_DOCK_CAPABILITIES 0x89
#define PNP_CONFIG_CHANGE_FAILED_NO_BATTERY 0x8a
#define PNP_CONFIG_CHANGE_FAILED_RESOURCE_CONFLICT 0x8b
#define PNP_BUFFER_TOO_SMALL 0x8c
#define PNP_USE_ESCD_SUPPORT 0x8d
#define PNP_MESSAGE_NOT_SUPPORTED 0x8e
#define PNP_HARDWARE_ERROR 0x8f

// Selectors of the call; the descriptor tables reserve them (0x40 is borrowed for the call).
#define PNP_CS32 0x90
#define PNP_CS16 0x98
#define PNP_DS 0xa0
#define PNP_TS1 0xa8
#define PNP_TS2 0xb0
#define PNP_BIOS_AREA_SEL 0x40

// One call as the BIOS sees it: the function and its seven argument words, and the buffers
// the two transfer segments cover (size 0 leaves a segment as it is).
struct pnp_bios_args {
	u16 words[8];
	void *ts1_base;
	u32 ts1_size;
	void *ts2_base;
	u32 ts2_size;
};

// What stands between the wrappers and the 16-bit entry, replaceable so that a suite can answer
// as a BIOS would.
typedef u16 (*pnpbios_call_fn)(const struct pnp_bios_args *args);

// A 16-bit far pointer, as the thunk calls through it.
struct pnp_bios_far_ptr {
	u16 offset;
	u16 segment;
};

extern "C" {
extern struct pnp_bios_far_ptr pnp_bios_callpoint;
extern struct pnp_bios_install_struct *pnp_bios_install;
extern struct pnp_dev_node_info node_info;
extern int pnpbios_disabled;
extern int pnpbios_dont_use_current_config;
extern struct pnp_protocol pnpbios_protocol;

void pnpbios_set_call(pnpbios_call_fn fn);
u16 pnpbios_real_call(const struct pnp_bios_args *args);
u16 call_pnp_bios(u16 func, u16 arg1, u16 arg2, u16 arg3, u16 arg4, u16 arg5, u16 arg6,
		  u16 arg7, void *ts1_base, u32 ts1_size, void *ts2_base, u32 ts2_size);
void pnpbios_calls_init(struct pnp_bios_install_struct *header);
void pnpbios_print_status(const char *module, u16 status);
int pnp_bios_present(void);
int pnp_bios_dev_node_info(struct pnp_dev_node_info *data);
int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_dock_station_info(struct pnp_docking_station_info *data);
int pnp_bios_get_stat_res(char *info);
int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data);
int pnp_bios_escd_info(struct escd_info_struc *data);
int pnp_bios_read_escd(char *data, u32 nvram_base);

// Start-up steps the suite drives over its own nodes.
struct pnp_bios_install_struct *pnpbios_find(u8 *area, unsigned long len);
int pnpbios_build_devlist(void);
int pnpbios_setup(char *str);
// One poll of the docking state; `last` is the state the previous poll announced (-1 none).
// Returns the state to remember, or -2 when monitoring ends.
int pnp_dock_poll(int last);
extern int (*pnp_dock_run_helper)(char **argv, char **envp);

int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_zero_data_stream(struct pnp_bios_node *node);
}
