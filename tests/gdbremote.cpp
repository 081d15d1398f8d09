// The gdb remote protocol client against a fake stub over a socketpair: what the client
// writes, byte for byte, and what it makes of the stub's bytes, however they are cut:
// framing, checksums, escapes both ways, run-lengths, acknowledgements owed, given and
// refused, notifications and console output passed over, stop replies, error replies and
// a closed connection. And where the count puts its breakpoint on each machine.
#include "gdbremote.h"
#include "elf_image.h"
#include "entries.h"

#include <gtest/gtest.h>

#include <deque>
#include <elf.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace {

using namespace std::string_literals;

struct NoMore {}; // the fake stub had nothing more to say, and the client waited

// The stub's end of a socketpair: its bytes, each piece written as the client waits.
class FakeStub {
  public:
    explicit FakeStub(std::deque<std::string> pieces) : pieces_(std::move(pieces))
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            harness_fault("socketpair");
        client_ = Fd(ends[0]);
        stub_ = Fd(ends[1]);
    }

    GdbRemote client()
    {
        return {std::move(client_), [this](int fd, short events) {
                    if (events == POLLIN && !pieces_.empty()) {
                        write_all(stub_.get(), pieces_.front(), "the fake stub's write");
                        pieces_.pop_front();
                        return;
                    }
                    pollfd ready{fd, events, 0};
                    if (poll(&ready, 1, 0) != 1)
                        throw NoMore{};
                }};
    }

    // What the client wrote so far.
    std::string written()
    {
        std::string bytes;
        char chunk[4096];
        ssize_t n = 0;
        while ((n = recv(stub_.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(n));
        return bytes;
    }

    void hang_up()
    {
        stub_.reset();
    }

  private:
    std::deque<std::string> pieces_;
    Fd client_;
    Fd stub_;
};

// A reply's bytes as a stub frames them, but for escapes, which the rows write out.
std::string packet(const std::string &raw)
{
    unsigned sum = 0;
    for (const char c : raw)
        sum += static_cast<unsigned char>(c);
    static constexpr char digits[] = "0123456789abcdef";
    return "$" + raw + "#" + digits[(sum >> 4U) & 0xfU] + digits[sum & 0xfU];
}

struct Exchange {
    const char *name;
    std::string command;
    std::deque<std::string> stub; // its bytes, piece by piece
    std::string got;              // its reply, decoded; "GdbError: ..."; "waits" for more
    std::string written;          // the client's bytes, its owed acknowledgement given last
};

std::vector<Exchange> exchanges()
{
    const std::string g = packet("g");
    return {
        {"framed", "m1000,4", {"+" + packet("0102abcd")}, "0102abcd", packet("m1000,4") + "+"},
        {"cut_anywhere", "g", {"+$0", "1#", "6", "1"}, "01", g + "+"},
        {"acknowledgement_apart", "g", {"+", packet("OK")}, "OK", g + "+"},
        {"command_escaped", "X}#$*", {"+" + packet("OK")}, "OK", packet("X}]}\x03}\x04}\x0a") + "+"},
        {"reply_escaped", "m0,4", {"+" + packet("}\x03}\x04}]}\x0a")}, "#$}*", packet("m0,4") + "+"},
        {"escaped_hash_inside",
         "m0,1",
         {"+" + packet("a}#b")},
         "a\x03"
         "b",
         packet("m0,1") + "+"},
        {"run_length", "g", {"+" + packet("0* 1*!")}, "000011111", g + "+"},
        {"run_length_of_an_escape", "g", {"+" + packet("}]* ")}, "}}}}", g + "+"},
        {"run_length_of_nothing",
         "g",
         {"+" + packet("* ")},
         "GdbError: a reply's run-length repeats nothing: \"* \"",
         g},
        {"damaged_reply_refused", "g", {"+$OK#00", packet("OK")}, "OK", g + "-+"},
        {"checksum_not_hex", "g", {"+$OK#zz", packet("OK")}, "OK", g + "-+"},
        {"refused_command_sent_again", "g", {"-", "+" + packet("OK")}, "OK", g + g + "+"},
        {"refused_for_good",
         "g",
         {"------"},
         "GdbError: the stub refused a packet 5 times",
         g + g + g + g + g + g},
        {"damaged_for_good",
         "g",
         {"+$a#00$a#00$a#00$a#00$a#00$a#00"},
         "GdbError: the stub's replies came damaged 6 times",
         g + "------"},
        {"notification_passed_over", "g", {"+%Stop:T05#00" + packet("OK")}, "OK", g + "+"},
        {"junk_outside_a_packet",
         "g",
         {"+x" + packet("OK")},
         "GdbError: the stub sent \"x\" outside a packet",
         g},
        {"no_reply", "g", {"+"}, "waits", g},
    };
}

// What an exchange came to.
std::string outcome_of(GdbRemote &remote, const std::string &command)
{
    try {
        std::string reply = remote.exchange(command);
        remote.acknowledge();
        return reply;
    } catch (const GdbError &error) {
        return std::string("GdbError: ") + error.what();
    } catch (const NoMore &) {
        return "waits";
    }
}

class Exchanges : public testing::TestWithParam<Exchange> {};

TEST_P(Exchanges, AsTheStubSaysIt)
{
    const Exchange &row = GetParam();
    FakeStub stub(row.stub);
    GdbRemote remote = stub.client();
    EXPECT_EQ(outcome_of(remote, row.command), row.got);
    EXPECT_EQ(stub.written(), row.written);
}

std::string exchange_name(const testing::TestParamInfo<Exchange> &row)
{
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Gdb, Exchanges, testing::ValuesIn(exchanges()), exchange_name);

TEST(Gdb, ClosedConnection)
{
    FakeStub stub({});
    GdbRemote remote = stub.client();
    stub.hang_up();
    EXPECT_THROW((void)remote.exchange("g"), GdbClosed);
}

TEST(Gdb, AcknowledgementGoesWithTheNextCommand)
{
    FakeStub stub({"+" + packet("OK"), "+" + packet("E14")});
    GdbRemote remote = stub.client();
    EXPECT_EQ(remote.exchange("Z0,10,4"), "OK");
    EXPECT_EQ(stub.written(), packet("Z0,10,4"));
    try {
        (void)remote.memory(0x10, 4);
        ADD_FAILURE() << "no error";
    } catch (const GdbError &error) {
        EXPECT_STREQ(error.what(), "cannot read the memory at 0x10: the stub answered E14");
    }
    EXPECT_EQ(stub.written(), "+" + packet("m10,4"));
}

// A stop reply as read: "stopped 5", "exited 55", "killed 11", or its error.
std::string stop_of(const std::string &payload)
{
    static constexpr const char *kinds[] = {"stopped ", "exited ", "killed "};
    try {
        const StopReply stop = stop_reply(payload);
        return kinds[static_cast<int>(stop.kind)] + std::to_string(stop.number);
    } catch (const GdbError &error) {
        return std::string("GdbError: ") + error.what();
    }
}

TEST(Gdb, StopReplies)
{
    const auto none = [](const std::string &payload) {
        return "GdbError: the stub's reply is no stop reply: \"" + payload + "\"";
    };
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"S05", "stopped 5"},
        {"T0bthread:p01.4d5b;", "stopped 11"},
        {"T05", "stopped 5"},
        {"W00", "exited 0"},
        {"W37;process:1a", "exited 55"},
        {"Wff", "exited 255"},
        {"X0b", "killed 11"},
        {"X09;process:2", "killed 9"},
        {"E14", "GdbError: the stub answered \"E14\" where the process should stop"},
        {"E.no such thing", "GdbError: the stub answered \"E.no such thing\" where the process should stop"},
        {"OK", none("OK")},
        {"", none("")},
        {"S5", none("S5")},
        {"S051", none("S051")},
        {"T5", none("T5")},
        {"Tzz", none("Tzz")},
        {"W", none("W")},
        {"W;process:1", none("W;process:1")},
        {"W100", none("W100")},
        {"Xg", none("Xg")},
    };
    for (const auto &[payload, read] : rows)
        EXPECT_EQ(stop_of(payload), read) << payload;
}

