#pragma once
#include <cstddef>
#include <cstdint>

// The supervisor of one external Modbus engine process: it starts the
// engine (fork and exec, no shell) with the command line of its mode,
// connects to the Unix stream socket the engine listens on below the
// unit's own "tmp" folder, exchanges frames with it (one type byte, a
// big-endian u16 payload length, the payload) and restarts it after a death
// with a delay that doubles from 2000 ms up to 60000 ms. Each supervisor has
// its own worker task ("ModbusDaemon" for a master line, "ModbusDaemon[slave]"
// for a slave device) labelled with the line's name.

struct StateMachineWorkerTask;

enum ModbusDaemonMode : int32_t {
    ModbusDaemonMode_MasterRTU = 0,
    ModbusDaemonMode_MasterTCP = 1,
    ModbusDaemonMode_SlaveRTU = 2,
    ModbusDaemonMode_SlaveTCP = 3,
};

enum ModbusDaemonState : int32_t {
    ModbusDaemonState_Start = 0,
    ModbusDaemonState_Started = 1,
    ModbusDaemonState_Connecting = 2,
    ModbusDaemonState_Ready = 3,
    ModbusDaemonState_Dead = 4,
};

enum ModbusDaemonType : uint8_t {
    ModbusDaemonType_Subscribe = 1,
    ModbusDaemonType_Unsubscribe = 2,
    ModbusDaemonType_Write = 3,
    ModbusDaemonType_Value = 4,
    ModbusDaemonType_Error = 5,
    ModbusDaemonType_Status = 6,
    ModbusDaemonType_SetRegister = 7,
    ModbusDaemonType_ExternalWrite = 8,
};

constexpr const char* MODBUSDAEMON_FOLDER = "tmp";
constexpr int MODBUSDAEMON_BUFFER = 4096;
constexpr int MODBUSDAEMON_HEADER = 3;
// Largest payload that fits the receive buffer with its header; a longer
// frame is skipped byte for byte so the stream stays in step.
constexpr int MODBUSDAEMON_PAYLOAD_MAX = MODBUSDAEMON_BUFFER - MODBUSDAEMON_HEADER;
constexpr size_t MODBUSDAEMON_TEXT = 64;         // port path, host or bind address, NUL included
constexpr size_t MODBUSDAEMON_NAME = 80;         // "slave:<63>:<port>" never cut
constexpr size_t MODBUSDAEMON_PATH = 256;        // engine program path
constexpr size_t MODBUSDAEMON_SOCKET_PATH = 108; // a sockaddr_un path, never cut
constexpr int MODBUSDAEMON_VALUES_MAX = 123;     // registers of one write (Modbus's own limit)
constexpr uint64_t MODBUSDAEMON_START_WAIT_MS = 500;
constexpr uint64_t MODBUSDAEMON_CONNECT_RETRY_MS = 500;
constexpr uint64_t MODBUSDAEMON_RESTART_MS = 2000;
constexpr uint64_t MODBUSDAEMON_RESTART_MAX_MS = 60000;
constexpr const char* MODBUSDAEMON_DEFAULT_PATH = "/usr/bin/ModbusDaemon";

struct ModbusDaemonHeader {
    uint8_t type;
    uint16_t length;
};

// Frame type 1 and 2 (the interval is not sent with 2).
struct ModbusDaemonSubscribe {
    uint8_t slaveId;
    uint8_t function;
    uint16_t address;
    uint16_t count;       // always 1
    uint32_t interval;    // ms
};
// Frame type 3.
struct ModbusDaemonWrite {
    uint8_t slaveId;
    uint8_t function;
    uint16_t address;
    uint16_t count;       // 1 .. MODBUSDAEMON_VALUES_MAX
    uint16_t values[MODBUSDAEMON_VALUES_MAX];
};
// Frame type 7.
struct ModbusDaemonSetRegister {
    uint8_t function;
    uint16_t address;
    uint16_t count;       // 1 .. MODBUSDAEMON_VALUES_MAX
    uint16_t values[MODBUSDAEMON_VALUES_MAX];
};

// Frames from the engine, handed over during the receive step; the payload
// is at least as long as its type needs (shorter ones are dropped and
// logged) and is borrowed for the call.
typedef void (*ModbusDaemon_MessageFn)(const ModbusDaemonHeader* header, const uint8_t* payload, void* user);
// 1 when the engine became ready, 0 when a ready engine was lost.
typedef void (*ModbusDaemon_ReadyFn)(int ready, void* user);

