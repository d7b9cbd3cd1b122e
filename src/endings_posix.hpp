// The ending signals (SIGHUP, SIGINT, SIGTERM) while a file that this run
// made under its name waits for the first read of the old file: held back,
// and let in only during a wait for input, so that one that comes takes
// the file away and then ends the run as it would have.
#pragma once

#include "host.hpp"

// Holds back the ending signals that are not held back already; false when
// it cannot. Those it held are bits of held.
bool holdEndings(unsigned &held);

// Lets in again the ending signals that holdEndings held back, held.
void releaseEndings(unsigned held);

// Whether one of the ending signals held back as held came meanwhile and
// would end the run once let in: one that the run ignores would not.
bool endingWaits(unsigned held);

// Waits until the file open as fd has input: a FIFO until it has a writer,
// since until then it has nothing to read and no end either. A signal that
// would end the run ends it here once the file that the run made under its
// name is taken away again. Such a signal is let in only during the wait
// itself, so that none comes between the look at whether one came and the
// wait; those that made holds back are let in too. One that the run
// ignores (as under nohup) stays ignored. False when the wait fails.
bool waitForInput(int fd, const NewFile &made);
