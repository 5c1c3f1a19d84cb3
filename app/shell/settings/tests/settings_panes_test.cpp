// The status banner, the Durability pane, the Destinations pane with its budget editor and
// column customisation, and the previous-history row, over a model with staged readings.
#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/kit/byte_format.hpp"
#include "app/shell/adoption/adoption_sheet.hpp"
#include "app/shell/settings/destinations_settings.hpp"
#include "app/shell/settings/durability_settings.hpp"
#include "app/shell/settings/settings_form.hpp"
#include "app/shell/settings/status_banner.hpp"
#include "app/shell/tests/shell_fixture.hpp"

namespace {

using namespace brantel_shell_test;
using Brantel::AdoptionSettingsRow;
using Brantel::BudgetEditor;
using Brantel::DestinationsColumnState;
using Brantel::DestinationsSettings;
using Brantel::DurabilitySettings;
using Brantel::SettingsTab;
using Brantel::StatusBanner;
using Flow = BrantelKit::AdoptionFlow;

QString labelText(QWidget* root, const char* name) {
    auto* l = root->findChild<QLabel*>(name);
    return l ? l->text() : QString("<none>");
}

// Walks the four combinations of status and error text for every settings tab. Only a status
// without an error yields no cause: an error wins even when a status is still held, and having
// neither counts as the daemon being unreachable, so a pane that has never been read shows the
// banner.
TEST(StatusBannerCause, FromItsParts) {
    const auto s = status();
    for (SettingsTab pane : Brantel::kAllSettingsTabs) {
        EXPECT_EQ(StatusBanner::cause(s, std::nullopt, pane), std::nullopt);
        EXPECT_EQ(StatusBanner::cause(s, std::string("down"), pane), StatusBanner::Cause::daemon);
        EXPECT_EQ(StatusBanner::cause(std::nullopt, std::nullopt, pane),
                  StatusBanner::Cause::daemon);
        EXPECT_EQ(StatusBanner::cause(std::nullopt, std::string("down"), pane),
                  StatusBanner::Cause::daemon);
    }
    EXPECT_EQ(StatusBanner::title(StatusBanner::Cause::daemon), "Brantel can't reach its engine");
    EXPECT_EQ(StatusBanner::action(StatusBanner::Cause::daemon), "Try again");
}

// Gives each test its own model. Tests drive it through stageReadings, which takes the status, the
// error text and the destinations, and then look at the widgets built over it.
class PaneTest : public ShellFixture {
  protected:
    void SetUp() override {
        model = testModel(false);
        ::unsetenv("APP_STORE");
        // The column layout lives in the standard preferences, which outlast a single test.
        // Without this removal, a layout saved by one test would decide which columns the next one
        // starts with.
        BrantelRuntime::Preferences::standard().remove(DestinationsColumnState::kKey);
    }
    std::shared_ptr<Brantel::AppModel> model;
};

TEST_F(PaneTest, BannerFollowsTheReadings) {
    StatusBanner banner(model, SettingsTab::durability);
    banner.show();
    // Unread: the generic sentence.
    EXPECT_TRUE(banner.showing());
    EXPECT_EQ(banner.titleText(), "Brantel can't reach its engine");
    EXPECT_EQ(banner.sentenceText(),
              QString::fromUtf8("Brantel's engine \u2014 the background part that does the backing "
                                "up \u2014 isn't running, so nothing here can be checked."));
    // With no status to fall back on, the error text replaces the generic sentence.
    stageReadings(*model, std::nullopt, "Engine offline.", {});
    EXPECT_EQ(banner.sentenceText(), "Engine offline.");  // failed before the first read
    stageReadings(*model, status(), std::nullopt, {});
    EXPECT_FALSE(banner.showing());
    EXPECT_FALSE(banner.isVisible());
    for (SettingsTab pane : Brantel::kAllSettingsTabs)
        EXPECT_EQ(StatusBanner::cause(*model, pane), std::nullopt);
    // Passing the status together with an error stages a read that fails after an earlier success.
    // The banner has to come back although the model still holds figures.
    stageReadings(*model, status(), "Still down.", {});  // failing, keeping the old status
    EXPECT_TRUE(banner.isVisible());
    EXPECT_EQ(banner.sentenceText(), "Still down.");
    // "Try again" reads once more.
    const auto before = port->calls().size();
    QTest::mouseClick(banner.actionButton(), Qt::LeftButton);
    drain();
    EXPECT_GT(port->calls().size(), before);
}

// Takes one pane through unread, fresh, failed and fresh again, without rebuilding it, so every
// change of text below comes from the pane following the model.
TEST_F(PaneTest, DurabilityShowsTheFreshFigures) {
    DurabilitySettings pane(model);
    EXPECT_EQ(labelText(&pane, "emptyStateLabel"), "No engine readings yet");
    EXPECT_EQ(labelText(&pane, "emptyStateDescription"),
              "Open Brantel from the menu bar, then look here again.");

    // Acknowledged and durable bytes differ by 1536, which is the waiting figure: 1536 / 1024 =
    // 1.5 KiB.
    auto s = status(true, 10 * 1024 * 1024, 10 * 1024 * 1024 - 1536);
    s.listener = {445, {"TimeMachine"}};
    // 90061 = 86400 + 3600 + 60 + 1, so one day, one hour, one minute and a second that the label
    // drops.
    s.uptimeSecs = 90061;
    s.r2Backing = true;
    stageReadings(*model, s, std::nullopt, {});
    EXPECT_EQ(labelText(&pane, "engineVersion"), "1.0.0");
    EXPECT_EQ(labelText(&pane, "listener"), "port 445, share TimeMachine");
    EXPECT_EQ(labelText(&pane, "uptime"), "1d 1h 1m");
    EXPECT_EQ(labelText(&pane, "waitingBytes"), "1.5 KiB");
    EXPECT_EQ(labelText(&pane, "durabilityNote"),
              "Brantel tells Time Machine a write is done only after the bucket holds it. 1.5 KiB "
              "is written and waiting on the bucket right now.");
    // The sentence follows the figure down to the last byte.
    const struct {
        int64_t acked, durable;
        const char* waiting;
        const char* note;
    } notes[] = {
        {1000, 999, "1 byte", "1 byte is written and waiting on the bucket right now."},
        {1000, 1000, "0 bytes", "Every acknowledged byte is already in the bucket."},
    };
    // 1000 - 999 leaves one byte, which needs the singular in both the figure and the sentence.
    // 1000 - 1000 leaves nothing, and the note switches to a different sentence instead of saying
    // that 0 bytes are waiting.
    for (const auto& row : notes) {
        s.durability = {row.acked, row.durable};
        stageReadings(*model, s, std::nullopt, {});
        EXPECT_EQ(labelText(&pane, "waitingBytes"), row.waiting) << row.note;
        EXPECT_EQ(labelText(&pane, "durabilityNote").toStdString(),
                  std::string("Brantel tells Time Machine a write is done only after the bucket "
                              "holds it. ") +
                      row.note);
    }

    // A failed read shows its advice, not the old numbers.
    stageReadings(*model, s, "The engine stopped.", {});
    EXPECT_EQ(labelText(&pane, "emptyStateDescription"), "The engine stopped.");
    // Looks for the label itself and not its text: findChild also returns hidden widgets, so the
    // old figures have to be gone from the pane's tree, not merely out of sight.
    EXPECT_EQ(pane.findChild<QLabel*>("engineVersion"), nullptr);

    // An empty share list is shown as a dash, so the listener line keeps its shape.
    s.listener.shares.clear();
    // The durable count is ahead of the acknowledged one here. 100 - 200 would be -100, but the
    // pane must floor it at zero and treat everything as stored.
    s.durability = {100, 200};
    stageReadings(*model, s, std::nullopt, {});
    drain();
    EXPECT_EQ(labelText(&pane, "listener"), "port 445, share -");
    EXPECT_EQ(labelText(&pane, "waitingBytes"), QString::fromStdString(BrantelKit::ByteFormat::text(0)));
    EXPECT_TRUE(labelText(&pane, "durabilityNote").endsWith("already in the bucket."));
    // An empty r2Backing is a case of its own: the note then speaks of missing R2 backing,
    // whatever the byte counts say.
    s.r2Backing.reset();
    stageReadings(*model, s, std::nullopt, {});
    EXPECT_TRUE(labelText(&pane, "durabilityNote").contains("no R2 backing"));
}

// Covers the two static rules behind the editor: what the field holds when it opens, and which
// texts enable the button. The field counts in GiB, so 536870912000 / 2^30 opens as 500, and no
// quota opens as an empty field, which the table below accepts in turn.
TEST(BudgetEditorRules, OpeningTextAndTheButton) {
    EXPECT_EQ(BudgetEditor::initialText(std::nullopt), "");
    EXPECT_EQ(BudgetEditor::initialText(536870912000), "500");
    EXPECT_EQ(BudgetEditor::initialText(int64_t{3} << 29), "2");  // 1.5 GiB rounds (to even)
    EXPECT_EQ(BudgetEditor::initialText((int64_t{17} << 30) / 10), "2");  // 1.7 GiB
    // The edges of the rule. Spaces and tabs around the number are ignored, but a trailing newline
    // is not. 8589934592 is 2^33, and 2^33 GiB is 2^63 bytes, one more than int64_t holds. 1e-12
    // GiB is about a thousandth of a byte, so it is refused like zero. Hexadecimal is accepted:
    // 0x10 reads as 16.
    const struct {
        const char* text;
        bool enabled;
    } table[] = {
        {"500", true},    {" 500\t", true}, {"1.5", true},      {"", true},
        {"   ", true},    {"500 GiB", false}, {"abc", false},   {"0", false},
        {"-1", false},    {"nan", false},   {"inf", false},     {"1e10", false},
        {"8589934592", false}, {"1e-12", false}, {"0x10", true}, {"500\n", false},
    };
    for (const auto& row : table) {
        // An empty optional means the text is accepted. A refusal must carry a reason, since that
        // is what the user reads under the field.
        const auto why = BudgetEditor::refusal(row.text);
        EXPECT_EQ(!why.has_value(), row.enabled) << row.text;
        if (why) {
            EXPECT_FALSE(why->isEmpty());
        }
    }
}

TEST_F(PaneTest, BudgetEditorSetsOnReturnAndNotOnCancel) {
    auto d = destination("d1", "bucket-one");
    d.quotaBytes = 536870912000;
    // Declared before the window because the editor's callback holds a reference to it. Locals are
    // destroyed in reverse order, so the window and its child editor go first.
    std::vector<std::string> sets;
    QWidget window;
    auto* editor = new BudgetEditor(d, [&](std::string t) { sets.push_back(t); }, &window);
    window.show();
    // Keyboard focus only settles once the window is really on screen, so the focus check further
    // down needs this wait and the short one after it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(20);
    drain();
    EXPECT_EQ(editor->field()->text(), "500");
    EXPECT_EQ(editor->cancelButton()->text(), "Cancel");
    EXPECT_EQ(editor->setButton()->text(), "Set budget");
    EXPECT_TRUE(editor->field()->hasFocus());
    editor->field()->setText("500 GiB");
    EXPECT_FALSE(editor->setButton()->isEnabled());
    EXPECT_FALSE(editor->reasonText().isEmpty());
    // Return goes through the field and not the button, so a disabled button alone would not stop
    // it. The editor has to apply the same refusal here.
    QTest::keyClick(editor->field(), Qt::Key_Return);
    EXPECT_TRUE(sets.empty());
    editor->field()->setText(" 2 ");
    EXPECT_TRUE(editor->reasonText().isEmpty());
    QTest::keyClick(editor->field(), Qt::Key_Return);
    // The callback receives the text as typed, spaces included. Trimming and converting it is left
    // to whoever receives it.
    EXPECT_EQ(sets, std::vector<std::string>{" 2 "});

    // Has no parent, so the test deletes it itself at the end.
    auto* second = new BudgetEditor(d, [&](std::string t) { sets.push_back(t); });
    second->show();
    QTest::mouseClick(second->cancelButton(), Qt::LeftButton);
    // Still the single entry from the first editor: Cancel reports nothing, even though the field
    // opened with a valid number.
    EXPECT_EQ(sets.size(), 1u);
    delete second;
}

// Typed text that is not a number brings the reason under the field: the popover grows to hold
// it, and every line of its explanation stays whole.
TEST_F(PaneTest, TheBudgetPopoverGrowsWithItsText) {
    QWidget window;
    // Opens the editor the way a table row does, through its actions widget, so that the popover
    // around it is measured too.
    auto* actions = new Brantel::DestinationActions(model, destination("d1", "bucket-one"), {},
                                                    {}, &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    BudgetEditor* editor = actions->openBudgetEditor();
    // The editor's top-level window is the popover, separate from the window that holds the
    // actions. It therefore needs its own wait before its height means anything.
    QWidget* popover = editor->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popover));
    const int before = popover->height();
    QTest::keyClicks(editor->field(), "abc");
    // The new reason changes the layout through queued events. Measuring at once could still see
    // the old height.
    QTest::qWait(50);
    ASSERT_FALSE(editor->reasonText().isEmpty());
    EXPECT_GT(popover->height(), before);
    for (QLabel* l : editor->findChildren<QLabel*>()) {
        // A hidden label takes no room and a label without word wrap doesn't grow in height as it
        // narrows, so only visible wrapped ones are measured.
        if (!l->isVisible() || !l->wordWrap()) continue;
        SCOPED_TRACE(l->text().toStdString());
        // Two ways text can be cut off: the label is lower than its wrapped lines need at its
        // present width, or its bottom edge, mapped into popover coordinates, falls below the
        // popover's own.
        EXPECT_GE(l->height(), l->heightForWidth(l->width()));
        EXPECT_LE(l->mapTo(popover, QPoint(0, l->height())).y(), popover->height());
    }
    // The button has to stay inside as well, or the longer text would have pushed it out of reach.
    EXPECT_LE(editor->setButton()->mapTo(popover, QPoint(0, editor->setButton()->height())).y(),
              popover->height());
    popover->close();
}

