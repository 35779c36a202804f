// Serial devices in raw mode.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/log.h"
#include "base/uart.h"

int uart_open(const char *path, const uartopt *opt)
{
    if (!path)
        return -1;
    // O_NOCTTY: a serial port never becomes our controlling terminal, so its
    // peer hanging up never signals the program.
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        log_error("open %s failed: %s", path, strerror(errno));
        return -1;
    }
    if (!opt)
        return fd;

    // Starting from zero turns off echo, line editing and character translation, which makes the
    // port raw. CLOCAL ignores the modem control lines and CREAD enables the receiver.
    struct termios tio;
    memset(&tio, 0, sizeof(tio));
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    if (opt->even == 'E')
        tio.c_cflag |= PARENB;
    else if (opt->even == 'O')
        tio.c_cflag |= PARENB | PARODD;
    if (opt->nstop == 2)
        tio.c_cflag |= CSTOPB;
    speed_t speed = B9600;
    if (opt->bps == 115200)
        speed = B115200;
    else if (opt->bps == 4000000)
        speed = B4000000;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // With both at zero a read returns at once with whatever has arrived, possibly 0 bytes, so
    // callers must wait for input by other means, such as poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        log_error("set %s raw mode failed: %s", path, strerror(errno));
        // The descriptor is closed here because the caller gets only -1.
        close(fd);
        return -1;
    }
    return fd;
}
