/* Bounds-checked string and memory functions; semantics are described in voltc.h. */
#include "voltc.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* A zero size and one above VOLTC_MAX_SIZE get different codes. Callers return at once on either
   and leave dest untouched, since a refused size cannot tell them how much may be written. */
static int SizeRefused(size_t destMax)
{
    if (destMax == 0) {
        return VOLTC_EINVAL;
    }
    if (destMax > VOLTC_MAX_SIZE) {
        return VOLTC_ERANGE;
    }
    return VOLTC_OK;
}

/* Compares addresses as integers: the two ranges may belong to different objects. */
static int Overlaps(const void* a, size_t aLen, const void* b, size_t bLen)
{
    uintptr_t x = (uintptr_t)a;
    uintptr_t y = (uintptr_t)b;
    /* The ranges are half-open, so neighbours do not collide: 4 bytes at 100 and 4 at 104 give 104
       < 104, which is false. An empty range overlaps nothing. */
    return aLen > 0 && bLen > 0 && x < y + bLen && y < x + aLen;
}

/* A store the compiler may not drop even when the buffer is never read again. */
static void FillKept(void* dest, int c, size_t count)
{
    memset(dest, c, count);
    /* The empty asm takes the pointer and clobbers memory, so the compiler must assume the filled
       bytes are read and keep the memset. */
    __asm__ __volatile__("" : : "r"(dest) : "memory");
}

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == NULL) {
        return VOLTC_EINVAL;
    }
    /* From here on destMax is usable, so later refusals can wipe the whole of dest, not just count
       bytes. */
    int ret = SizeRefused(destMax);
    if (ret != VOLTC_OK) {
        return ret;
    }
    if (src == NULL) {
        ret = VOLTC_EINVAL;
    } else if (count > destMax) {
        ret = VOLTC_ERANGE;
    } else if (Overlaps(dest, count, src, count)) {
        ret = VOLTC_EOVERLAP;
    }
    if (ret != VOLTC_OK) {
        /* A refused copy leaves nothing of the old or the partial data. */
        FillKept(dest, 0, destMax);
        return ret;
    }
    /* A zero count with a valid src succeeds and leaves dest as it was. */
    if (count > 0) {
        memcpy(dest, src, count);
    }
    return VOLTC_OK;
}

int memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (dest == NULL) {
        return VOLTC_EINVAL;
    }
    int ret = SizeRefused(destMax);
    if (ret != VOLTC_OK) {
        return ret;
    }
    /* An oversized count still fills dest up to destMax before reporting the error, so a caller
       clearing a secret gets it cleared either way. */
    if (count > destMax) {
        FillKept(dest, c, destMax);
        return VOLTC_ERANGE;
    }
    FillKept(dest, c, count);
    return VOLTC_OK;
}

/* strnlen is POSIX, not C11. */
static size_t BoundedLen(const char* s, size_t max)
{
    size_t len = 0;
    /* The bound is tested before the character, so s[max] is not read. A result equal to max means
       no terminator was found, which the callers take as text that does not fit. */
    while (len < max && s[len] != '\0') {
        len++;
    }
    return len;
}

/* Checks shared by the string copies; empties a usable dest when src is null. */
static int StringArgsRefused(char* dest, size_t destMax, const char* src)
{
    if (dest == NULL) {
        return VOLTC_EINVAL;
    }
    int ret = SizeRefused(destMax);
    if (ret != VOLTC_OK) {
        return ret;
    }
    if (src == NULL) {
        /* destMax is at least 1 here, so there is room for the terminator. */
        dest[0] = '\0';
        return VOLTC_EINVAL;
    }
    return VOLTC_OK;
}

/* Copies len characters and adds the terminator, or refuses and leaves an empty string; it does
   not cut the text. The caller must have passed StringArgsRefused first, because dest[0] is
   written on refusal. */
static int CopyChars(char* dest, size_t destMax, const char* src, size_t len)
{
    /* One place is kept for the terminator: with destMax 4, a length of 3 fits and 4 is refused. */
    if (len >= destMax) {
        dest[0] = '\0';
        return VOLTC_ERANGE;
    }
    if (Overlaps(dest, len + 1, src, len + 1)) {
        dest[0] = '\0';
        return VOLTC_EOVERLAP;
    }
    memcpy(dest, src, len);
    /* The terminator is written here and not copied, because strncpy_s may stop in the middle of
       src. */
    dest[len] = '\0';
    return VOLTC_OK;
}

int strcpy_s(char* dest, size_t destMax, const char* src)
{
    int ret = StringArgsRefused(dest, destMax, src);
    if (ret != VOLTC_OK) {
        return ret;
    }
    /* The length scan stops at destMax, so a long or unterminated src is read no further than
       needed to know that it does not fit. */
    return CopyChars(dest, destMax, src, BoundedLen(src, destMax));
}

