/* Mach's text for an error code. */
#ifndef CORVANE_LINUX_IOKIT_MACH_MACH_ERROR_H
#define CORVANE_LINUX_IOKIT_MACH_MACH_ERROR_H

#include <mach/error.h>

#ifdef __cplusplus
extern "C" {
#endif

char* mach_error_string(mach_error_t error_value);

#ifdef __cplusplus
}
#endif

#endif
