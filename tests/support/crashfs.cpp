// crashfs MOUNTPOINT: a file system for crash tests, in memory. It keeps what was written
// apart from what was made durable, the way a disk without a battery does: a file's bytes
// and mode once the file is flushed (fsync), a folder's entries once the folder is
// flushed. A link's target is durable with the entry naming it. At a cut ("power cut"),
// the program whose call reached the chosen persistence point is killed with its whole
// process group and everything not durable is dropped; the file system then serves what a
// machine would find after the reboot.
//
// Persistence points, counted from the last "arm": each flush of a file or folder, rename
// (a swap included), removal of a file or folder. A cut at point N lets the N-th one
// happen, then cuts.
//
// Control, through the file "/.crashfs" (not listed): write one command
//   "sync"       everything durable now (a setup's starting state)
//   "snapshot"   keep the whole state; "restore" puts it back (each cut's run starts there)
//   "arm N"      count points from 0 and cut at the N-th (0: count only); after the cut
//                only what was flushed is there
//   "arm N meta" the same, but every folder change made before the cut is there too (a
//                file system that commits its journal on its own), file bytes still only
//                as flushed: a name can lead to bytes that never reached the disk
// and read "points P cuts C": the points counted since the last arm and the cuts made.
// Single-threaded; for tests on loopback only, never for real data.
// Built on Linux only (FUSE, renameat2's flags).
#ifdef __linux__
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kControl[] = "/.crashfs";

enum class Type { file, folder, link };

struct Attributes {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{};
};

struct Node {
    Type type = Type::file;
    Attributes live;
    std::string data;  // a file's bytes, a link's target
    std::map<std::string, std::uint64_t> entries;
    // What a reboot finds.
    Attributes durable;
    std::string durableData;
    std::map<std::string, std::uint64_t> durableEntries;
};

struct State {
    std::map<std::uint64_t, Node> nodes;
    std::uint64_t next = 2;
};

State state;
std::optional<State> kept;
long points = 0;
long cutAt = 0;
bool metadataPersists = false;
long cuts = 0;
pid_t deadGroup = 0;

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// Calls from the program a cut killed, still queued, must not change the rebooted state.
bool fromTheDead() {
    if (deadGroup == 0) return false;
    const pid_t caller = fuse_get_context()->pid;
    if (caller <= 0) return false;
    const pid_t group = ::getpgid(caller);
    return group < 0 || group == deadGroup;
}

void makeDurable(Node& node) {
    node.durable = node.live;
    if (node.type == Type::file) node.durableData = node.data;
    if (node.type == Type::folder) node.durableEntries = node.entries;
}

void cut() {
    const pid_t caller = fuse_get_context()->pid;
    const pid_t group = caller > 0 ? ::getpgid(caller) : -1;
    // Never the test's own group, nor ours.
    if (group > 0 && group != ::getpgid(0)) {
        ::kill(-group, SIGKILL);
        deadGroup = group;
    }
    for (auto& [ino, node] : state.nodes) {
        if (metadataPersists && node.type != Type::file) continue;  // folders and links as they stand
        node.live = node.durable;
        if (node.type == Type::file) node.data = node.durableData;
        if (node.type == Type::folder) node.entries = node.durableEntries;
    }
    ++cuts;
    cutAt = 0;
}

// CRASHFS_TRACE in the environment: each point on standard error, to find one by number.
const bool tracing = std::getenv("CRASHFS_TRACE") != nullptr;

// One persistence point, after its change; true when the cut came with it.
bool point(const char* what, const char* path) {
    ++points;
    if (tracing) std::fprintf(stderr, "crashfs point %ld: %s %s\n", points, what, path ? path : "(open file)");
    if (cutAt == 0 || points != cutAt) return false;
    cut();
    return true;
}