int strncpy_s(char* dest, size_t destMax, const char* src, size_t count)
{
    int ret = StringArgsRefused(dest, destMax, src);
    if (ret != VOLTC_OK) {
        return ret;
    }
    if (count > VOLTC_MAX_SIZE) {
        dest[0] = '\0';
        return VOLTC_ERANGE;
    }
    /* The smaller bound wins. With count 3, destMax 8 and "abcdef" the length is 3 and dest
       becomes "abc". With count 8 and destMax 4 the scan stops at 4, which CopyChars refuses. */
    return CopyChars(dest, destMax, src, BoundedLen(src, count < destMax ? count : destMax));
}

int strcat_s(char* dest, size_t destMax, const char* src)
{
    int ret = StringArgsRefused(dest, destMax, src);
    if (ret != VOLTC_OK) {
        return ret;
    }
    /* dest must already hold a terminated string within destMax; reaching destMax means it does
       not, and there is no end to append at. */
    size_t destLen = BoundedLen(dest, destMax);
    if (destLen == destMax) {
        dest[0] = '\0';
        return VOLTC_EINVAL;
    }
    /* Only the room left is scanned. With destMax 8 and 5 characters in dest the limit is 3: a src
       of 2 gives 7 and fits, while 3 gives 8 and is refused, as the terminator needs a place. */
    size_t srcLen = BoundedLen(src, destMax - destLen);
    if (destLen + srcLen >= destMax) {
        dest[0] = '\0';
        return VOLTC_ERANGE;
    }
    /* The range checked starts at dest itself, not at the append position, so a src lying inside
       the text already there is refused too. */
    if (Overlaps(dest, destLen + srcLen + 1, src, srcLen + 1)) {
        dest[0] = '\0';
        return VOLTC_EOVERLAP;
    }
    memcpy(dest + destLen, src, srcLen);
    dest[destLen + srcLen] = '\0';
    return VOLTC_OK;
}

/* Returns the length written, or -1. A count below destMax permits a cut and keeps the shortened
   text; a count of destMax or more demands that the whole output fit, and wipes dest if it does
   not. */
int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args)
{
    if (dest == NULL || SizeRefused(destMax) != VOLTC_OK) {
        return -1;
    }
    if (format == NULL) {
        FillKept(dest, 0, destMax);
        return -1;
    }
    if (count < destMax) {
        /* The caller allows a cut: keep count characters and report it. */
        int written = vsnprintf(dest, count + 1, format, args);
        if (written < 0) {
            FillKept(dest, 0, destMax);
            return -1;
        }
        /* vsnprintf returns the length the full text would have had. With count 4, "abcdef" leaves
           "abcd" in dest and gives 6, reported as -1; "abcd" gives 4 and is returned as is. */
        return (size_t)written > count ? -1 : written;
    }
    int written = vsnprintf(dest, destMax, format, args);
    if (written < 0 || (size_t)written >= destMax) {
        /* Refused output leaves no fragment of what was being formatted. */
        FillKept(dest, 0, destMax);
        return -1;
    }
    return written;
}

int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args)
{
    /* Passing destMax as count rules out the cutting branch, so output that does not fit is
       refused. */
    return vsnprintf_s(dest, destMax, destMax, format, args);
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = vsnprintf_s(dest, destMax, destMax, format, args);
    va_end(args);
    return ret;
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int ret = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return ret;
}

/*
 * sscanf_s walks the format one directive at a time and hands each conversion
 * to sscanf as a one-directive format ending in %n, so the C library does the
 * number parsing while we keep the position and check every buffer size
 * before anything is stored.
 */
typedef struct {
    int suppress;
    int hasWidth;
    /* Zero means no width was given; ParseDirective refuses an explicit zero, so the two cannot be
       confused. */
    size_t width;
    /* Room for two letters and the terminator, which comes from the memset in ParseDirective, so
       this can be used as a string. */
    char length[3];
    char conv;
    const char* spec; /* the conversion character, or the whole [...] set */
    /* Counts both brackets of a set: "[a-z]" gives 5. Other conversions give 1. */
    size_t specLen;
} ScanDirective;

