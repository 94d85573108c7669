/* Registry plane names, as in Apple's public IOKit/IOKitKeys.h. Only for builds without the SDK. */
#ifndef CORVANE_APPLE_API_IOKIT_IOKITKEYS_H
#define CORVANE_APPLE_API_IOKIT_IOKITKEYS_H

#define kIOServicePlane "IOService"

#endif
