// Real file systems for tests: a small volume of a chosen kind in an image
// file inside a folder of the test's own, attached to a loop device and
// mounted there; and the running of the programs that make, attach and
// mount it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

// A program's exit status (-1 when it did not run to an exit), what it
// printed on its standard output, and all it printed, its errors included,
// for messages.
struct ProgramResult {
    int status;
    std::string standard_output;
    std::string output;
};

// The program's path from PATH or the system folders, empty when missing.
std::string find_program(const std::string& name);

// Runs a program without a shell, its standard output and its errors caught
// apart.
ProgramResult run_program(const std::vector<std::string>& argv);

// The loop device that `losetup --find --show` attached: its standard output
// is that one name and nothing else. Empty when it is not, so that nothing a
// warning names is ever unmounted or detached.
std::string attached_loop_device(const ProgramResult& r);

// The file systems a loop volume can carry.
enum class FileSystem {
    Ext4,   // the kernel's, on blocks of EXT4_BLOCK_BYTES
    ExFat,  // exFAT through FUSE (exfat-fuse): no links, no rename flags, fixed permission bits
    Ntfs,   // NTFS through FUSE (ntfs-3g): links, but no rename flags, fixed permission bits
    Btrfs,  // the kernel's; copy on write, so an overwrite takes new room
    Xfs,    // the kernel's; keeps a project ID on every file, for project quotas
};

// The block size of an ext4 loop volume.
constexpr uint32_t EXT4_BLOCK_BYTES = 4096;

// The smallest xfs volume that mkfs.xfs makes (it refuses one of 300 MiB
// less a byte). The image stays sparse but for the log, 64 MiB at least.
constexpr uint64_t XFS_LEAST_BYTES = uint64_t {300} << 20;

// A volume of `kind` on a loop device, mounted in a folder of its own, which
// can be offered to the drive table as the one removable host drive, D:.
// Whatever happens, the destructor gives back the drive table's own scan,
// unmounts and detaches the loop device that this object attached, by its
// name, and removes the folder with the image.
class LoopVolume {
public:
    // An image of `image_bytes` (btrfs needs about 128 MiB, xfs
    // XFS_LEAST_BYTES), seen through a loop device of `sector_size`-byte
    // sectors.
    explicit LoopVolume(FileSystem kind, uint64_t image_bytes, uint32_t sector_size = 512);
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;
    ~LoopVolume();

    // Empty when the volume is mounted; otherwise why this machine cannot
    // give one.
    std::string set_up();

    void offer_as_drive();

    std::filesystem::path root() const { return std::filesystem::path(dir_.dir()) / "mnt"; }
    // The storage under the loop device.
    std::filesystem::path image() const { return std::filesystem::path(dir_.dir()) / "volume.img"; }
    const std::string& device() const { return device_; }

private:
    const FileSystem kind_;
    const uint64_t image_bytes_;
    const uint32_t sector_size_;
    TempDir dir_;
    std::string losetup_, umount_;
    std::string device_;
    bool mounted_ = false;
    bool offered_ = false;
};
