/*
 * Talks to a gdb stub over a stream socket. A command is framed, kept in last_ and written by
 * write_out; the stub's bytes gather in in_ through fill, packet cuts and checks one packet there,
 * and reply expands it for exchange, request and resume. A good reply's '+' is remembered in owed_
 * and goes out with the next command or through acknowledge. Until handshake has run, packets are
 * acknowledged and transfer sizes its parts by the default packet size, so it belongs before other
 * requests. Protocol trouble ends in GdbError, while socket errors other than a closed connection
 * go to harness_fault.
 */
#include "gdbremote.h"

#include "text/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A damaged packet is asked for again this often before the connection is given up.
constexpr int resends = 5;

// Unescaped in a payload, '$' would read as a packet's start, '#' as its end, '}' as an escape and
// '*' as a run-length.
bool special(char c)
{
    return c == '$' || c == '#' || c == '}' || c == '*';
}

// Takes either case; nullopt tells a byte that is no digit from the digit 0.
std::optional<unsigned> hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The number the hex digits give, where they are one and no wider than 64 bits.
std::optional<std::uint64_t> hex_number(std::string_view digits)
{
    // Sixteen digits fill 64 bits, so the shift below cannot push a digit out at the top. Leading
    // zeros count towards the limit.
    if (digits.empty() || digits.size() > 16)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = hex_digit(c);
        if (!digit)
            return std::nullopt;
        // "1f" gives 1, then 1 * 16 + 15 = 31.
        value = value << 4U | *digit;
    }
    return value;
}

// The value's hex digits after prefix; appended, as g++ 12 at -O3 warns falsely
// (-Wrestrict) of "x" + string.
std::string hex_of(std::uint64_t value, std::string_view prefix = "")
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // The body runs once even for 0, which gives "0" and not an empty string. Digits come from the
    // low end and go in front: 0x1a0 grows as "0", "a0", "1a0".
    do {
        text.insert(text.begin(), digits[value & 0xfU]);
        value >>= 4U;
    } while (value != 0);
    return std::string(prefix).append(text);
}

// The sum of the bytes modulo 256, taken over the escaped form as it stands on the wire: "OK" is
// 0x4f + 0x4b = 0x9a.
unsigned checksum(std::string_view raw)
{
    unsigned sum = 0;
    for (const char c : raw)
        sum += static_cast<unsigned char>(c);
    return sum & 0xffU;
}

// A reply's payload as sent, its escapes and run-lengths expanded.
std::string decoded(std::string_view raw)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '}' && c != '*') {
            out += c;
            continue;
        }
        // Both markers need a following byte; without this check the read below would run past the
        // end.
        if (i + 1 == raw.size())
            throw GdbError("a reply ends inside an escape or a run-length: " + shown(raw));
        const auto next = static_cast<unsigned char>(raw[++i]);
        if (c == '}') {
            // The byte 0x03 after '}' stands for 0x23, '#'.
            out += static_cast<char>(next ^ 0x20U);
            continue;
        }
        // "x*N": x repeated N - 29 times more.
        if (out.empty() || next < 29)
            throw GdbError("a reply's run-length repeats nothing: " + shown(raw));
        // In "0* " the count is a space, 32, so three more zeros follow: "0000". The byte repeated
        // is the last one decoded, which may itself have come from an escape.
        out.append(next - 29U, out.back());
    }
    return out;
}

// The error reply forms: "E14", "E.text".
bool is_error(std::string_view reply)
{
    // Hex data has two digits to a byte and so an even length, which keeps a three-character "E14"
    // from being mistaken for memory or register contents.
    return (reply.size() == 3 && reply[0] == 'E' && hex_number(reply.substr(1))) || reply.starts_with("E.");
}

} // namespace