// Console output is acknowledged at once, for the process goes on only then; an end is
// too, for the stub waits for it to exit; a stop's acknowledgement goes with what follows.
TEST(Gdb, Resumptions)
{
    FakeStub stub({"+" + packet("O48690a") + packet("T05thread:01;"), "+" + packet("W2a")});
    GdbRemote remote = stub.client();
    StopReply stop = remote.resume("c");
    EXPECT_EQ(stop.kind, StopReply::Kind::Stopped);
    EXPECT_EQ(stop.number, 5);
    EXPECT_EQ(stub.written(), packet("c") + "+");
    stop = remote.resume("C0e");
    EXPECT_EQ(stop.kind, StopReply::Kind::Exited);
    EXPECT_EQ(stop.number, 42);
    EXPECT_EQ(stub.written(), "+" + packet("C0e") + "+");
}

// The packet size it offers bounds each part of a transfer; offered, acknowledgements stop.
TEST(Gdb, HandshakeAndTransfer)
{
    const std::string first(30, 'a');
    const std::string escaped_last = "b}]c";
    FakeStub stub({"+" + packet("PacketSize=40;QStartNoAckMode+;qXfer:auxv:read+"), "+" + packet("OK"),
                   packet("m" + first), packet("l" + escaped_last), "$broken#00"});
    GdbRemote remote = stub.client();
    const std::vector<std::string> features = remote.handshake();
    EXPECT_EQ(features, (std::vector<std::string>{"PacketSize=40", "QStartNoAckMode+", "qXfer:auxv:read+"}));
    EXPECT_EQ(remote.transfer("auxv", ""), first + "b}c");
    EXPECT_EQ(stub.written(), packet("qSupported") + "+" + packet("QStartNoAckMode") + "+" +
                                  packet("qXfer:auxv:read::0,20") + packet("qXfer:auxv:read::1e,20"));
    // Without acknowledgements a damaged reply cannot be asked for again.
    EXPECT_THROW((void)remote.exchange("g"), GdbError);
}

