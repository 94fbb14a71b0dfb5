// Every X connection in the process, whoever opened it: the video window's,
// the video sinks' own and GTK's. Xlib ends the process with status 1 when
// any of them is lost (the server gone, the connection killed) or is sent
// a protocol error it was not ready for (another client destroyed the
// window a sink draws into); a movie player should rather carry on, and
// let the owner of the connection notice.
#pragma once

typedef struct _XDisplay Display;

// A connection lost while XOpenDisplay sets it up makes that call return
// null, as for a server that is not there.
//
// The first XOpenDisplay in the process has protocol errors ignored from
// then on (GTK, when it starts, puts in a handler of its own, which ignores
// those of the connections it did not open), and makes every connection,
// as it opens, one whose loss makes the call that found it return (as
// failed) instead of ending the process; the connection's owner learns of
// the loss through XSetIOErrorExitHandler.

// Puts back the IO error handler that lets a lost connection's exit
// handler be called; GTK, when it starts, asks for one that ends the
// process, which XSetIOErrorHandler, the executable's, never puts in.
void SurviveXConnectionLoss();

// Calls `start(data)`, code that cannot go on once an X connection it
// uses is lost (GTK's start: libXext and Mesa read replies that never
// came); when one is lost on this thread meanwhile, it is left where it
// stands and false is returned at once. Nothing it made may be used after.
bool RunUnlessXConnectionLost(void (*start)(void*), void* data);

// Whether `display`'s connection has been lost already: for a connection
// whose owner gave it an exit handler only after it might have been.
bool XConnectionLost(Display* display);

// For every handler given to XSetIOErrorExitHandler, before it returns:
// Xlib locks a lost connection for the thread that found it, as
// XLockDisplay does, and leaves it so for the process's end; unless it is
// unlocked, every other thread that touches the connection (a sink being
// stopped) waits for good.
void ReleaseLostConnection(Display* display);
