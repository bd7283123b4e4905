// What the load and save tests share: the bytes of an old file and of a new
// one, a look at a folder's names and a file's inode, the file calls' faults
// cleared at a test's end, and a save made in a child process as the
// superuser or as a user of no special rights.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/file_faults.h"

// `n` bytes for a file to load, or for the old file of a save.
std::vector<uint8_t> counting(size_t n);

// Bytes other than `counting`'s, for the new file of a save.
std::vector<uint8_t> new_bytes(size_t n);

// The names in `dir`, whatever their kind.
std::set<std::string> names_in(const std::filesystem::path& dir);

// The inode of the file at `path`; 0 where none stands.
ino_t inode_of(const std::filesystem::path& path);

// The file calls fail on demand only within the test that asks.
struct FaultsClearedAtEnd {
    ~FaultsClearedAtEnd() { clear_file_faults(); }
};

// Who makes a save: the superuser, or a user of no special rights.
enum Saver { ROOT, OWNER, COLLEAGUE };
constexpr uid_t OWNER_ID = 4321;      // the user whose file it is
constexpr uid_t COLLEAGUE_ID = 4322;  // another user, in the owner's group
constexpr gid_t SHARED_GROUP = 4300;  // the group they share

// Makes the calling process `saver` for good (nothing for ROOT); false when
// it cannot.
bool become(Saver saver);

// Exit codes of the saving child.
constexpr int SAVED = 0;
constexpr int NOT_SAVED = 1;
constexpr int CANNOT_SET_UP = 77;

// Runs the save in a child process as `saver`, without /proc where asked,
// with the files it writes capped at `size_limit` bytes when that is not 0,
// and answers SAVED, NOT_SAVED or CANNOT_SET_UP. Where `fifo` is given, a
// child that has not ended within a second may be waiting on that FIFO: its
// other end is opened so that the child goes on, and `waited` tells so.
// (The parent looks after it, not a thread: a thread in the parent at the
// fork could leave the child a lock that no one lets go.)
int save_in_child(Saver saver, bool without_proc, const std::string& path, const std::vector<uint8_t>& data,
                  rlim_t size_limit = 0, const std::string& fifo = std::string(), bool* waited = nullptr);

struct Owner {
    uid_t uid;
    gid_t gid;
};

void set_owner(const std::string& path, Owner owner, mode_t mode);