// While the engine cannot be read, the table's figures are its last known ones and say so, and
// the sentence of a check made before goes; once it is read again, nothing of that stays, nor
// the sentence of a check made while it was away.
TEST_F(PaneTest, TheTableFollowsTheLatestReadBothWays) {
    DestinationsSettings pane(model);
    pane.show();
    auto d = destination("a", "alpha");
    stageReadings(*model, status(), std::nullopt, {d});
    // Fetches the table and its cell on every call, so no widget pointer is kept across a new
    // reading that may replace them.
    auto statusText = [&] {
        return labelText(pane.table()->cellWidget(0, 1), "statusText").toStdString();
    };
    // Accepts both ways of not showing the notice: the label doesn't exist, or it exists and is
    // hidden.
    auto lastKnown = [&] {
        auto* l = pane.findChild<QLabel*>("lastKnown");
        return l != nullptr && l->isVisible();
    };
    ASSERT_NE(pane.table(), nullptr);
    EXPECT_EQ(statusText(), "Connected");
    EXPECT_FALSE(lastKnown());
    // The answer must be queued before the click, because the check takes it from the script when
    // it runs.
    port->verifyScript.push(CW::VerifyResult{true, 199});
    QTest::mouseClick(pane.actionsFor(0)->verifyButton(), Qt::LeftButton);
    drain();
    EXPECT_EQ(pane.verifyResult().toStdString(), "Durable. The bucket answered in 199 ms.");

    const std::string advice = "Brantel's engine isn't running.";
    // The status and the destination are staged unchanged and only the error is new, so the
    // differences that follow come from the failed read alone.
    stageReadings(*model, status(), advice, {d});
    EXPECT_EQ(statusText(), "Unknown");
    EXPECT_TRUE(lastKnown());
    EXPECT_EQ(pane.table()->rowCount(), 1);
    EXPECT_EQ(pane.verifyResult().toStdString(), "");
    // A check made during the outage still leaves a sentence of its own. That is what the last
    // expectation needs, to prove that the recovery clears it.
    port->verifyScript.push(BrantelKit::Err{BrantelKit::ControlError::http(503, "down")});
    QTest::mouseClick(pane.actionsFor(0)->verifyButton(), Qt::LeftButton);
    drain();
    EXPECT_FALSE(pane.verifyResult().isEmpty());

    stageReadings(*model, status(), std::nullopt, {d});
    EXPECT_EQ(statusText(), "Connected");
    EXPECT_FALSE(lastKnown());
    EXPECT_EQ(pane.verifyResult().toStdString(), "");
}

