// The worker's run: find the reader, judge its firmware, bring the menu up
// and hand over to the job.
#include "jobs/dump_thread.h"

#include <QTime>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "link/reader_link.h"

// Defined here for the header's declarations; the flash job loads images into rom_buffer and
// compares each read-back piece in readback_buffer against it.
alignas(4096) uint8_t rom_buffer[ROM_BUFFER_SIZE];
alignas(4096) uint8_t readback_buffer[READBACK_BUFFER_SIZE];

namespace {

constexpr int DAY_MS = 86400000;

class RealClock : public WaitClock {
public:
    int time_of_day_ms() override { return QTime::currentTime().msecsSinceStartOfDay(); }
};

RealClock real_clock;
// wait_ms loads this once per call, so a clock swapped in takes effect from the next wait on.
std::atomic<WaitClock*> wait_clock {&real_clock};

}  // namespace

// A null argument restores the real clock, so wait_clock never holds null and wait_ms reads it
// unchecked.
void set_wait_clock(WaitClock* clock) { wait_clock.store(clock ? clock : &real_clock); }

// Undoes the wrap at midnight: start 86399500, now 200 gives -86399300, plus a day is 700 ms.
int elapsed_since(int start, int now) {
    int d = now - start;
    return d < 0 ? d + DAY_MS : d;
}

// Spins, reading the clock on every pass. With the benchmark's stepping clock each read advances 1
// ms, so wait_ms(1000) returns after 1000 reads past the start; ms of 0 or less returns after one.
void wait_ms(int ms) {
    WaitClock* clock = wait_clock.load();
    int start = clock->time_of_day_ms();
    while (elapsed_since(start, clock->time_of_day_ms()) < ms) {
    }
}

char identity_kind(const char* identity) { return identity[0]; }

// Like atoi limited to bytes 12 to 15: bytes "316" there give 316, the first non-digit stops the
// number, and no digits give 0.
int identity_version(const char* identity) {
    // The decimal number from byte 12 on; the identity ends after byte 15.
    const char* p = identity + 12;
    const char* end = identity + 16;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r'))
        ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

QString identity_text(const char* identity) {
    // strnlen keeps the read inside the block when it holds no zero byte.
    return QString::fromLocal8Bit(identity, static_cast<int>(strnlen(identity, IDENTITY_SIZE)));
}

// "a b" comes back escaped only; "a  b", " a" or "a\tb" is also wrapped in a pre-wrap span.
QString html_of_text(const QString& text) {
    const QString escaped = text.toHtmlEscaped();
    // A lone blank between other characters shows as it is; any other white
    // space (a run, one at either end, a tab) would collapse with its
    // neighbours, also with the blank that ends the text before it.
    const bool collapses = text.startsWith(' ') || text.endsWith(' ') || text.contains("  ") ||
                           std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace() && c != ' '; });
    if (!collapses) return escaped;
    return "<span style=\"white-space:pre-wrap\">" + escaped + "</span>";
}

QString html_of_local(const char* local) { return html_of_text(QString::fromLocal8Bit(local)); }

void DumpThread::canceled() { cancel_requested = 1; }

// The buffer needs room for the terminator too: a 511-byte name fits a 512-byte buffer, a 512-byte
// one fails.
bool DumpThread::local_path(const QString& name, char* out, size_t size) {
    QByteArray local = name.toLocal8Bit();
    if (static_cast<size_t>(local.size()) + 1 > size) {
        emit err(tr("Path too long: ") + html_of_text(name));
        return false;
    }
    memcpy(out, local.constData(), static_cast<size_t>(local.size()) + 1);
    return true;
}

bool DumpThread::link_lost(const LinkStep& step) {
    if (!step.failed()) return false;
    // loss_reported, cleared at each run's start, keeps this to one red line per run.
    if (!loss_reported) emit err(tr("The reader stopped answering."));
    loss_reported = true;
    return true;
}

void DumpThread::report_saved_aside(const SavedAside& aside) {
    // An empty old_file means the save left nothing aside, so there is nothing to report.
    if (aside.old_file.empty()) return;
    const auto shown = [](const std::string& local) { return html_of_local(local.c_str()); };
    if (aside.new_bytes.empty())
        emit err(tr("The file's name stands empty: the old file is kept as %1; rename %1 back to %2 to restore "
                    "the file.")
                     .arg(shown(aside.old_file), shown(aside.file)));
    else
        emit err(tr("The file's name stands empty: the old file is kept as %1, the new bytes as %2; "
                    "rename %1 back to %3 to restore the file.")
                     .arg(shown(aside.old_file), shown(aside.new_bytes), shown(aside.file)));
}

void DumpThread::run() {
    // Reset first so that a cancel or a lost link from the previous start does not carry over.
    cancel_requested = 0;
    loss_reported = false;

    if (!link_find_reader(0, nullptr)) {
        emit err(tr("No device."));
        emit error(0);
        return;
    }
    emit msg(tr("Device: ") + html_of_text(identity_text(reader_identity)));

    const char kind = identity_kind(reader_identity);
    const int version = identity_version(reader_identity);

    // The update skips the version gates and the menu start-up; update_firmware finds the reader
    // again and emits its own end signal.
    if (job == JOB_UPDATE) {
        if (kind == 'G' && version >= 316) {
            emit ok(tr("Do not need update firmware"));
            emit error(1);
        } else if (kind == 'G' || kind == 'B') {
            update_firmware();
        } else {
            emit ok(tr("Not support update firmware for this device"));
            emit error(1);
        }
        return;
    }

    // Only kinds S and G are gated; a reader of any other kind goes on to the menu.
    if (kind == 'S' && version < 307) {
        emit err(tr("Need at least SFC_KVX38_FW307."));
        emit error(0);
        return;
    }
    if (kind == 'G' && version < 313) {
        emit err(tr("Need at least GEN_KVX38_FW313."));
        emit error(0);
        return;
    }

    emit msg(" Initial menu, please wait...");
    if (!init_menu()) {
        emit error(0);
        return;
    }

    // Each branch below ends the run through the job's own error(0) or error(1).
    switch (job) {
    case JOB_INFO:
        // The menu start-up has judged every exchange of the run.
        emit error(1);
        break;
    case JOB_DUMP_ALL:
        dump_all();
        break;
    case JOB_DUMP_4MB:
        dump_4mb();
        break;
    case JOB_DUMP_MAP:
        dump_map();
        break;
    case JOB_FLASH:
        flash_cassette();
        break;
    case JOB_READ_SRAM:
        read_sram();
        break;
    case JOB_WRITE_SRAM:
        write_sram();
        break;
    default:
        // The window stores only the codes above; an unknown one still ends the run.
        emit error(0);
        break;
    }
}
