#pragma once
// An APDS-9960 light and gesture sensor as a bit-level I2C slave behind the
// I2C master's pin seam, for tests and the fuzz target: there is no I2C bus
// on this machine. The lines are wired-AND (either side pulls low); the
// slave detects start, repeated start and stop, takes bits on the rising
// clock, changes its own bits only while the clock is low, acknowledges its
// 7-bit address and auto-increments its register pointer. Each transfer is
// logged. A protocol slip of the master (a start or stop inside a byte, a
// clock without a start) is recorded in `errors`.
//
// Registers: a 256-byte file. ID 0x92 holds 0xAB; GSTATUS 0xAF reads bit 0
// set while scripted FIFO datasets are queued; reading GFLVL 0xAE takes the
// next dataset and gives its level; GFIFO 0xFC..0xFF pop that dataset's
// bytes (0 once it is empty) and a burst there stays inside the four FIFO
// registers; a write of AICLEAR 0xE7 (address only) counts one clear.
#include "devices/I2C.h"
#include "foundation/SystemTime.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

struct SimulatedAPDS9960 {
    struct Transfer {
        bool repeated = false;      // began with a repeated start
        uint8_t address = 0;        // the address byte as sent
        bool acknowledged = false;  // the address was acknowledged
        std::vector<uint8_t> written;
        std::vector<uint8_t> read;
        bool stopped = false;       // ended by a stop (else by a repeated start)
        uint8_t speedFast = 0xFF;   // g_I2C_SpeedFast at the start condition
    };
    struct Dataset {
        uint8_t level;              // what GFLVL reads
        std::vector<uint8_t> bytes; // what GFIFO gives, in order
    };

    uint8_t address = 0x39;
    uint8_t regs[256] = {};
    std::deque<Dataset> fifo;
    std::vector<uint8_t> current; // the dataset GFLVL took last
    int nackAt = -1;              // the received byte (counted from 0) that is refused
    int received = 0;             // bytes received so far (address and data)
    int clears = 0;               // address-only writes of AICLEAR
    std::vector<Transfer> log;
    std::vector<std::string> errors;
    std::vector<std::pair<uint8_t, uint8_t>> writes; // (register, value) in order
    std::vector<uint64_t> writeTimes;                // SteppingClock's time of each write

    SimulatedAPDS9960() { regs[0x92] = 0xAB; }

    // Pins to hand to I2C_SetPins.
    I2CPins Pins()
    {
        I2CPins p = {};
        p.context = this;
        p.setSDA = [](void* c, int level) { static_cast<SimulatedAPDS9960*>(c)->Master(level, -1); };
        p.setSCL = [](void* c, int level) { static_cast<SimulatedAPDS9960*>(c)->Master(-1, level); };
        p.readSDA = [](void* c) { return static_cast<SimulatedAPDS9960*>(c)->SDA(); };
        p.transfer = [](void* c, int starting) { static_cast<SimulatedAPDS9960*>(c)->Hook(starting); };
        p.delay = nullptr;
        return p;
    }

    void Queue(std::vector<uint8_t> bytes, int level = -1)
    {
        uint8_t l = level < 0 ? (uint8_t)bytes.size() : (uint8_t)level;
        fifo.push_back(Dataset{l, std::move(bytes)});
    }
    void SetWordLowFirst(uint8_t reg, uint16_t value)
    {
        regs[reg] = (uint8_t)(value & 0xFF);
        regs[(uint8_t)(reg + 1)] = (uint8_t)(value >> 8);
    }
    int SDA() const { return masterSDA_ & slaveSDA_; }
    int SCL() const { return masterSCL_; }
    bool Idle() const { return phase_ == Phase::Idle; }
    int hookStarts = 0, hookEnds = 0;
    std::vector<uint8_t> speedAtHooks; // g_I2C_SpeedFast at every hook call

private:
    enum class Phase { Idle, Receive, Transmit, Ignore };
    Phase phase_ = Phase::Idle;
    int masterSDA_ = 1, masterSCL_ = 1, slaveSDA_ = 1;
    int bit_ = 0;           // rising edges taken in the current byte (9 with the acknowledge)
    uint8_t shift_ = 0;
    bool first_ = true;     // the next received byte is an address
    bool reading_ = false;
    bool pointerSet_ = false;
    uint8_t pointer_ = 0;
    uint8_t out_ = 0;       // the byte being transmitted
    bool masterAck_ = false;

    static uint64_t Now();

    void Hook(int starting)
    {
        (starting ? hookStarts : hookEnds)++;
        speedAtHooks.push_back(g_I2C_SpeedFast);
    }

    void Master(int sda, int scl)
    {
        int oldSDA = SDA(), oldSCL = SCL();
        if (sda >= 0)
            masterSDA_ = sda ? 1 : 0;
        if (scl >= 0)
            masterSCL_ = scl ? 1 : 0;
        int newSDA = SDA(), newSCL = SCL();
        if (oldSCL && newSCL && oldSDA != newSDA) {
            if (newSDA == 0)
                Start();
            else
                Stop();
        } else if (!oldSCL && newSCL) {
            Rising();
        } else if (oldSCL && !newSCL) {
            Falling();
        }
    }

    // A start or stop may follow a finished byte; the one rising edge that
    // prepares it (SCL released before SDA moves) is not a bit.
    bool InsideByte() const { return (phase_ == Phase::Receive || phase_ == Phase::Transmit) && bit_ > 1; }
    void Deaf()
    {
        phase_ = Phase::Ignore; // until the next start or stop
        bit_ = 0;
        slaveSDA_ = 1;
    }

