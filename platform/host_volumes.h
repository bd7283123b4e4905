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

// Replaces the scan behind the drive table, so that a test can place host
// volumes at D:, E:, ...; null restores the default: the scan of the running
// system, or none at all once keep_host_volumes_out was called.
void set_host_volume_scan(std::vector<HostVolume> (*scan)());

// From now on the drive table holds no host volume but those that a scan set
// with set_host_volume_scan offers, and never again the running system's.
// Every program made with the simulated reader calls it before main, so that
// none of them can reach a reader or a disk that the host has mounted.
void keep_host_volumes_out();

// Where scan_host_volumes looks: the mount table, the sysfs root and the
// label folder; empty strings give back the running system's own
// ("/proc/self/mounts", "/sys", "/dev/disk/by-label"). For tests that show
// what the scan finds.
void set_host_volume_sources(const std::string& mounts, const std::string& sysfs_root,
                             const std::string& label_dir);
