// Helpers for the cassette job tests: one stage of a run's log, and what the
// simulated reader was sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

// The lines after the first line `marker`; none, and a test failure, when
// there is no such line.
std::vector<std::string> lines_after(const RunResult& run, const std::string& marker);
// The lines after the first `from` and before the next `to` (exclusive).
std::vector<std::string> lines_between(const RunResult& run, const std::string& from, const std::string& to);
// The virtual time between the first event `from` and the first later event `to`.
int time_between(const RunResult& run, const std::string& from, const std::string& to);

// Byte writes (0x030F frames) of `value` to `address`.
int byte_writes(const SimReader& reader, uint32_t address, uint8_t value);
// Every frame received with command word `word`, in order.
std::vector<std::array<uint8_t, 512>> frames_of_word(const SimReader& reader, uint16_t word);
// Whether the last frame received writes `value` to `address`.
bool last_frame_writes(const SimReader& reader, uint32_t address, uint8_t value);

// Bytes that differ from their neighbours and from both blank values.
std::vector<uint8_t> byte_pattern(size_t length, uint8_t seed);
