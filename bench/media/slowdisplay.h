#ifndef NEVRA_BENCH_SLOWDISPLAY_H
#define NEVRA_BENCH_SLOWDISPLAY_H

#include <string>

// A display slower than the stream for good: 20 ms a picture while the phone sends 60 frames a
// second. The decoder beside a plain player (one thread that decodes, scales and shows each frame
// in turn, fed without bound as a socket feeds it), each in a process of its own: how long a frame
// takes from its unit to the display, how many frames behind the newest the picture is, frames
// never shown, and peak memory, at a phone's 720x1560 and 1080x2340. Prints "name: value unit"
// lines; smoke runs a tiny workload. The clips are made in folder.
int RunSlowDisplay(const std::string& folder, bool smoke);

#endif  // NEVRA_BENCH_SLOWDISPLAY_H
