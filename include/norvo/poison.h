// Values stored into freed or unlinked objects so that a later use faults at a recognisable
// address. Both list values lie in the unmapped area below the kernel, so any dereference traps.
#pragma once

#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)