TEST(Gdb, Replies)
{
    FakeStub stub({"+" + packet("0102"), "+" + packet("01"), "+" + packet(""), "+" + packet("OK"),
                   "+" + packet("E01"), "+" + packet("x")});
    GdbRemote remote = stub.client();
    EXPECT_EQ(remote.memory(0x5500000734, 2), "\x01\x02");
    EXPECT_THROW((void)remote.memory(0x5500000734, 2), GdbError); // one byte of two
    EXPECT_THROW((void)remote.registers(), GdbError);             // not supported
    remote.insert_breakpoint(0x5500000734, 4);
    EXPECT_THROW(remote.insert_breakpoint(0x10, 4), GdbError);
    EXPECT_THROW((void)remote.register_bytes(0x20), GdbError); // not hex
    remote.acknowledge();
    EXPECT_EQ(stub.written(), packet("m5500000734,2") + "+" + packet("m5500000734,2") + "+" + packet("g") +
                                  "+" + packet("Z0,5500000734,4") + "+" + packet("Z0,10,4") + "+" +
                                  packet("p20") + "+");
}

struct Placement {
    const char *name;
    unsigned e_machine;
    bool big_endian;
    std::uint64_t address;
    std::string code; // the bytes at the address read
    std::uint64_t at;
    unsigned kind;
};

// Where stub_breakpoint puts the row's breakpoint: "0x500 kind 2", and where it read.
std::string placed(const Placement &row)
{
    std::string read;
    const auto place =
        stub_breakpoint(row.e_machine, row.big_endian, row.address, [&](std::uint64_t at, std::size_t size) {
            read = " read at " + hex(at);
            return row.code.substr(0, size);
        });
    return place ? hex(place->address) + " kind " + std::to_string(place->kind) + read : "none";
}

TEST(Gdb, BreakpointPlaces)
{
    const std::vector<Placement> rows = {
        {"x86-64", EM_X86_64, false, 0x1139, "", 0x1139, 1},
        {"i386", EM_386, false, 0x1139, "", 0x1139, 1},
        {"aarch64", EM_AARCH64, false, 0x734, "", 0x734, 4},
        {"s390x", EM_S390, true, 0x6a0, "", 0x6a0, 2},
        {"mips64", EM_MIPS, false, 0xa20, "", 0xa20, 4},
        {"arm", EM_ARM, false, 0x500, "", 0x500, 4},
        {"thumb push", EM_ARM, false, 0x501, "\x80\xb5"s, 0x500, 2},
        {"thumb-2 push.w", EM_ARM, false, 0x501, "\x2d\xe9"s, 0x500, 3},
        {"thumb-2 bl", EM_ARM, false, 0x501, "\x00\xf0"s, 0x500, 3},
        {"riscv compressed", EM_RISCV, false, 0x600, "\x41\x11"s, 0x600, 2},
        {"riscv", EM_RISCV, false, 0x600, "\x13\x01"s, 0x600, 4},
        {"ppc64 global entry", EM_PPC64, false, 0x834, "\x02\x00\x4c\x3c\x00\x81\x42\x38"s, 0x83c, 4},
        {"ppc64 static", EM_PPC64, false, 0x10000b7c, "\x0e\x10\x40\x3c\x00\x7b\x42\x38"s, 0x10000b84, 4},
        {"ppc64 large model", EM_PPC64, false, 0x834, "\xf8\xff\x4c\xe8\x14\x62\x42\x7c"s, 0x83c, 4},
        {"ppc64 big-endian", EM_PPC64, true, 0x834, "\x3c\x4c\x00\x02\x38\x42\x81\x00"s, 0x83c, 4},
        {"ppc64 local entry", EM_PPC64, false, 0x83c, "\xa6\x02\x08\x7c\x10\x00\x01\xf8"s, 0x83c, 4},
        {"ppc64 addis alone", EM_PPC64, false, 0x834, "\x02\x00\x4c\x3c\xa6\x02\x08\x7c"s, 0x834, 4},
        {"sparc", EM_SPARCV9, true, 0x500, "", 0, 0},
    };
    for (const Placement &row : rows) {
        const std::string read = row.code.empty() ? "" : " read at " + hex(row.address & ~std::uint64_t{1});
        EXPECT_EQ(placed(row),
                  row.kind == 0 ? "none" : hex(row.at) + " kind " + std::to_string(row.kind) + read)
            << row.name;
    }
}

} // namespace
