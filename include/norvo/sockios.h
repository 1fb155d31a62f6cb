// The interface-configuration ioctls that sockets pass to the device core: their numbers, the
// per-family formatters of the interface list, and the hardware time-stamping record that the
// core checks before a driver sees it.
#pragma once
#include <norvo/types.h>

#define SIOCADDRT 0x890b
#define SIOCDELRT 0x890c
#define SIOCRTMSG 0x890d
#define SIOCGIFNAME 0x8910
#define SIOCGIFCONF 0x8912
#define SIOCGIFFLAGS 0x8913
#define SIOCSIFFLAGS 0x8914
#define SIOCGIFADDR 0x8915
#define SIOCSIFADDR 0x8916
#define SIOCGIFDSTADDR 0x8917
#define SIOCSIFDSTADDR 0x8918
#define SIOCGIFBRDADDR 0x8919
#define SIOCSIFBRDADDR 0x891a
#define SIOCGIFNETMASK 0x891b
#define SIOCSIFNETMASK 0x891c
#define SIOCGIFMETRIC 0x891d
#define SIOCSIFMETRIC 0x891e
#define SIOCGIFMTU 0x8921
#define SIOCSIFMTU 0x8922
#define SIOCSIFNAME 0x8923
#define SIOCSIFHWADDR 0x8924
#define SIOCGIFHWADDR 0x8927
#define SIOCGIFSLAVE 0x8929
#define SIOCSIFSLAVE 0x8930
#define SIOCADDMULTI 0x8931
#define SIOCDELMULTI 0x8932
#define SIOCGIFINDEX 0x8933
#define SIOCSIFPFLAGS 0x8934
#define SIOCGIFPFLAGS 0x8935
#define SIOCSIFHWBROADCAST 0x8937
#define SIOCGIFTXQLEN 0x8942
#define SIOCDARP 0x8953
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955
#define SIOCSIFTXQLEN 0x8943
#define SIOCETHTOOL 0x8946
#define SIOCGMIIPHY 0x8947
#define SIOCGMIIREG 0x8948
#define SIOCSMIIREG 0x8949
#define SIOCWANDEV 0x894a
#define SIOCGIFMAP 0x8970
#define SIOCSIFMAP 0x8971
#define SIOCBONDENSLAVE 0x8990
#define SIOCBONDRELEASE 0x8991
#define SIOCBONDSETHWADDR 0x8992
#define SIOCBONDSLAVEINFOQUERY 0x8993
#define SIOCBONDINFOQUERY 0x8994
#define SIOCBONDCHANGEACTIVE 0x8995
#define SIOCBRADDIF 0x89a2
#define SIOCBRDELIF 0x89a3
#define SIOCSHWTSTAMP 0x89b0
#define SIOCGHWTSTAMP 0x89b1
#define SIOCDEVPRIVATE 0x89f0
#define SIOCIWFIRST 0x8b00
#define SIOCIWLAST 0x8bff

// One formatter slot per address family 0-40.
#define NPROTO_GIFCONF 41

struct net_device;
struct net;

// Writes the entries of one device into the user buffer at buf (or counts them when buf is
// absent) and answers the bytes used, or a negative value on failure.
typedef int gifconf_func_t(struct net_device *dev, char __user *buf, int len);

// Hardware time-stamping configuration (SIOCSHWTSTAMP, SIOCGHWTSTAMP).
struct hwtstamp_config {
	int flags;
	int tx_type;
	int rx_filter;
};
static_assert(sizeof(struct hwtstamp_config) == 12);

enum hwtstamp_tx_types {
	HWTSTAMP_TX_OFF = 0,
	HWTSTAMP_TX_ON = 1,
	HWTSTAMP_TX_ONESTEP_SYNC = 2,
};

// The last receive filter (PTP version 2 delay requests).
#define HWTSTAMP_FILTER_PTP_V2_DELAY_REQ 14

extern "C" {
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
void dev_load(struct net *net, const char *name);
}
