// The user's files at their worst, for tests: a FIFO that must not be waited
// on, a disk that stops a write partway, a volume that claims more than it
// read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/volume.h"

// Another program that holds the host's file lock on `path` (a folder or a
// file) until the object goes: any program that may read a folder or a file
// can, for as long as it likes.
class LockHolder {
public:
    explicit LockHolder(const std::string& path);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool holds() const { return holds_; }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

// Makes a FIFO at `path`; false when it cannot.
bool make_fifo(const std::string& path);

// The file flags of `path` (FS_IOC_GETFLAGS); -1 when the file system keeps
// none.
int flags_of(const std::string& path);
// Adds `flags` to those of `path`; false, with errno, when they cannot be set.
bool set_flags(const std::string& path, int flags);

// The project ID of `path` (FS_IOC_FSGETXATTR, as `xfs_io -c lsproj`); -1,
// with errno, when the file system keeps none.
int64_t project_of(const std::string& path);
// Sets the project ID of `path` (as `xfs_io -c 'chproj ID'`), and with
// `inherit` has the new files of the folder `path` take it (`chattr +P`);
// false, with errno, when it cannot be set.
bool set_project(const std::string& path, uint32_t id, bool inherit = false);

// A guard for a step that is handed a FIFO and must not wait on it: once
// armed, it opens the FIFO's other end when the step has not ended within its
// patience, so that an open that blocks returns, the step goes on to its end
// and the test fails instead of hanging.
class FifoGuard {
public:
    FifoGuard(const std::string& fifo, int patience_ms);
    ~FifoGuard();
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // The step starts: the patience runs from now.
    void arm();
    // The step has ended.
    void disarm();
    // Whether the step outlasted its patience and had to be let go.
    bool released() const { return released_; }

private:
    void watch();

    const std::string fifo_;
    const std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool closing_ = false;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> released_ {false};
    std::thread watcher_;
};

// Caps the size of the files this process writes, for the life of the
// object: a write past the cap stops there with an error, as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_limit_;
    void (*old_handler_)(int);
};

// A tmpfs of a few bytes on a folder of its own, for the life of the object:
// a disk that fills up. Mounting it needs the right to mount.
class SmallFileSystem {
public:
    explicit SmallFileSystem(size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    // Why it could not be mounted.
    const std::string& why() const { return why_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    uint64_t free_bytes() const;

private:
    std::string holder_;
    std::string root_;
    bool mounted_ = false;
    std::string why_;
};

// A volume that holds one file and claims, for every read of it, `extra`
// bytes more than were asked; it delivers no more than was asked.
class BoastingVolume : public Volume {
public:
    BoastingVolume(std::string name, std::vector<uint8_t> contents, uint32_t extra)
        : name_(std::move(name)), contents_(std::move(contents)), extra_(extra) {}
    bool exists(const std::string& name) override { return name == name_; }
    bool create(const std::string&) override { return false; }
    uint32_t write(const std::string&, uint32_t, const uint8_t*, uint32_t) override { return 0; }
    uint32_t read(const std::string& name, uint32_t offset, uint8_t* buffer, uint32_t length) override;

private:
    std::string name_;
    std::vector<uint8_t> contents_;
    uint32_t extra_;
};
