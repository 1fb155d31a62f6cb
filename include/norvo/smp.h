// CPU numbers: which CPU runs the caller, and pinning the caller to it.
#pragma once
#include <norvo/compiler.h>
#include <norvo/preempt.h>
#include <norvo/cpumask.h>
#include <asm/smp.h>

// The caller must keep the answer valid, i.e. not migrate (preemption or interrupts off).
#define smp_processor_id() raw_smp_processor_id()

// Pins the caller to its CPU until put_cpu().
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()
