#ifndef NEVRA_BENCH_SLOWDISPLAY_H
#define NEVRA_BENCH_SLOWDISPLAY_H

#include <string>

// Displays that do not keep up with the phone's 60 frames a second for good: one taking 20 ms a
// picture, one wavering between 10 and 24 ms in turn, one taking 6 to 30 ms at random. The decoder
// beside the reference rule (that of c6eb91a: the oldest waiting frame gives way whenever more
// than two wait, in a queue of the bench's own before a display thread), and the 20-ms display
// beside a plain player too (one thread that decodes, scales and shows each frame in turn, fed
// without bound as a socket feeds it), each in a process of its own, on the wall clock: how long
// a frame takes from its unit to the display (median and p90), how many frames behind the newest
// the picture is, frames never shown, the most decoded frames waiting at once (the decoder's
// queue and the reference's) and peak memory, at a phone's 720x1560 and 1080x2340.
// Prints "name: value unit" lines; smoke runs a tiny workload. The clips are made in folder.
int RunSlowDisplay(const std::string& folder, bool smoke);

#endif  // NEVRA_BENCH_SLOWDISPLAY_H
