// The connection's keep-alive: a ping every PING_INTERVAL seconds; the
// connection fails ("keepalive ping timeout", code 1011) when no pong has come
// and the peer has taken none of our waiting bytes for PING_TIMEOUT seconds.
//
// The library's own keep-alive counts the timeout from the moment the ping is
// written. During an output flood the ping queues behind the transport's
// buffer, our socket's send buffer, the peer's receive buffer and its reader:
// a peer that reads steadily but slowly reaches it only after all of that, and
// the connection would end while the peer reads. Here, each time the peer
// takes bytes that were waiting for it, or the pong of one of the outbox's
// read receipts comes (the peer has read the output sent before it), the
// timeout starts again. A peer that takes nothing (it reads nothing, so its
// window stays closed, or nothing of ours waits for it) gets no more time
// than the library would give it.
#include <algorithm>

#include "kernel/kernel.hpp"

#ifdef __linux__
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_acked and tcpi_notsent_bytes
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstddef>
#endif

namespace kernel {

namespace {

// What waits on our side of the connection at one moment.
struct Backlog {
    long long buffered = 0;  // bytes in the transport's write buffer
    bool tcp = false;        // the two counters below were read
    unsigned long long acked = 0;    // bytes the peer acknowledged so far
    unsigned long long notsent = 0;  // bytes in the socket's queue not sent yet
};

Backlog read_backlog(const py::object &transport, [[maybe_unused]] int fd) {
    Backlog b;
    b.buffered = transport.attr("get_write_buffer_size")().cast<long long>();
#ifdef __linux__
    if (fd >= 0) {
        tcp_info info{};
        socklen_t size = sizeof info;
        const socklen_t needed = offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= needed) {
            b.tcp = true;
            b.acked = info.tcpi_bytes_acked;
            b.notsent = info.tcpi_notsent_bytes;
        }
    }
#endif
    return b;
}

// True when the peer took bytes between two readings that were waiting for
// it at the first: the transport's buffer shrank, or the peer acknowledged
// more while bytes sat unsent (its window, not our writing, held them back).
// Bytes that go out at once to an open window prove nothing: a peer that has
// stopped reading still acknowledges them until its receive buffer is full.
bool peer_took_bytes(const Backlog &before, const Backlog &after) {
    if (before.buffered > 0 && after.buffered < before.buffered) return true;
    return before.tcp && after.tcp && after.acked > before.acked && (before.notsent > 0 || before.buffered > 0);
}

// Retrieves the outcome of a finished task or future (so that asyncio does not
// report it as never retrieved) or cancels it.
void settle(const py::object &future) {
    if (!future || future.is_none()) return;
    if (!future.attr("done")().cast<bool>()) {
        future.attr("cancel")();
        return;
    }
    if (!future.attr("cancelled")().cast<bool>()) future.attr("exception")();
}

// Fails the connection as the library's keep-alive does: a close frame with
// 1011 after whatever is already queued, then the socket is dropped once the
// close timeout has passed without the connection ending (a peer that reads
// nothing never sees that frame).
Task<void> fail_connection(py::object websocket, py::object closed) {
    State &st = state();
    py::object protocol = websocket.attr("protocol");
    py::object open = py::module_::import("websockets.protocol").attr("State").attr("OPEN");
    py::object now = protocol.attr("state");
    if (now.is(open)) {
        protocol.attr("fail")(1011, "keepalive ping timeout");
        websocket.attr("send_data")();
    }
    py::object close_timeout = websocket.attr("close_timeout");
    if (!close_timeout.is_none()) {
        py::list waited;
        waited.append(closed);
        py::object waiting = st.asyncio.attr("wait")(waited, py::arg("timeout") = close_timeout);
        co_await waiting;
    }
    if (!closed.attr("done")().cast<bool>()) websocket.attr("transport").attr("abort")();
}

Task<void> ping_until_closed(py::object self, py::object websocket, double interval, double timeout) {
    State &st = state();
    py::object loop = pycore::get_running_loop();
    py::object transport = websocket.attr("transport");
    int fd = -1;
    py::object sock = transport.attr("get_extra_info")("socket");
    if (!sock.is_none()) fd = sock.attr("fileno")().cast<int>();
    py::object wait = st.asyncio.attr("wait");
    py::object first_completed = st.asyncio.attr("FIRST_COMPLETED");
    // Ends when the connection does, however it ends.
    py::object closed = st.create_task(websocket.attr("wait_closed")());
    const double step = std::clamp(timeout / 20.0, 0.05, 1.0);
    double latency = 0.0;
    while (true) {
        {
            py::list waited;
            waited.append(closed);
            py::object waiting = wait(waited, py::arg("timeout") = std::max(interval - latency, 0.0));
            co_await waiting;
        }
        if (closed.attr("done")().cast<bool>()) co_return;

        // The ping is written (and its write drained) by a task of its own:
        // a flood can hold it in the transport's buffer, and the timeout runs
        // from here.
        py::object ping = st.create_task(websocket.attr("ping")());
        py::object pong;  // the future of the pong once the ping is written
        double deadline = loop.attr("time")().cast<double>() + timeout;
        Backlog last = read_backlog(transport, fd);
        long long receipts = read_receipts(self);
        bool failed = false;
        while (true) {
            py::list waited;
            waited.append(pong ? pong : ping);
            waited.append(closed);
            py::object waiting = wait(waited, py::arg("timeout") = step, py::arg("return_when") = first_completed);
            co_await waiting;
            if (closed.attr("done")().cast<bool>()) {
                settle(ping);
                co_return;
            }
            if (!pong && ping.attr("done")().cast<bool>()) {
                if (ping.attr("cancelled")().cast<bool>() || !ping.attr("exception")().is_none()) co_return;
                pong = ping.attr("result")();
            }
            if (pong && pong.attr("done")().cast<bool>()) {
                if (pong.attr("cancelled")().cast<bool>() || !pong.attr("exception")().is_none()) co_return;
                latency = pong.attr("result")().cast<double>();
                break;
            }
            const double now = loop.attr("time")().cast<double>();
            Backlog current = read_backlog(transport, fd);
            const long long receipts_now = read_receipts(self);
            if (peer_took_bytes(last, current) || receipts_now > receipts) deadline = now + timeout;
            last = current;
            receipts = receipts_now;
            if (now >= deadline) {
                failed = true;
                break;
            }
        }
        if (failed) {
            settle(ping);
            Task<void> failing = fail_connection(websocket, closed);
            co_await std::move(failing);
            co_return;
        }
    }
}

}  // namespace

Task<void> keep_alive(py::object self, py::object websocket, double interval, double timeout) {
    State &st = state();
    try {
        Task<void> pinging = ping_until_closed(self, websocket, interval, timeout);
        co_await std::move(pinging);
    } catch (py::error_already_set &e) {
        // The process is ending (the loop cancels what is left once the
        // kernel has disconnected, which may come just before the keep-alive
        // has seen the connection end): the keep-alive simply stops.
        if (!e.matches(st.CancelledError)) throw;
    }
}

}  // namespace kernel
