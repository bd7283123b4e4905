// The window after start-up, its layout, and how it shows a job's reports.
#include <QRegularExpression>
#include <QScrollBar>

#include "gui/gui_access.h"

// Each private slot is run as one test by QTEST_MAIN below, and a slot whose name ends in _data
// feeds rows to the slot of the same name without it. Every test builds its own TestWindow, so no
// window state carries from one test to the next.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void opens_with_three_green_lines_and_idle();
    void title_carries_the_build_date();
    void build_date_form_data();
    void build_date_form();
    void layout_tree();
    void console_look();
    void print_error_closes_the_job_data();
    void print_error_closes_the_job();
    void progress_follows_each_report();
    void disabling_leaves_update_enabled();
    void lines_are_html_data();
    void lines_are_html();
    void view_follows_the_end_of_the_log();
    void update_button_reaches_the_window_slot();
};

void WindowTest::opens_with_three_green_lines_and_idle() {
    TestWindow w;
    // The expected list shows each paragraph as its colour name, a colon and its text, with a
    // blank paragraph given as an empty string.
    const QStringList lines = console_lines(w.at.console());
    QCOMPARE(lines, (QStringList {
                        "green:For Velmora cassette: Need firmware SFC_KVX38_FW307/GEN_KVX38_FW313 or higher",
                        "green:Please initial first.",
                        "",
                    }));
    const QString html = w.at.console()->toHtml();
    // Two green spans, and the empty third paragraph green as well.
    QCOMPARE(html.count("color:#00ff00;"), 3);
    // At start-up nothing is drawn in red or in white.
    QVERIFY(!html.contains("color:#ff0000;"));
    QVERIFY(!html.contains("color:#ffffff;"));

    // A range of 0 to 1 with value 0 is the idle bar; print_error_closes_the_job expects the same
    // three values after a job ends.
    QCOMPARE(w.at.progress_bar()->minimum(), 0);
    QCOMPARE(w.at.progress_bar()->maximum(), 1);
    QCOMPARE(w.at.progress_bar()->value(), 0);
    QVERIFY(w.at.job_buttons_enabled(true));
    QVERIFY(w.at.btn_update()->isEnabled());
    QVERIFY(w.at.never_started());
    // The worker has no Qt parent, so it is not owned by the window through the object tree.
    QCOMPARE(w.at.worker()->parent(), nullptr);
}

