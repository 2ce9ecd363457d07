#ifndef NEVRA_BENCH_QUIETSTREAM_H
#define NEVRA_BENCH_QUIETSTREAM_H

#include <string>

// The video decoder on a phone's stream with B-frames that stops and goes on: what a still
// screen shows and when, whether the stream's return waits for anything, and what a slow stream
// costs, each beside the same decoder with its quiet path switched off where it can be. Prints
// "name: value unit" lines; smoke runs a tiny workload. The clip is made in folder.
int RunQuietStream(const std::string& folder, bool smoke);

#endif  // NEVRA_BENCH_QUIETSTREAM_H
