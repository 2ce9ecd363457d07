/*
 * Bounds-checked C string and memory functions.
 *
 * Copy and fill functions return 0 on success and a non-zero code on a null
 * pointer, a zero or too-small destination size, or overlapping buffers; they
 * never write past destMax bytes. A destMax of 0 or above VOLTC_MAX_SIZE is
 * refused without touching the destination.
 *
 * What is left in a refused destination (when dest is non-null and destMax
 * is valid):
 *  - memcpy_s: the first destMax bytes are zero-filled on every refusal
 *    (null src, count > destMax, overlap), so no half copy survives.
 *  - memset_s: count > destMax fills destMax bytes and returns VOLTC_ERANGE.
 *  - strcpy_s, strncpy_s, strcat_s: dest becomes the empty string.
 *  - sprintf_s, vsprintf_s: output that does not fit, a null format or an
 *    encoding error zero-fill the first destMax bytes (so dest is empty and no
 *    fragment of the output stays behind) and -1 is returned.
 *  - snprintf_s, vsnprintf_s: with count < destMax the output is cut to count
 *    characters (terminated) and -1 is returned; with count >= destMax output
 *    that does not fit destMax - 1 characters is refused as with sprintf_s.
 *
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
#define VOLTC_EINVAL 22      /* null pointer, zero size, unterminated destination */
#define VOLTC_ERANGE 34      /* size above VOLTC_MAX_SIZE or too small for the data */
#define VOLTC_EOVERLAP 54    /* source and destination overlap */
#define VOLTC_MAX_SIZE 0x7fffffffUL

/* Copies count bytes. A null src is refused even when count is 0. */
int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
/* Fills count bytes with c; the stores are never optimised away, so it can
 * wipe secrets. */
int memset_s(void* dest, size_t destMax, int c, size_t count);
int strcpy_s(char* dest, size_t destMax, const char* src);
/* Copies at most count characters of src and always terminates; refused
 * (dest emptied) when what is copied does not fit with its terminator. */
int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
/* A dest with no terminator within destMax is refused with VOLTC_EINVAL. */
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

/*
 * Like sscanf, with a size_t after each %s, %c and %[ destination (in elements
 * of the destination: char, or wchar_t with the l modifier; pass sizeof or a
 * size_t value, never a plain int literal, which varargs would not widen).
 * Suppressed (%*) conversions take neither pointer nor size. %s and %[ need room for the field
 * plus its terminator, %c for width characters (1 by default).
 * A field too long for its buffer is a matching failure: nothing of it is
 * stored (a %s/%[ buffer gets an empty string), scanning stops and the count
 * of fields assigned so far is returned. Returns -1 when buffer or format is
 * null, a destination pointer is null, the format holds an unknown
 * conversion, or the input ends before the first field is assigned.
 * Supported: d i u o x X f F e E g G a A s c [ p n %, widths, *, and the
 * length modifiers hh h l ll L j z t.
 */
int sscanf_s(const char* buffer, const char* format, ...);

/* Reentrant strtok: the position between calls lives in *context. A null
 * delimiter set or context gives NULL. */
char* strtok_s(char* strToken, const char* strDelimit, char** context);

#ifdef __cplusplus
}
#endif

#endif /* VOLTC_H */
