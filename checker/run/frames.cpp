/*
 * Turns case results into length-prefixed frames and cuts a byte stream back into them. add_result
 * packs a result's fields into a body, which add_frame wraps; at the other end Inbox gathers
 * bytes, next cuts off a whole frame, and FrameReader takes its fields out. Numbers are copied in
 * the machine's own byte order, and fields carry no tags, so add_result and FrameReader::result
 * must keep the same order and types.
 */
#include "run/frames.h"

#include "run/signals.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void put_text(std::string &bytes, const std::string &text)
{
    put(bytes, static_cast<std::uint32_t>(text.size()));
    bytes += text;
}

} // namespace

void add_frame(std::string &out, Kind kind, const std::string &body)
{
    // The length counts the kind byte but not itself: a body of 4 bytes is announced as 5 and
    // takes 9 in all.
    put(out, static_cast<std::uint32_t>(body.size() + 1));
    out += static_cast<char>(kind);
    out += body;
}

void add_result(std::string &out, std::uint64_t position, const CaseResult &result)
{
    std::string body;
    put(body, position);
    // Bit 0 is passed and bit 1 not_run, as FrameReader::result tests them.
    put(body, static_cast<unsigned char>((result.passed ? 1U : 0U) | (result.not_run ? 2U : 0U)));
    put(body, result.seconds);
    put_text(body, result.line);
    put_text(body, result.junit);
    put_text(body, result.json);
    put_text(body, result.facts);
    add_frame(out, result_kind, body);
}

std::string FrameReader::text()
{
    const auto size = get<std::uint32_t>();
    std::string value(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return value;
}

CaseResult FrameReader::result(std::uint64_t &position)
{
    position = get<std::uint64_t>();
    CaseResult result;
    const auto state = get<unsigned char>();
    result.passed = (state & 1U) != 0;
    result.not_run = (state & 2U) != 0;
    result.seconds = get<double>();
    result.line = text();
    result.junit = text();
    result.json = text();
    result.facts = text();
    return result;
}

void Inbox::add(std::string_view bytes)
{
    // Moves or overwrites the bytes that frames from next still view, so those must be read before
    // this.
    bytes_.erase(0, taken_);
    taken_ = 0;
    bytes_ += bytes;
}

std::optional<FrameReader> Inbox::next(Kind &kind)
{
    std::uint32_t size = 0;
    const std::string_view rest = std::string_view(bytes_).substr(taken_);
    if (rest.size() < sizeof size)
        return std::nullopt;
    std::memcpy(&size, rest.data(), sizeof size);
    if (rest.size() - sizeof size < size)
        return std::nullopt;
    taken_ += sizeof size + size;
    FrameReader frame(rest.substr(sizeof size, size));
    kind = frame.get<Kind>();
    return frame;
}

std::optional<FrameReader> Inbox::read_next(int fd, Kind &kind)
{
    for (;;) {
        // Each frame's own bytes are taken first, so that none of the next is read ahead.
        if (auto frame = next(kind))
            return frame;
        std::uint32_t size = 0;
        const std::string_view rest = std::string_view(bytes_).substr(taken_);
        std::size_t whole = sizeof size; // its length first, then the rest of it
        if (rest.size() >= sizeof size) {
            std::memcpy(&size, rest.data(), sizeof size);
            whole += size;
        }
        // Never empty, since next found too little: with nothing held it asks for 4 bytes, then,
        // for a length of 5, for 9 - 4 = 5 more.
        std::string more(whole - rest.size(), '\0');
        if (!read_all(fd, more))
            return std::nullopt;
        add(more);
    }
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the
        // process.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_all(int fd, std::span<char> into)
{
    while (!into.empty()) {
        const ssize_t n = read(fd, into.data(), into.size());
        // An interrupted read is retried unless a stop was noted, so that a signal to stop ends
        // the wait.
        if (n < 0 && errno == EINTR && noted_stop() == 0)
            continue;
        if (n <= 0)
            return false;
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return true;
}
