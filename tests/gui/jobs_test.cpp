// Jobs started from the window against the simulated reader, on the real
// clock (the cassette's menu is up at once, so nothing waits): a whole "Init",
// and the window's guards around a running worker.
#include <QSemaphore>
#include <atomic>

#include "gui/gui_access.h"
#include "support/sim_fixture.h"

namespace {

const QStringList INIT_LINES {
    "white:Device: GEN_KVX38_FW313",
    "white:Initial menu, please wait...",  // its leading blank collapses, as in HTML
    "green:Flash0 id:c2f3",
    "green:Flash1 id:c2f3",
    "green:Initial menu success.",
    "green:>Success!",
    "",
    "<hr>",
    "<br>",
};

bool is_menu_line(const QString& text) { return text == " Initial menu, please wait..."; }

}  // namespace

class JobsTest : public QObject {
    Q_OBJECT

private slots:
    void init_runs_end_to_end();
    void update_during_a_job_leaves_it_alone();
    void press_while_the_worker_finishes_data();
    void press_while_the_worker_finishes();
    void close_when_idle_closes_at_once();
    void close_during_a_job_waits_for_its_end();
};

void JobsTest::init_runs_end_to_end() {
    AttachedReader attached;
    TestWindow w;
    w.gui->show();
    w.gui->setProgress(3, 7);
    const int before = console_lines(w.at.console()).size();

    QTest::mouseClick(w.at.btn_init(), Qt::LeftButton);
    QCOMPARE(w.at.worker()->job, int(JOB_INFO));
    QVERIFY(w.at.job_buttons_enabled(false));
    QVERIFY(w.at.btn_update()->isEnabled());
    QTRY_VERIFY(w.at.idle());

    QCOMPARE(lines_since(w.at.console(), before), INIT_LINES);
    QCOMPARE(w.at.progress_bar()->minimum(), 0);
    QCOMPARE(w.at.progress_bar()->maximum(), 1);
    QCOMPARE(w.at.progress_bar()->value(), 0);
    QVERIFY(w.at.btn_update()->isEnabled());
}

void JobsTest::update_during_a_job_leaves_it_alone() {
    AttachedReader attached;
    QSemaphore at_menu, go_on;
    TestWindow w;
    // Holds the worker inside its run, right after the menu line.
    QObject::connect(w.at.worker(), &DumpThread::msg, [&](const QString& text) {
        if (!is_menu_line(text)) return;
        at_menu.release();
        go_on.tryAcquire(1, 10000);
    });
    const int before = console_lines(w.at.console()).size();

    QTest::mouseClick(w.at.btn_init(), Qt::LeftButton);
    QVERIFY(at_menu.tryAcquire(1, 5000));
    QTest::mouseClick(w.at.btn_update(), Qt::LeftButton);
    QCOMPARE(w.at.worker()->job, int(JOB_INFO));
    QVERIFY(w.at.job_buttons_enabled(false));
    go_on.release();

    QTRY_VERIFY(w.at.idle());
    // "Init" ran to its own end, and no firmware run followed.
    QCOMPARE(lines_since(w.at.console(), before), INIT_LINES);
    QCOMPARE(w.at.worker()->job, int(JOB_INFO));
}

void JobsTest::press_while_the_worker_finishes_data() {
    QTest::addColumn<bool>("update");  // the second press: "Update", else "Init"
    QTest::addColumn<int>("kind");
    QTest::newRow("Init") << false << int(JOB_INFO);
    QTest::newRow("Update") << true << int(JOB_UPDATE);
}

