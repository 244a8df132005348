// download_bench URL DEST [SHA256]: streams URL to DEST with the installer's own
// downloader and prints seconds, MiB/s, client CPU seconds and peak resident memory.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "installer/downloader.h"
#include "shared/blocking_wait.h"
#include "shared/cancellation.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_bench URL DEST [SHA256]\n");
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString dest = QString::fromLocal8Bit(argv[2]);
    std::optional<QString> expected;
    if (argc > 3) expected = QString::fromLocal8Bit(argv[3]);
    QElapsedTimer timer;
    timer.start();
    // Holds the byte count of the latest progress report, so the printed rate rests on the last
    // report made; with no report at all it stays 0.
    std::int64_t bytes = 0;
    const vantle::Cancellation never;
    // The callback writes to bytes by reference, which works because main waits here with its
    // locals alive. Nothing requests never, so the download is not cancelled from this side.
    vantle::blockingWait(vantle::downloadZip(
        url, dest, expected, [&](const vantle::DownloadProgress& p) { bytes = p.received; }, never));
    const double seconds = timer.nsecsElapsed() / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time are added, microseconds scaled to seconds: 1 s 500000 µs plus 0 s
    // 250000 µs gives 1.75.
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    std::printf("seconds=%.3f mib_per_s=%.1f cpu_s=%.3f peak_rss_mib=%.1f\n", seconds, bytes / 1048576.0 / seconds, cpu,
                usage.ru_maxrss / 1024.0);
    return 0;
}
