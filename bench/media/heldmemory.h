#ifndef NEVRA_BENCH_HELDMEMORY_H
#define NEVRA_BENCH_HELDMEMORY_H

#include <string>

// The memory of the cast window's decode path over a long cast with B-frames whose stream stops
// every few seconds, beside a plain decode of the same stream (the decoder with its quiet path
// switched off): each in a process of its own, whose resident size is read as it goes. Prints
// "name: value unit" lines; smoke runs a tiny workload. The clip is made in folder.
int RunHeldMemory(const std::string& folder, bool smoke);

#endif  // NEVRA_BENCH_HELDMEMORY_H