struct ModbusDaemon {
    int32_t mode;                       // ModbusDaemonMode
    char name[MODBUSDAEMON_NAME];       // port path, "host:port" or "slave:bind:port"
    int32_t baud;
    char parity;                        // 'N', 'E' or 'O'
    int32_t dataBits;
    int32_t stopBits;
    char host[MODBUSDAEMON_TEXT];       // TCP peer (master) or bind address (slave)
    int32_t port;
    int32_t coils;                      // slave map sizes
    int32_t discreteInputs;
    int32_t holdingRegisters;
    int32_t inputRegisters;
    char daemonPath[MODBUSDAEMON_PATH];
    char socketPath[MODBUSDAEMON_SOCKET_PATH];
    int32_t state;                      // ModbusDaemonState
    int32_t pid;                        // -1 without a process
    uint64_t restartDelay;              // ms
    int32_t attempts;                   // restarts since the last ready state
    int32_t socket;                     // -1 when not connected
    uint8_t buffer[MODBUSDAEMON_BUFFER];
    int32_t count;                      // bytes in buffer
    uint32_t skip;                      // bytes of an oversize frame still to drop
    uint8_t peerRefused;                // a wrong socket peer was logged (once per start)
    StateMachineWorkerTask* task;
    ModbusDaemon_MessageFn onMessage;
    ModbusDaemon_ReadyFn onReady;
    void* user;
};

// Checks of settings from outside, each 1 when acceptable, else 0:
// an absolute port path of at most 63 characters, without blank or control
// character, whose last part is a safe file name;
int ModbusDaemon_IsValidPort(const char* path);
// a host or bind address of 1 to 63 letters, digits, '.' and '-', not
// starting with '-' (it would read as an engine option);
int ModbusDaemon_IsValidHost(const char* host);
// an absolute path of at most 255 characters naming a regular file we may
// execute.
int ModbusDaemon_IsValidProgram(const char* path);

// Zero the record, check and store the settings, make the name and socket
// path, pid and socket -1, delay 2000 ms, state 0, and create the task.
// 0; -1 the task was not created; -2 a setting is invalid (logged).
int ModbusDaemon_Initialize(ModbusDaemon* daemon, const char* portPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* daemonPath, ModbusDaemon_MessageFn onMessage,
                            ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeTCP(ModbusDaemon* daemon, const char* host, int32_t port, const char* daemonPath,
                               ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* daemon, const char* portPath, int32_t baud, char parity,
                                    int32_t dataBits, int32_t stopBits, int32_t coils, int32_t discreteInputs,
                                    int32_t holdingRegisters, int32_t inputRegisters, const char* daemonPath,
                                    ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* daemon, const char* bindAddress, int32_t port, int32_t coils,
                                    int32_t discreteInputs, int32_t holdingRegisters, int32_t inputRegisters,
                                    const char* daemonPath, ModbusDaemon_MessageFn onMessage,
                                    ModbusDaemon_ReadyFn onReady, void* user);

// The engine's command line (argument 0 the program path) into out (at most
// max entries including the closing NULL), pointing into text. The count of
// arguments, or -1 when they do not fit.
int ModbusDaemon_BuildArguments(const ModbusDaemon* daemon, char text[][MODBUSDAEMON_TEXT], const char** out, int max);

// One step of the state machine; the task calls it on each of its turns.
void ModbusDaemon_Work(ModbusDaemon* daemon, uint64_t now);
void ModbusDaemon_TaskWork(StateMachineWorkerTask* task, uint64_t now);
int ModbusDaemon_IsReady(const ModbusDaemon* daemon); // 1 in state 3 with a socket

// 0 sent; -1 not ready; -2 the header was not sent whole, -3 the payload
// was not (both after the dead transition); -4 a record that does not fit a
// frame.
int ModbusDaemon_Send(ModbusDaemon* daemon, const ModbusDaemonHeader* header, const uint8_t* payload);
int ModbusDaemon_SendSubscribe(ModbusDaemon* daemon, const ModbusDaemonSubscribe* subscribe);
int ModbusDaemon_SendUnsubscribe(ModbusDaemon* daemon, const ModbusDaemonSubscribe* subscribe);
int ModbusDaemon_SendWrite(ModbusDaemon* daemon, const ModbusDaemonWrite* write);
int ModbusDaemon_SendSetRegister(ModbusDaemon* daemon, const ModbusDaemonSetRegister* record);

// Feeds bytes as if the socket had delivered them (the receive path after
// the read): frames are cut and handed to the message handler. 0; 1 a
// handler ended in the dead transition (the rest is dropped).
int ModbusDaemon_Receive(ModbusDaemon* daemon, const uint8_t* bytes, size_t n);

// Shortest payload of a frame type from the engine (0 for other types).
int ModbusDaemon_PayloadMinimum(uint8_t type);

// Closes the socket, empties the buffer, stops the process, deletes the
// task, state 0.
void ModbusDaemon_Dispose(ModbusDaemon* daemon);

// Engines that did not go within 200 ms of their SIGKILL wait here; every
// step and every dispose collects those that have ended. The number still
// waiting.
int ModbusDaemon_ReapPending(void);
