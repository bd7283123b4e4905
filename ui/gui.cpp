// The main window: construction, the job buttons and their file dialogs.
#include "ui/gui.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <QThread>

namespace {

const char* const ROM_FILTER = QT_TRANSLATE_NOOP("Gui", "SFC ROM(*.sfc *.smc);;BIN files (*.bin);;All files (*.*)");
const char* const MAP_FILTER = QT_TRANSLATE_NOOP("Gui", "SFC MAP(*.map);;All files (*.*)");
const char* const SRAM_FILTER = QT_TRANSLATE_NOOP("Gui", "SFC SAVE(*.srm *.sav);;BIN files (*.bin);;All files (*.*)");
const char* const START_DIR = "./";

}  // namespace

QString format_build_date(const QString& stamp) {
    // The build stamps the date with a zero-padded day ("Jun 05 2021"), and
    // the compiler's form pads it with a blank ("Jun  5 2021").
    const QStringList parts = stamp.split(' ', Qt::SkipEmptyParts);
    if (parts.size() != 3) return stamp;
    return parts[0] + ' ' + QString::number(parts[1].toInt()) + ' ' + parts[2];
}

QString build_date() { return format_build_date(VELMORA_BUILD_DATE); }

Gui::Gui(QWidget* parent) : QWidget(parent) {
    QThread::currentThread()->setPriority(QThread::NormalPriority);
    setWindowTitle(tr("Velmora-client build - ") + build_date());

    console_layout = new QVBoxLayout;
    group_column = new QVBoxLayout;
    progress_layout = new QHBoxLayout;
    left_column = new QVBoxLayout;
    main_layout = new QHBoxLayout;
    info_layout = new QVBoxLayout;
    rom_layout = new QVBoxLayout;
    sram_layout = new QVBoxLayout;

    console = new Console(this);
    progress_bar = new QProgressBar(this);
    progress_bar->setStyleSheet("color: blue;selection-background-color: green;");

    btn_init = new QPushButton(tr("Init"), this);
    btn_update = new QPushButton(tr("Update"), this);
    btn_dump_all = new QPushButton(tr("Dump All"), this);
    btn_dump_4mb = new QPushButton(tr("Dump 4MB"), this);
    btn_dump_map = new QPushButton(tr("Dump Map"), this);
    btn_flash = new QPushButton(tr("Flash"), this);
    btn_read_sram = new QPushButton(tr("Read SRAM"), this);
    btn_write_sram = new QPushButton(tr("Write SRAM"), this);

    group_info = new QGroupBox(tr("Info"));
    group_rom = new QGroupBox(tr("ROM"));
    group_sram = new QGroupBox(tr("SRAM"));

    const Qt::Alignment top_left = Qt::AlignLeft | Qt::AlignTop;
    console_layout->addWidget(console, 0);
    progress_layout->addWidget(progress_bar, 0);

    info_layout->addWidget(btn_init, 0, top_left);
    info_layout->addWidget(btn_update, 0, top_left);
    group_info->setLayout(info_layout);
    group_column->addWidget(group_info, 0);

    rom_layout->addWidget(btn_dump_all, 0, top_left);
    rom_layout->addWidget(btn_dump_4mb, 0, top_left);
    rom_layout->addWidget(btn_dump_map, 0, top_left);
    rom_layout->addWidget(btn_flash, 0, top_left);
    group_rom->setLayout(rom_layout);
    group_column->addWidget(group_rom, 0);

    sram_layout->addWidget(btn_read_sram, 0, top_left);
    sram_layout->addWidget(btn_write_sram, 0, top_left);
    group_sram->setLayout(sram_layout);
    group_column->addWidget(group_sram, 0);

    left_column->addLayout(console_layout, 0);
    left_column->addLayout(progress_layout, 0);
    main_layout->addLayout(left_column, 0);
    main_layout->addLayout(group_column, 0);
    setLayout(main_layout);

    progress_bar->setMinimum(0);
    progress_bar->setMaximum(1);
    progress_bar->setValue(0);
    setEnabledButtons(true);

    connect(btn_init, SIGNAL(clicked(bool)), this, SLOT(info()));
    connect(btn_update, SIGNAL(clicked(bool)), this, SLOT(update()));
    connect(btn_dump_all, SIGNAL(clicked(bool)), this, SLOT(dumpall()));
    connect(btn_dump_4mb, SIGNAL(clicked(bool)), this, SLOT(dump4mb()));
    connect(btn_dump_map, SIGNAL(clicked(bool)), this, SLOT(dumpmap()));
    connect(btn_flash, SIGNAL(clicked(bool)), this, SLOT(flash()));
    connect(btn_read_sram, SIGNAL(clicked(bool)), this, SLOT(rsram()));
    connect(btn_write_sram, SIGNAL(clicked(bool)), this, SLOT(wsram()));

    // Made once and kept for the life of the program.
    dump_thread = new DumpThread(nullptr);

    connect(dump_thread, SIGNAL(set_progress (int, int)), this, SLOT(setProgress (int, int)));
    connect(dump_thread, SIGNAL(error (int)), this, SLOT(print_error (int)));
    connect(dump_thread, SIGNAL(msg (QString)), this, SLOT(gui_log_msg (QString)));
    connect(dump_thread, SIGNAL(ok (QString)), this, SLOT(gui_log_ok (QString)));
    connect(dump_thread, SIGNAL(err (QString)), this, SLOT(gui_log_err (QString)));

    console->log_ok(tr("For Velmora cassette: Need firmware SFC_KVX38_FW307/GEN_KVX38_FW313 or higher"));
    console->log_ok(tr("Please initial first."));
    console->log_ok(tr(""));
}