/* Parses the directive after '%'; returns the format position after it or NULL. */
static const char* ParseDirective(const char* f, ScanDirective* d)
{
    memset(d, 0, sizeof(*d));
    if (*f == '*') {
        d->suppress = 1;
        f++;
    }
    while (isdigit((unsigned char)*f)) {
        d->hasWidth = 1;
        d->width = d->width * 10 + (size_t)(*f - '0');
        /* Checked after each digit, so the multiplication cannot wrap however many digits the
           format holds. */
        if (d->width > 100000000) {
            return NULL;
        }
        f++;
    }
    if (d->hasWidth && d->width == 0) {
        return NULL;
    }
    /* The doubled letters must be tried first; otherwise "hhd" would be read as length h with
       conversion h, which is refused. */
    if ((f[0] == 'h' && f[1] == 'h') || (f[0] == 'l' && f[1] == 'l')) {
        d->length[0] = f[0];
        d->length[1] = f[1];
        f += 2;
    } else if (*f != '\0' && strchr("hlLjzt", *f) != NULL) {
        d->length[0] = *f;
        f++;
    }
    d->conv = *f;
    d->spec = f;
    if (d->conv == '[') {
        f++;
        if (*f == '^') {
            f++;
        }
        /* A ']' directly after '[' or '[^' belongs to the set and does not close it, so "[]a]"
           matches ']' and 'a'. */
        if (*f == ']') {
            f++;
        }
        while (*f != '\0' && *f != ']') {
            f++;
        }
        if (*f != ']') {
            return NULL;
        }
        d->specLen = (size_t)(f - d->spec) + 1;
        return f + 1;
    }
    /* strchr also finds the terminator of its string, so the end of the format needs its own test. */
    if (d->conv == '\0' || strchr("diuoxXfFeEgGaAscpn", d->conv) == NULL) {
        return NULL;
    }
    d->specLen = 1;
    return f + 1;
}

/* Runs sscanf on one "%[*][width][length]spec%n" directive; returns the characters
 * consumed, or -1 when the directive did not match. */
static long ScanDirectiveAt(const char* pos, const ScanDirective* d, int suppress,
                            size_t width, const char* length, void* dest)
{
    char local[128];
    /* Beyond the spec the format needs at most 27 bytes: '%', '*', 20 digits, 2 length letters,
       "%n" and the terminator. Only a long set outgrows the local buffer and goes to the heap. */
    size_t need = d->specLen + 40;
    char* fmt = need <= sizeof(local) ? local : (char*)malloc(need);
    if (fmt == NULL) {
        return -1;
    }
    char widthText[24] = "";
    if (width > 0) {
        snprintf(widthText, sizeof(widthText), "%zu", width);
    }
    /* For the set "[a-z]" and width 5 this builds "%5[a-z]%n". */
    snprintf(fmt, need, "%%%s%s%s%.*s%%n", suppress ? "*" : "", widthText, length,
             (int)d->specLen, d->spec);
    /* sscanf reaches %n only after the conversion matched, so a value still at -1 marks a failed
       match. */
    int consumed = -1;
    int assigned = suppress ? sscanf(pos, fmt, &consumed) : sscanf(pos, fmt, dest, &consumed);
    if (fmt != local) {
        free(fmt);
    }
    /* %n is not counted by sscanf, so one stored field gives exactly 1. A suppressed directive
       gives 0 even on success, and only consumed can tell. */
    if (consumed < 0 || (!suppress && assigned != 1)) {
        return -1;
    }
    return consumed;
}

/* The length modifier picks the type stored through, as a store wider than the caller's variable
   would overwrite its neighbours. Without a modifier it is int. */
static void StoreCount(void* dest, const char* length, size_t value)
{
    if (strcmp(length, "hh") == 0) {
        *(signed char*)dest = (signed char)value;
    } else if (strcmp(length, "h") == 0) {
        *(short*)dest = (short)value;
    } else if (strcmp(length, "l") == 0) {
        *(long*)dest = (long)value;
    } else if (strcmp(length, "ll") == 0 || strcmp(length, "L") == 0) {
        *(long long*)dest = (long long)value;
    } else if (strcmp(length, "j") == 0) {
        *(intmax_t*)dest = (intmax_t)value;
    } else if (strcmp(length, "z") == 0) {
        *(size_t*)dest = value;
    } else if (strcmp(length, "t") == 0) {
        *(ptrdiff_t*)dest = (ptrdiff_t)value;
    } else {
        *(int*)dest = (int)value;
    }
}

/* Leaves an empty string when a field does not fit, so the caller does not read stale text; a zero
   size has no room even for that. */
static void EmptyText(void* dest, const ScanDirective* d, size_t size)
{
    if (size == 0) {
        return;
    }
    if (strcmp(d->length, "l") == 0) {
        *(wchar_t*)dest = L'\0';
    } else {
        *(char*)dest = '\0';
    }
}

static const char* SkipSpace(const char* p)
{
    while (isspace((unsigned char)*p)) {
        p++;
    }
    return p;
}

/* Returns the number of fields stored, or -1 for a bad directive, a null destination, or input
   that ends before anything was stored. For "12 ab" and "%d %s" with size 3, %d consumes 2, the
   space is skipped, the field measures 2 and the result is 2. With size 2 the text is emptied and
   the result is 1. */
