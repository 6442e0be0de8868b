/* Platform types of the TM4C123GH6PM (ARMv7E-M, little endian) and of the host builds. */
#ifndef PLATFORM_TYPES_H
#define PLATFORM_TYPES_H

typedef unsigned char boolean; /* holds 0 (false) or 1 (true) only */
typedef signed char sint8;
typedef unsigned char uint8;
typedef signed short sint16;
typedef unsigned short uint16;
typedef signed int sint32;
typedef unsigned int uint32;
typedef signed long long sint64;
typedef unsigned long long uint64;
typedef float float32;
typedef double float64;

#ifdef __cplusplus
static_assert(sizeof(uint8) == 1 && sizeof(uint16) == 2 && sizeof(uint32) == 4 &&
                  sizeof(uint64) == 8,
              "integer widths");
static_assert(sizeof(float32) == 4 && sizeof(float64) == 8, "IEEE 754 widths");
#endif

#endif /* PLATFORM_TYPES_H */
