/*
 * Helpers for the save tests: two fixed byte patterns, a folder's names, a file's inode, the
 * superuser's rights dropped, and save_file run in a forked child. The child can be capped in file
 * size or cut off from /proc, and it reports only through its exit code.
 */
#include "support/save_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "link/reader_link.h"

namespace fs = std::filesystem;

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> bytes(n);
    // Byte i is (13i + 5) mod 256, giving 5, 18, 31 and so on; new_bytes gives 1, 8, 15 and so on.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

std::vector<uint8_t> new_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

ino_t inode_of(const fs::path& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool become(Saver saver) {
    if (saver == ROOT) return true;
    const uid_t id = saver == OWNER ? OWNER_ID : COLLEAGUE_ID;
    const gid_t groups[] = {SHARED_GROUP};
    // Groups, then group, then user, because once setuid drops root the other two calls would
    // fail. OWNER keeps no extra groups and COLLEAGUE keeps only the shared one; each takes its
    // user ID as its group ID.
    return setgroups(saver == COLLEAGUE ? 1 : 0, groups) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

int save_in_child(Saver saver, bool without_proc, const std::string& path, const std::vector<uint8_t>& data,
                  rlim_t size_limit, const std::string& fifo, bool* waited) {
    const pid_t pid = fork();
    if (pid < 0) return CANNOT_SET_UP;
    if (pid == 0) {
        const rlimit limit {size_limit, size_limit};
        // SIGXFSZ is ignored so that a write past the cap fails instead of killing the child.
        if (size_limit && (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0))
            _exit(CANNOT_SET_UP);
        // The mounts are made private in a new namespace so that detaching /proc does not reach
        // the parent; the access check proves it is gone.
        if (without_proc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             umount2("/proc", MNT_DETACH) != 0 || access("/proc/self/fd", F_OK) == 0))
            _exit(CANNOT_SET_UP);
        if (!become(saver)) _exit(CANNOT_SET_UP);
        const uint32_t n = save_file(path.c_str(), data.data(), static_cast<uint32_t>(data.size()));
        _exit(n == data.size() ? SAVED : NOT_SAVED);
    }
    int status = 0;
    int other_end = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // Blocks when there is no FIFO or once its other end is open; otherwise polls every 10 ms
        // until the one-second deadline.
        const pid_t ended = waitpid(pid, &status, fifo.empty() || other_end >= 0 ? 0 : WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            other_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (waited) *waited = true;
            if (other_end < 0) break;
        } else if (ended == 0) {
            usleep(10 * 1000);
        }
    }
    if (other_end >= 0) close(other_end);
    // A child ended by a signal counts as CANNOT_SET_UP.
    return WIFEXITED(status) ? WEXITSTATUS(status) : CANNOT_SET_UP;
}

void set_owner(const std::string& path, Owner owner, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}
