#ifndef TAVLIO_ASSISTANT_TAVLSTART_H
#define TAVLIO_ASSISTANT_TAVLSTART_H

// True for exactly "Tavlio <pid>" with a pid as StartCheck::ReadPid takes it; stores the pid
// for the configuration and the bus client. False says why on standard error.
bool CheckArgs(int argc, char** argv);

// Holds, for as long as the process lives, a shared lock on the per-user file that the suite's
// launcher looks at: a launcher started while this suite exits waits for it to end. False when
// the file cannot be had.
bool HoldSuiteLock();

// The launcher holds its start lock until this assistant listens for knocks, holds the suite's
// lock and shows its window, so that a second launcher finds the suite running and answering its
// knock; the descriptor comes named in the
// environment (TAVLIO_START_LOCK_FD). Lets it go, once sure that the descriptor is that lock's, and
// takes the name out of the environment.
void ReleaseStartLock();

// Tells the daemon to end ("tavliod --exit"), which it does without a reply, and waits for it to
// leave the bus (bounded); the outcome does not matter, the program ends anyway.
void StopTavlid();

#endif