void JobsTest::press_while_the_worker_finishes() {
    QFETCH(bool, update);
    QFETCH(int, kind);
    AttachedReader attached;
    VirtualTime time;  // the update's countdown and bank waits
    std::atomic<int> ends {0};
    TestWindow w;
    // The first run lingers after its end signal, as a thread does between
    // its last signal and its return.
    QObject::connect(w.at.worker(), &DumpThread::error, [&](int) {
        if (ends++ == 0) QThread::msleep(1000);
    });
    const int before = console_lines(w.at.console()).size();

    QTest::mouseClick(w.at.btn_init(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.at.job_buttons_enabled(true), 800);
    QVERIFY(w.at.worker()->isRunning());

    QTest::mouseClick(update ? w.at.btn_update() : w.at.btn_init(), Qt::LeftButton);
    QCOMPARE(w.at.worker()->job, kind);
    QTRY_VERIFY(w.at.idle());
    QCOMPARE(ends.load(), 2);
    const QStringList lines = lines_since(w.at.console(), before);
    QCOMPARE(lines.mid(0, INIT_LINES.size()), INIT_LINES);
    // The second run started: its "Device: " line, which an update shows twice.
    QCOMPARE(lines.count("white:Device: GEN_KVX38_FW313"), update ? 3 : 2);
}

void JobsTest::close_when_idle_closes_at_once() {
    TestWindow w;
    w.gui->show();
    const QStringList before = console_lines(w.at.console());
    QVERIFY(w.gui->close());
    QVERIFY(!w.gui->isVisible());
    QCOMPARE(console_lines(w.at.console()), before);
}

void JobsTest::close_during_a_job_waits_for_its_end() {
    AttachedReader attached;
    QSemaphore at_menu, go_on;
    std::atomic<bool> window_closed {false};
    std::atomic<bool> closed_before_end {true};
    std::atomic<int> end {-1};
    DumpThread* worker = nullptr;
    Console* console = nullptr;
    QStringList lines_at_close;  // the console as the window went
    QMetaObject::Connection closing = connect(qApp, &QGuiApplication::lastWindowClosed, [&] {
        window_closed = true;
        if (console) lines_at_close = console_lines(console);
    });

    QTimer::singleShot(0, [&] {
        Gui* gui = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto g = qobject_cast<Gui*>(top)) gui = g;
        QVERIFY(gui);
        GuiTest at(*gui);
        worker = at.worker();
        console = at.console();
        // Holds the worker inside its run, right after the menu line.
        QObject::connect(worker, &DumpThread::msg, [&](const QString& text) {
            if (!is_menu_line(text)) return;
            at_menu.release();
            go_on.tryAcquire(1, 10000);
        });
        QObject::connect(worker, &DumpThread::error, [&](int err) {
            closed_before_end = window_closed.load();
            end = err;
        });
        QTest::mouseClick(at.btn_init(), Qt::LeftButton);
        QVERIFY(at_menu.tryAcquire(1, 5000));

        // The user closes the window while the job is under way, twice.
        QVERIFY(!gui->close());
        QVERIFY(!gui->close());
        QVERIFY(gui->isVisible());
        QVERIFY(at.job_buttons_enabled(false));
        QVERIFY(!at.btn_update()->isEnabled());
        QTest::mouseClick(at.btn_update(), Qt::LeftButton);
        QCOMPARE(worker->job, int(JOB_INFO));
        go_on.release();
    });
    const int result = run_window();
    disconnect(closing);

    QVERIFY(worker);
    const bool finished = worker->isFinished();
    worker->wait();
    delete worker;
    QCOMPARE(result, 0);
    QCOMPARE(end.load(), 1);
    QVERIFY(!closed_before_end);
    QVERIFY(window_closed);
    // run_window returns once the job has run to its end.
    QVERIFY(finished);
    // One white line for the two closes, and the window went only once the
    // job's end was on screen.
    const QString notice = "white:The window closes when the job has ended.";
    QCOMPARE(lines_at_close.count(notice), 1);
    QCOMPARE(lines_at_close.mid(lines_at_close.size() - 4), INIT_LINES.mid(INIT_LINES.size() - 4));
    QVERIFY(lines_at_close.indexOf(notice) < lines_at_close.indexOf("green:>Success!"));
}

QTEST_MAIN(JobsTest)
#include "jobs_test.moc"
