/*
 * Filters over the recorded signals of a run, run_job, which records each signal of a DumpThread
 * run, the temporary folder, whole-file reads and writes, and a mark on the link failure count.
 */
#include "support/sim_fixture.h"

#include "link/reader_link.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

std::vector<std::string> RunResult::texts() const {
    std::vector<std::string> out;
    for (const auto& s : events) out.push_back(s.text);
    return out;
}

std::vector<std::string> RunResult::lines() const {
    std::vector<std::string> out;
    // rfind at position 0 tests only for the prefix.
    for (const auto& s : events)
        if (s.text.rfind("msg:", 0) == 0 || s.text.rfind("ok:", 0) == 0 || s.text.rfind("err:", 0) == 0)
            out.push_back(s.text);
    return out;
}

std::vector<std::string> RunResult::progress() const {
    std::vector<std::string> out;
    for (const auto& s : events)
        if (s.text.rfind("progress:", 0) == 0) out.push_back(s.text.substr(9));
    return out;
}

int RunResult::end() const {
    int ends = 0;
    for (const auto& s : events)
        if (s.text.rfind("error:", 0) == 0) ++ends;
    // These checks fail the test but go on; -1 is answered only when the last signal is not an end
    // signal.
    EXPECT_EQ(ends, 1) << "a run sends exactly one end signal";
    if (events.empty() || events.back().text.rfind("error:", 0) != 0) {
        ADD_FAILURE() << "the end signal is not the last signal of the run";
        return -1;
    }
    return std::stoi(events.back().text.substr(6));
}

bool RunResult::has(const std::string& text) const {
    for (const auto& s : events)
        if (s.text == text) return true;
    return false;
}

RunResult run_job(int job, const QString& file_name, const QString& map_file_name, VirtualClock* clock,
                  const SimReader* reader, const std::function<void(const std::string& text)>& watch) {
    DumpThread thread;
    thread.job = job;
    thread.file_name = file_name;
    thread.map_file_name = map_file_name;
    RunResult result;
    std::mutex lock;
    // watch sees the text before the lock is taken; the lock guards only the vector. The stamp
    // reads clock->now directly, so stamping does not advance the virtual clock.
    auto add = [&](std::string text) {
        if (watch) watch(text);
        std::lock_guard<std::mutex> guard(lock);
        result.events.push_back({std::move(text), clock ? clock->now : 0, reader ? reader->counters.exchanges : 0});
    };
    QObject::connect(&thread, &DumpThread::msg, [&](QString s) { add("msg:" + s.toStdString()); });
    QObject::connect(&thread, &DumpThread::ok, [&](QString s) { add("ok:" + s.toStdString()); });
    QObject::connect(&thread, &DumpThread::err, [&](QString s) { add("err:" + s.toStdString()); });
    QObject::connect(&thread, &DumpThread::set_progress,
                     [&](int i, int m) { add("progress:" + std::to_string(i) + "/" + std::to_string(m)); });
    QObject::connect(&thread, &DumpThread::error, [&](int e) { add("error:" + std::to_string(e)); });
    // The lambdas have no receiver object, so they run on the worker thread
    // as each signal is emitted.
    thread.start();
    // wait returns once the run has ended, so no lambda can still touch result, lock or the other
    // captured locals when they go.
    thread.wait();
    return result;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X's with a unique name and makes the folder.
    char tmpl[] = "/tmp/velmora-test-XXXXXX";
    // A test never writes outside a folder of its own.
    if (!mkdtemp(tmpl)) {
        perror("velmora tests: no temporary folder can be made");
        std::abort();
    }
    dir_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form, so that a failed removal leaves the folder behind instead of throwing
    // from a destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> read_file(const std::string& path) {
    // In one read of its size, as large files are read in some tests.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at its end, tellg gives the size; a missing file gives an empty vector.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    in.seekg(0);
    // A short read keeps only the bytes that arrived.
    if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), size)) bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The stream's state is not checked, so a failed write goes unreported.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

namespace {
uint64_t failure_mark = 0;
}

void mark_link_failures() { failure_mark = link_failure_count(); }
// Any change in the count, not only growth, answers true.
bool link_failed_since_mark() { return link_failure_count() != failure_mark; }
