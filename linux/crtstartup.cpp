// What a program's start gives it on Windows and not elsewhere, set up
// before main: a write to a closed pipe or console is a failed write, not
// the end of the process; and the standard streams are always there, so
// that a file the program opens never takes the place of one of them (a
// text meant for stderr would then land in a movie file or an X socket).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void StartLikeWindows() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

}  // namespace