// Starts with no destinations and then stages two, so one pane has to swap its empty state for the
// table while it is on screen.
TEST_F(PaneTest, DestinationsTableAndEmptyState) {
    StoreOverride store(nullptr);
    DestinationsSettings pane(model);
    pane.show();
    ASSERT_NE(pane.emptyState(), nullptr);
    EXPECT_EQ(pane.table(), nullptr);
    EXPECT_EQ(labelText(&pane, "emptyStateLabel"), "No storage yet");
    EXPECT_TRUE(pane.controlAddress().startsWith("127.0.0.1:"));
    EXPECT_TRUE(pane.accountName().isEmpty());

    auto a = destination("a", "alpha");
    a.usedBytes = 20 * 1024 * 1024;
    // Differs from the first destination in both respects that matter below: it is not reachable,
    // which changes its status text, and it has a quota, which turns "Set budget" into "Change
    // budget".
    auto b = destination("b", "beta", false);
    b.quotaBytes = int64_t{1} << 30;
    b.usedBytes = 0;
    auto s = status();
    s.smbUser = "brantel-tm";
    stageReadings(*model, s, std::nullopt, {a, b});
    drain();
    ASSERT_NE(pane.table(), nullptr);
    EXPECT_EQ(pane.table()->rowCount(), 2);
    EXPECT_EQ(labelText(pane.table()->cellWidget(0, 0), "storageText"),
              QString::fromUtf8("Other \u00b7 alpha"));
    EXPECT_EQ(labelText(pane.table()->cellWidget(0, 1), "statusText"), "Connected");
    EXPECT_EQ(labelText(pane.table()->cellWidget(1, 1), "statusText"), "Unreachable");
    EXPECT_EQ(labelText(pane.table()->cellWidget(0, 3), "spaceText"), "20.0 MiB used");
    EXPECT_EQ(pane.actionsFor(0)->budgetButton()->text(), QString::fromUtf8("Set budget\u2026"));
    EXPECT_EQ(pane.actionsFor(1)->budgetButton()->text(), QString::fromUtf8("Change budget\u2026"));
    EXPECT_EQ(pane.accountName(), "brantel-tm");
    // Columns fit their contents, never below their minimum (180 for the storage).
    EXPECT_GE(pane.table()->horizontalHeader()->sectionSize(0), 180);
    // Strictly wider than the cell's size hint, so the contents keep some margin inside the
    // column.
    EXPECT_GT(pane.table()->horizontalHeader()->sectionSize(0),
              pane.table()->cellWidget(0, 0)->sizeHint().width());
    // The actions column: its ideal width, or more when the buttons need it (never cut).
    EXPECT_GE(pane.table()->horizontalHeader()->sectionSize(4), 230);
    EXPECT_GE(pane.table()->horizontalHeader()->sectionSize(4),
              pane.actionsFor(0)->sizeHint().width());

    // The daemon goes away: the list and the account row stay while the status is kept.
    stageReadings(*model, s, "down", {a, b});
    EXPECT_EQ(pane.accountName(), "brantel-tm");
    // The two parts have different sources. The account name comes from the status and goes with
    // it, while the rows come from the destinations and stay.
    stageReadings(*model, std::nullopt, "down", {a, b});
    EXPECT_TRUE(pane.accountName().isEmpty());
    EXPECT_EQ(pane.table()->rowCount(), 2);

    // "Check durability" on a row: the sentence of the check that finished last.
    EXPECT_TRUE(pane.verifyResult().isEmpty());
    struct Check {
        BrantelRuntime::ControlResult<CW::VerifyResult> answer;
        const char* sentence;
    };
    // One answer for each kind of outcome. The time is quoted only when the write was confirmed,
    // and an HTTP failure is shown with its code and the engine's own message.
    const std::vector<Check> checks{
        {CW::VerifyResult{true, 3}, "Durable. The bucket answered in 3 ms."},
        {CW::VerifyResult{false, 3},
         "Not durable. The bucket answered without confirming a write."},
        {BrantelKit::Err{BrantelKit::ControlError::http(502, "the bucket round trip failed: gone")},
         "The engine answered 502: the bucket round trip failed: gone."},
    };
    for (const Check& c : checks) {
        port->verifyScript.push(c.answer);
        QTest::mouseClick(pane.actionsFor(0)->verifyButton(), Qt::LeftButton);
        drain();
        EXPECT_EQ(pane.verifyResult().toStdString(), c.sentence);
    }
    // Three clicks, three calls: no check is repeated or dropped.
    EXPECT_EQ(port->count("verifyDestination"), checks.size());
}