void WindowTest::title_carries_the_build_date() {
    TestWindow w;
    const QString title = w.gui->windowTitle();
    // The day must have no leading zero or blank, so a date reads like "Jun 5 2021"; the message
    // shows the real title when the match fails.
    QVERIFY2(QRegularExpression("^Velmora-client build - (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                "[1-9][0-9]? [0-9]{4}$")
                 .match(title)
                 .hasMatch(),
             qPrintable(title));
    // The whole title must be the prefix plus build_date(), so nothing may follow the date.
    QCOMPARE(title, "Velmora-client build - " + build_date());
}

void WindowTest::build_date_form_data() {
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("shown");
    QTest::newRow("two-digit day") << "Jun 17 2021" << "Jun 17 2021";
    // A padded day loses its padding: "Jun 05 2021" and "Jun  5 2021" both come out as "Jun 5
    // 2021", while a two-digit day is kept as it is.
    QTest::newRow("zero-padded day") << "Jun 05 2021" << "Jun 5 2021";
    QTest::newRow("blank-padded day") << "Jun  5 2021" << "Jun 5 2021";
}

void WindowTest::build_date_form() {
    QFETCH(QString, stamp);
    QFETCH(QString, shown);
    QCOMPARE(format_build_date(stamp), shown);
}

void WindowTest::layout_tree() {
    TestWindow w;
    GuiTest& at = w.at;
    // The top layout holds two columns: the left column stacks the console above the progress bar,
    // and the right column holds the group boxes.
    QCOMPARE(w.gui->layout(), at.main_layout());
    QCOMPARE(at.main_layout()->count(), 2);
    QCOMPARE(at.main_layout()->itemAt(0)->layout(), at.left_column());
    QCOMPARE(at.main_layout()->itemAt(1)->layout(), at.group_column());
    QCOMPARE(at.left_column()->count(), 2);
    QCOMPARE(at.left_column()->itemAt(0)->layout(), at.console_layout());
    QCOMPARE(at.left_column()->itemAt(1)->layout(), at.progress_layout());
    QCOMPARE(at.console_layout()->count(), 1);
    QCOMPARE(at.console_layout()->itemAt(0)->widget(), at.console());
    // A default Qt::Alignment means the widget fills its whole cell.
    QCOMPARE(at.console_layout()->itemAt(0)->alignment(), Qt::Alignment());
    QCOMPARE(at.progress_layout()->count(), 1);
    QCOMPARE(at.progress_layout()->itemAt(0)->widget(), at.progress_bar());
    QCOMPARE(at.progress_layout()->itemAt(0)->alignment(), Qt::Alignment());

    // Group pairs each box with its expected title, layout, buttons and button texts, so one loop
    // can check all three boxes.
    struct Group {
        QGroupBox* box;
        QString title;
        QVBoxLayout* layout;
        QList<QPushButton*> buttons;
        QStringList texts;
    };
    const QList<Group> groups = {
        {at.group_info(), "Info", at.info_layout(), {at.btn_init(), at.btn_update()}, {"Init", "Update"}},
        {at.group_rom(), "ROM", at.rom_layout(),
         {at.btn_dump_all(), at.btn_dump_4mb(), at.btn_dump_map(), at.btn_flash()},
         {"Dump All", "Dump 4MB", "Dump Map", "Flash"}},
        {at.group_sram(), "SRAM", at.sram_layout(), {at.btn_read_sram(), at.btn_write_sram()},
         {"Read SRAM", "Write SRAM"}},
    };
    // There are three boxes, in the order Info, ROM, SRAM, and the column holds nothing else.
    QCOMPARE(at.group_column()->count(), groups.size());
    for (int g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        QCOMPARE(at.group_column()->itemAt(g)->widget(), group.box);
        QCOMPARE(at.group_column()->itemAt(g)->alignment(), Qt::Alignment());
        QCOMPARE(group.box->title(), group.title);
        QCOMPARE(group.box->layout(), group.layout);
        QCOMPARE(group.box->parentWidget(), w.gui.get());
        QCOMPARE(group.layout->count(), group.buttons.size());
        for (int b = 0; b < group.buttons.size(); ++b) {
            QCOMPARE(group.layout->itemAt(b)->widget(), group.buttons[b]);
            // Each button is pinned to the top-left of its cell, so it does not stretch with its
            // box.
            QCOMPARE(group.layout->itemAt(b)->alignment(), Qt::AlignLeft | Qt::AlignTop);
            QCOMPARE(group.buttons[b]->text(), group.texts[b]);
        }
    }

    // Shown, only the window is a window; the buttons keep their preferred
    // size however wide the window grows.
    w.gui->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.gui.get()));
    // The window appears once among the top-level widgets.
    QCOMPARE(QApplication::topLevelWidgets().count(w.gui.get()), 1);
    for (const Group& group : groups) {
        QVERIFY(group.box->isVisible());
        QVERIFY(!group.box->isWindow());
    }
    w.gui->resize(1200, 700);
    // QTRY waits for the layout pass after the resize; at 1200 pixels wide the button still equals
    // its size hint, which shows the top-left alignment keeps it from widening.
    QTRY_COMPARE(at.btn_init()->size(), at.btn_init()->sizeHint());
    QCOMPARE(at.btn_init()->x(), at.group_info()->layout()->contentsRect().x());
    w.gui->resize(100, 100);
    // Even at 100 by 100 the console keeps its 400-pixel minimum width.
    QTRY_VERIFY(at.console()->width() >= 400);
}

