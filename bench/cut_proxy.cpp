// cut_proxy LISTEN_PORT UPSTREAM_PORT CUT_BYTES COUNT_FILE [RATE [DELAY_MS]]: a loopback
// TCP relay (TLS passes through untouched) that closes the first connection after CUT_BYTES
// bytes have gone downstream, as a dropped Wi-Fi would (-1: never), and relays every later
// one whole. With RATE (bytes per second) all connections together get no more than that
// downstream, as they would share one line; with DELAY_MS every byte reaches the other side
// that long after it arrived, each way (a round trip of twice that), as over a long line.
// What the server sends is read in whole blocks into a bounded buffer and let onto the line
// at RATE from there: reading the socket itself at RATE, a few kilobytes at a time, often
// found nothing to read while the rate allowed it, and a delayed line ran at half its rate.
// After each connection it rewrites COUNT_FILE with the bytes sent downstream in all. Runs
// until killed; the benchmark starts and stops it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from one side, due on the other at a time.
struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;
    size_t at = 0;
};

struct Pair {
    int client;
    int upstream;
    long long limit;  // bytes downstream before the cut; -1: none
    long long sent = 0;
    std::deque<Chunk> waiting{};  // read from the server, not yet on the line
    size_t waitingBytes = 0;
    std::deque<Chunk> down{}, up{};  // towards the client, towards the server
    bool upstreamEnded = false;      // nothing more comes from the server (or the cut came)
};

// What a connection may hold read from the server before it is on the line.
constexpr size_t kWaitingCap = 1 << 20;

// Moves up to allowed bytes from waiting onto the line, due after delay; gives how many.
size_t putOnLine(Pair& p, size_t allowed, Clock::time_point due) {
    size_t moved = 0;
    while (moved < allowed && !p.waiting.empty()) {
        Chunk& chunk = p.waiting.front();
        const size_t take = std::min(allowed - moved, chunk.bytes.size() - chunk.at);
        if (chunk.at == 0 && take == chunk.bytes.size()) {  // the whole block: moved, not copied
            chunk.due = due;
            p.down.push_back(std::move(chunk));
            p.waiting.pop_front();
            moved += take;
            continue;
        }
        const auto from = chunk.bytes.begin() + long(chunk.at);
        p.down.push_back({due, std::vector<char>(from, from + long(take))});
        chunk.at += take;
        moved += take;
        if (chunk.at == chunk.bytes.size()) p.waiting.pop_front();
    }
    p.waitingBytes -= moved;
    return moved;
}

// Writes what is due of queue to fd; false when fd failed.
bool flush(std::deque<Chunk>& queue, int fd, Clock::time_point now) {
    while (!queue.empty() && queue.front().due <= now) {
        Chunk& chunk = queue.front();
        const ssize_t n = ::write(fd, chunk.bytes.data() + chunk.at, chunk.bytes.size() - chunk.at);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        chunk.at += size_t(n);
        if (chunk.at < chunk.bytes.size()) return true;  // the socket is full: later
        queue.pop_front();
    }
    return true;
}

bool dueNow(const std::deque<Chunk>& queue, Clock::time_point now) {
    return !queue.empty() && queue.front().due <= now;
}

int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) return -1;
    return fd;
}

// Small writes go out at once: a relay that waits for acknowledgements adds their delay
// to every short response.
void sendAtOnce(int fd) {
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sendAtOnce(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 7) {
        std::fprintf(stderr, "usage: cut_proxy LISTEN_PORT UPSTREAM_PORT CUT_BYTES COUNT_FILE [RATE [DELAY_MS]]\n");
        return 2;
    }
    // The line's budget: refilled at RATE, at most 20 ms of it saved up.
    const double rate = argc >= 6 ? std::atof(argv[5]) : 0;
    const auto delay = std::chrono::microseconds(argc == 7 ? long(std::atof(argv[6]) * 1000) : 0);
    double budget = 0;
    auto refilled = Clock::now();
    const int listener = listenOn(std::atoi(argv[1]));
    if (listener < 0) return 1;
    const int upstreamPort = std::atoi(argv[2]);
    long long cut = std::atoll(argv[3]);
    long long total = 0;
    std::vector<Pair> pairs;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        auto now = Clock::now();
        if (rate > 0) {
            budget = std::min(budget + rate * std::chrono::duration<double>(now - refilled).count(), rate / 50);
            refilled = now;
        }
        // Wake for the line's budget while bytes wait for it, and for the next chunk that
        // comes due.
        int timeout = -1;
        for (const Pair& p : pairs) {
            if (!p.waiting.empty()) timeout = timeout < 0 ? 1 : std::min(timeout, 1);
            for (const std::deque<Chunk>* queue : {&p.down, &p.up})
                if (!queue->empty()) {
                    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(queue->front().due - now).count();
                    const int ms = int(std::max<long long>(0, wait));
                    timeout = timeout < 0 ? ms : std::min(timeout, ms);
                }
        }
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, short(POLLIN | (dueNow(p.down, now) ? POLLOUT : 0)), 0});
            fds.push_back({p.upstream,
                           short((!p.upstreamEnded && p.waitingBytes < kWaitingCap ? POLLIN : 0) |
                                 (dueNow(p.up, now) ? POLLOUT : 0)),
                           0});
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) return 1;
        now = Clock::now();
        if (fds[0].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            const int upstream = client >= 0 ? connectTo(upstreamPort) : -1;
            if (upstream >= 0) {
                sendAtOnce(client);
                for (const int fd : {client, upstream}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                pairs.push_back({client, upstream, cut});
                cut = -1;  // only the first connection is cut
            } else if (client >= 0) {
                ::close(client);
            }
        }
        // Only the pairs that were polled: one accepted just now has no events yet.
        for (size_t i = 0; i < (fds.size() - 1) / 2; ++i) {
            Pair& p = pairs[i];
            const pollfd& from = fds[1 + 2 * i];
            const pollfd& back = fds[2 + 2 * i];
            bool done = false;
            if (from.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(p.client, buffer.data(), buffer.size());
                if (n > 0)
                    p.up.push_back({now + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    done = true;  // the client went away
            }
            if (!done && !p.upstreamEnded && (back.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::read(p.upstream, buffer.data(), buffer.size());
                if (n > 0 && p.limit >= 0 && p.sent + n > p.limit) n = p.limit - p.sent;
                if (n > 0) {
                    p.waiting.push_back({now, std::vector<char>(buffer.begin(), buffer.begin() + n)});
                    p.waitingBytes += size_t(n);
                    p.sent += n;
                    total += n;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (p.limit >= 0 && p.sent >= p.limit))
                    p.upstreamEnded = true;
            }
            // What is left of the line's budget once the pairs before had their share.
            if (!done) {
                const size_t allowed = rate > 0 ? size_t(std::max(budget, 0.0)) : p.waitingBytes;
                const size_t moved = putOnLine(p, allowed, now + delay);
                if (rate > 0) budget -= double(moved);
            }
            if (!done) done = !flush(p.down, p.client, now) || !flush(p.up, p.upstream, now);
            // Ended once what the server sent has all gone out (a cut: what came before it).
            if (!done) done = p.upstreamEnded && p.waiting.empty() && p.down.empty();
            if (done) {
                ::close(p.client);
                ::close(p.upstream);
                pairs.erase(pairs.begin() + long(i));
                if (FILE* out = std::fopen(argv[4], "w")) {
                    std::fprintf(out, "%lld\n", total);
                    std::fclose(out);
                }
                break;  // the poll set no longer matches; poll again
            }
        }
    }
}