// The table is indexed by gdb's number: 10 gives SIGBUS, whatever number the host has for it. A
// negative number or one past the table gives 0, as the gaps do.
int host_signal(int number)
{
    // gdb's 1 to 32; 7 (SIGEMT) and 29 (SIGLOST) are none of Linux's.
    static constexpr std::array<int, 33> signals = {
        0,       SIGHUP, SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,  0,       SIGFPE,  SIGKILL, SIGBUS,
        SIGSEGV, SIGSYS, SIGPIPE, SIGALRM, SIGTERM,   SIGURG,  SIGSTOP,  SIGTSTP, SIGCONT, SIGCHLD, SIGTTIN,
        SIGTTOU, SIGIO,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, 0,       SIGUSR1, SIGUSR2, SIGPWR};
    return number >= 0 && static_cast<std::size_t>(number) < signals.size()
               ? signals.at(static_cast<std::size_t>(number))
               : 0;
}

bool is_gdb_stop_signal(int number)
{
    // Compared after translation, so gdb's 17, 18, 21 and 22 are the ones that match.
    const int signal = host_signal(number);
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// The letter's place in "STWX" picks the kind from the array beside it, so both must keep the same
// order. "T05thread:1;" gives Stopped with 5, "W00" gives Exited with 0.
StopReply stop_reply(std::string_view payload)
{
    if (is_error(payload))
        throw GdbError("the stub answered " + shown(payload) + " where the process should stop");
    static constexpr std::string_view kinds = "STWX";
    static constexpr StopReply::Kind of[] = {StopReply::Kind::Stopped, StopReply::Kind::Stopped,
                                             StopReply::Kind::Exited, StopReply::Kind::Killed};
    // An empty payload has no front to read, so it is treated like an unknown letter.
    const std::size_t kind = payload.empty() ? std::string_view::npos : kinds.find(payload.front());
    std::optional<std::uint64_t> value;
    // An S reply must be exactly three characters, a T reply at least three. For W and X the
    // digits end before ';'; where there is none, npos - 1 is still beyond the payload and takes
    // the rest.
    if (kind < 2) // the signal in two digits; S has nothing after them
        value = payload.size() >= 3 && (kind == 1 || payload.size() == 3) ? hex_number(payload.substr(1, 2))
                                                                          : std::nullopt;
    else if (kind != std::string_view::npos) // the number up to any ";process:pid"
        value = hex_number(payload.substr(1, payload.find(';') - 1));
    // An unknown letter has left value empty and throws here, so kind is a valid index below.
    if (!value || *value > 255)
        throw GdbError("the stub's reply is no stop reply: " + shown(payload));
    return {of[kind], static_cast<int>(*value)};
}

// The checksum is taken after escaping, since the receiver sums what it reads: "g" becomes
// "$g#67".
std::string framed(std::string_view payload)
{
    std::string raw;
    for (const char c : payload) {
        if (special(c)) {
            raw += '}';
            raw += static_cast<char>(static_cast<unsigned char>(c) ^ 0x20U);
        } else {
            raw += c;
        }
    }
    return '$' + raw + '#' + hex_byte(checksum(raw));
}

std::string from_hex(std::string_view digits)
{
    if (digits.size() % 2 != 0)
        throw GdbError("an odd number of hex digits: " + shown(digits));
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Two digits at most reach hex_number, so the value fits one byte.
        const auto byte = hex_number(digits.substr(i, 2));
        if (!byte)
            throw GdbError("not hex digits: " + shown(digits));
        bytes += static_cast<char>(*byte);
    }
    return bytes;
}

GdbRemote::GdbRemote(Fd socket, Wait wait) : socket_(std::move(socket)), wait_(std::move(wait)) {}

// Sends the whole of bytes, going on after a partial send and blocking nowhere but in wait_.
void GdbRemote::write_out(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_DONTWAIT brings EAGAIN even on a blocking socket, which leaves the waiting and its
        // deadline to wait_. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that
        // would end this process.
        const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_(socket_.get(), POLLOUT);
        } else if (errno == EPIPE || errno == ECONNRESET) {
            throw GdbClosed();
        } else if (errno != EINTR) {
            harness_fault("cannot write to the gdb stub");
        }
    }
}

// Returns once at least one byte has been added to in_; that need not complete a packet, so
// callers look again.
void GdbRemote::fill()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(chunk, static_cast<std::size_t>(n));
            return;
        }
        // recv gives 0 for an orderly close and leaves errno alone, so n is tested before errno is
        // read.
        if (n == 0 || errno == ECONNRESET)
            throw GdbClosed();
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            wait_(socket_.get(), POLLIN);
        else if (errno != EINTR)
            harness_fault("cannot read from the gdb stub");
    }
}