void WindowTest::console_look() {
    TestWindow w;
    Console* c = w.at.console();
    QCOMPARE(c->minimumWidth(), 400);
    QVERIFY(c->isReadOnly());
    // Base is checked in all three colour groups, so the console stays black when the window loses
    // focus or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QCOMPARE(c->palette().brush(group, QPalette::Base).color(), QColor(0, 0, 0, 255));
        QCOMPARE(c->palette().brush(group, QPalette::Base).style(), Qt::SolidPattern);
    }
    QCOMPARE(c->font().family(), QString("Courier"));
    QCOMPARE(c->font().pointSize(), 9);
    // The style sheet is compared as an exact string, so spacing or order changes in it fail the
    // test.
    QCOMPARE(w.at.progress_bar()->styleSheet(), QString("color: blue;selection-background-color: green;"));
}

void WindowTest::print_error_closes_the_job_data() {
    QTest::addColumn<int>("err");
    QTest::addColumn<QStringList>("tail");
    // Only err 1 and err 0 add a result line, green for success and red for failure; every row
    // ends with the same three entries.
    QTest::newRow("success") << 1 << QStringList {"green:>Success!", "", "<hr>", "<br>"};
    QTest::newRow("failure") << 0 << QStringList {"red:>Failure!", "", "<hr>", "<br>"};
    // Values the worker never sends: no result line, the rest as usual.
    QTest::newRow("two") << 2 << QStringList {"", "<hr>", "<br>"};
    QTest::newRow("minus one") << -1 << QStringList {"", "<hr>", "<br>"};
}

void WindowTest::print_error_closes_the_job() {
    QFETCH(int, err);
    QFETCH(QStringList, tail);
    TestWindow w;
    // Counting the paragraphs first lets lines_since return only what print_error adds.
    const int before = console_lines(w.at.console()).size();
    // The bar at 5 of 9 and the job buttons off stand for a job in progress, so the checks below
    // show that print_error undoes both.
    w.gui->setProgress(5, 9);
    w.gui->setEnabledButtons(false);
    w.gui->print_error(err);
    QCOMPARE(lines_since(w.at.console(), before), tail);
    // After the call the document's HTML holds a horizontal rule element.
    QVERIFY(w.at.console()->toHtml().contains("<hr />"));
    QCOMPARE(w.at.progress_bar()->minimum(), 0);
    QCOMPARE(w.at.progress_bar()->maximum(), 1);
    QCOMPARE(w.at.progress_bar()->value(), 0);
    QVERIFY(w.at.job_buttons_enabled(true));
    QVERIFY(w.at.btn_update()->isEnabled());
}

void WindowTest::progress_follows_each_report() {
    TestWindow w;
    QProgressBar* bar = w.at.progress_bar();
    struct Step {
        int ile, max;              // the report
        int want_value, want_max;  // what the bar shows after it
    };
    const Step steps[] = {
        {0, 1, 0, 1},
        {8192, 524288, 8192, 524288},  // a larger maximum right after the menu's 0 of 1
        {3, 63, 3, 63},                // a smaller maximum: the value fits the new range
        {63, 63, 63, 63},
        {7, 4, -1, 4},                 // above the maximum: the old value 63 is out of range, the bar resets
        {2, 4, 2, 4},
        {9, 5, 2, 5},                  // above the maximum: the bar keeps 2, which still fits
    };
    // Each step acts on the bar the previous step left, so the order matters: the row that expects
    // -1 depends on the value 63 left by the row above it.
    for (const Step& s : steps) {
        w.gui->setProgress(s.ile, s.max);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), s.want_max);
        QCOMPARE(bar->value(), s.want_value);
    }
}

void WindowTest::disabling_leaves_update_enabled() {
    TestWindow w;
    // Both directions are checked: the job buttons follow the flag while Update stays enabled
    // either way.
    w.gui->setEnabledButtons(false);
    QVERIFY(w.at.job_buttons_enabled(false));
    QVERIFY(w.at.btn_update()->isEnabled());
    w.gui->setEnabledButtons(true);
    QVERIFY(w.at.job_buttons_enabled(true));
    QVERIFY(w.at.btn_update()->isEnabled());
}

