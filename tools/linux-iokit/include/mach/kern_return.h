/* Mach's result type, for the Linux stand-in of IOKit (on macOS the system's header). */
#ifndef CORVANE_LINUX_IOKIT_MACH_KERN_RETURN_H
#define CORVANE_LINUX_IOKIT_MACH_KERN_RETURN_H

typedef int kern_return_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_INVALID_NAME 15

#endif
