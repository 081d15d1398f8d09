// What the parent and its workers say to each other on a worker's channel. The parent sends
// tasks (runs of case positions); a worker sends frames back, each its length (4 bytes),
// its kind and its contents. An isolated worker's first process sends a started frame with
// the worker's pid, and the worker a ready frame once it is set up; either sends an
// unavailable frame where it cannot be isolated. The frames come from the checker's own
// workers, so they are read as written.
#pragma once

#include "run/pool.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum Kind : unsigned char {
    result_kind,
    error_kind,
    interrupted_kind,
    started_kind,
    ready_kind,
    unavailable_kind
};

struct Task {
    std::uint64_t first;
    std::uint64_t count;
};

template <typename T>
void put(std::string &bytes, T value)
{
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes.append(raw, sizeof value);
}

// One frame of kind with body, appended to out.
void add_frame(std::string &out, Kind kind, const std::string &body);
// A result's frame.
void add_result(std::string &out, std::uint64_t position, const CaseResult &result);

// Reads a frame's fields in order.
class FrameReader {
  public:
    explicit FrameReader(std::string_view frame) : rest_(frame) {}
    template <typename T>
    [[nodiscard]] T get()
    {
        T value{};
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return value;
    }
    std::string text();
    // A result frame's result, after its kind, and its position.
    CaseResult result(std::uint64_t &position);
    [[nodiscard]] std::string_view rest() const
    {
        return rest_;
    }

  private:
    std::string_view rest_;
};

// What a worker has sent and is not taken yet, cut into frames.
class Inbox {
  public:
    void add(std::string_view bytes);
    // The next whole frame, its kind read already; its bytes last until the next add.
    std::optional<FrameReader> next(Kind &kind);
    // Reads from fd until a frame is whole; nothing at the end of the stream or on an error.
    std::optional<FrameReader> read_next(int fd, Kind &kind);

  private:
    std::string bytes_;
    std::size_t taken_ = 0;
};

// Sends all of bytes; false where the other end is gone.
bool send_all(int fd, std::string_view bytes);
// Reads exactly the size of into; false at the end of the stream, on an error or a stop.
bool read_all(int fd, std::span<char> into);
