// Length-prefixed frames over a pipe, as two of our processes speak to each
// other: four bytes of length (big-endian), then that many bytes of UTF-8
// JSON. Reads and writes wait with the interpreter lock released; given a
// deadline, a wait past it ends in TimedOut (a writer with a deadline has its
// end of the pipe non-blocking).
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <unistd.h>

#include <pybind11/pybind11.h>

namespace pycore {

namespace py = pybind11;

// A frame that cannot be read: its length is above the bound, or the pipe
// ended inside it.
struct BadFrame {
    std::string what;
    std::uint32_t length;  // the bytes of the frame, not read
};

// The pipe ended (its other end is closed, or it failed).
struct PipeEnded {};

// The other end neither gave nor took anything before the deadline.
struct TimedOut {};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

namespace detail {

// Waits (without the interpreter lock) until `fd` is ready for `events` or
// the deadline passes (TimedOut); at once without a deadline.
inline void wait_ready(int fd, short events, const Deadline &deadline) {
    if (!deadline) return;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw TimedOut{};
        pollfd p{fd, events, 0};
        int r;
        {
            py::gil_scoped_release unlocked;
            r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw PipeEnded{};
        if (r > 0) return;  // ready, or ended: the read or write tells which
    }
}

// Reads exactly n bytes; false when the pipe ends before the first one
// (only when `at_start`), PipeEnded or BadFrame otherwise.
inline bool read_exact(int fd, char *into, std::size_t n, bool at_start, const Deadline &deadline = {}) {
    std::size_t got = 0;
    while (got < n) {
        wait_ready(fd, POLLIN, deadline);
        ssize_t r;
        {
            py::gil_scoped_release unlocked;
            r = ::read(fd, into + got, n - got);
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw PipeEnded{};
        if (r == 0) {
            if (got == 0 && at_start) return false;
            throw PipeEnded{};
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace detail

// The next frame's bytes; nullopt when the pipe ends between frames.
inline std::optional<std::string> read_frame(int fd, std::uint32_t most, const Deadline &deadline = {}) {
    unsigned char head[4];
    if (!detail::read_exact(fd, reinterpret_cast<char *>(head), 4, true, deadline)) return std::nullopt;
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    if (length > most)
        throw BadFrame{"a frame of " + std::to_string(length) + " bytes, above the bound of " +
                       std::to_string(most), length};
    std::string body(length, '\0');
    detail::read_exact(fd, body.data(), length, false, deadline);
    return body;
}

// Writes one frame whole; PipeEnded when the other end is gone.
inline void write_frame(int fd, const std::string &body, const Deadline &deadline = {}) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string whole;
    whole.reserve(body.size() + 4);
    whole.push_back(static_cast<char>(length >> 24));
    whole.push_back(static_cast<char>(length >> 16));
    whole.push_back(static_cast<char>(length >> 8));
    whole.push_back(static_cast<char>(length));
    whole += body;
    std::size_t sent = 0;
    while (sent < whole.size()) {
        detail::wait_ready(fd, POLLOUT, deadline);
        ssize_t w;
        {
            py::gil_scoped_release unlocked;
            w = ::write(fd, whole.data() + sent, whole.size() - sent);
        }
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (w <= 0) throw PipeEnded{};
        sent += static_cast<std::size_t>(w);
    }
}

}  // namespace pycore
