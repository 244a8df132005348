#include "app/bootstrap_screen.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "app/indicators.h"

namespace vantle {
namespace {

const QColor kWhite(255, 255, 255);
const QColor kStatusColour(255, 255, 255, 179);  // 70 %
const QColor kErrorColour(255, 77, 77);

// A changed line is announced: its name changed; an error also as an alert.
void announce(QLabel* label, const QString& text, bool alert) {
    // Refreshes repeat with mostly unchanged text; without this return a screen reader would hear
    // the same line again and again.
    if (label->text() == text) return;
    label->setText(text);
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    notifyAccessibility(&changed);
    // Clearing the error is a name change too, but must not sound as an alert.
    if (alert && !text.isEmpty()) {
        QAccessibleEvent event(label, QAccessible::Alert);
        notifyAccessibility(&event);
    }
}

QLabel* makeLabel(QWidget* parent, int pointSize, int weight, const QColor& colour) {
    auto* label = new QLabel(parent);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    // Error text may hold '<' or '&'; as plain text it is shown literally instead of being read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Digests and URLs are long runs without blanks; give the line breaker places to break
// them (zero-width spaces) so the error text wraps instead of being clipped.
QString breakable(const QString& text) {
    constexpr int kRun = 20;
    QString out;
    out.reserve(text.size() + text.size() / kRun);
    int run = 0;
    for (const QChar c : text) {
        out += c;
        run = c.isSpace() ? 0 : run + 1;
        if (run >= kRun || (run > 1 && (c == QLatin1Char('/') || c == QLatin1Char('=')))) {
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

}  // namespace

struct BootstrapScreen::Parts {
    QElapsedTimer clock;
    QTimer animation;
    QTimer pendingRefresh;  // a refresh held back by the rate limit
    QElapsedTimer sinceRefresh;
    // The widgets belong to the screen as their Qt parent; these pointers only borrow them.
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QLabel* error = nullptr;
    ProgressBar* bar = nullptr;
    Spinner* spinner = nullptr;
};

BootstrapScreen::BootstrapScreen(const QString& appId, QWidget* parent)
    : QWidget(parent), state_(appId, [this] { requestRefresh(); }), parts_(std::make_unique<Parts>()) {
    installIndicatorAccessibility();
    setAutoFillBackground(true);
    parts_->clock.start();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(new EmblemView(this), 0, Qt::AlignHCenter);
    column->addSpacing(18);
    parts_->title = makeLabel(this, 22, 600, kWhite);
    parts_->title->setObjectName(QStringLiteral("title"));
    column->addWidget(parts_->title);
    column->addSpacing(8);
    parts_->status = makeLabel(this, 13, 400, kStatusColour);
    parts_->status->setObjectName(QStringLiteral("status"));
    // Two lines' room whatever the text: the speed joining the line, or a line wrapping,
    // moves nothing else in the window.
    parts_->status->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    parts_->status->setFixedHeight(2 * parts_->status->fontMetrics().lineSpacing());
    column->addWidget(parts_->status);
    column->addSpacing(18);
    parts_->error = makeLabel(this, 12, 400, kErrorColour);
    parts_->error->setObjectName(QStringLiteral("error"));
    parts_->error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(parts_->error);
    parts_->bar = new ProgressBar(this, parts_->clock);
    parts_->bar->setObjectName(QStringLiteral("progressBar"));
    parts_->bar->setAccessibleName(QStringLiteral("설치 진행률"));
    column->addWidget(parts_->bar, 0, Qt::AlignHCenter);
    parts_->spinner = new Spinner(this, parts_->clock);
    parts_->spinner->setObjectName(QStringLiteral("spinner"));
    parts_->spinner->setAccessibleName(QStringLiteral("진행 중"));
    column->addWidget(parts_->spinner, 0, Qt::AlignHCenter);
    column->addStretch(1);

    parts_->pendingRefresh.setSingleShot(true);
    connect(&parts_->pendingRefresh, &QTimer::timeout, this, [this] { refresh(); });
    parts_->animation.setInterval(16);
    connect(&parts_->animation, &QTimer::timeout, this, [this] {
        if (parts_->bar->isVisible()) parts_->bar->update();
        if (parts_->spinner->isVisible()) parts_->spinner->update();
    });
    refresh();
}

// Runs while parts_ still exists; afterwards members go in reverse order, parts_ before state_.
BootstrapScreen::~BootstrapScreen() { state_.takeDown(); }

void BootstrapScreen::closeEvent(QCloseEvent* event) {
    event->accept();
    state_.windowClosed();
}

// A download reports every MiB and, between, five times a second: the state takes every
// update, the window shows the latest at most about fifteen times a second.
void BootstrapScreen::requestRefresh() {
    constexpr qint64 kMinInterval = 66;
    // A hidden window is refreshed at once, without the limit. When visible, an update 40 ms after
    // the last refresh sets the timer to 26 ms; further ones in that time find it active and add
    // nothing.
    if (!isVisible() || !parts_->sinceRefresh.isValid() || parts_->sinceRefresh.elapsed() >= kMinInterval) {
        // This refresh already shows the newest state, so the one held back would be redundant.
        parts_->pendingRefresh.stop();
        refresh();
    } else if (!parts_->pendingRefresh.isActive()) {
        parts_->pendingRefresh.start(int(kMinInterval - parts_->sinceRefresh.elapsed()));
    }
}

void BootstrapScreen::refresh() {
    parts_->sinceRefresh.start();
    announce(parts_->title, state_.title(), false);
    announce(parts_->status, state_.status(), false);
    const bool showError = state_.error().has_value();
    // An error outranks the bar and the bar outranks the spinner, which keeps the three exclusive.
    const bool showBar = !showError && state_.showBar();
    // Without an error the text is emptied, not just hidden, so the same error coming back counts
    // as a change and is announced again.
    announce(parts_->error, breakable(state_.error().value_or(QString())), true);
    parts_->error->setVisible(showError);
    parts_->bar->setVisible(showBar);
    parts_->bar->setFraction(state_.fraction());
    parts_->spinner->setVisible(!showError && !showBar);
    const bool animate = !showError && (!showBar || parts_->bar->animated());
    // Starting an active QTimer restarts its interval, so a running animation is left alone to
    // keep its pace.
    if (animate && !parts_->animation.isActive()) parts_->animation.start();
    if (!animate) parts_->animation.stop();
    // Only what changed repaints: the labels and the bar update themselves.
}

}  // namespace vantle
