#include "devices/Serial.h"

#include "foundation/WAllocator.h"
#include "foundation/wrintf.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SerialRate {
    uint32_t baud;
    speed_t speed;
};

// Speeds by their macros only: their values differ between architectures
// (MIPS among them).
constexpr SerialRate kSerialRates[] = {
    {1200, B1200},     {2400, B2400},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// A device that streams faster than it can be read would keep the drain
// going for ever; past this many bytes FlushRX gives up.
constexpr int SERIAL_DRAIN_LIMIT = 65536;

bool Serial_SpeedOf(uint32_t baud, speed_t* speed)
{
    for (const SerialRate& r : kSerialRates)
        if (r.baud == baud) {
            *speed = r.speed;
            return true;
        }
    return false;
}

int Serial_Fail(Serial* serial, int fd, int result)
{
    if (fd >= 0)
        close(fd);
    serial->descriptor = -1;
    serial->open = 0;
    return result;
}

} // namespace

int Serial_Initialize(Serial* serial, const char* path, uint32_t baud, char parity,
                      uint8_t dataBits, uint8_t stopBits)
{
    if (serial == NULL)
        return -1;
    memset(serial, 0, sizeof(*serial));
    serial->descriptor = -1;
    serial->baud = baud;
    serial->parity = parity;
    serial->dataBits = dataBits;
    serial->stopBits = stopBits;
    if (wString_Initialize(&serial->path, 16) != 0)
        return -1;
    if (path != NULL && wString_Set(&serial->path, path) != 0) {
        wString_Dispose(&serial->path);
        return -1;
    }
    return 0;
}

int Serial_InitializePtr(const char* path, uint32_t baud, char parity, uint8_t dataBits,
                         uint8_t stopBits, Serial** out)
{
    if (out == NULL)
        return -1;
    Serial* serial = (Serial*)WAllocator_Alloc(sizeof(Serial));
    if (serial == NULL)
        return -1;
    if (Serial_Initialize(serial, path, baud, parity, dataBits, stopBits) != 0) {
        WAllocator_Free(serial);
        return -1;
    }
    *out = serial;
    return 0;
}

static int Serial_Setup(Serial* serial)
{
    const char* path = serial->path.text != NULL ? serial->path.text : "";
    speed_t speed;
    // An unsupported rate would run the line at some other speed and read
    // garbage that looks like data: refuse it before touching the device.
    if (!Serial_SpeedOf(serial->baud, &speed)) {
        if (!serial->rateRefused)
            wrintf("Serial: baud rate %u is not supported, \"%s\" not opened", (unsigned)serial->baud, path);
        serial->rateRefused = 1;
        return -3;
    }
    // Non-blocking from the open on: a modem line without carrier would
    // otherwise hold the open itself.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        wrintf("Opening of the serialport \"%s\" failed!", path);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return Serial_Fail(serial, fd, -1);

    termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return Serial_Fail(serial, fd, -2);
    // 8 data bits, receiver on, modem lines ignored; no flow control, no
    // parity, one stop bit, and no hang-up on close.
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        return Serial_Fail(serial, fd, -3);
    tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                               IXON | IXANY | IXOFF);
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0)
        return Serial_Fail(serial, fd, -3);
    // tcsetattr succeeds when any one change was taken: a driver that
    // ignored the speed shows it only here.
    termios check;
    if (tcgetattr(fd, &check) != 0 || cfgetispeed(&check) != speed || cfgetospeed(&check) != speed)
        return Serial_Fail(serial, fd, -3);

    serial->descriptor = fd;
    serial->open = 1;
    return 0;
}

int Serial_Open(Serial* serial)
{
    if (serial == NULL)
        return -1;
    Serial_Close(serial);
    int r = Serial_Setup(serial);
    Serial_FlushRX(serial);
    return r;
}

int Serial_Read(Serial* serial, void* buffer, uint32_t size)
{
    if (serial == NULL || !serial->open || serial->descriptor < 0 || buffer == NULL)
        return -1;
    if (size == 0)
        return 0;
    ssize_t n = read(serial->descriptor, buffer, size > INT_MAX ? INT_MAX : size);
    if (n > 0)
        return (int)n;
    // A raw terminal with nothing waiting fails with EAGAIN; end of input
    // means the device hung up (unplugged adapter, closed peer), and only a
    // failure makes the link above reconnect.
    if (n == 0)
        return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

int Serial_Write(Serial* serial, const void* data, uint32_t length)
{
    if (serial == NULL || !serial->open)
        return -1;
    if (serial->descriptor < 0)
        return 0;
    int n = Serial_safe_write(serial->descriptor, data, length);
    // A full output queue is no failure of the line: nothing moved now.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    return n;
}

int Serial_WriteByte(Serial* serial, uint8_t byte)
{
    return Serial_Write(serial, &byte, 1);
}

int Serial_FlushTX(Serial* serial)
{
    if (serial == NULL || !serial->open)
        return -1;
    tcflush(serial->descriptor, TCIOFLUSH);
    return 0;
}

int Serial_FlushRX(Serial* serial)
{
    if (serial == NULL || !serial->open)
        return -1;
    tcflush(serial->descriptor, TCIOFLUSH);
    uint8_t scrap[8];
    for (int drained = 0; drained < SERIAL_DRAIN_LIMIT; drained += (int)sizeof(scrap))
        if (read(serial->descriptor, scrap, sizeof(scrap)) <= 0)
            break;
    return 0;
}

uint32_t Serial_GetBaudRate(const Serial* serial)
{
    return serial != NULL ? serial->baud : 0;
}

int Serial_Close(Serial* serial)
{
    if (serial == NULL)
        return 1;
    if (serial->descriptor >= 0)
        close(serial->descriptor);
    serial->descriptor = -1;
    serial->open = 0;
    return 1;
}

void Serial_Dispose(Serial* serial)
{
    if (serial == NULL)
        return;
    Serial_Close(serial);
    wString_Dispose(&serial->path);
}

void Serial_DisposePtr(Serial** serial)
{
    if (serial == NULL || *serial == NULL)
        return;
    Serial_Dispose(*serial);
    WAllocator_Free(*serial);
    *serial = NULL;
}

int Serial_safe_write(int descriptor, const void* data, uint32_t length)
{
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0)
        return -1;
    if (sigpending(&pending) != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
        return -1;
    }
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = write(descriptor, data, length > INT_MAX ? INT_MAX : length);
    int saved = errno;
    // Only the SIGPIPE this write raised is taken back; one that was
    // pending before belongs to someone else and stays.
    if (n < 0 && saved == EPIPE && !wasPending) {
        const timespec none = {0, 0};
        while (sigtimedwait(&pipeOnly, NULL, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    errno = saved;
    return (int)n;
}
