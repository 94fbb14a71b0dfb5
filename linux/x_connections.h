// Every X connection in the process, whoever opened it: the video window's,
// the video sinks' own and GTK's. Xlib ends the process with status 1 when
// any of them is lost (the server gone, the connection killed) or is sent
// a protocol error it was not ready for (another client destroyed the
// window a sink draws into); a movie player should rather carry on, and
// let the owner of the connection notice.
#pragma once

typedef struct _XDisplay Display;

// From now on, protocol errors are ignored, and a lost connection makes the
// call that found it return (as failed) instead of ending the process; a
// connection's owner learns of the loss through XSetIOErrorExitHandler.
// Done by the first XOpenDisplay already; GTK, when it starts, puts back
// an IO error handler that ends the process, so call this after it.
void SurviveXConnectionLoss();

// For every handler given to XSetIOErrorExitHandler, before it returns:
// Xlib locks a lost connection for the thread that found it, as
// XLockDisplay does, and leaves it so for the process's end; unless it is
// unlocked, every other thread that touches the connection (a sink being
// stopped) waits for good.
void ReleaseLostConnection(Display* display);
