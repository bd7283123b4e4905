// The job buttons' file dialogs, answered as a user would, and what reaches
// the worker. No reader is attached, so a started job ends at once with
// "No device.".
#include <QDir>
#include <QTemporaryDir>

#include "gui/gui_access.h"

namespace {

// Compared item by item with what each dialog shows, so the order matters; the ROM filters serve
// Dump All, Dump 4MB and the first dialog of a flash.
const QStringList ROM_FILTERS {"SFC ROM(*.sfc *.smc)", "BIN files (*.bin)", "All files (*.*)"};
const QStringList MAP_FILTERS {"SFC MAP(*.map)", "All files (*.*)"};
const QStringList SRAM_FILTERS {"SFC SAVE(*.srm *.sav)", "BIN files (*.bin)", "All files (*.*)"};

enum Button { DUMP_ALL, DUMP_4MB, DUMP_MAP, READ_SRAM, WRITE_SRAM };
enum Field { FILE_NAME, MAP_FILE_NAME };

// Every value other than the first four, WRITE_SRAM included, falls to the default branch and
// gives the Write SRAM button.
QPushButton* button_of(const GuiTest& at, int button) {
    switch (button) {
    case DUMP_ALL: return at.btn_dump_all();
    case DUMP_4MB: return at.btn_dump_4mb();
    case DUMP_MAP: return at.btn_dump_map();
    case READ_SRAM: return at.btn_read_sram();
    default: return at.btn_write_sram();
    }
}

// Gives open dialogs an existing file to accept and save dialogs a file to replace; a failed
// QVERIFY here returns from this helper only, though the failure is still recorded for the test.
void touch(const QString& path) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void one_file_buttons_data();
    void one_file_buttons();
    void cancel_starts_nothing_data();
    void cancel_starts_nothing();
    void flash_asks_for_rom_then_map();
    void flash_with_map_cancelled_starts_nothing();
    void flash_does_not_reuse_the_dumped_map();
    void save_asks_before_replacing();

private:
    // Lives for the whole run, because initTestCase points the settings location at it once.
    QTemporaryDir settings_;
    // Recreated by init and destroyed by cleanup, so each test function starts in a new empty
    // directory.
    std::unique_ptr<QTemporaryDir> dir_;
    QString old_cwd_;
    QString path(const QString& name) const { return QDir(dir_->path()).filePath(name); }
    // Resolves links in the temporary path, so that it matches the canonical directory the dialogs
    // report and the stored paths resolve to.
    QString canonical_dir() const { return QFileInfo(dir_->path()).canonicalFilePath(); }
    // The stored path names `name` in the test's directory.
    void expect_path(const QString& stored, const QString& name) {
        // Comparing the canonical parent lets a relative or an absolute stored path pass, as long
        // as it names a file in the test's directory.
        QCOMPARE(QFileInfo(QFileInfo(stored).absolutePath()).canonicalFilePath(), canonical_dir());
        QCOMPARE(QFileInfo(stored).fileName(), name);
    }
};

void DialogsTest::initTestCase() {
    // The dialogs keep their history in Qt's settings; keep it out of the user's.
    qputenv("XDG_CONFIG_HOME", settings_.path().toLocal8Bit());
}

void DialogsTest::init() {
    // The dialogs start in "./": the process's directory.
    dir_.reset(new QTemporaryDir);
    old_cwd_ = QDir::currentPath();
    // The dialogs start in the current directory, which the tests check against canonical_dir.
    QVERIFY(QDir::setCurrent(dir_->path()));
}

void DialogsTest::cleanup() {
    // The old directory is restored before dir_ is deleted, so the process never sits in a removed
    // directory.
    QDir::setCurrent(old_cwd_);
    dir_.reset();
}

// One row per single-file button; field names the worker member that must receive the path, and
// the other member must stay empty.
void DialogsTest::one_file_buttons_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("filters");
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("needs_existing");  // an open dialog
    QTest::addColumn<QString>("name");
    QTest::newRow("Dump All") << int(DUMP_ALL) << int(JOB_DUMP_ALL) << "Save File" << ROM_FILTERS
                              << int(FILE_NAME) << false << "all.sfc";
    QTest::newRow("Dump 4MB") << int(DUMP_4MB) << int(JOB_DUMP_4MB) << "Save File" << ROM_FILTERS
                              << int(FILE_NAME) << false << "full.smc";
    QTest::newRow("Dump Map") << int(DUMP_MAP) << int(JOB_DUMP_MAP) << "Map File" << MAP_FILTERS
                              << int(MAP_FILE_NAME) << false << "cart.map";
    QTest::newRow("Read SRAM") << int(READ_SRAM) << int(JOB_READ_SRAM) << "Save File" << SRAM_FILTERS
                               << int(FILE_NAME) << false << "game.srm";
    // An open dialog, yet captioned like the save dialogs.
    QTest::newRow("Write SRAM") << int(WRITE_SRAM) << int(JOB_WRITE_SRAM) << "Save File" << SRAM_FILTERS
                                << int(FILE_NAME) << true << "game.sav";
}

