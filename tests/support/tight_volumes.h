// Volumes whose room for new bytes is nearly gone, for tests of what a save
// does without room for a second copy: a btrfs volume filled up; a btrfs
// subvolume at its quota limit, though its disk has room to spare and tells
// so; an overlay whose upper folder is on a nearly full btrfs, which names
// itself overlay and not btrfs. Each is made and mounted by set_up, which
// tells why not where this machine cannot, and is let go by its destructor,
// whatever happened: what it mounted is unmounted in the reverse order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/loop_volume.h"
#include "support/sim_fixture.h"

// What the volume at `dir` has free for an ordinary user, as statvfs tells
// it.
uint64_t free_bytes(const std::filesystem::path& dir);

// Fills the volume at `root` with the file `filler` in writes of 1 MiB until
// it takes no more, puts the filler on the device, cuts 1 MiB off it and
// puts the whole volume on the device. Empty when done, else why not.
std::string fill_but_1_mib(const std::filesystem::path& root);

// A folder on a volume that is made, then given files by the test, then
// brought to its nearly full state by tighten().
class TightVolume {
public:
    virtual ~TightVolume() = default;
    // Empty when the volume is mounted and its folder made; otherwise why
    // this machine cannot give one.
    virtual std::string set_up() = 0;
    // The folder for the test's files.
    virtual std::filesystem::path root() const = 0;
    // Takes the room away, all but what is left for the test; empty when
    // done, else why not.
    virtual std::string tighten() = 0;
    // The room there is, as each part of the system counts it, for
    // messages.
    virtual std::string room() const = 0;
};

// A btrfs volume of `image_bytes` with quotas on, and in it a subvolume whose
// qgroup may refer to at most `limit_bytes`; tighten() fills the subvolume
// until the kernel counts `used_bytes` referred to by it, the test's own
// files among them, while the disk keeps hundreds of MB free. statfs tells
// the disk's room, not the subvolume's.
class QuotaSubvolume : public TightVolume {
public:
    QuotaSubvolume(uint64_t image_bytes, uint64_t limit_bytes, uint64_t used_bytes);

    std::string set_up() override;
    std::filesystem::path root() const override { return volume_.root() / "limited"; }
    std::string tighten() override;
    std::string room() const override;

    // The subvolume's ID, the second half of its qgroup's ("0/ID").
    uint64_t id() const { return id_; }
    std::filesystem::path volume_root() const { return volume_.root(); }
    // What the kernel counts as referred to by the subvolume once all that
    // was written is on the device; false, with why, when it cannot be had.
    bool referenced(uint64_t* bytes, std::string* why) const;

private:
    const uint64_t limit_bytes_;
    const uint64_t used_bytes_;
    LoopVolume volume_;
    std::string btrfs_;
    uint64_t id_ = 0;
};

// An overlay mounted on a folder of its own, its lower folder in a folder of
// its own too (on the machine's disk), its upper and work folders on a btrfs
// volume of `image_bytes`; tighten() fills that btrfs to about 1 MB free.
class OverlayOnBtrfs : public TightVolume {
public:
    explicit OverlayOnBtrfs(uint64_t image_bytes);
    ~OverlayOnBtrfs() override;
    OverlayOnBtrfs(const OverlayOnBtrfs&) = delete;
    OverlayOnBtrfs& operator=(const OverlayOnBtrfs&) = delete;

    std::string set_up() override;
    std::filesystem::path root() const override { return std::filesystem::path(dir_.dir()) / "merged"; }
    std::string tighten() override;
    std::string room() const override;

    std::filesystem::path lower() const { return std::filesystem::path(dir_.dir()) / "lower"; }
    std::filesystem::path upper() const { return volume_.root() / "upper"; }

private:
    // Declared first, so that it goes last, after the btrfs is unmounted.
    TempDir dir_;
    LoopVolume volume_;
    std::string umount_;
    bool mounted_ = false;
};
