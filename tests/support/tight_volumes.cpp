/*
 * Makes nearly full volumes on btrfs for the save tests. QuotaSubvolume's set_up enables quotas,
 * makes the subvolume "limited" and limits its qgroup. Its tighten writes a filler there until the
 * kernel's count is near used_bytes, read through referenced, which syncs and parses btrfs qgroup
 * show. OverlayOnBtrfs mounts an overlay whose upper and work folders sit on a btrfs, and its
 * tighten fills that btrfs to within 1 MiB. set_up must succeed before the other calls.
 */
#include "support/tight_volumes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// How far the kernel's count of a subvolume's bytes may lie from the count
// filled to: the tree blocks that the filler's extents take.
constexpr uint64_t COUNT_SLACK_BYTES = 256 * 1024;

// The program's failure, for messages.
std::string failed(const std::vector<std::string>& argv, const ProgramResult& r) {
    // Joins the arguments with single spaces, then adds the exit status and the program's output.
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    return line + " failed (" + std::to_string(r.status) + "): " + r.output;
}

// Runs the program; empty when it succeeded, else why not.
std::string run(const std::vector<std::string>& argv, ProgramResult* result = nullptr) {
    const ProgramResult r = run_program(argv);
    if (result) *result = r;
    return r.status == 0 ? std::string() : failed(argv, r);
}

// Writes `bytes` bytes to the new file `path` in writes of 1 MiB, and puts
// them on the device. Empty when done, else why not.
std::string write_filler(const fs::path& path, uint64_t bytes) {
    // O_EXCL makes an existing filler a failure instead of a file to add to.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make " + path.string() + ": " + strerror(errno);
    const std::vector<uint8_t> chunk(MiB, 0x5A);
    std::string why;
    // Partial writes advance by what was written, and EINTR is retried; any other error stops the
    // loop with its reason.
    for (uint64_t done = 0; done < bytes && why.empty();) {
        // The last write is cut to what is left, so 2.5 MiB goes as 1, 1 and 0.5 MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
        const ssize_t wrote = write(fd, chunk.data(), n);
        if (wrote > 0)
            done += static_cast<uint64_t>(wrote);
        else if (wrote < 0 && errno != EINTR)
            why = "the filler stopped at " + std::to_string(done) + " bytes: " + strerror(errno);
    }
    if (why.empty() && fsync(fd) != 0) why = std::string("fsync of the filler: ") + strerror(errno);
    close(fd);
    return why;
}

}  // namespace