void Gui::wait_for_job() { dump_thread->wait(); }

bool Gui::set_job(int kind) {
    if (dump_thread->isRunning()) {
        // Until the job's end has been shown the worker reads its fields and
        // nothing may change them.
        if (job_under_way) return false;
        // The end has been shown: the worker is past its last signal and only
        // returning from its run. A start now would be ignored.
        dump_thread->wait();
    }
    dump_thread->job = kind;
    return true;
}

void Gui::info() {
    if (set_job(JOB_INFO)) call();
}

void Gui::update() {
    if (set_job(JOB_UPDATE)) call();
}

void Gui::dumpall() { start_with_file(JOB_DUMP_ALL, SAVE_DIALOG, QT_TR_NOOP("Save File"), ROM_FILTER, &DumpThread::file_name); }

void Gui::dump4mb() { start_with_file(JOB_DUMP_4MB, SAVE_DIALOG, QT_TR_NOOP("Save File"), ROM_FILTER, &DumpThread::file_name); }

void Gui::dumpmap() { start_with_file(JOB_DUMP_MAP, SAVE_DIALOG, QT_TR_NOOP("Map File"), MAP_FILTER, &DumpThread::map_file_name); }

void Gui::flash() {
    if (!set_job(JOB_FLASH)) return;
    const QString rom = ask_file(OPEN_DIALOG, QT_TR_NOOP("ROM File"), ROM_FILTER);
    if (rom.isEmpty()) return;
    dump_thread->file_name = rom;
    const QString map = ask_file(OPEN_DIALOG, QT_TR_NOOP("Map File"), MAP_FILTER);
    if (map.isEmpty()) return;
    dump_thread->map_file_name = map;
    call();
}

void Gui::rsram() { start_with_file(JOB_READ_SRAM, SAVE_DIALOG, QT_TR_NOOP("Save File"), SRAM_FILTER, &DumpThread::file_name); }

// The open dialog of "Write SRAM" bears the save dialogs' caption.
void Gui::wsram() { start_with_file(JOB_WRITE_SRAM, OPEN_DIALOG, QT_TR_NOOP("Save File"), SRAM_FILTER, &DumpThread::file_name); }

QString Gui::ask_file(FileDialog dialog, const char* caption, const char* filter) {
    if (dialog == SAVE_DIALOG) return QFileDialog::getSaveFileName(this, tr(caption), START_DIR, tr(filter));
    return QFileDialog::getOpenFileName(this, tr(caption), START_DIR, tr(filter));
}

void Gui::start_with_file(int kind, FileDialog dialog, const char* caption, const char* filter,
                          QString DumpThread::*field) {
    if (!set_job(kind)) return;
    const QString name = ask_file(dialog, caption, filter);
    if (name.isEmpty()) return;
    dump_thread->*field = name;
    call();
}

void Gui::call() {
    job_under_way = true;
    setEnabledButtons(false);
    dump_thread->start(QThread::NormalPriority);
}

void Gui::closeEvent(QCloseEvent* event) {
    // Gone from the screen, the job would go on writing to the reader unseen,
    // and a program started again meanwhile would talk to the same reader.
    if (!job_under_way) {
        event->accept();
        return;
    }
    event->ignore();
    if (close_at_job_end) return;
    close_at_job_end = true;
    setEnabledButtons(false);
    gui_log_msg(tr("The window closes when the job has ended."));
}

int run_window() {
    Gui gui(nullptr);
    gui.show();
    const int result = QApplication::exec();
    // A flash, map or SRAM write or a firmware update cut off midway would
    // leave the cassette or the reader half written.
    gui.wait_for_job();
    return result;
}
