// What the jobs cost on the host: each job runs through the simulated reader
// on the worker thread, and reports the traffic that it needed. The baseline
// copies the same 4 MB in the same 8 KB pieces with no protocol around them.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "jobs/dump_thread.h"
#include "platform/volume.h"
#include "platform/win_api.h"
#include "sim/menu_builder.h"
#include "sim/sim_reader.h"

namespace {

constexpr uint32_t FOUR_MB = 0x400000;
constexpr uint32_t PIECE = 0x2000;
constexpr uint32_t MAP_FILE_SIZE = 512;
constexpr char LETTER = 'F';

// One millisecond per reading, so that the jobs' timed waits cost no real time.
class SteppingClock : public WaitClock {
public:
    int time_of_day_ms() override {
        int t = now_;
        now_ = (now_ + 1) % 86400000;
        return t;
    }

private:
    int now_ = 0;
};

// A simulated reader at drive F: with the virtual clock installed, for the
// life of one benchmark.
class Bench {
public:
    Bench() : reader(std::make_unique<SimReader>()) {
        reader->trace_limit = 0;
        attach_volume(LETTER, reader.get(), DRIVE_REMOVABLE, "KVX");
        set_wait_clock(&clock);
    }
    ~Bench() {
        set_wait_clock(nullptr);
        detach_volume(LETTER);
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    std::unique_ptr<SimReader> reader;
    QTemporaryDir dir;
    SteppingClock clock;

    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

// Runs one job on the worker thread to its end; its end signal.
int run_job(int job, const QString& file_name, const QString& map_file_name) {
    DumpThread thread;
    thread.job = job;
    thread.file_name = file_name;
    thread.map_file_name = map_file_name;
    int end = -1;
    QObject::connect(&thread, &DumpThread::error, [&end](int e) { end = e; });
    thread.start();
    thread.wait();
    return end;
}

// Runs the job once per iteration and reports the traffic of one run.
void measure_job(benchmark::State& state, Bench& bench, int job, const QString& file_name,
                 const QString& map_file_name = QString()) {
    const SimReader::Counters before = bench.reader->counters;
    int successes = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Every run starts from a locked port, as after the cassette is inserted.
        bench.reader->cassette.write_unlocked = false;
        successes += run_job(job, file_name, map_file_name) == 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const SimReader::Counters& after = bench.reader->counters;
    const double runs = static_cast<double>(state.iterations());
    const double reads = static_cast<double>(after.reply_reads - before.reply_reads);
    state.counters["command_writes"] = static_cast<double>(after.command_writes - before.command_writes) / runs;
    state.counters["reply_reads"] = reads / runs;
    state.counters["bytes_moved"] =
        static_cast<double>(after.bytes_written - before.bytes_written + after.bytes_read - before.bytes_read) / runs;
    state.counters["success"] = successes / runs;
    state.counters["us_per_exchange"] = reads > 0 ? seconds * 1e6 / reads : 0;
}

void BM_Dump4mb(benchmark::State& state) {
    Bench bench;
    std::vector<uint8_t>& flash = bench.reader->cassette.flash;
    for (uint32_t o = 0; o < FOUR_MB; ++o) flash[o] = game_pattern(static_cast<int>(o >> 19), o);
    measure_job(state, bench, JOB_DUMP_4MB, bench.path("cart.sfc"));
}

void BM_DumpAll(benchmark::State& state) {
    Bench bench;
    // The menu program and six games of 512 KB: all seven slots in use.
    std::vector<MenuGame> games;
    for (uint8_t code = 1; code <= 6; ++code) games.push_back({code, 4, static_cast<uint8_t>(code << 3)});
    build_menu_cassette(bench.reader->cassette, games);
    measure_job(state, bench, JOB_DUMP_ALL, bench.path("cart.sfc"));
}

void write_bytes(const QString& path, const std::vector<uint8_t>& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

void BM_Flash4mb(benchmark::State& state) {
    Bench bench;
    std::vector<uint8_t> rom(FOUR_MB);
    for (uint32_t o = 0; o < FOUR_MB; ++o) rom[o] = game_pattern(static_cast<int>(o >> 19), o);
    std::vector<uint8_t> map(MAP_FILE_SIZE);
    for (uint32_t i = 0; i < MAP_FILE_SIZE; ++i) map[i] = static_cast<uint8_t>(i * 7);
    const QString rom_path = bench.path("game.sfc");
    const QString map_path = bench.path("game.map");
    write_bytes(rom_path, rom);
    write_bytes(map_path, map);
    measure_job(state, bench, JOB_FLASH, rom_path, map_path);
}

// The same 4 MB moved in 8 KB pieces with nothing around them.
void BM_Copy4mbBaseline(benchmark::State& state) {
    std::vector<uint8_t> source(FOUR_MB);
    for (uint32_t o = 0; o < FOUR_MB; ++o) source[o] = static_cast<uint8_t>(o * 13);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (uint32_t done = 0; done < FOUR_MB; done += PIECE) {
            memcpy(rom_buffer + done, source.data() + done, PIECE);
            benchmark::ClobberMemory();
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double pieces = static_cast<double>(state.iterations()) * (FOUR_MB / PIECE);
    state.counters["bytes_moved"] = FOUR_MB;
    state.counters["us_per_exchange"] = seconds * 1e6 / pieces;
}

}  // namespace

// The jobs run on the worker thread: real time is the measure, and the CPU
// time is the whole process's, worker included.
BENCHMARK(BM_Dump4mb)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_DumpAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Flash4mb)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Copy4mbBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // The worker is a QThread, which wants an application object.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
