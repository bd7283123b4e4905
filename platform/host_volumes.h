// The host's own volumes as the drive table sees them: on Linux the mounted
// USB mass-storage volumes, found from the mount table and the kernel's
// device attributes.
#pragma once

#include <string>
#include <vector>

struct HostVolume {
    std::string device;       // "/dev/sdb1"
    std::string mount_point;  // "/media/user/READER"
    std::string label;        // volume label, empty when unknown
    unsigned drive_type;      // DRIVE_REMOVABLE or DRIVE_FIXED
};

// Pure part of the discovery, for tests: `mounts` is text in the form of
// /proc/self/mounts, `sysfs_root` stands for /sys and `label_dir` for
// /dev/disk/by-label. Returns the USB volumes in the order that gives them
// their letters (D:, E:, ...).
std::vector<HostVolume> parse_host_volumes(const std::string& mounts, const std::string& sysfs_root,
                                           const std::string& label_dir);

// The same over the running system.
std::vector<HostVolume> scan_host_volumes();

// Replaces the scan of the running system behind the drive table, so that a
// test can place host volumes at D:, E:, ...; null restores the real scan.
void set_host_volume_scan(std::vector<HostVolume> (*scan)());
