/*
 * Builds the access-key form and keeps its widgets in step with a GuidedKeysModel. The widgets are
 * made once; typing goes from a field into the model, whose changed signal calls render, and
 * render writes the model's state back into the widgets. Only textEdited feeds the model, and Qt
 * does not send it for setText, so the writing back starts no loop. The connect button starts the
 * model's verification, and the destructor releases the model, so that a run under way can end
 * without the sheet.
 */
#include "app/connect-ui/guided_keys_sheet.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <vector>

#include "app/connect-ui/connect_probes.hpp"
#include "app/connect-ui/connect_ui_strings.hpp"
#include "app/connect-ui/connect_widgets.hpp"
#include "app/connect/connect_copy.hpp"
#include "app/runtime/keyboard_place.hpp"
#include "app/runtime/plain_text.hpp"
#include "platform/desktop/workspace.hpp"

namespace BrantelConnect {

namespace {

using BrantelRuntime::TextStyle;
using ProbeKind = ConnectKit::GuidedKeysMachine::ProbeState::Kind;
using SaveKind = ConnectKit::GuidedKeysMachine::SaveState::Kind;

// A plain button in the accent's text colour (a link, "Copy", "Use one-click instead").
QPushButton* accentButton(const QString& title, TextStyle style, QFont::Weight weight,
                          QWidget* parent) {
    auto* b = roleButton(Role::plain, title, style, parent);
    // A widget's font is read-only in place, so a copy gets the weight and is set back; the other
    // font settings of roleButton stay.
    QFont f = b->font();
    f.setWeight(weight);
    b->setFont(f);
    return b;
}

}  // namespace

// Makes a model with the default probe, sweep and commit and hands it to the other constructor,
// which takes it over.
GuidedKeysSheet::GuidedKeysSheet(ConnectKit::Provider provider,
                                 ConnectKit::ConnectionManager& manager, ConnectKit::Http& http,
                                 brantel_platform::Pasteboard& pasteboard,
                                 brantel_platform::Workspace* workspace,
                                 std::function<void()> dismiss, QWidget* parent)
    : GuidedKeysSheet(new GuidedKeysModel(provider, manager, http, pasteboard), workspace,
                      std::move(dismiss), parent) {}

// The sheet takes over the model it is given: it becomes the parent here and lets go in the
// destructor, so the caller must not delete the model.
GuidedKeysSheet::GuidedKeysSheet(GuidedKeysModel* model, brantel_platform::Workspace* workspace,
                                 std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), model_(model), dismiss_(std::move(dismiss)) {
    model_->setParent(this);
    setObjectName(QStringLiteral("guided-keys-sheet"));
    connectArea(this, objectName(), 20);
    // The order matters: render uses the widgets that build makes, and the pre-filled endpoint is
    // set before the signal is connected, so the one render at the end draws it.
    build(workspace);
    model_->prefillEndpoint();
    connect(model_, &GuidedKeysModel::changed, this, &GuidedKeysSheet::render);
    render();
}

GuidedKeysSheet::~GuidedKeysSheet() {
    // Must happen here, before the base destructor deletes the sheet's children, the model among
    // them. The connection to render ends with the sheet, so a verification that goes on signals
    // nothing to it.
    model_->release();
}

// Finds a field by its object name, such as "bucket" or "access-key"; an unknown name gives null.
QLineEdit* GuidedKeysSheet::field(const QString& name) const {
    return findChild<QLineEdit*>(name);
}

QString GuidedKeysSheet::missingText() const {
    // isHidden tells of the label alone, whereas isVisible would also be false while the sheet
    // itself is not on screen.
    return missing_->isHidden() ? QString() : missing_->text();
}

QString GuidedKeysSheet::endpointProblemText() const {
    return endpointProblem_->isHidden() ? QString() : endpointProblem_->text();
}

// Runs once, from the constructor. The order of adding to body sets what stands where, and the
// separate order list sets the way of the Tab key. Texts and visibility that depend on the model
// are left to render.
void GuidedKeysSheet::build(brantel_platform::Workspace* workspace) {
    const ConnectKit::Provider provider = model_->provider();
    setFixedWidth(400);
    setMaximumHeight(640);
    auto* body = new QVBoxLayout(this);
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* title = styledLabel(qs(provider.title()), TextStyle::title3, false, this);
    QFont tf = title->font();
    tf.setWeight(QFont::DemiBold);
    title->setFont(tf);
    header->addWidget(title);
    header->addStretch(1);
    auto* cancel = quietButton(uiText("common.cancel"), TextStyle::callout, this);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        // An empty dismiss_ is allowed and makes the button do nothing.
        if (dismiss_) dismiss_();
    });
    header->addWidget(cancel);
    body->addLayout(header);

    auto* advice = styledLabel(qs(provider.keysAdvice()), TextStyle::callout, true, this);
    secondary(advice);
    body->addWidget(advice);

    // Tab goes down the form field by field, the Cancel of its header before the first (Shift+Tab
    // from the field the form opens on) and the button on a field's help line (its link, "Clear
    // clipboard") right after its field: the help line stands above the field it belongs to, and
    // a person typing into the field reaches it next, not a step before it.
    std::vector<QWidget*> order{cancel};
    // Adds one help line with its field below and returns the field. The endpoint, bucket, region
    // and access key are made this way; order grows with each call, so the calls must stay in the
    // order of the form.
    auto row = [&](const QString& name, const std::string& help, const QString& placeholder,
                   const std::optional<std::string>& link, const std::string& linkTitle) {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        auto* line = new QHBoxLayout;
        auto* helpLabel = styledLabel(qs(help), TextStyle::caption, true, this);
        secondary(helpLabel);
        line->addWidget(helpLabel, 1);
        line->addSpacing(8);
        auto* edit = new FieldEdit(this);
        edit->setObjectName(name);
        edit->setPlaceholderText(placeholder);
        edit->setAccessibleName(qs(help));
        order.push_back(edit);
        // Without a workspace nothing could open the link, so the button is left out, and out of
        // the Tab order too.
        if (link && workspace != nullptr) {
            auto* open = accentButton(qs(linkTitle), TextStyle::caption, QFont::Medium, this);
            // Gives names such as "endpoint-link" and "access-key-link".
            open->setObjectName(name + QStringLiteral("-link"));
            const QString address = qs(*link);
            connect(open, &QPushButton::clicked, this,
                    [workspace, address] { workspace->openURL(address); });
            line->addWidget(open);
            order.push_back(open);
        }
        box->addLayout(line);
        box->addWidget(edit);
        body->addLayout(box);
        return edit;
    };
    endpoint_ = row(QStringLiteral("endpoint"), ConnectKit::ConnectCopy::endpointHelp(),
                    qs(provider.endpointHint()), provider.endpointLink(),
                    ConnectKit::ConnectCopy::endpointLinkTitle());
    // Stands right below the endpoint field and starts empty; render fills and shows it.
    endpointProblem_ = styledLabel(QString(), TextStyle::caption, true, this);
    endpointProblem_->setObjectName(QStringLiteral("endpoint-problem"));
    tint(endpointProblem_, SurfacesToken::failure);
    body->addWidget(endpointProblem_);
    bucket_ = row(QStringLiteral("bucket"), ConnectKit::ConnectCopy::bucketHelp(),
                  QStringLiteral("existing-bucket"), std::nullopt, {});
    region_ = row(QStringLiteral("region"), ConnectKit::ConnectCopy::regionHelp(),
                  QStringLiteral("us-east-1"), std::nullopt, {});
    accessKey_ = row(QStringLiteral("access-key"), ConnectKit::ConnectCopy::accessKeyHelp(),
                     QStringLiteral("key id"), provider.keysLink(),
                     ConnectKit::ConnectCopy::keysLinkTitle());

    // The secret is not made by row: its button clears the clipboard instead of opening a link,
    // and is kept in a member because render shows and hides it.
    auto* secretBox = new QVBoxLayout;
    secretBox->setSpacing(4);
    auto* secretLine = new QHBoxLayout;
    auto* secretHelp =
        styledLabel(qs(ConnectKit::ConnectCopy::secretHelp()), TextStyle::caption, true, this);
    secondary(secretHelp);
    secretLine->addWidget(secretHelp, 1);
    clearClipboard_ = accentButton(uiText("guidedkeys.clear.clipboard.button"), TextStyle::caption,
                                   QFont::Normal, this);
    clearClipboard_->setObjectName(QStringLiteral("clear-clipboard"));
    connect(clearClipboard_, &QPushButton::clicked, this, [this] { model_->clearClipboard(); });
    secretLine->addWidget(clearClipboard_);
    secretBox->addLayout(secretLine);
    secret_ = new FieldEdit(this);
    secret_->setObjectName(QStringLiteral("secret"));
    secret_->setEchoMode(QLineEdit::Password);  // never shown, never copied out
    secret_->setContextMenuPolicy(Qt::NoContextMenu);
    secret_->setPlaceholderText(uiText("guidedkeys.secret.placeholder"));
    secret_->setAccessibleName(qs(ConnectKit::ConnectCopy::secretHelp()));
    secretBox->addWidget(secret_);
    body->addLayout(secretBox);
    // The field goes before its button, as in row, although the button stands above it.
    order.push_back(secret_);
    order.push_back(clearClipboard_);

    // Only Amazon S3 gets the policy line. render tests policy_ alone before it uses both widgets,
    // so the two must be made together.
    if (provider == ConnectKit::Provider::s3) {
        auto* line = new QHBoxLayout;
        policyLine_ = styledLabel(QString(), TextStyle::callout, true, this);
        policyLine_->setObjectName(QStringLiteral("policy-line"));
        secondary(policyLine_);
        line->addWidget(policyLine_, 1);
        policy_ =
            accentButton(uiText("guidedkeys.policy.copy"), TextStyle::callout, QFont::Medium, this);
        policy_->setObjectName(QStringLiteral("copy-policy"));
        connect(policy_, &QPushButton::clicked, this, [this] { model_->copyPolicy(); });
        line->addWidget(policy_);
        body->addLayout(line);
        order.push_back(policy_);
    }

    // The spinner and its text share one widget, so that render hides the row with a single call
    // and it takes no room in the layout.
    probeRunning_ = new QWidget(this);
    auto* running = new QHBoxLayout(probeRunning_);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(8);
    running->addWidget(new Spinner(14, probeRunning_));
    auto* runningText = styledLabel(uiText("guidedkeys.probe.line"), TextStyle::callout, true, probeRunning_);
    runningText->setObjectName(QStringLiteral("probe-running"));
    secondary(runningText);
    running->addWidget(runningText, 1);
    body->addWidget(probeRunning_);

    // One row serves success and failure; the success mark is only its starting value, as render
    // sets mark, colour and text for each result.
    const MarkedLine result = markedLine(QStringLiteral("checkmark.circle.fill"),
                                         SurfacesToken::success, QStringLiteral("probe-line"), this);
    probeResult_ = result.row;
    probeMark_ = result.mark;
    probeText_ = result.text;
    body->addWidget(probeResult_);

    const MarkedLine failure = failureLine(QStringLiteral("save-failure"), this);
    saveFailure_ = failure.row;
    saveFailureText_ = failure.text;
    body->addWidget(saveFailure_);

    // While Verify & connect cannot be pressed, what the form still needs.
    missing_ = styledLabel(QString(), TextStyle::caption, true, this);
    missing_->setObjectName(QStringLiteral("connect-missing"));
    secondary(missing_);
    body->addWidget(missing_);

    auto* footer = new QHBoxLayout;
    useOneClick_ = accentButton(uiText("guidedkeys.use1click.button"), TextStyle::callout,
                                QFont::Medium, this);
    useOneClick_->setObjectName(QStringLiteral("use-one-click"));
    useOneClick_->setToolTip(uiText("guidedkeys.back.button.help"));
    connect(useOneClick_, &QPushButton::clicked, this, [this] {
        if (dismiss_) dismiss_();
    });
    footer->addWidget(useOneClick_);
    footer->addStretch(1);
    // The connected row shares the footer with the two buttons: render shows either the row or the
    // buttons, never both.
    connectedRow_ = new QWidget(this);
    auto* connected = new QHBoxLayout(connectedRow_);
    connected->setContentsMargins(0, 0, 0, 0);
    connected->addWidget(new SymbolView(QStringLiteral("checkmark.circle.fill"), 16,
                                        SurfacesToken::success, connectedRow_));
    connectedText_ = styledLabel(QString(), TextStyle::callout, true, connectedRow_);
    connectedText_->setObjectName(QStringLiteral("connected"));
    connected->addWidget(connectedText_, 1);
    footer->addWidget(connectedRow_, 1);
    // Made without a title, because render chooses it from the state of the probe.
    connect_ = roleButton(Role::primary, QString(), TextStyle::callout, this);
    connect_->setObjectName(QStringLiteral("connect"));
    QFont cf = connect_->font();
    cf.setWeight(QFont::DemiBold);
    connect_->setFont(cf);
    connect(connect_, &QPushButton::clicked, this, [this] {
        // From the first click on, the endpoint is judged even if the person never typed in it: if
        // the region that made it is emptied later, the problem shows. The flag sends no signal,
        // hence the direct render.
        endpointJudged_ = true;
        render();
        // The coroutine belongs to the model and not to the sheet, so closing the sheet does not
        // stop it.
        BrantelRuntime::spawn(model_->verifyAndSave());
    });
    footer->addWidget(connect_);
    body->addLayout(footer);
    body->addStretch(1);
    order.push_back(useOneClick_);
    order.push_back(connect_);
    // Links neighbours pairwise: cancel to endpoint, endpoint to what follows it, and so on, so it
    // must run after the last push_back. Qt passes over hidden and disabled widgets, so the chain
    // need not change when render hides some.
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    // The pre-filled template is a place to fill in, not a value to judge: the endpoint's problem
    // shows once the person has edited the endpoint or asked for a verification.
    connect(endpoint_, &QLineEdit::textEdited, this, [this](const QString& t) {
        // Set before the model is told, because its changed signal runs render at once and that
        // render must already judge the endpoint. The render after it covers the case that the
        // model had nothing to signal.
        endpointJudged_ = true;
        model_->setEndpoint(t.toStdString());
        render();
    });
    // These three fields and the secret need no render of their own: a changed value makes the
    // model signal. The inner function copies this and f, so it outlives bind.
    auto bind = [this](QLineEdit* edit, GuidedKeysModel::Field f) {
        connect(edit, &QLineEdit::textEdited, this,
                [this, f](const QString& t) { model_->edit(f, t.toStdString()); });
    };
    bind(bucket_, GuidedKeysModel::Field::bucket);
    bind(region_, GuidedKeysModel::Field::region);
    bind(accessKey_, GuidedKeysModel::Field::accessKey);
    bind(secret_, GuidedKeysModel::Field::secretKey);
}

