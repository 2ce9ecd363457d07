#ifndef TAVLIO_ASSISTANT_TAVLSTART_H
#define TAVLIO_ASSISTANT_TAVLSTART_H

// The daemon's process id as the launcher writes it: decimal digits with an optional minus and
// nothing else, within the range of int. False for anything else.
bool ParseDaemonPid(const char* text, int& pid);

// True for exactly "Tavlio <pid>"; stores the pid for the configuration and the bus client.
bool CheckArgs(int argc, char** argv);

// Tells the daemon to end ("tavliod --exit"); the outcome does not matter, the program ends anyway.
void StopTavlid();

#endif