void DialogsTest::one_file_buttons() {
    QFETCH(int, button);
    QFETCH(int, kind);
    QFETCH(QString, caption);
    QFETCH(QStringList, filters);
    QFETCH(int, field);
    QFETCH(bool, needs_existing);
    QFETCH(QString, name);
    // Only Write SRAM opens an existing file, so only its row needs the file made beforehand.
    if (needs_existing) touch(path(name));

    TestWindow w;
    w.gui->show();
    // The count taken before the click lets the check at the end look only at lines that the job
    // wrote.
    const int before = console_lines(w.at.console()).size();
    // One queued answer per expected dialog; seen records each dialog as it is shown, so its size
    // counts the dialogs opened.
    auto seen = answer_file_dialogs({{name}});
    QTest::mouseClick(button_of(w.at, button), Qt::LeftButton);

    QCOMPARE(seen->size(), 1);
    const DialogSeen& d = seen->first();
    QVERIFY(d.own_widgets);
    QCOMPARE(d.caption, caption);
    QCOMPARE(d.filters, filters);
    QCOMPARE(d.directory, canonical_dir());
    QCOMPARE(w.at.worker()->job, kind);
    expect_path(field == FILE_NAME ? w.at.worker()->file_name : w.at.worker()->map_file_name, name);
    QVERIFY((field == FILE_NAME ? w.at.worker()->map_file_name : w.at.worker()->file_name).isEmpty());
    // While the job is pending every job button is disabled, yet the update button stays enabled.
    QVERIFY(w.at.job_buttons_enabled(false));
    QVERIFY(w.at.btn_update()->isEnabled());
    // The worker ends on its own thread, so the test polls until the window is idle again before
    // reading the console.
    QTRY_VERIFY(w.at.idle());
    QCOMPARE(lines_since(w.at.console(), before).mid(0, 2), (QStringList {"red:No device.", "red:>Failure!"}));
}

void DialogsTest::cancel_starts_nothing_data() {
    QTest::addColumn<int>("button");
    QTest::newRow("Dump All") << int(DUMP_ALL);
    QTest::newRow("Dump 4MB") << int(DUMP_4MB);
    QTest::newRow("Dump Map") << int(DUMP_MAP);
    QTest::newRow("Read SRAM") << int(READ_SRAM);
    QTest::newRow("Write SRAM") << int(WRITE_SRAM);
}

void DialogsTest::cancel_starts_nothing() {
    QFETCH(int, button);
    TestWindow w;
    w.gui->show();
    const QStringList before = console_lines(w.at.console());
    // An empty name is the cancel answer.
    auto seen = answer_file_dialogs({{QString()}});
    QTest::mouseClick(button_of(w.at, button), Qt::LeftButton);
    QCOMPARE(seen->size(), 1);
    // A cancel writes nothing to the console, leaves the job buttons enabled and never starts the
    // worker.
    QCOMPARE(console_lines(w.at.console()), before);
    QVERIFY(w.at.job_buttons_enabled(true));
    QVERIFY(w.at.btn_update()->isEnabled());
    QVERIFY(w.at.never_started());
}

void DialogsTest::flash_asks_for_rom_then_map() {
    touch(path("game.sfc"));
    touch(path("game.map"));
    TestWindow w;
    w.gui->show();
    // Two answers, consumed in order: the ROM dialog first, then the map dialog.
    auto seen = answer_file_dialogs({{"game.sfc"}, {"game.map"}});
    QTest::mouseClick(w.at.btn_flash(), Qt::LeftButton);
    QCOMPARE(seen->size(), 2);
    QCOMPARE((*seen)[0].caption, QString("ROM File"));
    QCOMPARE((*seen)[0].filters, ROM_FILTERS);
    QCOMPARE((*seen)[0].directory, canonical_dir());
    QCOMPARE((*seen)[1].caption, QString("Map File"));
    QCOMPARE((*seen)[1].filters, MAP_FILTERS);
    QCOMPARE((*seen)[1].directory, canonical_dir());
    QCOMPARE(w.at.worker()->job, int(JOB_FLASH));
    expect_path(w.at.worker()->file_name, "game.sfc");
    expect_path(w.at.worker()->map_file_name, "game.map");
    QVERIFY(w.at.job_buttons_enabled(false));
    QTRY_VERIFY(w.at.idle());
}