std::vector<std::string> partsOf(const char* path) {
    std::vector<std::string> parts;
    std::string part;
    if (!path) path = "";
    for (const char* c = path; *c; ++c) {
        if (*c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += *c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The node at path (links inside are the kernel's to follow), or a negative errno.
long long find(const char* path) {
    if (!path) return -ENOENT;  // an open file since removed: reached by its handle only
    std::uint64_t at = 1;
    for (const std::string& part : partsOf(path)) {
        Node& node = state.nodes.at(at);
        if (node.type != Type::folder) return -ENOTDIR;
        const auto entry = node.entries.find(part);
        if (entry == node.entries.end()) return -ENOENT;
        at = entry->second;
    }
    return (long long)at;
}

// The folder holding path and path's last name.
long long parentOf(const char* path, std::string* name) {
    std::vector<std::string> parts = partsOf(path);
    if (parts.empty()) return -EBUSY;
    *name = parts.back();
    std::string parent = "/";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "/";
    const long long folder = find(parent.c_str());
    if (folder < 0) return folder;
    if (state.nodes.at(std::uint64_t(folder)).type != Type::folder) return -ENOTDIR;
    return folder;
}

std::uint64_t made(Type type, mode_t mode, std::string data = {}) {
    const std::uint64_t ino = state.next++;
    Node& node = state.nodes[ino];
    node.type = type;
    node.live.mode = mode & 07777;
    node.live.uid = fuse_get_context()->uid;
    node.live.gid = fuse_get_context()->gid;
    node.live.mtime = now();
    node.data = std::move(data);
    // A new node's entry may become durable before the node is flushed: it is then found
    // empty, as made. A link's target is written with it.
    node.durable = node.live;
    if (type == Type::link) node.durableData = node.data;
    return ino;
}

int addEntry(const char* path, Type type, mode_t mode, std::string data, std::uint64_t* ino) {
    if (fromTheDead()) return -EIO;
    std::string name;
    const long long folder = parentOf(path, &name);
    if (folder < 0) return int(folder);
    Node& parent = state.nodes.at(std::uint64_t(folder));
    if (parent.entries.count(name)) return -EEXIST;
    *ino = made(type, mode, std::move(data));
    state.nodes.at(std::uint64_t(folder)).entries[name] = *ino;
    state.nodes.at(std::uint64_t(folder)).live.mtime = now();
    return 0;
}

int getattrOf(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof(*st));
    if (std::strcmp(path, kControl) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_size = 64;
        st->st_ino = 0x7fffffff;
        return 0;
    }
    if (fromTheDead()) return -EIO;
    const long long at = find(path);
    if (at < 0) return int(at);
    const Node& node = state.nodes.at(std::uint64_t(at));
    const mode_t type = node.type == Type::folder ? S_IFDIR : node.type == Type::link ? S_IFLNK : S_IFREG;
    st->st_ino = ino_t(at);
    st->st_mode = type | node.live.mode;
    st->st_nlink = node.type == Type::folder ? 2 : 1;
    st->st_uid = node.live.uid;
    st->st_gid = node.live.gid;
    st->st_size = off_t(node.data.size());
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim = st->st_ctim = st->st_atim = node.live.mtime;
    return 0;
}

int readlinkOf(const char* path, char* buffer, size_t size) {
    if (fromTheDead()) return -EIO;
    const long long at = find(path);
    if (at < 0) return int(at);
    const Node& node = state.nodes.at(std::uint64_t(at));
    if (node.type != Type::link) return -EINVAL;
    std::strncpy(buffer, node.data.c_str(), size);
    if (size > 0) buffer[size - 1] = '\0';
    return 0;
}

int mkdirOf(const char* path, mode_t mode) {
    std::uint64_t ino = 0;
    return addEntry(path, Type::folder, mode, {}, &ino);
}

int symlinkOf(const char* target, const char* path) {
    std::uint64_t ino = 0;
    return addEntry(path, Type::link, 0777, target, &ino);
}

int createOf(const char* path, mode_t mode, fuse_file_info* fi) {
    std::uint64_t ino = 0;
    const int made = addEntry(path, Type::file, mode, {}, &ino);
    if (made == 0) fi->fh = ino;
    return made;
}

int removeEntry(const char* path, bool folder) {
    if (fromTheDead()) return -EIO;
    std::string name;
    const long long parent = parentOf(path, &name);
    if (parent < 0) return int(parent);
    Node& holder = state.nodes.at(std::uint64_t(parent));
    const auto entry = holder.entries.find(name);
    if (entry == holder.entries.end()) return -ENOENT;
    const Node& node = state.nodes.at(entry->second);
    if (folder && node.type != Type::folder) return -ENOTDIR;
    if (!folder && node.type == Type::folder) return -EISDIR;
    if (folder && !node.entries.empty()) return -ENOTEMPTY;
    holder.entries.erase(entry);
    holder.live.mtime = now();
    return point(folder ? "rmdir" : "unlink", path) ? -EIO : 0;
}

int unlinkOf(const char* path) { return removeEntry(path, false); }
int rmdirOf(const char* path) { return removeEntry(path, true); }

bool isWithin(std::uint64_t folder, std::uint64_t maybeInside) {
    if (folder == maybeInside) return true;
    const Node& node = state.nodes.at(folder);
    if (node.type != Type::folder) return false;
    for (const auto& [name, child] : node.entries)
        if (isWithin(child, maybeInside)) return true;
    return false;
}

int renameOf(const char* from, const char* to, unsigned int flags) {
    if (fromTheDead()) return -EIO;
    std::string fromName, toName;
    const long long fromParent = parentOf(from, &fromName), toParent = parentOf(to, &toName);
    if (fromParent < 0) return int(fromParent);
    if (toParent < 0) return int(toParent);
    Node& source = state.nodes.at(std::uint64_t(fromParent));
    Node& target = state.nodes.at(std::uint64_t(toParent));
    const auto moving = source.entries.find(fromName);
    if (moving == source.entries.end()) return -ENOENT;
    const std::uint64_t ino = moving->second;
    const auto there = target.entries.find(toName);
    if (flags & RENAME_EXCHANGE) {
        if (there == target.entries.end()) return -ENOENT;
        const std::uint64_t other = there->second;
        source.entries[fromName] = other;
        target.entries[toName] = ino;
    } else {
        if (there != target.entries.end()) {
            if (flags & RENAME_NOREPLACE) return -EEXIST;
            if (there->second == ino) return 0;
            const Node& replaced = state.nodes.at(there->second);
            const bool folder = state.nodes.at(ino).type == Type::folder;
            if (folder && replaced.type != Type::folder) return -ENOTDIR;
            if (!folder && replaced.type == Type::folder) return -EISDIR;
            if (replaced.type == Type::folder && !replaced.entries.empty()) return -ENOTEMPTY;
        }
        if (state.nodes.at(ino).type == Type::folder && isWithin(ino, std::uint64_t(toParent))) return -EINVAL;
        source.entries.erase(fromName);
        state.nodes.at(std::uint64_t(toParent)).entries[toName] = ino;
    }
    source.live.mtime = now();
    state.nodes.at(std::uint64_t(toParent)).live.mtime = now();
    return point((flags & RENAME_EXCHANGE) ? "exchange" : "rename", to) ? -EIO : 0;
}

int linkOf(const char* from, const char* to) {
    if (fromTheDead()) return -EIO;
    const long long ino = find(from);
    if (ino < 0) return int(ino);
    std::string name;
    const long long parent = parentOf(to, &name);
    if (parent < 0) return int(parent);
    Node& folder = state.nodes.at(std::uint64_t(parent));
    if (folder.entries.count(name)) return -EEXIST;
    folder.entries[name] = std::uint64_t(ino);
    return 0;
}

Node* nodeFor(const char* path, fuse_file_info* fi) {
    if (fi && fi->fh && state.nodes.count(fi->fh)) return &state.nodes.at(fi->fh);
    const long long at = find(path);
    return at < 0 ? nullptr : &state.nodes.at(std::uint64_t(at));
}

int chmodOf(const char* path, mode_t mode, fuse_file_info* fi) {
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    node->live.mode = mode & 07777;
    return 0;
}

int chownOf(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    if (uid != uid_t(-1)) node->live.uid = uid;
    if (gid != gid_t(-1)) node->live.gid = gid;
    return 0;
}

int truncateOf(const char* path, off_t size, fuse_file_info* fi) {
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    if (node->type != Type::file) return -EISDIR;
    node->data.resize(std::size_t(size), '\0');
    node->live.mtime = now();
    return 0;
}

int utimensOf(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    if (times[1].tv_nsec == UTIME_NOW)
        node->live.mtime = now();
    else if (times[1].tv_nsec != UTIME_OMIT)
        node->live.mtime = times[1];
    return 0;
}

std::string reply;

int openOf(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, kControl) == 0) {
        fi->direct_io = 1;
        fi->fh = 0;
        reply = "points " + std::to_string(points) + " cuts " + std::to_string(cuts) + "\n";
        return 0;
    }
    if (fromTheDead()) return -EIO;
    const long long at = find(path);
    if (at < 0) return int(at);
    if (state.nodes.at(std::uint64_t(at)).type == Type::folder) return -EISDIR;
    fi->fh = std::uint64_t(at);
    return 0;
}

int readOf(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    const std::string* bytes = nullptr;
    if (std::strcmp(path, kControl) == 0) {
        bytes = &reply;
    } else {
        if (fromTheDead()) return -EIO;
        Node* node = nodeFor(path, fi);
        if (!node) return -ENOENT;
        bytes = &node->data;
    }
    if (offset >= off_t(bytes->size())) return 0;
    const size_t n = std::min(size, bytes->size() - size_t(offset));
    std::memcpy(buffer, bytes->data() + offset, n);
    return int(n);
}

int control(const std::string& command) {
    if (command == "sync") {
        for (auto& [ino, node] : state.nodes) makeDurable(node);
    } else if (command == "snapshot") {
        kept = state;
    } else if (command == "restore") {
        if (!kept) return -EINVAL;
        state = *kept;
        deadGroup = 0;
    } else if (command.rfind("arm ", 0) == 0) {
        points = 0;
        cutAt = std::stol(command.substr(4));
        metadataPersists = command.size() > 5 && command.substr(command.size() - 5) == " meta";
    } else {
        return -EINVAL;
    }
    return 0;
}

int writeOf(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (std::strcmp(path, kControl) == 0) {
        std::string command(buffer, size);
        while (!command.empty() && (command.back() == '\n' || command.back() == ' ')) command.pop_back();
        const int done = control(command);
        return done < 0 ? done : int(size);
    }
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    if (node->data.size() < size_t(offset) + size) node->data.resize(size_t(offset) + size, '\0');
    std::memcpy(node->data.data() + offset, buffer, size);
    node->live.mtime = now();
    return int(size);
}

int statfsOf(const char*, struct statvfs* st) {
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = 1 << 22;  // 16 GiB, as far as anyone asks
    st->f_files = st->f_ffree = st->f_favail = 1 << 20;
    st->f_namemax = 255;
    return 0;
}

int fsyncOf(const char* path, int, fuse_file_info* fi) {
    if (std::strcmp(path, kControl) == 0) return 0;
    if (fromTheDead()) return -EIO;
    Node* node = nodeFor(path, fi);
    if (!node) return -ENOENT;
    makeDurable(*node);
    return point("fsync", path) ? -EIO : 0;
}

int fsyncdirOf(const char* path, int, fuse_file_info*) {
    if (fromTheDead()) return -EIO;
    const long long at = find(path);
    if (at < 0) return int(at);
    makeDurable(state.nodes.at(std::uint64_t(at)));
    return point("fsyncdir", path) ? -EIO : 0;
}

int readdirOf(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (fromTheDead()) return -EIO;
    const long long at = find(path);
    if (at < 0) return int(at);
    const Node& node = state.nodes.at(std::uint64_t(at));
    if (node.type != Type::folder) return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto& [name, child] : node.entries) {
        struct stat st {};
        st.st_ino = ino_t(child);
        const Type type = state.nodes.at(child).type;
        st.st_mode = type == Type::folder ? S_IFDIR : type == Type::link ? S_IFLNK : S_IFREG;
        fill(buffer, name.c_str(), &st, 0, fuse_fill_dir_flags(0));
    }
    return 0;
}

void* initOf(fuse_conn_info*, fuse_config* config) {
    // Nothing cached in the kernel: after a cut, every look-up and read asks again.
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = 0;
    config->hard_remove = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    Node& root = state.nodes[1];
    root.type = Type::folder;
    root.live.mode = 0755;
    root.live.mtime = now();
    root.durable = root.live;
    fuse_operations operations{};
    operations.getattr = getattrOf;
    operations.readlink = readlinkOf;
    operations.mkdir = mkdirOf;
    operations.unlink = unlinkOf;
    operations.rmdir = rmdirOf;
    operations.symlink = symlinkOf;
    operations.rename = renameOf;
    operations.link = linkOf;
    operations.chmod = chmodOf;
    operations.chown = chownOf;
    operations.truncate = truncateOf;
    operations.open = openOf;
    operations.read = readOf;
    operations.write = writeOf;
    operations.statfs = statfsOf;
    operations.fsync = fsyncOf;
    operations.readdir = readdirOf;
    operations.fsyncdir = fsyncdirOf;
    operations.init = initOf;
    operations.create = createOf;
    operations.utimens = utimensOf;
    return fuse_main(argc, argv, &operations, nullptr);
}
#endif  // __linux__
