#ifndef TAVLIO_LAUNCHER_CLEANSTART_H
#define TAVLIO_LAUNCHER_CLEANSTART_H

// What a program started with raised capabilities takes along from whoever started it: nothing
// but its standard descriptors. It starts in "/", creates files private to its user, and writes
// no core (the hard limit too, so that no process of the user can raise it again). 0 on success;
// otherwise the errno of the step that failed.
int CleanStart();

#endif
