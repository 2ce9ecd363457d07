/*
 * Reads the frame number that a numbered clip (tests/support/numberedclip.sh) carries off the X
 * screen, as often as the server hands out pixels: one line "NUMBER MONOTONIC_NS" each time the
 * number shown changes. The strip is given as its rectangle on the root window; its ten blocks,
 * white for a set bit, lie side by side across it. Runs until SIGTERM or SIGINT.
 *   framereader X Y WIDTH HEIGHT
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

enum { BITS = 10, SAMPLES = 4 };

static volatile sig_atomic_t quit;

static void on_signal(int sig)
{
    (void)sig;
    quit = 1;
}

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int gray(XImage *image, int x, int y)
{
    unsigned long p = XGetPixel(image, x, y);
    unsigned long r = (p & image->red_mask) >> __builtin_ctzl(image->red_mask);
    unsigned long g = (p & image->green_mask) >> __builtin_ctzl(image->green_mask);
    unsigned long b = (p & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
    return (int)((r * 11 + g * 16 + b * 5) / 32);
}

/* The number the strip shows, or -1 when a block is neither clearly black nor clearly white. */
static int read_number(XImage *image, int width, int height)
{
    int number = 0;
    for (int k = 0; k < BITS; ++k) {
        int left = k * width / BITS;
        int right = (k + 1) * width / BITS;
        int inset = (right - left) / 4;
        int sum = 0;
        for (int i = 0; i < SAMPLES; ++i) {
            for (int j = 0; j < SAMPLES; ++j) {
                int x = left + inset + (right - left - 2 * inset) * i / SAMPLES;
                int y = height / 4 + (height / 2) * j / SAMPLES;
                sum += gray(image, x, y);
            }
        }
        int level = sum / (SAMPLES * SAMPLES);
        if (level > 192) {
            number |= 1 << k;
        } else if (level >= 64) {
            return -1;
        }
    }
    return number;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: framereader X Y WIDTH HEIGHT\n");
        return 2;
    }
    int x = atoi(argv[1]), y = atoi(argv[2]), width = atoi(argv[3]), height = atoi(argv[4]);
    if (width < BITS * 4 || height < 4) {
        fprintf(stderr, "the strip is too small to read\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL || !XShmQueryExtension(display)) {
        fprintf(stderr, "no X display with the shared-memory extension\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    XShmSegmentInfo shm;
    XImage *image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                    ZPixmap, NULL, &shm, width, height);
    shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
    shm.readOnly = False;
    if (shm.shmid < 0 || shm.shmaddr == (char *)-1 || !XShmAttach(display, &shm)) {
        fprintf(stderr, "no shared memory for the image\n");
        return 1;
    }
    XSync(display, False);
    /* Gone with the last detach: nothing is left behind however the reader ends. */
    shmctl(shm.shmid, IPC_RMID, NULL);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    Window root = RootWindow(display, screen);
    int last = -2;
    const struct timespec pause = {0, 500000};
    while (!quit) {
        if (!XShmGetImage(display, root, image, x, y, AllPlanes)) {
            fprintf(stderr, "the screen could not be read\n");
            return 1;
        }
        long long at = now_ns();
        int number = read_number(image, width, height);
        if (number >= 0 && number != last) {
            printf("%d %lld\n", number, at);
            fflush(stdout);
            last = number;
        }
        nanosleep(&pause, NULL);
    }
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
    return 0;
}
