// download_floor URL OUT CA_FILE: the least a download that is written and hashed can
// cost here — libcurl's easy interface, the body copied into reused buffers and written
// and hashed on a second thread, nothing else. The benchmark sets the installer's
// download phase against it, so a figure shows what the machine allows (both cores are
// busy with the server and the client already) apart from what the installer adds.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBlock = 512 * 1024;

struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<char>> queue;
    std::vector<std::vector<char>> free;
    std::vector<char> pending;
    bool ended = false;
    bool failed = false;
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;

    void handOver() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !free.empty(); });
        queue.push_back(std::move(pending));
        pending = std::move(free.back());
        free.pop_back();
        lock.unlock();
        changed.notify_all();
    }

    void drain() {
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || ended; });
                if (queue.empty()) return;
                block = std::move(queue.front());
                queue.pop_front();
            }
            if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) failed = true;
            EVP_DigestUpdate(digest, block.data(), block.size());
            block.clear();
            {
                std::lock_guard lock(mutex);
                free.push_back(std::move(block));
            }
            changed.notify_all();
        }
    }
};

size_t onBody(char* data, size_t, size_t size, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->pending.insert(sink->pending.end(), data, data + size);
    if (sink->pending.size() >= kBlock) sink->handOver();
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download_floor URL OUT CA_FILE\n");
        return 2;
    }
    Sink sink;
    sink.fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    sink.digest = EVP_MD_CTX_new();
    if (sink.fd < 0 || !sink.digest || EVP_DigestInit_ex(sink.digest, EVP_sha256(), nullptr) != 1) return 1;
    for (int i = 0; i < 8; ++i) {
        sink.free.emplace_back();
        sink.free.back().reserve(2 * kBlock);
    }
    sink.pending.reserve(2 * kBlock);
    std::thread writer([&] { sink.drain(); });

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
    curl_easy_setopt(easy, CURLOPT_CAINFO, argv[3]);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(kBlock));
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);

    {
        std::lock_guard lock(sink.mutex);
        sink.queue.push_back(std::move(sink.pending));
        sink.ended = true;
    }
    sink.changed.notify_all();
    writer.join();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sink.digest, digest, &length);
    EVP_MD_CTX_free(sink.digest);
    if (result != CURLE_OK) std::fprintf(stderr, "download_floor: %s\n", curl_easy_strerror(result));
    return result == CURLE_OK && !sink.failed && ::close(sink.fd) == 0 ? 0 : 1;
}