    void Start()
    {
        if (InsideByte())
            errors.push_back("start inside a byte");
        bool repeated = phase_ != Phase::Idle;
        if (repeated && !log.empty())
            log.back().stopped = false;
        Transfer t;
        t.repeated = repeated;
        t.speedFast = g_I2C_SpeedFast;
        log.push_back(t);
        phase_ = Phase::Receive;
        bit_ = 0;
        shift_ = 0;
        first_ = true;
        slaveSDA_ = 1;
    }

    void Stop()
    {
        if (phase_ == Phase::Idle)
            errors.push_back("stop without a start");
        else if (InsideByte())
            errors.push_back("stop inside a byte");
        if (!log.empty())
            log.back().stopped = true;
        if (pointerSet_ && !reading_ && pointer_ == 0xE7 && !log.empty() && log.back().written.size() == 1)
            clears++;
        phase_ = Phase::Idle;
        pointerSet_ = false;
        slaveSDA_ = 1;
        bit_ = 0;
    }

    void Rising()
    {
        switch (phase_) {
        case Phase::Idle: errors.push_back("clock without a start"); return;
        case Phase::Ignore: return;
        case Phase::Receive:
            if (bit_ < 8)
                shift_ = (uint8_t)(shift_ << 1 | SDA());
            bit_++;
            return;
        case Phase::Transmit:
            if (bit_ == 8)
                masterAck_ = SDA() == 0;
            bit_++;
            return;
        }
    }

    void Falling()
    {
        switch (phase_) {
        case Phase::Idle:
        case Phase::Ignore: return;
        case Phase::Receive:
            if (bit_ == 8)
                Received();
            else if (bit_ == 9)
                AfterAck();
            return;
        case Phase::Transmit:
            if (bit_ >= 1 && bit_ <= 7)
                slaveSDA_ = (out_ >> (7 - bit_)) & 1;
            else if (bit_ == 8)
                slaveSDA_ = 1; // the master's acknowledge
            else if (bit_ == 9) {
                if (masterAck_)
                    NextOut();
                else
                    Deaf(); // the last byte: wait for the stop
            }
            return;
        }
    }

    // The eighth bit is in: acknowledge it or not.
    void Received()
    {
        uint8_t byte = shift_;
        bool refused = received == nackAt;
        received++;
        Transfer& t = log.back();
        if (first_) {
            t.address = byte;
            bool mine = (byte >> 1) == address;
            t.acknowledged = mine && !refused;
            reading_ = byte & 1;
            if (!t.acknowledged) {
                Deaf();
                return;
            }
        } else {
            if (refused) {
                Deaf();
                return;
            }
            t.written.push_back(byte);
            if (!pointerSet_) {
                pointer_ = byte;
                pointerSet_ = true;
            } else {
                regs[pointer_] = byte;
                writes.emplace_back(pointer_, byte);
                writeTimes.push_back(Now());
                pointer_ = (uint8_t)(pointer_ + 1);
            }
        }
        slaveSDA_ = 0;
    }

    void AfterAck()
    {
        slaveSDA_ = 1;
        bool wasAddress = first_;
        first_ = false;
        bit_ = 0;
        shift_ = 0;
        if (wasAddress && reading_) {
            phase_ = Phase::Transmit;
            NextOut();
        }
    }

    void NextOut()
    {
        out_ = ReadRegister();
        log.back().read.push_back(out_);
        bit_ = 0;
        slaveSDA_ = (out_ >> 7) & 1;
    }

    uint8_t ReadRegister()
    {
        uint8_t p = pointer_;
        uint8_t value = regs[p];
        if (p == 0xAF) {
            value = (uint8_t)((regs[p] & 0xFE) | (fifo.empty() ? 0 : 1));
        } else if (p == 0xAE) {
            current.clear();
            value = 0;
            if (!fifo.empty()) {
                value = fifo.front().level;
                current = fifo.front().bytes;
                fifo.pop_front();
            }
        } else if (p >= 0xFC) {
            value = 0;
            if (!current.empty()) {
                value = current.front();
                current.erase(current.begin());
            }
        }
        // A burst from the FIFO stays on the FIFO registers.
        pointer_ = p == 0xFF ? (uint8_t)0xFC : (uint8_t)(p + 1);
        return value;
    }
};

// A monotonic clock that moves on by `step` ms each time it is read, so a
// wait on it takes a few reads and almost no real time. The wall clock is
// fixed.
struct SteppingClock;

struct SteppingClock {
    static inline uint64_t monoMS = 5000000ull;
    static inline uint64_t step = 1;

    static void Install(uint64_t stepMS)
    {
        step = stepMS;
        static const SystemTimeHooks hooks = {ReadWall, ReadMono, RefuseSet};
        SystemTime_ResetHistory();
        SystemTime_SetHooks(&hooks);
    }
    static void Remove()
    {
        SystemTime_SetHooks(nullptr);
        SystemTime_ResetHistory();
    }

private:
    static int RefuseSet(const struct timeval*) { return -1; }
    static void ReadWall(struct timespec* ts)
    {
        ts->tv_sec = 1704283207;
        ts->tv_nsec = 0;
    }
    static void ReadMono(struct timespec* ts)
    {
        monoMS += step;
        ts->tv_sec = (time_t)(monoMS / 1000);
        ts->tv_nsec = (long)(monoMS % 1000) * 1000000L;
    }
};

// Read without moving the clock on.
inline uint64_t SimulatedAPDS9960::Now() { return SteppingClock::monoMS; }
