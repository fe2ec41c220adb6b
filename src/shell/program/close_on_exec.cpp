// Linked into each program itself, never into a library: the process's eventfd() for every caller,
// close-on-exec from the moment it exists. The remote-desktop library's runtime (winpr, loaded with
// the module) makes an eventfd without the flag for each of its event objects, several dozen a
// session; the program exports this definition (see CMakeLists.txt), so those calls land here and no
// process the window starts (its web processes) keeps a copy of them. Every other caller asks for the
// flag already.
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int eventfd(unsigned int count, int flags) noexcept {
  return int(::syscall(SYS_eventfd2, count, flags | EFD_CLOEXEC));
}
