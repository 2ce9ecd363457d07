/*
 * Bounds-checked C string and memory functions.
 *
 * Copy and fill functions return 0 on success and a non-zero code on a null
 * pointer, a zero or too-small destination size, or overlapping buffers; they
 * never write past destMax bytes. Where a string destination is refused, it is
 * left as an empty string (when destMax allows one byte).
 * The printf family returns the number of characters written (without the
 * terminator) or -1; sscanf_s returns the number of fields assigned or -1, and
 * takes a size_t buffer size after every %s, %c and %[ destination.
 */
#ifndef VOLTC_H
#define VOLTC_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VOLTC_OK 0
#define VOLTC_EINVAL 22      /* null pointer or zero size */
#define VOLTC_ERANGE 34      /* size too large for the destination */
#define VOLTC_EOVERLAP 54    /* source and destination overlap */
#define VOLTC_MAX_SIZE 0x7fffffffUL

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
int memset_s(void* dest, size_t destMax, int c, size_t count);
int strcpy_s(char* dest, size_t destMax, const char* src);
int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
int strcat_s(char* dest, size_t destMax, const char* src);

int sprintf_s(char* dest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Writes at most count characters; returns -1 when the output was cut. */
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

int sscanf_s(const char* buffer, const char* format, ...);

char* strtok_s(char* strToken, const char* strDelimit, char** context);

#ifdef __cplusplus
}
#endif

#endif /* VOLTC_H */