void GdbRemote::send(std::string_view command)
{
    // Kept without the '+' put before it below, so that sending it again does not acknowledge a
    // reply twice.
    last_ = framed(command);
    write_out(owed_ ? '+' + last_ : last_);
    owed_ = false;
}

void GdbRemote::acknowledge()
{
    if (owed_)
        write_out("+");
    owed_ = false;
}

void GdbRemote::take_acknowledgements(int &refused)
{
    std::size_t start = 0;
    // Stops at a packet's start or where the bytes run out; in_ is then empty or begins with '$'
    // or '%', which packet relies on.
    while (start < in_.size() && in_[start] != '$' && in_[start] != '%') {
        if (in_[start] == '-') {
            // The count is the caller's and lasts across several fills: five refusals are answered
            // by sending again, the sixth throws.
            if (++refused > resends)
                throw GdbError("the stub refused a packet " + std::to_string(resends) + " times");
            write_out(last_);
        } else if (in_[start] != '+') {
            throw GdbError("the stub sent " + shown(in_.substr(start, 1)) + " outside a packet");
        }
        ++start;
    }
    in_.erase(0, start);
}

std::optional<std::string> GdbRemote::packet()
{
    int refused = 0;
    for (;;) {
        take_acknowledgements(refused);
        // Its end, an escaped byte or a run-length's count never taken for '#'.
        std::size_t end = 1;
        // Steps two bytes over '}' or '*' and what follows. In "$x*#...", '#' is a count (35 - 29
        // = 6 more) and not the end. A step may land past the end of in_, which the next test
        // takes as incomplete.
        while (end < in_.size() && in_[end] != '#')
            end += in_[end] == '}' || in_[end] == '*' ? 2U : 1U;
        // Two checksum digits must follow '#'. For "$OK#9a" end is 3 and index 5 exists, so the
        // packet is whole and end + 3 = 6 bytes are erased below.
        if (in_.empty() || end + 2 >= in_.size()) {
            fill();
            continue;
        }
        const bool notification = in_[0] == '%';
        std::string raw = in_.substr(1, end - 1);
        const auto sum = hex_number(std::string_view(in_).substr(end + 1, 2));
        in_.erase(0, end + 3);
        // Passed over without a checksum test or an acknowledgement; the reply waited for is still
        // to come.
        if (notification)
            continue;
        const bool intact = sum && *sum == checksum(raw);
        // Without acknowledgements there is no '-' to ask for the packet again, so damage is
        // final.
        if (!intact && !acknowledging_)
            throw GdbError("a reply's checksum is wrong: " + shown(raw));
        if (!intact) {
            write_out("-");
            return std::nullopt;
        }
        owed_ = acknowledging_;
        return raw;
    }
}

std::string GdbRemote::reply()
{
    for (int damaged = 0;; ++damaged) {
        if (std::optional<std::string> raw = packet())
            return decoded(*raw);
        // damaged starts at 0, so the sixth damaged packet in a row throws.
        if (damaged == resends)
            throw GdbError("the stub's replies came damaged " + std::to_string(resends + 1) + " times");
    }
}

std::string GdbRemote::exchange(std::string_view command)
{
    send(command);
    return reply();
}

// what opens the error message. An answer that is returned is not empty, so transfer may read its
// front.
std::string GdbRemote::request(std::string_view command, std::string_view what)
{
    std::string answer = exchange(command);
    if (answer.empty())
        throw GdbError(std::string(what) + ": the stub does not support " + shown(command));
    if (is_error(answer))
        throw GdbError(std::string(what) + ": the stub answered " + answer);
    return answer;
}

