// TCP inside the kernel: segment control blocks, constants, knobs and the functions each
// part of TCP offers the others.
#pragma once
#include <norvo/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/tcp_states.h>

// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====


// ==== tip4: declarations ====



extern "C" {
// ==== tusr: declarations ====


// ==== tout: declarations ====


// ==== ttim: declarations ====


// ==== tinp: declarations ====


// ==== tlos: declarations ====


// ==== tsta: declarations ====


// ==== tcon: declarations ====
// Retries of an unanswered SYN-ACK (net.ipv4.tcp_synack_retries).
extern int sysctl_tcp_synack_retries;


// ==== tip4: declarations ====


}
