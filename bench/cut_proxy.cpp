// cut_proxy LISTEN_PORT UPSTREAM_PORT CUT_BYTES COUNT_FILE [RATE]: a loopback TCP relay (TLS
// passes through untouched) that closes the first connection after CUT_BYTES bytes have
// gone downstream, as a dropped Wi-Fi would (-1: never), and relays every later one whole.
// With RATE (bytes per second) all connections together get no more than that downstream,
// as they would share one line. After each connection it rewrites COUNT_FILE with the
// bytes sent downstream in all. Runs until killed; the benchmark starts and stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Pair {
    int client;
    int upstream;
    long long limit;  // bytes downstream before the cut; -1: none
    long long sent = 0;
};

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
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: cut_proxy LISTEN_PORT UPSTREAM_PORT CUT_BYTES COUNT_FILE [RATE]\n");
        return 2;
    }
    // The line's budget: refilled at RATE, at most 20 ms of it saved up.
    const double rate = argc == 6 ? std::atof(argv[5]) : 0;
    double budget = 0;
    auto refilled = std::chrono::steady_clock::now();
    const int listener = listenOn(std::atoi(argv[1]));
    if (listener < 0) return 1;
    const int upstreamPort = std::atoi(argv[2]);
    long long cut = std::atoll(argv[3]);
    long long total = 0;
    std::vector<Pair> pairs;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        if (rate > 0) {
            const auto now = std::chrono::steady_clock::now();
            budget = std::min(budget + rate * std::chrono::duration<double>(now - refilled).count(), rate / 50);
            refilled = now;
        }
        const bool mayRead = rate <= 0 || budget >= 1;
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Pair& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.upstream, short(mayRead ? POLLIN : 0), 0});
        }
        if (::poll(fds.data(), fds.size(), mayRead ? -1 : 1) < 0) return 1;
        if (fds[0].revents & POLLIN) {
            const int client = ::accept(listener, nullptr, nullptr);
            const int upstream = client >= 0 ? connectTo(upstreamPort) : -1;
            if (upstream >= 0) {
                sendAtOnce(client);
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
                done = n <= 0 || ::write(p.upstream, buffer.data(), size_t(n)) != n;
            }
            // What is left of the line's budget once the pairs before had their share.
            const size_t allowed = rate > 0 ? std::min(buffer.size(), size_t(std::max(budget, 0.0))) : buffer.size();
            if (!done && allowed > 0 && (back.revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = ::read(p.upstream, buffer.data(), allowed);
                if (n > 0 && rate > 0) budget -= double(n);
                if (n > 0 && p.limit >= 0 && p.sent + n > p.limit) n = p.limit - p.sent;
                if (n > 0 && ::write(p.client, buffer.data(), size_t(n)) == n) {
                    p.sent += n;
                    total += n;
                }
                done = n <= 0 || (p.limit >= 0 && p.sent >= p.limit);
            }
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