// Each pane lives in its own block, so it is destroyed before the next one is built. What the
// second pane shows can then only have come from the stored preferences.
TEST_F(PaneTest, ColumnCustomisationIsKept) {
    StoreOverride store(nullptr);
    auto& prefs = BrantelRuntime::Preferences::standard();
    stageReadings(*model, status(), std::nullopt, {destination("a", "alpha")});
    {
        DestinationsSettings pane(model);
        pane.show();
        EXPECT_EQ(prefs.string(DestinationsColumnState::kKey), std::nullopt);  // not when shown
        pane.setColumnShown(2, false);
        // Moves by visual position. Taking column 0 from place 0 to place 3 turns 0 1 2 3 4 into 1
        // 2 3 0 4, which is the order expected below.
        pane.table()->horizontalHeader()->moveSection(0, 3);
    }
    const auto stored = DestinationsColumnState::load();
    // Columns are stored by logical index, so hiding column 2 is recorded as 2 wherever it has
    // been moved to.
    EXPECT_EQ(stored.table.hidden, std::vector<int>{2});
    EXPECT_EQ(stored.table.order, (std::vector<int>{1, 2, 3, 0, 4}));
    {
        DestinationsSettings pane(model);
        EXPECT_TRUE(pane.table()->horizontalHeader()->isSectionHidden(2));
        // Asks which column sits at visual place 3. This pane is never shown, so the layout has to
        // be restored during construction.
        EXPECT_EQ(pane.table()->horizontalHeader()->logicalIndex(3), 0);
        EXPECT_EQ(pane.columns(), stored);
    }
    // Under the override the table changes but nothing is written.
    {
        // Takes effect over the outer override until the end of this block, after which the stored
        // layout is compared again.
        StoreOverride scratch("/tmp/scratch");
        DestinationsSettings pane(model);
        pane.setColumnShown(2, true);
        EXPECT_FALSE(pane.table()->horizontalHeader()->isSectionHidden(2));
    }
    EXPECT_EQ(DestinationsColumnState::load(), stored);
    // Unreadable or removed: every column.
    prefs.setString(DestinationsColumnState::kKey, "{\"order\":[0,0,0,0,0]}");
    EXPECT_EQ(DestinationsColumnState::load(), DestinationsColumnState{});
    prefs.remove(DestinationsColumnState::kKey);
    EXPECT_EQ(DestinationsColumnState::load(), DestinationsColumnState{});
    // Nothing is saved while the empty state shows.
    stageReadings(*model, status(), std::nullopt, {});
    // With no destinations there is no table whose layout could be kept, so the change must leave
    // the key absent.
    DestinationsSettings empty(model);
    empty.setColumnShown(1, false);
    EXPECT_EQ(prefs.string(DestinationsColumnState::kKey), std::nullopt);
}

