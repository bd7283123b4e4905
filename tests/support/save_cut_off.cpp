/*
 * Checks that a save stays atomic however it is cut off. Each run forks a child that saves as a
 * chosen user and is killed at a chosen file step; the run at step 1, then 2 and on, uses a fresh
 * folder. After each cut, the file must hold either its old or its new contents whole. A full save
 * then must succeed and leave nothing behind, changing nothing planted beside the file. The first
 * run whose save ends on its own stops the loop.
 */
#include "support/save_cut_off.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "link/reader_link.h"
#include "platform/file_faults.h"
#include "support/sim_fixture.h"

namespace fs = std::filesystem;

namespace {

// `n` bytes that differ from those of another `seed`.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    // Bytes i * seed + seed / 2, wrapping at 256. Seed 7 gives 3, 10, 17 and on.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * seed + seed / 2);
    return bytes;
}

// More steps than any save takes.
constexpr unsigned MOST_STEPS = 200;

// What is known of a thing that a save must leave as it was.
struct Kept {
    ino_t index;
    mode_t mode;
    uid_t owner;
    off_t size;
    // The inode number makes a replaced entry unequal even when its mode, owner and size match.
    bool operator==(const Kept& o) const {
        return index == o.index && mode == o.mode && owner == o.owner && size == o.size;
    }
};

std::map<std::string, Kept> look_at(const fs::path& folder, const std::set<std::string>& names) {
    std::map<std::string, Kept> out;
    for (const std::string& name : names) {
        struct stat st;
        // lstat reports a planted link itself, not its target. A name that is missing is left out
        // of the map, so a later appearance shows as a change.
        if (lstat((folder / name).c_str(), &st) == 0) out[name] = {st.st_ino, st.st_mode, st.st_uid, st.st_size};
    }
    return out;
}

// Saves `data` at `file` as `saver` in a child, which ends at `step` when
// that is not 0; the child's status.
int save_as(Saver saver, const std::string& file, const std::vector<uint8_t>& data, unsigned step) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child exits CANNOT_SET_UP when it cannot become the saver, so that case is not read
        // as a failed save.
        if (!become(saver)) _exit(CANNOT_SET_UP);
        end_process_at_file_step(step);
        const uint32_t n = save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size()));
        // SAVED only when save_file reports every byte written.
        _exit(n == data.size() ? SAVED : NOT_SAVED);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool saved(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == SAVED; }

}  // namespace

unsigned save_cut_off_at_each_step(const std::string& parent, bool existing, const BesideTheFile& beside) {
    const std::vector<uint8_t> old = pattern(5000, 13), data = pattern(7000, 7), next = pattern(3000, 29);
    unsigned cut_off = 0;
    for (unsigned step = 1; step < MOST_STEPS; ++step) {
        SCOPED_TRACE("ended at step " + std::to_string(step));
        const fs::path folder = fs::path(parent) / ("step-" + std::to_string(step));
        std::error_code error;
        // create_directory returns false when the folder already exists, so leftovers from an
        // earlier run fail the test.
        if (!fs::create_directory(folder, error)) {
            ADD_FAILURE() << "cannot make " << folder << ": " << error.message();
            return cut_off;
        }
        const std::string file = (folder / "dump.sfc").string();
        // The old file is owned by the saver, so the saver may replace it.
        const uid_t saver_id = beside.saver == ROOT ? 0 : beside.saver == OWNER ? OWNER_ID : COLLEAGUE_ID;
        if (chmod(folder.c_str(), beside.folder_mode) != 0) {
            ADD_FAILURE() << "cannot set the mode of " << folder << ": " << strerror(errno);
            return cut_off;
        }
        if (beside.plant) {
            const std::string why_not = beside.plant(folder.string());
            if (!why_not.empty()) {
                ADD_FAILURE() << why_not;
                return cut_off;
            }
        }
        const std::map<std::string, Kept> planted = look_at(folder, beside.names);
        if (existing) {
            write_file(file, old);
            if (chown(file.c_str(), saver_id, saver_id) != 0) ADD_FAILURE() << "chown " << file << ": " << strerror(errno);
        }
        const int status = save_as(beside.saver, file, data, step);
        // SIGKILL marks a run cut off at `step`. Any other end means the save took fewer steps and
        // must have succeeded.
        const bool ended = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!ended) {
            EXPECT_TRUE(saved(status)) << "the save failed";
        }
        if (file_exists(file)) {
            const std::vector<uint8_t> now = read_file(file);
            // A cut-off save may leave the new or, for an existing file, the old contents, never a
            // mix or a part.
            EXPECT_TRUE(now == data || (existing && now == old)) << "the name holds a mixed file";
        } else {
            EXPECT_FALSE(existing) << "the name stands empty";
        }
        struct stat st;
        // Inode 0 marks that no file stood at the name before the next save.
        const ino_t before = stat(file.c_str(), &st) == 0 ? st.st_ino : 0;

        EXPECT_TRUE(saved(save_as(beside.saver, file, next, 0))) << "the next save failed";

        EXPECT_EQ(read_file(file), next);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
        std::set<std::string> expected = beside.names;
        expected.insert("dump.sfc");
        // The folder must hold only the planted names and the file, so a cut-off save's temporary
        // file must be gone once the next save ends.
        EXPECT_EQ(names, expected);
        EXPECT_TRUE(look_at(folder, beside.names) == planted) << "what stood beside the file was changed";
        if (stat(file.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_nlink, 1u);
            if (before) {
                // A new inode shows the save replaced the file by name instead of writing in
                // place.
                EXPECT_NE(st.st_ino, before) << "written in place";
            }
        } else {
            ADD_FAILURE() << "no file at the name after the save";
        }
        fs::remove_all(folder, error);
        // Returns the count of steps that cut a save off. A save of five steps is killed at steps
        // 1 to 5, and step 6 ends by itself, so 5 is returned.
        if (!ended) return cut_off;
        ++cut_off;
    }
    ADD_FAILURE() << "the save still had steps to take after " << MOST_STEPS;
    return cut_off;
}
