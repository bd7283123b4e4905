/*
 * Runs host programs without a shell to build real mounted volumes for tests. run_program forks,
 * catches the child's standard output and errors in two pipes, and reaps it. LoopVolume::set_up
 * does its steps in order: it checks for root and the tools, sizes a sparse image, runs mkfs,
 * attaches the image with losetup and mounts the device. Each step that succeeds sets device_ or
 * mounted_, and the destructor undoes only those steps, in reverse. offer_as_drive puts the
 * mounted volume in a file-scope list and points the host volume scan at it until destruction.
 */
#include "support/loop_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "platform/host_volumes.h"
#include "platform/win_api.h"

namespace fs = std::filesystem;

std::string find_program(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    // The system folders go after PATH, so a program in PATH wins, and sbin tools are still found
    // when PATH leaves them out.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream parts(dirs);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        const std::string path = dir + "/" + name;
        // An empty entry, such as one from a PATH ending in ':', is skipped instead of searching
        // the current folder.
        if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

namespace {

// Reads a descriptor to its end.
std::string drain(int fd) {
    std::string text;
    char chunk[512];
    ssize_t n;
    // Reading continues through EINTR and stops at end of file (0) or any other error.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

void trim_end(std::string* text) {
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of other children. dup2 in the child gives copies
    // without the flag, so only stdout and stderr survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}, std::string("pipe: ") + strerror(errno)};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return {-1, {}, std::string("pipe: ") + strerror(errno)};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return {-1, {}, std::string("fork: ") + strerror(errno)};
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a full path, such as one from
        // find_program.
        execv(args[0], args.data());
        // Runs only when execv fails, so the caller sees status 127 with no output.
        _exit(127);
    }
    // The parent closes its write ends, or drain would never see end of file.
    close(out[1]);
    close(err[1]);
    // The errors are few; a program that fills the error pipe first would
    // still be read once its output ends.
    std::string standard_output = drain(out[0]);
    std::string errors = drain(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    trim_end(&standard_output);
    trim_end(&errors);
    std::string all = standard_output;
    if (!all.empty() && !errors.empty()) all += "\n";
    all += errors;
    // Status is -1 when the child died by a signal. `output` joins the trimmed output and errors
    // with one newline, only when both are non-empty.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, standard_output, all};
}

std::string attached_loop_device(const ProgramResult& r) {
    const std::string& name = r.standard_output;
    // Needs exit status 0 and at least one character after "/dev/loop". Only digits may follow, so
    // "/dev/loop3" passes, and "/dev/loop3" followed by a newline and a warning fails on the
    // newline.
    if (r.status != 0 || name.compare(0, 9, "/dev/loop") != 0 || name.size() == 9) return {};
    for (size_t i = 9; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return {};
    return name;
}

namespace {

// Shared by offer_as_drive, which fills it, the destructor, which clears it, and
// scan_offered_volumes. The last returns a copy each time it is called.
std::vector<HostVolume> offered_volumes;
std::vector<HostVolume> scan_offered_volumes() { return offered_volumes; }

// How a kind of volume is made and mounted: the programs, and the words
// before the image (mkfs) and before the device and the folder (mount).
struct Making {
    const char* name;                // for messages
    const char* mkfs;                // makes the file system in the image
    std::vector<std::string> flags;  // mkfs's, before the image
    const char* mount;               // mounts the device on the folder
    std::vector<std::string> type;   // mount's, before the device
    bool fuse;                       // served by a FUSE program, which needs /dev/fuse
};

// The flags select what mkfs and mount get. The two FUSE kinds take no type words, because their
// mount program serves only its own file system.
Making making_of(FileSystem kind) {
    switch (kind) {
    case FileSystem::Ext4:
        // ext4 gets an explicit block size (-b), so tests can rely on EXT4_BLOCK_BYTES.
        return {"ext4", "mkfs.ext4", {"-q", "-F", "-b", std::to_string(EXT4_BLOCK_BYTES)}, "mount", {"-t", "ext4"},
                false};
    case FileSystem::ExFat:
        return {"exFAT", "mkfs.exfat", {}, "mount.exfat-fuse", {}, true};
    case FileSystem::Ntfs:
        return {"NTFS", "mkntfs", {"-F", "-q", "-f"}, "ntfs-3g", {}, true};
    case FileSystem::Btrfs:
        return {"btrfs", "mkfs.btrfs", {"-q", "-f"}, "mount", {"-t", "btrfs"}, false};
    case FileSystem::Xfs:
        return {"xfs", "mkfs.xfs", {"-q", "-f"}, "mount", {"-t", "xfs"}, false};
    }
    // Reached only for a value outside the enumerators. Both program pointers are then null.
    return {};
}

}  // namespace

LoopVolume::LoopVolume(FileSystem kind, uint64_t image_bytes, uint32_t sector_size)
    : kind_(kind), image_bytes_(image_bytes), sector_size_(sector_size) {}

LoopVolume::~LoopVolume() {
    if (offered_) {
        // The drive table's own scan comes back before the volume goes away, so no scan is handed
        // a device that is being unmounted.
        set_host_volume_scan(nullptr);
        offered_volumes.clear();
    }
    if (mounted_) {
        // A FUSE program serving a block device has put all it holds on
        // the device when umount returns; should it still hold the device
        // for a moment, the detach lets the device go at its last close.
        ProgramResult r = run_program({umount_, root().string()});
        if (r.status != 0) {
            ADD_FAILURE() << "umount " << root() << ": " << r.output;
            // If a plain umount fails, a lazy one detaches the folder anyway, so the losetup
            // detach below can still run.
            run_program({umount_, "--lazy", root().string()});
        }
    }
    // device_ is set only when attached_loop_device accepted losetup's answer, so only a device
    // this object attached is detached.
    if (!device_.empty()) {
        ProgramResult r = run_program({losetup_, "--detach", device_});
        if (r.status != 0) ADD_FAILURE() << "losetup --detach " << device_ << ": " << r.output;
    }
}

std::string LoopVolume::set_up() {
    const Making making = making_of(kind_);
    if (geteuid() != 0)
        return std::string("needs root to attach a loop device and mount ") + making.name + " on it (effective user " +
               std::to_string(geteuid()) + ")";
    std::string mkfs, mount;
    const std::pair<const char*, std::string*> programs[] = {
        {making.mkfs, &mkfs}, {"losetup", &losetup_}, {making.mount, &mount}, {"umount", &umount_}};
    for (const auto& [name, path] : programs)
        if ((*path = find_program(name)).empty()) return std::string("no ") + name + " on this machine";
    if (making.fuse) {
        // Opening /dev/fuse is a cheap check that a FUSE program could mount here.
        const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("no FUSE for ") + making.name + ": /dev/fuse: " + strerror(errno);
        close(fd);
    }
    // The image and mount folder must be in a folder of the test's own. This gives up when dir_
    // names /tmp itself.
    if (dir_.dir() == "/tmp") return "no temporary folder";
    {
        const int fd = open(image().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        // ftruncate sets the image size without writing data, so the image stays sparse.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(image_bytes_)) != 0) {
            if (fd >= 0) close(fd);
            return "cannot make the image " + image().string();
        }
        close(fd);
    }
    std::vector<std::string> argv {mkfs};
    argv.insert(argv.end(), making.flags.begin(), making.flags.end());
    argv.push_back(image().string());
    ProgramResult r = run_program(argv);
    if (r.status != 0) return std::string(making.mkfs) + " failed: " + r.output;
    // --show prints the chosen device name, which attached_loop_device checks. --sector-size sets
    // the logical sectors that the file system sees.
    r = run_program({losetup_, "--find", "--show", "--sector-size", std::to_string(sector_size_), image().string()});
    if (r.status != 0) return "no loop device: " + r.output;
    device_ = attached_loop_device(r);
    if (device_.empty()) return "losetup named no loop device of its own: " + r.output;
    fs::create_directory(root());
    argv = {mount};
    argv.insert(argv.end(), making.type.begin(), making.type.end());
    // The device comes before the folder for every mount program in making_of.
    argv.insert(argv.end(), {device_, root().string()});
    r = run_program(argv);
    if (r.status != 0) return std::string(making.mount) + " of " + device_ + " failed: " + r.output;
    // Set only after the mount succeeds. If set_up returns earlier, the destructor skips umount
    // but still detaches any attached device.
    mounted_ = true;
    return {};
}

void LoopVolume::offer_as_drive() {
    // The one offered drive is this volume's device and mount folder, labelled "KVX" and marked
    // DRIVE_REMOVABLE.
    offered_volumes = {{device_, root().string(), "KVX", DRIVE_REMOVABLE}};
    set_host_volume_scan(scan_offered_volumes);
    offered_ = true;
}
