#pragma once
// A pseudo-terminal pair as a real byte stream for serial and link tests:
// the test holds the master end (non-blocking, close-on-exec); the code under
// test opens the slave by its path, as it would open a serial device, or
// takes a raw non-blocking slave descriptor from OpenSlave.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0) {
            CloseMaster();
            return;
        }
        slave_ = name;
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair()
    {
        CloseMaster();
        for (int fd : slaves_)
            close(fd);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& slavePath() const { return slave_; }

    // The slave end in raw mode, non-blocking, close-on-exec; -1 on failure.
    // Closed by the destructor.
    int OpenSlave()
    {
        int fd = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return -1;
        termios t;
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        slaves_.push_back(fd);
        return fd;
    }

    // The peer hangs up: the slave end then reads and writes EIO.
    void CloseMaster()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }

    // Writes every byte to fd (polling while it is full); false on error.
    static bool WriteAll(int fd, const std::vector<uint8_t>& bytes, int ms = 2000)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, ms) <= 0)
                return false;
        }
        return true;
    }

    // Reads from fd until n bytes are in or ms pass without any.
    static std::vector<uint8_t> ReadFor(int fd, size_t n, int ms = 2000)
    {
        std::vector<uint8_t> out;
        uint8_t buf[256];
        while (out.size() < n) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                break;
            ssize_t r = read(fd, buf, sizeof buf < n - out.size() ? sizeof buf : n - out.size());
            if (r <= 0 && !(r < 0 && (errno == EAGAIN || errno == EINTR)))
                break;
            if (r > 0)
                out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    // True when fd has something to read within ms.
    static bool Readable(int fd, int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
    }

    // Callbacks of a link or carrier over a descriptor (context: an int*
    // holding it): the byte count, 0 when it would block, -1 on error.
    static int Read(void* ctx, uint8_t* buffer, uint32_t capacity)
    {
        ssize_t n = read(*static_cast<int*>(ctx), buffer, capacity);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return (int)n;
    }
    static int Write(void* ctx, const uint8_t* bytes, uint32_t count)
    {
        ssize_t n = write(*static_cast<int*>(ctx), bytes, count);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        return (int)n;
    }

private:
    int master_ = -1;
    std::string slave_;
    std::vector<int> slaves_;
};
