/* IOKit's object handle types, as Apple's public IOKit/IOTypes.h gives them to user space.
   Only for builds without the macOS SDK. */
#ifndef CORVANE_APPLE_API_IOKIT_IOTYPES_H
#define CORVANE_APPLE_API_IOKIT_IOTYPES_H

#include <mach/mach.h>
#include <IOKit/IOReturn.h>

typedef unsigned int IOOptionBits; /* UInt32 */

typedef char io_name_t[128];
typedef char io_string_t[512];

typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;

#define IO_OBJECT_NULL ((io_object_t)0)

#endif