void WindowTest::lines_are_html_data() {
    QTest::addColumn<int>("kind");  // 0 msg, 1 ok, 2 err
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("shown");
    // Each kind maps to one colour: message to white, ok to green, error to red.
    QTest::newRow("white") << 0 << "Dump to: a.sfc" << QStringList {"white:Dump to: a.sfc"};
    QTest::newRow("green") << 1 << "Flash0 id:c2f3" << QStringList {"green:Flash0 id:c2f3"};
    QTest::newRow("red") << 2 << "No device." << QStringList {"red:No device."};
    // An empty text is a blank paragraph.
    QTest::newRow("empty white") << 0 << "" << QStringList {""};
    QTest::newRow("empty red") << 2 << "" << QStringList {""};
    // Markup acts as markup, and runs of blanks collapse.
    QTest::newRow("bold tag") << 0 << "a <b>bold" << QStringList {"white:a bold"};
    QTest::newRow("blanks") << 1 << "a   b" << QStringList {"green:a b"};
}

void WindowTest::lines_are_html() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QStringList, shown);
    TestWindow w;
    const int before = console_lines(w.at.console()).size();
    // Only one of the three calls matches the row's kind.
    if (kind == 0) w.gui->gui_log_msg(text);
    if (kind == 1) w.gui->gui_log_ok(text);
    if (kind == 2) w.gui->gui_log_err(text);
    QCOMPARE(lines_since(w.at.console(), before), shown);
    // For the bold row, the last paragraph must split into a normal-weight fragment and a bold
    // fragment "bold", which shows the tag became formatting rather than visible text.
    if (text.contains("<b>")) {
        QTextBlock last = w.at.console()->document()->lastBlock();
        QTextBlock::iterator it = last.begin();
        QCOMPARE(it.fragment().charFormat().fontWeight(), int(QFont::Normal));
        ++it;
        QCOMPARE(it.fragment().text(), QString("bold"));
        QCOMPARE(it.fragment().charFormat().fontWeight(), int(QFont::Bold));
    }
}

void WindowTest::view_follows_the_end_of_the_log() {
    TestWindow w;
    w.gui->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.gui.get()));
    // Two hundred lines overflow the shown console, so the scroll bar gets a range above zero.
    for (int i = 0; i < 200; ++i) w.gui->gui_log_msg(QString("line %1").arg(i));
    QScrollBar* bar = w.at.console()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    // After plain appends the view sits at the very end of the log.
    QCOMPARE(bar->value(), bar->maximum());
    // Scrolled back, each new line brings the end of the log into view again
    // (the view stops short of the maximum by the document's bottom margin).
    const int margin = int(w.at.console()->document()->documentMargin());
    // at_end allows the bottom-margin gap below the maximum and also requires the text cursor to
    // be inside the viewport.
    const auto at_end = [&] {
        return bar->value() >= bar->maximum() - margin &&
               w.at.console()->viewport()->rect().contains(w.at.console()->cursorRect());
    };
    // Scrolling to the top first means only the next append can bring the view back down.
    bar->setValue(0);
    QVERIFY(!at_end());
    w.gui->gui_log_ok("one more");
    QVERIFY(at_end());
    bar->setValue(0);
    // A result written by print_error also returns the view to the end.
    w.gui->print_error(1);
    QVERIFY(at_end());
    // Moving to the end must not leave any text selected.
    QVERIFY(!w.at.console()->textCursor().hasSelection());
}

void WindowTest::update_button_reaches_the_window_slot() {
    // No reader attached: the run ends at once with "No device.".
    TestWindow w;
    // The click goes from the button to the window's slot, which hands JOB_UPDATE to the worker
    // and turns the job buttons off while it runs.
    QTest::mouseClick(w.at.btn_update(), Qt::LeftButton);
    QCOMPARE(w.at.worker()->job, int(JOB_UPDATE));
    QVERIFY(w.at.job_buttons_enabled(false));
    // QTRY_VERIFY keeps polling until the worker is idle or the timeout expires.
    QTRY_VERIFY(w.at.idle());
    // mid(3, 2) skips the three start-up lines, so it takes the job's error line and the red
    // failure line that follows it.
    QCOMPARE(console_lines(w.at.console()).mid(3, 2), (QStringList {"red:No device.", "red:>Failure!"}));
}

// QTEST_MAIN provides main with a QApplication and runs every slot; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