// A reading in the pending phase. An empty list is allowed and is a case of its own in the history
// row test.
CW::AdoptionState pendingWith(std::vector<CW::AdoptionCandidate> candidates) {
    CW::AdoptionState s;
    s.state = CW::AdoptionState::Phase::pending;
    s.candidates = std::move(candidates);
    return s;
}

// A reading in the done phase, with a binding and no candidates. Its prefix and time are the ones
// the linked part of the history row has to display.
CW::AdoptionState done() {
    CW::AdoptionState s;
    s.state = CW::AdoptionState::Phase::done;
    s.binding = CW::AdoptionBinding{"machine", "tm/OTHER/", 1764000000};
    return s;
}

// The sheet shows exactly while the flow asks for it and the pane is on screen: also when the
// flow asked before the pane showed.
TEST_F(PaneTest, AdoptionSheetShowsWithThePane) {
    auto& adoption = model->adoption();
    // Searched afresh each time from the pane's top-level window, because the dialog is destroyed
    // on closing and a kept pointer would dangle.
    const auto dialog = [](QWidget& pane) {
        return pane.window()->findChild<QDialog*>("adoptionSheetDialog");
    };
    const auto settle = [] {
        drain();
        // A closed dialog waiting for its deferred deletion is still found by findChild.
        // Delivering those events explicitly makes "no dialog" mean that it is really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // The reading goes first so that the request finds a candidate waiting and leads to the
    // confirm page.
    adoption.send(Flow::Event::reading(pendingWith({{"tm/OTHER/", 1 << 20, 1764000000}})));
    adoption.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    ASSERT_EQ(adoption.flow().sheet, Flow::Sheet::confirm);

    DestinationsSettings pane(model);
    settle();
    EXPECT_EQ(dialog(pane), nullptr);  // not on screen yet
    pane.show();
    settle();
    ASSERT_NE(dialog(pane), nullptr);
    EXPECT_TRUE(dialog(pane)->isVisible());
    EXPECT_EQ(dialog(pane)->findChild<Brantel::AdoptionSheet*>()->page(),
              Brantel::AdoptionSheet::Page::confirm);
    dialog(pane)->close();
    settle();
    // Closing the dialog has to report back to the flow. If the flow still asked for the sheet,
    // the dialog would return the next time the pane shows.
    EXPECT_EQ(adoption.flow().sheet, Flow::Sheet::closed);
    EXPECT_EQ(dialog(pane), nullptr);

    // Asked for while the pane is hidden (another pane shows): it comes with the pane.
    pane.hide();
    // No new reading is sent: closing the sheet only dismissed it, and the candidate is still
    // pending for this second request.
    adoption.send(Flow::Event::of(Flow::Event::Case::sheetRequested));
    settle();
    EXPECT_EQ(dialog(pane), nullptr);
    pane.show();
    settle();
    ASSERT_NE(dialog(pane), nullptr);
    EXPECT_TRUE(dialog(pane)->isVisible());
    dialog(pane)->close();
    settle();
}

// Sends the flow one event after another over a single pane. The row has two independent parts,
// detection and linked, and each step checks both, so a part left over from the step before is
// caught.
TEST_F(PaneTest, PreviousHistoryRowFollowsTheFlow) {
    auto& adoption = model->adoption();
    DestinationsSettings pane(model);
    pane.show();
    EXPECT_EQ(pane.historyRow(), nullptr);
    // The section exists from the start and is only hidden, so it can be looked up before there is
    // any row. isVisible also needs the pane itself on screen, hence the show above.
    EXPECT_FALSE(pane.findChild<QWidget*>("historySection")->isVisible());

    // A pending candidate alone.
    adoption.send(Flow::Event::reading(pendingWith({{"tm/OTHER/", 1 << 20, 1764000000}})));
    drain();
    ASSERT_NE(pane.historyRow(), nullptr);
    EXPECT_TRUE(pane.findChild<QWidget*>("historySection")->isVisible());
    EXPECT_TRUE(pane.historyRow()->showsDetection());
    EXPECT_FALSE(pane.historyRow()->showsLinked());
    EXPECT_TRUE(pane.historyRow()->failureText().isEmpty());

    // A binding alone.
    adoption.send(Flow::Event::reading(done()));
    drain();
    EXPECT_FALSE(pane.historyRow()->showsDetection());
    EXPECT_TRUE(pane.historyRow()->showsLinked());
    EXPECT_EQ(labelText(pane.historyRow(), "boundPrefix"), "tm/OTHER/");
    EXPECT_EQ(labelText(pane.historyRow(), "linkedDate"), Brantel::abbreviatedDateTime(1764000000));

    // A failed unbind shows both parts.
    adoption.send(Flow::Event::refused("The engine refused."));
    drain();
    EXPECT_TRUE(pane.historyRow()->showsDetection());
    EXPECT_TRUE(pane.historyRow()->showsLinked());
    EXPECT_EQ(pane.historyRow()->failureText(), "The engine refused.");

    // After a failure, with no pending reading, the button opens the nothing-waiting page.
    adoption.send(Flow::Event::reading(std::nullopt));
    adoption.send(Flow::Event::refused("Still refused."));
    drain();
    ASSERT_TRUE(pane.historyRow()->showsDetection());
    QTest::mouseClick(pane.historyRow()->detectionButton(), Qt::LeftButton);
    drain();
    // The button asks for the sheet even though there is nothing to confirm. The flow answers with
    // its own state for that, which the sheet maps to the noOffer page.
    EXPECT_EQ(adoption.flow().sheet, Flow::Sheet::nothingWaiting);
    auto* dialog = pane.window()->findChild<QDialog*>("adoptionSheetDialog");
    ASSERT_NE(dialog, nullptr);
    auto* sheet = dialog->findChild<Brantel::AdoptionSheet*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->page(), Brantel::AdoptionSheet::Page::noOffer);
    dialog->close();
    drain();
    EXPECT_EQ(adoption.flow().sheet, Flow::Sheet::closed);

    // A pending reading without candidates: the section with an empty row.
    adoption.send(Flow::Event::reading(pendingWith({})));
    drain();
    EXPECT_TRUE(pane.findChild<QWidget*>("historySection")->isVisible());
    EXPECT_FALSE(pane.historyRow()->showsDetection());
    EXPECT_FALSE(pane.historyRow()->showsLinked());
}

}  // namespace
