// A client of the gdb remote serial protocol, for counting entries under an emulator's
// stub (qemu-user's -g): packets framed and checksummed, acknowledgements taken and given
// (a packet the other side refuses is sent again), replies' escapes and run-lengths
// expanded, stop replies read. A reply is acknowledged together with the next command,
// which spares the stub, waiting for the acknowledgement, a wake-up of its own; at once
// where no command follows (console output, the process's end). It waits only through the
// caller's wait, which holds the deadline and may throw to end an exchange.
#pragma once

#include "run/process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The stub broke the protocol, refused a request or closed the connection.
struct GdbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// It closed the connection.
struct GdbClosed : GdbError {
    GdbClosed() : GdbError("the stub closed the connection") {}
};

// What a stop reply tells.
struct StopReply {
    enum class Kind {
        Stopped, // S, T: stopped by a signal
        Exited,  // W: the process exited
        Killed   // X: a signal ended it
    };
    Kind kind = Kind::Stopped;
    int number = 0; // Stopped, Killed: the signal in gdb's numbering; Exited: the exit status
};

// gdb numbers signals its own way, whatever the target's numbers are: the signals that
// stop a process (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU), SIGTRAP (a breakpoint's), and the
// signal of gdb's number here (0: none).
bool is_gdb_stop_signal(int number);
inline constexpr int gdb_sigtrap = 5;
int host_signal(int number);

// A stop reply's payload read. Throws GdbError where it is none.
StopReply stop_reply(std::string_view payload);

// "$payload#cs": the payload with its special bytes escaped, and its checksum.
std::string framed(std::string_view payload);

// Bytes from the hex digits of a reply ("48690a": "Hi\n"). Throws GdbError.
std::string from_hex(std::string_view digits);

class GdbRemote {
  public:
    // Returns once fd is ready for events (POLLIN, POLLOUT); throws to end the exchange.
    using Wait = std::function<void(int fd, short events)>;

    // socket: a connected stream socket to the stub.
    GdbRemote(Fd socket, Wait wait);

    // Sends command and returns its reply, decoded. Throws GdbError, or what wait throws.
    std::string exchange(std::string_view command);
    // The same, where an error reply ("E14") or none ("": not supported) is a GdbError
    // naming what was asked for.
    std::string request(std::string_view command, std::string_view what);
    // Resumes the process (c, s, C05, ...) and returns the stop reply that follows;
    // console output (O packets) meanwhile is passed over. Throws GdbError.
    StopReply resume(std::string_view command);

    // qSupported: the features the stub offers ("PacketSize=1000", "qXfer:auxv:read+"),
    // from then on taken into account (its packet size, no acknowledgements where it offers
    // that). Throws GdbError.
    std::vector<std::string> handshake();
    // A qXfer object whole ("auxv", ""), read in parts as large as the stub's packets.
    std::string transfer(std::string_view object, std::string_view annex);
    // size bytes of the process's memory at address. Throws GdbError where it cannot be read.
    std::string memory(std::uint64_t address, std::size_t size);
    // Every register, as the stub lays them out ('g'), bytes in the target's order.
    std::string registers();
    // One register's bytes ('p'), by its number in the stub's target description.
    std::string register_bytes(unsigned number);
    // A software breakpoint (Z0) of kind (its size, as the architecture's gdb tells it).
    void insert_breakpoint(std::uint64_t address, unsigned kind);

    // The acknowledgement of the last reply, where it is still owed.
    void acknowledge();

  private:
    void send(std::string_view command);
    // Takes the bytes before a packet: acknowledgements of the last one sent ('-' sends it
    // again, refused counting how often), and a notification's start ('%').
    void take_acknowledgements(int &refused);
    // The next packet's payload as received, its checksum checked; nullopt where it was
    // damaged and has been refused (the stub sends it again).
    std::optional<std::string> packet();
    // The next packet's payload, decoded.
    std::string reply();
    void fill();
    void write_out(std::string_view bytes);

    Fd socket_;
    Wait wait_;
    std::string in_;   // received, not yet taken
    std::string last_; // the last packet sent, framed, for sending again
    bool acknowledging_ = true;
    bool owed_ = false;             // the last reply's acknowledgement, sent with the next command
    std::size_t packet_size_ = 400; // the stub's, once it has told it
};
