// Classification of precision-time-protocol event messages, for drivers that stamp them in
// hardware: the transport a message came over and its protocol version, or nothing.
#pragma once
#include <norvo/types.h>

#define PTP_CLASS_NONE 0x00
#define PTP_CLASS_V1 0x01
#define PTP_CLASS_V2 0x02
#define PTP_CLASS_VMASK 0x0f
#define PTP_CLASS_IPV4 0x10
#define PTP_CLASS_IPV6 0x20
#define PTP_CLASS_L2 0x30
#define PTP_CLASS_PMASK 0x70
#define PTP_CLASS_VLAN 0x40

#define PTP_EV_PORT 319
#define PTP_GEN_BIT 0x08 // in the message type: a general message, which is never stamped

struct sk_buff;

extern "C" {
// The frame from skb->data (its link-layer header) on: a transport class ored with the version,
// or PTP_CLASS_NONE.
unsigned int ptp_classify_raw(const struct sk_buff *skb);
void ptp_classifier_init(void);
}
