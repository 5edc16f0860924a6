/*
 * One worker thread accepts clients, receives their queries and answers them from a register map,
 * while the test reads or changes that map through the accessors. The mutex guards the map's
 * contents; the stop flag and request count are atomic. The client list has no lock: the worker
 * owns it while running, and Stop touches it only after the join. The map outlives a Stop and
 * Start, so register values carry over.
 */
#pragma once
// A Modbus TCP server on 127.0.0.1 made with libmodbus, in a thread of the
// test: a register map the test reads and sets under a lock. Port 0 lets
// the kernel choose; port() tells which.
#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class ModbusTestServer {
public:
    // The sizes are coils, discrete inputs, holding registers and input registers, all zeroed.
    // Register and SetRegister therefore take 0 to 511 and Coil 0 to 63; they do not check.
    ModbusTestServer() { map_ = modbus_mapping_new(64, 64, 512, 64); }
    ~ModbusTestServer()
    {
        Stop();
        modbus_mapping_free(map_);
    }
    bool Start(int port = 0)
    {
        Stop();
        ctx_ = modbus_new_tcp("127.0.0.1", port);
        if (ctx_ == nullptr)
            return false;
        server_ = modbus_tcp_listen(ctx_, 8);
        if (server_ < 0) {
            modbus_free(ctx_);
            ctx_ = nullptr;
            return false;
        }
        struct sockaddr_in addr {};
        socklen_t len = sizeof addr;
        getsockname(server_, (struct sockaddr*)&addr, &len);
        port_ = ntohs(addr.sin_port);
        // Cleared before the thread starts, or Run would end at once after an earlier Stop.
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop()
    {
        // A joinable thread marks a running server, so a Stop before Start or a second Stop does
        // nothing.
        if (!thread_.joinable())
            return;
        stop_ = true;
        // The worker uses the sockets and the context, so they are released only after it has
        // ended.
        thread_.join();
        for (int fd : clients_)
            close(fd);
        clients_.clear();
        close(server_);
        server_ = -1;
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
    int port() const { return port_; }
    uint16_t Register(int a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_->tab_registers[a];
    }
    void SetRegister(int a, uint16_t v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        map_->tab_registers[a] = v;
    }
    uint8_t Coil(int a)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return map_->tab_bits[a];
    }
    long requests() const { return requests_; }

private:
    void Run()
    {
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stop_) {
            // This list is rebuilt each round and stays fixed within it, so erasing from clients_
            // below cannot upset the loop. A client accepted now is first polled next round.
            std::vector<struct pollfd> fds = {{server_, POLLIN, 0}};
            for (int c : clients_)
                fds.push_back({c, POLLIN, 0});
            // The 50 ms limit lets an idle worker notice stop_.
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents != 0) {
                int c = accept(server_, nullptr, nullptr);
                if (c >= 0)
                    clients_.push_back(c);
            }
            for (size_t i = 1; i < fds.size(); i++) {
                if (fds[i].revents == 0)
                    continue;
                // All clients share one context, so it is pointed at this socket before receiving
                // and replying.
                modbus_set_socket(ctx_, fds[i].fd);
                int rc = modbus_receive(ctx_, query);
                if (rc > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    modbus_reply(ctx_, query, rc, map_);
                    // Counted after the reply is sent, so a client may hold its answer just before
                    // requests() shows it.
                    requests_++;
                } else if (rc < 0) {
                    close(fds[i].fd);
                    for (size_t k = 0; k < clients_.size(); k++)
                        if (clients_[k] == fds[i].fd) {
                            clients_.erase(clients_.begin() + (long)k);
                            break;
                        }
                }
            }
        }
    }

    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int server_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
    std::thread thread_;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<long> requests_{0};
};