StopReply GdbRemote::resume(std::string_view command)
{
    send(command);
    for (;;) {
        // Console output is 'O' and pairs of hex digits, so its length is odd; "OK" is even and
        // goes on to stop_reply, which rejects it. The odd length also rules out an empty answer
        // before front is read.
        const std::string answer = reply();
        // Console output, as hex; the process goes on once it is acknowledged.
        if (answer.size() % 2 == 1 && answer.front() == 'O') {
            acknowledge();
            continue;
        }
        // After a plain stop the acknowledgement stays owed and goes out with the next command.
        const StopReply stop = stop_reply(answer);
        // Nothing follows an end: the stub waits for its acknowledgement to exit.
        if (stop.kind != StopReply::Kind::Stopped)
            acknowledge();
        return stop;
    }
}

std::vector<std::string> GdbRemote::handshake()
{
    std::vector<std::string> features;
    const std::string offered = exchange("qSupported");
    for (std::size_t start = 0; start < offered.size();) {
        // The last feature has no ';' after it: find gives npos, and min brings that back to the
        // end.
        const std::size_t end = std::min(offered.find(';', start), offered.size());
        features.push_back(offered.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string &feature : features) {
        // The prefix is 11 characters and the size is hex: "1000" is 4096. A size that is
        // unreadable or below 64 leaves the default in place.
        if (feature.starts_with("PacketSize="))
            if (const auto size = hex_number(std::string_view(feature).substr(11)); size && *size >= 64)
                packet_size_ = *size;
    }
    // The "OK" is read while acknowledging_ is still true, so its '+' remains owed and goes out
    // before the next command; replies after it owe none.
    if (std::find(features.begin(), features.end(), "QStartNoAckMode+") != features.end() &&
        exchange("QStartNoAckMode") == "OK")
        acknowledging_ = false;
    return features;
}

std::string GdbRemote::transfer(std::string_view object, std::string_view annex)
{
    std::string whole;
    // Room for the reply's 'm' or 'l', its framing, and escapes.
    const std::size_t part = std::max<std::size_t>(packet_size_ / 2, 16);
    // What has arrived so far is the next offset, so a part shorter than asked for leaves no gap.
    // With the default packet size the first request ends in "0,c8"; if 200 bytes come, the next
    // ends in "c8,c8".
    for (;;) {
        const std::string command = "qXfer:" + std::string(object) + ":read:" + std::string(annex) + ":" +
                                    hex_of(whole.size()) + "," + hex_of(part);
        const std::string answer = request(command, "cannot read the " + std::string(object));
        if (answer.front() != 'm' && answer.front() != 'l')
            throw GdbError("the stub's reply to " + command + " is neither 'm' nor 'l': " + shown(answer));
        whole.append(answer, 1);
        if (answer.front() == 'l')
            return whole;
        // An 'm' with no data would leave the offset where it is, and the same request would
        // repeat without end.
        if (answer.size() == 1)
            throw GdbError("the stub's reply to " + command + " holds nothing and is not the last");
    }
}

// One request for the whole range, not split as in transfer: 16 bytes at 0x1000 are asked for as
// "m1000,10". A shorter answer is an error.
std::string GdbRemote::memory(std::uint64_t address, std::size_t size)
{
    std::string bytes = from_hex(
        request(hex_of(address, "m") + "," + hex_of(size), hex_of(address, "cannot read the memory at 0x")));
    if (bytes.size() != size)
        throw GdbError("the stub gave " + std::to_string(bytes.size()) + " bytes of the " +
                       std::to_string(size) + hex_of(address, " at 0x"));
    return bytes;
}

std::string GdbRemote::registers()
{
    return from_hex(request("g", "cannot read the registers"));
}

// The number is hex in the command and decimal in the message: register 33 is asked for as "p21".
std::string GdbRemote::register_bytes(unsigned number)
{
    return from_hex(request(hex_of(number, "p"), "cannot read register " + std::to_string(number)));
}

void GdbRemote::insert_breakpoint(std::uint64_t address, unsigned kind)
{
    const std::string answer = request("Z0," + hex_of(address) + "," + hex_of(kind),
                                       "cannot set a breakpoint at 0x" + hex_of(address));
    // request has already thrown on an empty or an error reply; anything else but "OK" is refused
    // here.
    if (answer != "OK")
        throw GdbError("the stub's reply to a breakpoint is " + shown(answer));
}
