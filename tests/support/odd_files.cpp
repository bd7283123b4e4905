/*
 * Test helpers that put hard file cases in front of the code under test. They read and set inode
 * flags and project IDs through ioctls. FifoGuard runs a watcher thread that, when an armed step
 * outlasts its patience, opens both ends of a FIFO and holds them until disarm. Other helpers cap
 * this process's file size and mount a tiny tmpfs. LockHolder keeps an flock in a child process.
 * BoastingVolume overstates its read counts.
 */
#include "support/odd_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

int flags_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = -1;
    // -1 when the file cannot be opened or the ioctl fails.
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    if (fd >= 0) close(fd);
    return flags;
}

bool set_flags(const std::string& path, int flags) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int now = 0;
    bool set = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0;
    // Flags are added to the current ones, never cleared. If the get fails, the set is skipped.
    now |= flags;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &now) == 0;
    // errno is saved across close, so the caller sees the ioctl's error and not close's.
    const int error = errno;
    close(fd);
    errno = error;
    return set;
}

int64_t project_of(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct fsxattr attributes {};
    const bool known = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return known ? int64_t {attributes.fsx_projid} : -1;
}

bool set_project(const std::string& path, uint32_t id, bool inherit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct fsxattr attributes {};
    bool set = ioctl(fd, FS_IOC_FSGETXATTR, &attributes) == 0;
    attributes.fsx_projid = id;
    // Only sets FS_XFLAG_PROJINHERIT; an inherit of false leaves an existing flag in place.
    if (inherit) attributes.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    set = set && ioctl(fd, FS_IOC_FSSETXATTR, &attributes) == 0;
    const int error = errno;
    close(fd);
    errno = error;
    return set;
}

FifoGuard::FifoGuard(const std::string& fifo, int patience_ms)
    : fifo_(fifo), patience_(patience_ms), watcher_([this] { watch(); }) {}

FifoGuard::~FifoGuard() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    // Notifying outside the lock wakes the watcher from any wait. It then sees closing_ and leaves
    // its loop, so join returns.
    changed_.notify_all();
    watcher_.join();
}

void FifoGuard::arm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        // Arming again restarts the patience from now.
        deadline_ = std::chrono::steady_clock::now() + patience_;
    }
    changed_.notify_all();
}

void FifoGuard::disarm() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
    }
    changed_.notify_all();
}

void FifoGuard::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closing_) {
        if (!armed_) {
            changed_.wait(lock);
            continue;
        }
        // A notify, a disarm or a close sends control back to the loop head, which re-reads armed_
        // and deadline_. A repeated arm therefore waits from its new deadline.
        if (changed_.wait_until(lock, deadline_) != std::cv_status::timeout || !armed_ || closing_) continue;
        // A timeout can race with a re-arm that moved deadline_ later, so the clock is checked
        // again.
        if (std::chrono::steady_clock::now() < deadline_) continue;
        released_ = true;
        // Both ends at once: a blocked reader and a blocked writer both have
        // their partner, and neither open of this end waits.
        const int fd = open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // The ends stay open until disarm or destruction, so the released step cannot block on the
        // FIFO again.
        changed_.wait(lock, [this] { return !armed_ || closing_; });
        if (fd >= 0) close(fd);
    }
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    // With SIGXFSZ ignored, a write past the cap fails with EFBIG instead of killing the process.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    // Only the soft limit changes. The hard limit stays, and the destructor puts back both the old
    // limit and the old handler.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
}

uint32_t BoastingVolume::read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) {
    if (name != name_ || offset >= contents_.size()) return 0;
    // Copies only what remains of the file. For 10 bytes, offset 8 and length 4, it copies 2 bytes
    // but returns 4 + extra_.
    const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(contents_.size() - offset));
    std::copy(contents_.begin() + offset, contents_.begin() + offset + n, buffer);
    return length + extra_;
}

SmallFileSystem::SmallFileSystem(size_t bytes) {
    char pattern[] = "/tmp/velmora-small-XXXXXX";
    if (!mkdtemp(pattern)) {
        why_ = strerror(errno);
        return;
    }
    holder_ = pattern;
    root_ = holder_ + "/fs";
    mkdir(root_.c_str(), 0755);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // nosuid and nodev limit what the tmpfs can hold. The size option caps its bytes, so writes
    // run out of room.
    if (mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        mounted_ = true;
    else
        why_ = strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH unmounts even while files on it are still open. remove_all then clears the
    // mkdtemp folder.
    if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    std::error_code ignored;
    if (!holder_.empty()) std::filesystem::remove_all(holder_, ignored);
}

uint64_t SmallFileSystem::free_bytes() const {
    struct statvfs st;
    // Bytes free to an unprivileged writer (f_bavail, not f_bfree); 0 when statvfs fails.
    return statvfs(root_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

LockHolder::LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // O_RDONLY is enough for flock, and it opens folders as well as files.
        const char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'l' : 'x';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        // The child never returns to the test's code. It holds the lock until SIGKILL from the
        // destructor.
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    // holds_ is true only when fork succeeded and the child reported 'l'. A child that died before
    // writing makes read return 0.
    holds_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'l';
    close(ready[0]);
}

LockHolder::~LockHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaping the child ensures it is gone, and its lock with it, before the destructor returns.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}
