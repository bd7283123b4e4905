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
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * seed + seed / 2);
    return bytes;
}

// Exit codes of the saving child.
constexpr int SAVED = 0;
constexpr int NOT_SAVED = 1;

// More steps than any save takes.
constexpr unsigned MOST_STEPS = 200;

}  // namespace

unsigned save_cut_off_at_each_step(const std::string& parent, bool existing) {
    const std::vector<uint8_t> old = pattern(5000, 13), data = pattern(7000, 7), next = pattern(3000, 29);
    unsigned cut_off = 0;
    for (unsigned step = 1; step < MOST_STEPS; ++step) {
        SCOPED_TRACE("ended at step " + std::to_string(step));
        const fs::path folder = fs::path(parent) / ("step-" + std::to_string(step));
        std::error_code error;
        if (!fs::create_directory(folder, error)) {
            ADD_FAILURE() << "cannot make " << folder << ": " << error.message();
            return cut_off;
        }
        const std::string file = (folder / "dump.sfc").string();
        if (existing) write_file(file, old);
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return cut_off;
        }
        if (pid == 0) {
            end_process_at_file_step(step);
            const uint32_t n = save_file(file.c_str(), data.data(), static_cast<uint32_t>(data.size()));
            _exit(n == data.size() ? SAVED : NOT_SAVED);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const bool ended = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!ended) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SAVED) << "the save failed";
        }
        if (file_exists(file)) {
            const std::vector<uint8_t> now = read_file(file);
            EXPECT_TRUE(now == data || (existing && now == old)) << "the name holds a mixed file";
        } else {
            EXPECT_FALSE(existing) << "the name stands empty";
        }
        struct stat st;
        const ino_t before = stat(file.c_str(), &st) == 0 ? st.st_ino : 0;

        EXPECT_EQ(save_file(file.c_str(), next.data(), static_cast<uint32_t>(next.size())), next.size());

        EXPECT_EQ(read_file(file), next);
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string> {"dump.sfc"});
        if (stat(file.c_str(), &st) == 0) {
            EXPECT_EQ(st.st_nlink, 1u);
            if (before) {
                EXPECT_NE(st.st_ino, before) << "written in place";
            }
        } else {
            ADD_FAILURE() << "no file at the name after the save";
        }
        fs::remove_all(folder, error);
        if (!ended) return cut_off;
        ++cut_off;
    }
    ADD_FAILURE() << "the save still had steps to take after " << MOST_STEPS;
    return cut_off;
}
