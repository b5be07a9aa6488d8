// The readiness wait and the port probe: readiness is a TCP connection that
// the server's port accepts, nothing the server writes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "procwarden/procwarden.hpp"

namespace procwarden {

namespace {

// /proc/net/tcp and tcp6 of the launcher's network namespace.
const char *const TCP_TABLES[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// The 32-bit word of four address bytes in network order.
uint32_t network_word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether a local address of a table line (its 32-bit words as the kernel
// prints them, in hexadecimal) takes connections to 127.0.0.1: 127.0.0.1, any
// address, or their IPv6 forms.
bool takes_loopback(const std::string &hex) {
    std::vector<uint32_t> words;
    for (size_t at = 0; at + 8 <= hex.size(); at += 8) {
        words.push_back(uint32_t(std::strtoul(hex.substr(at, 8).c_str(), nullptr, 16)));
    }
    const uint32_t loopback = network_word(127, 0, 0, 1);
    if (words.size() == 1) return words[0] == loopback || words[0] == 0;
    if (words.size() != 4 || words[0] != 0 || words[1] != 0) return false;
    if (words[2] == 0 && words[3] == 0) return true;                        // ::
    return words[2] == network_word(0, 0, 0xFF, 0xFF) && words[3] == loopback;  // ::ffff:127.0.0.1
}

// The inodes of the listening sockets on `port` that take connections to
// 127.0.0.1; empty when no table can be read.
std::optional<std::set<std::string>> loopback_listeners(long port) {
    std::set<std::string> inodes;
    bool read_one = false;
    for (const char *table : TCP_TABLES) {
        std::ifstream file(table);
        if (!file) continue;
        read_one = true;
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            auto colon = local.find(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            if (takes_loopback(local.substr(0, colon))) inodes.insert("socket:[" + inode + "]");
        }
    }
    if (!read_one) return std::nullopt;
    return inodes;
}

// Whether one of `pids` holds one of `sockets`; empty when a process's
// descriptors cannot be read.
std::optional<bool> held_by(const std::vector<long> &pids, const std::set<std::string> &sockets) {
    namespace fs = std::filesystem;
    for (long pid : pids) {
        std::error_code ec;
        fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) continue;  // ended meanwhile
            return std::nullopt;
        }
        for (const fs::directory_entry &entry : it) {
            std::error_code link_ec;
            fs::path target = fs::read_symlink(entry.path(), link_ec);
            if (!link_ec && sockets.count(target.string())) return true;
        }
    }
    return false;
}

}  // namespace

bool listeners_are_known() {
    py::gil_scoped_release nogil;
    std::error_code ec;
    return std::filesystem::exists(TCP_TABLES[0], ec);
}

Listener listener_of(py::object self, py::handle process) {
    int overflow = 0;
    const long port = PyLong_AsLongAndOverflow(py::int_(self.attr("port")).ptr(), &overflow);
    if (port == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || port < 0 || port > 65535) return Listener::none;
    py::object group = self.attr("_process_group");
    const long group_id = group.is_none() ? -1 : group.cast<long>();
    const long child = process.attr("pid").cast<long>();

    py::gil_scoped_release nogil;
    std::optional<std::set<std::string>> sockets = loopback_listeners(port);
    if (!sockets) return Listener::unknown;
    if (sockets->empty()) return Listener::none;
    std::vector<long> members{child};
    if (group_id >= 0) {
        std::optional<std::vector<long>> in_group = group_members(group_id, false);
        if (!in_group) return Listener::unknown;
        members = *in_group;
    }
    std::optional<bool> ours = held_by(members, *sockets);
    if (!ours) return Listener::unknown;
    return *ours ? Listener::ours : Listener::other;
}

// The deadline runs on the monotonic clock: a change of the wall clock during
// the wait neither ends it early nor stretches it. The child is the one held
// when the wait began: a stop from another thread (or a start replacing it)
// ends the wait as soon as the stop begins, a readiness seen meanwhile
// included. A port that accepts counts only when it is the child's own
// listener that accepts, where the system tells whose it is.
bool wait_for_ready(py::object self) {
    py::object process = self.attr("_process");
    if (process.is_none()) return false;
    py::object time = global("time");
    py::object monotonic = time.attr("monotonic");
    py::object sleep = time.attr("sleep");
    const double timeout = py::float_(self.attr("timeout")).cast<double>();
    const double started = monotonic().cast<double>();
    while (monotonic().cast<double>() - started < timeout) {
        if (stopped_meanwhile(self, process)) return false;
        if (truth_of(self.attr("_is_port_in_use")())) {
            Listener listener = listener_of(self, process);
            if (listener == Listener::ours || listener == Listener::unknown) return !stopped_meanwhile(self, process);
        }
        if (child_exited(process)) return false;
        sleep(READY_POLL_INTERVAL);
    }
    return false;
}

// Only a failure to create the socket escapes; every error of the connection
// attempt means "not ready", a port outside 0-65535 included (the socket
// refuses it with OverflowError). Nothing is sent.
bool is_port_in_use(py::object self) {
    py::object socket = global("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    bool connected = false;
    std::exception_ptr error;
    try {
        sock.attr("settimeout")(PROBE_TIMEOUT);
        sock.attr("connect")(py::make_tuple("localhost", self.attr("port")));
        connected = true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_OverflowError)) error = std::current_exception();
    }
    sock.attr("close")();
    if (error) std::rethrow_exception(error);
    return connected;
}

}  // namespace procwarden
