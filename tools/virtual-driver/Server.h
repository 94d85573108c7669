#pragma once
// The Unix-socket server: one poll() loop over the listening socket, every client
// connection and a stop descriptor; each connection is one session of the simulation.
#include "Simulation.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::vdriver {

class Server {
public:
    // Binds and listens at path, created under umask 077. A stale socket file is replaced;
    // one that a live server answers is not. Throws std::runtime_error.
    Server(std::string path, Simulation& simulation);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Closes every connection and removes the socket file if it is still ours.
    ~Server();

    // Serves until stopFd becomes readable.
    void run(int stopFd);

private:
    struct Connection {
        int fd = -1;
        std::string in, out;
        bool discarding = false;  // skipping the rest of an overlong line
        bool readClosed = false;
        Simulation::Session session;
    };

    void acceptAll();
    // False when the connection is finished.
    bool readFrom(Connection& connection);
    bool writeTo(Connection& connection);
    void answerLines(Connection& connection);
    void drop(Connection& connection);

    std::string path_;
    Simulation& simulation_;
    int listener_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::vector<std::unique_ptr<Connection>> connections_;
};

} // namespace corvane::vdriver
