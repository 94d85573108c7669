/* The Mach names that IOKit's interface uses, for the Linux stand-in of IOKit; types and
   values as on macOS x86-64. On macOS the system's own <mach/mach.h> is used instead. */
#ifndef CORVANE_LINUX_IOKIT_MACH_MACH_H
#define CORVANE_LINUX_IOKIT_MACH_MACH_H

#include <mach/kern_return.h>
#include <mach/error.h>
#include <mach/mach_error.h>

typedef unsigned int mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;
typedef unsigned int boolean_t; /* x86-64 user space */

#define MACH_PORT_NULL ((mach_port_t)0)

#ifdef __cplusplus
extern "C" {
#endif

extern mach_port_t mach_task_self_;
#define mach_task_self() mach_task_self_

#ifdef __cplusplus
}
#endif

#endif