static int VScan(const char* buffer, const char* format, va_list args)
{
    const char* pos = buffer;
    const char* f = format;
    int assignedCount = 0;
    /* Running out of input before anything was assigned reads as end of input. */
#define INPUT_ENDED() (assignedCount > 0 ? assignedCount : -1)
    while (*f != '\0') {
        /* White space in the format matches a run of any length in the input, including none. */
        if (isspace((unsigned char)*f)) {
            f = SkipSpace(f);
            pos = SkipSpace(pos);
            continue;
        }
        /* Literal characters must match exactly. For "%%" the format moves to the second '%', and
           spaces before it in the input are skipped. */
        if (*f != '%' || f[1] == '%') {
            if (*f == '%') {
                f++;
                pos = SkipSpace(pos);
            }
            if (*pos == '\0') {
                return INPUT_ENDED();
            }
            if (*pos != *f) {
                return assignedCount;
            }
            pos++;
            f++;
            continue;
        }
        ScanDirective d;
        f = ParseDirective(f + 1, &d);
        if (f == NULL) {
            return -1;
        }
        int sized = d.conv == 's' || d.conv == 'c' || d.conv == '[';
        /* Pointers of every object type share one representation on the
         * platforms we build for, so each destination is fetched as void*. */
        void* dest = NULL;
        size_t size = 0;
        /* A suppressed directive has no arguments, and fetching one would shift those that follow.
           The s, c and [ conversions take a pointer and then a size, which the caller must pass as
           size_t. */
        if (!d.suppress) {
            dest = va_arg(args, void*);
            if (sized) {
                size = va_arg(args, size_t);
            }
            if (dest == NULL) {
                return -1;
            }
        }
        /* Handled before the end-of-input test, so %n still stores its position when the input is
           used up. It consumes nothing and is not counted. */
        if (d.conv == 'n') {
            if (!d.suppress) {
                StoreCount(dest, d.length, (size_t)(pos - buffer));
            }
            continue;
        }
        /* Skipping here lets the end-of-input test see past trailing blanks, and keeps leading
           blanks out of the field length measured below. The c and [ conversions treat blanks as
           data. */
        if (d.conv != 'c' && d.conv != '[') {
            pos = SkipSpace(pos);
        }
        if (*pos == '\0') {
            return INPUT_ENDED();
        }
        long consumed;
        if (d.conv == 'c') {
            /* %c reads one character by default and adds no terminator, so a size equal to the
               width is enough. */
            size_t width = d.hasWidth ? d.width : 1;
            if (!d.suppress && size < width) {
                return assignedCount;
            }
            consumed = ScanDirectiveAt(pos, &d, d.suppress, width, d.length, dest);
            if (consumed < 0) {
                return strlen(pos) < width ? INPUT_ENDED() : assignedCount;
            }
        } else if (sized && !d.suppress) {
            /* Measure the field first, then store it with exactly that width. */
            long fieldLen = ScanDirectiveAt(pos, &d, 1, d.width, "", NULL);
            if (fieldLen <= 0) {
                return assignedCount;
            }
            /* A field as long as the buffer is refused, because the terminator needs one more
               place. */
            if ((size_t)fieldLen >= size) {
                EmptyText(dest, &d, size);
                return assignedCount;
            }
            consumed = ScanDirectiveAt(pos, &d, 0, (size_t)fieldLen, d.length, dest);
        } else {
            consumed = ScanDirectiveAt(pos, &d, d.suppress, d.width, d.length, dest);
        }
        if (consumed < 0) {
            return assignedCount;
        }
        pos += consumed;
        if (!d.suppress) {
            assignedCount++;
        }
    }
#undef INPUT_ENDED
    return assignedCount;
}

/* As well as the pointer, the s, c and [ conversions expect a size_t buffer size after it in the
   argument list. */
int sscanf_s(const char* buffer, const char* format, ...)
{
    if (buffer == NULL || format == NULL) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    int ret = VScan(buffer, format, args);
    va_end(args);
    return ret;
}

/* Keeps its position in *context and not in static storage, so several strings can be split side
   by side. It writes terminators into the string. For "a,,b" and "," it returns "a", then "b" when
   called with a null strToken, then NULL. */
char* strtok_s(char* strToken, const char* strDelimit, char** context)
{
    if (strDelimit == NULL || context == NULL) {
        return NULL;
    }
    char* p = strToken != NULL ? strToken : *context;
    if (p == NULL) {
        return NULL;
    }
    p += strspn(p, strDelimit);
    if (*p == '\0') {
        *context = p;
        return NULL;
    }
    char* end = p + strcspn(p, strDelimit);
    /* A token that runs to the end leaves *context on the terminator, so the next call finds
       nothing and does not step past the string. */
    if (*end != '\0') {
        *end = '\0';
        end++;
    }
    *context = end;
    return p;
}