uint64_t free_bytes(const fs::path& dir) {
    struct statvfs st;
    // f_bavail, the blocks free to ordinary users, times the fragment size; 0 when statvfs fails.
    return statvfs(dir.c_str(), &st) == 0 ? static_cast<uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

std::string fill_but_1_mib(const fs::path& root) {
    const fs::path filler = root / "filler";
    const int fd = open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot make " + filler.string() + ": " + strerror(errno);
    const std::vector<uint8_t> chunk(MiB, 0xA5);
    off_t size = 0;
    ssize_t n;
    // Writes whole chunks until write answers 0 or fails with something other than EINTR; size
    // counts every byte that went in.
    while ((n = write(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) size += n;
    const int stopped = errno;
    std::string why;
    // Only ENOSPC is the expected end; a zero write or another error is reported with the size
    // reached.
    if (n == 0 || stopped != ENOSPC)
        why = "the filler stopped at " + std::to_string(size) + " bytes: " + strerror(stopped);
    else if (fsync(fd) != 0 && errno != ENOSPC)
        why = std::string("fsync of the filler: ") + strerror(errno);
    else if (ftruncate(fd, size > static_cast<off_t>(MiB) ? size - static_cast<off_t>(MiB) : 0) != 0 ||
             syncfs(fd) != 0)
        why = std::string("cutting the filler: ") + strerror(errno);
    close(fd);
    return why;
}

QuotaSubvolume::QuotaSubvolume(uint64_t image_bytes, uint64_t limit_bytes, uint64_t used_bytes)
    : limit_bytes_(limit_bytes), used_bytes_(used_bytes), volume_(FileSystem::Btrfs, image_bytes) {}

std::string QuotaSubvolume::set_up() {
    std::string why = volume_.set_up();
    if (!why.empty()) return why;
    if ((btrfs_ = find_program("btrfs")).empty()) return "no btrfs on this machine";
    const std::string mnt = volume_.root().string(), sub = root().string();
    // A volume with nothing in it is counted at once; the rescan that the
    // enable starts is waited for all the same.
    if (!(why = run({btrfs_, "quota", "enable", mnt})).empty()) return "no btrfs quotas: " + why;
    if (!(why = run({btrfs_, "quota", "rescan", "-w", mnt})).empty()) return why;
    if (!(why = run({btrfs_, "subvolume", "create", sub})).empty()) return why;
    // The tree that holds the subvolume's root folder is the subvolume.
    const int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct btrfs_ioctl_ino_lookup_args lookup {};
    lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
    const bool found = fd >= 0 && ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) == 0;
    // errno is kept before close can change it; when open failed it holds open's reason.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!found) return "no subvolume ID for " + sub + ": " + strerror(error);
    id_ = lookup.treeid;
    if (!(why = run({btrfs_, "qgroup", "limit", std::to_string(limit_bytes_), sub})).empty()) return why;
    return {};
}

bool QuotaSubvolume::referenced(uint64_t* bytes, std::string* why) const {
    // The kernel counts a qgroup's bytes as a transaction commits.
    std::string failure = run({btrfs_, "filesystem", "sync", root().string()});
    ProgramResult r;
    if (failure.empty()) failure = run({btrfs_, "qgroup", "show", "-re", "--raw", volume_.root().string()}, &r);
    if (!failure.empty()) {
        *why = failure;
        return false;
    }
    // A line per qgroup: its ID, the bytes referred to, the exclusive
    // bytes, the two limits and the path.
    const std::string wanted = "0/" + std::to_string(id_);
    std::istringstream lines(r.standard_output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string qgroup, count;
        if (!(words >> qgroup >> count) || qgroup != wanted) continue;
        char* end = nullptr;
        *bytes = strtoull(count.c_str(), &end, 10);
        // Accepted only when strtoull used the whole second word; otherwise later lines are still
        // tried.
        if (!count.empty() && !*end) return true;
    }
    *why = "btrfs qgroup show tells nothing of " + wanted + ": " + r.output;
    return false;
}

std::string QuotaSubvolume::tighten() {
    uint64_t now = 0;
    std::string why;
    if (!referenced(&now, &why)) return why;
    // Filling can only add bytes, so a count already at used_bytes cannot be brought down to it.
    if (now >= used_bytes_)
        return "the subvolume refers to " + std::to_string(now) + " bytes already, not fewer than " +
               std::to_string(used_bytes_);
    // The shortfall is rounded down to a multiple of 4096, so a shortfall of 10000 bytes gives a
    // filler of 8192.
    if (!(why = write_filler(volume_.root() / "limited" / "filler", (used_bytes_ - now) & ~uint64_t {4095})).empty())
        return why;
    if (!referenced(&now, &why)) return why;
    // The count must now lie within COUNT_SLACK_BYTES of used_bytes on either side and stay below
    // the limit.
    if (now + COUNT_SLACK_BYTES < used_bytes_ || now > used_bytes_ + COUNT_SLACK_BYTES || now >= limit_bytes_)
        return "filled to " + std::to_string(used_bytes_) + " bytes, the subvolume is counted at " +
               std::to_string(now) + " of its " + std::to_string(limit_bytes_);
    return {};
}

std::string QuotaSubvolume::room() const {
    uint64_t now = 0;
    std::string why;
    // A count that cannot be had shows as "?" with its reason, so the message is still made.
    const std::string counted = referenced(&now, &why) ? std::to_string(now) + " bytes" : "? (" + why + ")";
    return "the subvolume's qgroup 0/" + std::to_string(id_) + " refers to " + counted + " of at most " +
           std::to_string(limit_bytes_) + "; statfs tells " + std::to_string(free_bytes(root())) + " bytes free";
}

OverlayOnBtrfs::OverlayOnBtrfs(uint64_t image_bytes) : volume_(FileSystem::Btrfs, image_bytes) {}

OverlayOnBtrfs::~OverlayOnBtrfs() {
    if (!mounted_) return;
    ProgramResult r = run_program({umount_, root().string()});
    // A failed unmount fails the test and is followed by a lazy unmount, which detaches the
    // overlay at once.
    if (r.status != 0) {
        ADD_FAILURE() << "umount " << root() << ": " << r.output;
        run_program({umount_, "--lazy", root().string()});
    }
}

std::string OverlayOnBtrfs::set_up() {
    std::string why = volume_.set_up();
    if (!why.empty()) return why;
    std::string mount;
    if ((mount = find_program("mount")).empty() || (umount_ = find_program("umount")).empty())
        return "no mount or umount on this machine";
    const fs::path work = volume_.root() / "work";
    // create_directory also answers false for a folder already there, which counts as a failure
    // here.
    for (const fs::path& folder : {lower(), root(), upper(), work}) {
        std::error_code error;
        if (!fs::create_directory(folder, error)) return "cannot make " + folder.string() + ": " + error.message();
    }
    // The options are split at commas; the folders' paths have none.
    const std::string options =
        "lowerdir=" + lower().string() + ",upperdir=" + upper().string() + ",workdir=" + work.string();
    if (!(why = run({mount, "-t", "overlay", "overlay", "-o", options, root().string()})).empty())
        return "no overlay: " + why;
    // Set only once the mount has succeeded, so the destructor unmounts only what was mounted.
    mounted_ = true;
    return {};
}

// Fills the btrfs itself, so the filler lies outside the merged folder.
std::string OverlayOnBtrfs::tighten() { return fill_but_1_mib(volume_.root()); }

std::string OverlayOnBtrfs::room() const {
    return "the btrfs under the overlay has " + std::to_string(free_bytes(volume_.root())) +
           " bytes free, the overlay tells " + std::to_string(free_bytes(root()));
}
