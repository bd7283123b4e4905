/*
 * Reads a run's log and events and the frames the simulated reader received, so tests can check
 * one stage of a job or what was written to the reader. The log helpers cut the log into stages by
 * marker lines. The frame helpers filter reader.frames() by the command word in bytes 1 and 2.
 * Byte writes are the frames of word 0x030F, with a 24-bit address in bytes 3 to 5 and the value
 * in byte 7. byte_pattern makes test data.
 */
#include "support/job_traffic.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Bytes 3, 4 and 5 as a little-endian 24-bit address: bytes 0x10, 0x20, 0x03 give 0x032010.
uint32_t frame_address(const std::array<uint8_t, 512>& f) { return f[3] | f[4] << 8 | f[5] << 16; }
// Bytes 1 and 2 as a little-endian 16-bit word: 0x0F, 0x03 gives 0x030F.
uint16_t frame_word(const std::array<uint8_t, 512>& f) { return static_cast<uint16_t>(f[1] | f[2] << 8); }

}  // namespace

std::vector<std::string> lines_after(const RunResult& run, const std::string& marker) {
    std::vector<std::string> lines = run.lines();
    auto it = std::find(lines.begin(), lines.end(), marker);
    if (it == lines.end()) {
        ADD_FAILURE() << "no line " << marker;
        return {};
    }
    // Returns a copy starting after the first match, so later repeats of the marker stay in the
    // result.
    return std::vector<std::string>(it + 1, lines.end());
}

std::vector<std::string> lines_between(const RunResult& run, const std::string& from, const std::string& to) {
    std::vector<std::string> rest = lines_after(run, from);
    // When `to` never follows, this runs to the end of the log; when `from` is missing,
    // lines_after has already recorded the failure and this is empty.
    return std::vector<std::string>(rest.begin(), std::find(rest.begin(), rest.end(), to));
}

int time_between(const RunResult& run, const std::string& from, const std::string& to) {
    auto start = std::find_if(run.events.begin(), run.events.end(), [&](const RunSignal& s) { return s.text == from; });
    // The search for `to` starts at `start` itself, so an event whose text is both `from` and `to`
    // gives 0.
    auto end = std::find_if(start, run.events.end(), [&](const RunSignal& s) { return s.text == to; });
    // This also covers a missing `from`, because then `start` is already the end.
    if (end == run.events.end()) {
        ADD_FAILURE() << "no event " << from << " followed by " << to;
        return -1;
    }
    return end->time - start->time;
}

int byte_writes(const SimReader& reader, uint32_t address, uint8_t value) {
    auto writes = frames_of_word(reader, 0x030F);
    return static_cast<int>(std::count_if(writes.begin(), writes.end(), [&](const std::array<uint8_t, 512>& f) {
        return frame_address(f) == address && f[7] == value;
    }));
}

std::vector<std::array<uint8_t, 512>> frames_of_word(const SimReader& reader, uint16_t word) {
    std::vector<std::array<uint8_t, 512>> out;
    for (const auto& f : reader.frames())
        if (frame_word(f) == word) out.push_back(f);
    return out;
}

bool last_frame_writes(const SimReader& reader, uint32_t address, uint8_t value) {
    auto frames = reader.frames();
    if (frames.empty()) return false;
    const auto& f = frames.back();
    return frame_word(f) == 0x030F && frame_address(f) == address && f[7] == value;
}

std::vector<uint8_t> byte_pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>((i * 37 + (i >> 8) * 11 + (i >> 16) * 5 + seed) % 254 + 1);
    return out;
}
