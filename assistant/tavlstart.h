#ifndef TAVLIO_ASSISTANT_TAVLSTART_H
#define TAVLIO_ASSISTANT_TAVLSTART_H

// True for exactly "Tavlio <pid>" with a pid as StartCheck::ReadPid takes it; stores the pid
// for the configuration and the bus client. False says why on standard error.
bool CheckArgs(int argc, char** argv);

// Tells the daemon to end ("tavliod --exit"), which it does without a reply, and waits for it to
// leave the bus (bounded); the outcome does not matter, the program ends anyway.
void StopTavlid();

#endif