// Cancelling the second dialog keeps the ROM path on the worker but starts nothing; the next press
// asks for both files again.
void DialogsTest::flash_with_map_cancelled_starts_nothing() {
    touch(path("game.sfc"));
    touch(path("game.map"));
    TestWindow w;
    w.gui->show();
    const QStringList before = console_lines(w.at.console());
    auto seen = answer_file_dialogs({{"game.sfc"}, {QString()}});
    QTest::mouseClick(w.at.btn_flash(), Qt::LeftButton);
    QCOMPARE(seen->size(), 2);
    QCOMPARE(console_lines(w.at.console()), before);
    QVERIFY(w.at.job_buttons_enabled(true));
    // Neither finished nor running means the worker thread was never started.
    QVERIFY(!w.at.worker()->isFinished());
    QVERIFY(!w.at.worker()->isRunning());
    expect_path(w.at.worker()->file_name, "game.sfc");
    QVERIFY(w.at.worker()->map_file_name.isEmpty());

    // The next press asks for both files again.
    seen = answer_file_dialogs({{"game.sfc"}, {"game.map"}});
    QTest::mouseClick(w.at.btn_flash(), Qt::LeftButton);
    QCOMPARE(seen->size(), 2);
    QCOMPARE((*seen)[0].caption, QString("ROM File"));
    QCOMPARE((*seen)[1].caption, QString("Map File"));
    expect_path(w.at.worker()->map_file_name, "game.map");
    QTRY_VERIFY(w.at.idle());
}

// A map path left on the worker by Dump Map is not reused: flashing opens the map dialog again and
// the path answered there replaces it.
void DialogsTest::flash_does_not_reuse_the_dumped_map() {
    touch(path("game.sfc"));
    touch(path("other.map"));
    TestWindow w;
    w.gui->show();
    auto seen = answer_file_dialogs({{"dumped.map"}});
    QTest::mouseClick(w.at.btn_dump_map(), Qt::LeftButton);
    QCOMPARE(seen->size(), 1);
    expect_path(w.at.worker()->map_file_name, "dumped.map");
    QTRY_VERIFY(w.at.idle());

    seen = answer_file_dialogs({{"game.sfc"}, {"other.map"}});
    QTest::mouseClick(w.at.btn_flash(), Qt::LeftButton);
    QCOMPARE(seen->size(), 2);
    QCOMPARE((*seen)[1].caption, QString("Map File"));
    expect_path(w.at.worker()->map_file_name, "other.map");
    QTRY_VERIFY(w.at.idle());
}

void DialogsTest::save_asks_before_replacing() {
    touch(path("old.sfc"));
    TestWindow w;
    w.gui->show();

    // No: the dialog stays open and is then cancelled; nothing starts.
    auto seen = answer_file_dialogs({{"old.sfc", QMessageBox::No}});
    QTest::mouseClick(w.at.btn_dump_4mb(), Qt::LeftButton);
    QCOMPARE(seen->size(), 1);
    QVERIFY2(seen->first().question.contains("already exists"), qPrintable(seen->first().question));
    // After No the worker neither ran nor received a path, and the buttons stay enabled.
    QVERIFY(!w.at.worker()->isFinished());
    QVERIFY(w.at.worker()->file_name.isEmpty());
    QVERIFY(w.at.job_buttons_enabled(true));

    // Yes: the path reaches the worker and the job starts.
    seen = answer_file_dialogs({{"old.sfc", QMessageBox::Yes}});
    QTest::mouseClick(w.at.btn_dump_4mb(), Qt::LeftButton);
    QCOMPARE(seen->size(), 1);
    QVERIFY(seen->first().question.contains("already exists"));
    expect_path(w.at.worker()->file_name, "old.sfc");
    QTRY_VERIFY(w.at.idle());
    // Finished after idle shows that the Yes answer let the job start and run to its end.
    QVERIFY(w.at.worker()->isFinished());
}

// QTEST_MAIN supplies main for this QObject test class; the moc file included below provides the
// meta-object code that the private slots rely on.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
