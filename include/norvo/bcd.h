// Conversion between binary and packed BCD bytes (the CMOS clock's format).
#pragma once

extern "C" {
// (val & 0x0f) + (val >> 4) * 10.
unsigned int _bcd2bin(unsigned char val) __attribute__((const));
// val below 100 as two BCD digits.
unsigned char _bin2bcd(unsigned int val) __attribute__((const));
}

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
