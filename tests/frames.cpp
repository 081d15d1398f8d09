// The frames between the parent and its workers, however the channel cuts them: a result
// comes back field for field, frames in the order sent, none taken before it is whole.
#include "run/frames.h"
#include "run/process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

namespace {

std::string every_byte()
{
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    return all;
}

// Three frames as a worker sends them: a result with every field set, an empty-bodied
// frame and a result whose texts hold every byte value.
struct Sent {
    Kind kind;
    std::uint64_t position;
    CaseResult result;
};

const std::vector<Sent> &frames_sent()
{
    static const std::vector<Sent> frames = {
        {result_kind, 7, {false, true, 1.5, "line", "<junit/>", "{\"json\": 1}", "facts"}},
        {ready_kind, 0, {}},
        {result_kind, 1ULL << 40, {true, false, 0, every_byte(), "", every_byte(), ""}},
    };
    return frames;
}

std::string sent()
{
    std::string out;
    for (const Sent &frame : frames_sent())
        if (frame.kind == result_kind)
            add_result(out, frame.position, frame.result);
        else
            add_frame(out, frame.kind, "");
    return out;
}

// A frame as text, field for field, for comparing.
std::string shown(Kind kind, std::uint64_t position, const CaseResult &r)
{
    return std::to_string(kind) + " " + std::to_string(position) + " " + (r.passed ? "passed" : "") +
           (r.not_run ? "not run" : "") + " " + std::to_string(r.seconds) + " [" + r.line + "] [" + r.junit +
           "] [" + r.json + "] [" + r.facts + "]";
}

void expect_as_sent(const std::vector<std::pair<Kind, std::string>> &seen)
{
    std::vector<std::string> want;
    for (const Sent &frame : frames_sent())
        want.push_back(shown(frame.kind, frame.position, frame.result));
    std::vector<std::string> got;
    for (const auto &[kind, body] : seen) {
        std::uint64_t position = 0;
        FrameReader frame(body);
        const CaseResult result = kind == result_kind ? frame.result(position) : CaseResult{};
        got.push_back(shown(kind, position, result) + (frame.rest().empty() ? "" : " and more"));
    }
    EXPECT_EQ(got, want);
}

std::vector<std::pair<Kind, std::string>> taken(Inbox &inbox)
{
    std::vector<std::pair<Kind, std::string>> seen;
    Kind kind{};
    while (std::optional<FrameReader> frame = inbox.next(kind))
        seen.emplace_back(kind, std::string(frame->rest()));
    return seen;
}

// Cut in two at every byte: nothing comes out of the first part that is not whole.
TEST(Frames, CutAnywhere)
{
    const std::string bytes = sent();
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        Inbox inbox;
        inbox.add(std::string_view(bytes).substr(0, cut));
        std::vector<std::pair<Kind, std::string>> seen = taken(inbox);
        inbox.add(std::string_view(bytes).substr(cut));
        for (auto &frame : taken(inbox))
            seen.push_back(std::move(frame));
        SCOPED_TRACE("cut at " + std::to_string(cut));
        expect_as_sent(seen);
    }
}

// Read from a channel written a byte at a time, frame by frame, reading none ahead.
TEST(Frames, ReadFromAChannelByteByByte)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const Fd reader(ends[0]);
    Fd writer(ends[1]);
    const std::string bytes = sent();
    std::thread feeder([&] {
        for (const char byte : bytes)
            ASSERT_TRUE(send_all(writer.get(), std::string_view(&byte, 1)));
        writer.reset();
    });
    Inbox inbox;
    std::vector<std::pair<Kind, std::string>> seen;
    Kind kind{};
    while (std::optional<FrameReader> frame = inbox.read_next(reader.get(), kind))
        seen.emplace_back(kind, std::string(frame->rest()));
    feeder.join();
    expect_as_sent(seen);
}

} // namespace
