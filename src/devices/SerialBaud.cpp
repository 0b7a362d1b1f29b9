// Custom line speeds through termios2 (BOTHER). This header set cannot share a file with <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace velm {

// Sets rate (bits per second) as the input and output speed of fd. 0 on success, else -1 with errno set.
int SetCustomBaudRate(int fd, long rate) {
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) return -1;
  t.c_cflag &= ~CBAUD;
  t.c_cflag |= BOTHER;
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = static_cast<speed_t>(rate);
  t.c_ospeed = static_cast<speed_t>(rate);
  return ::ioctl(fd, TCSETS2, &t);
}

}  // namespace velm