void GuidedKeysSheet::keyPressEvent(QKeyEvent* event) {
    // Escape is the sheet's Cancel (a field passes the key on to the sheet).
    if (event->key() == Qt::Key_Escape) {
        // The event is accepted before dismiss_ runs and the method returns right after, so
        // nothing of the sheet is touched once dismiss_ has been called.
        event->accept();
        if (dismiss_) dismiss_();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Draws everything from the model and endpointJudged_ and keeps no state of its own, so it can run
// any number of times, and one edit may cause several runs. A new widget that depends on the model
// belongs here.
void GuidedKeysSheet::render() {
    const auto& m = *model_;
    auto sync = [](QLineEdit* e, const std::string& v) {
        const QString text = QString::fromStdString(v);
        // setText puts the cursor at the end, so a field that already holds the text is left
        // alone; otherwise typing in the middle of a value would throw the cursor to its end.
        if (e->text() != text) e->setText(text);
    };
    sync(endpoint_, m.endpoint());
    sync(bucket_, m.bucket());
    sync(region_, m.region());
    sync(accessKey_, m.accessKey());
    sync(secret_, m.secretKey());
    for (QLineEdit* e : {endpoint_, bucket_, region_, accessKey_, secret_}) {
        // Matches the model, which ignores edits during a verification; an editable field would
        // show text that the model never took. Read-only, unlike disabled, leaves the keyboard
        // focus where it is.
        e->setReadOnly(m.verifying());
    }
    // Before the person has edited the endpoint or asked for a verification, even a bad endpoint
    // shows no problem here; missingText still names it below.
    const auto problem =
        endpointJudged_ ? GuidedKeysModel::endpointProblem(m.endpoint()) : std::nullopt;
    endpointProblem_->setText(problem.value_or(QString()));
    endpointProblem_->setVisible(problem.has_value());
    // Offered once a secret is entered, and gone for good after one use, because secretCleared
    // never turns false again.
    clearClipboard_->setVisible(!m.secretKey().empty() && !m.secretCleared());
    // Null for each provider but Amazon S3, which has no policy line to draw.
    if (policy_ != nullptr) {
        policy_->setText(m.policyCopied() ? uiText("guidedkeys.policy.copied")
                                          : uiText("guidedkeys.policy.copy"));
        policy_->setEnabled(!m.bucket().empty());
        // Until a bucket is named there is no policy to copy: the line says what it waits for.
        policyLine_->setText(uiText(m.bucket().empty() ? "guidedkeys.policy.needsbucket"
                                                       : "guidedkeys.policy.ready"));
    }
    const auto& probe = m.state().probe;
    probeRunning_->setVisible(probe.kind == ProbeKind::running);
    // The running row and the result row exclude each other, and a probe in any other state hides
    // both.
    probeResult_->setVisible(probe.kind == ProbeKind::ok || probe.kind == ProbeKind::failed);
    // In other states the row keeps its old mark and text, which nobody sees because it is hidden.
    if (probe.kind == ProbeKind::ok || probe.kind == ProbeKind::failed) {
        const bool ok = probe.kind == ProbeKind::ok;
        probeMark_->setName(ok ? QStringLiteral("checkmark.circle.fill")
                               : QStringLiteral("xmark.circle.fill"));
        probeMark_->setToken(ok ? SurfacesToken::success : SurfacesToken::failure);
        BrantelRuntime::setPlainText(probeText_, qs(probe.text));
    }
    const auto& save = m.state().save;
    saveFailure_->setVisible(save.kind == SaveKind::failed);
    if (save.kind == SaveKind::failed) BrantelRuntime::setPlainText(saveFailureText_, qs(save.text));
    // Once saved, both footer buttons give way to the connected row, and the line about missing
    // values goes as well.
    const bool saved = save.kind == SaveKind::saved;
    useOneClick_->setVisible(!saved);
    connectedRow_->setVisible(saved);
    if (saved) {
        BrantelRuntime::setPlainText(connectedText_,
                                     uiFormat("guidedkeys.connected.ready", {m.bucket()}));
    }
    connect_->setVisible(!saved);
    // After a good probe the title no longer speaks of verifying; this is what shows after a
    // failed save, when the keys are proved but not stored.
    connect_->setText(buttonTitle(probe.kind == ProbeKind::ok ? uiText("guidedkeys.connect")
                                                              : uiText("guidedkeys.verifyconnect")));
    // While the check runs the button stands disabled; the form holds the keyboard meanwhile, so
    // that it goes back to the button once the check ends (a Return after a failure tries again),
    // not on to the next control (Activate) as Qt would send it.
    const bool connectable = m.formValid() && probe.kind != ProbeKind::running;
    // Must come before setEnabled: Qt moves the focus away as soon as the button is disabled, and
    // hasFocus would then be false. It also covers a form that becomes invalid while the button
    // has the focus.
    if (!connectable && connect_->hasFocus()) BrantelRuntime::KeyboardPlace::hold(this);
    connect_->setEnabled(connectable);
    // Comes after setEnabled, since a disabled button cannot take the focus back.
    if (BrantelRuntime::KeyboardPlace::holds(this)) BrantelRuntime::KeyboardPlace::land(this);
    // Empty exactly when the form is valid, so the line accompanies a button disabled for want of
    // a value, but not one disabled by a running probe.
    const auto missing = saved ? std::nullopt : m.missingText();
    missing_->setText(missing.value_or(QString()));
    missing_->setVisible(missing.has_value());
}

}  // namespace BrantelConnect
