/* The platform part of lwIP: Linux, GCC. */
#ifndef TARVIK_LWIP_ARCH_CC_H
#define TARVIK_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

/* Routes lwIP's platform macros to the C library: diagnostics, whose argument brings its own
   parentheses, go through printf, a failed assertion reports its place on stderr and aborts, and
   random numbers come from random(). */
#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        printf x;             \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                                \
    do {                                                                                       \
        fprintf(stderr, "tunbridge: lwip assertion \"%s\" at %s:%d\n", x, __FILE__, __LINE__); \
        abort();                                                                               \
    } while (0)

#define LWIP_RAND() ((u32_t)random())
#define LWIP_NO_CTYPE_H 0

#endif
