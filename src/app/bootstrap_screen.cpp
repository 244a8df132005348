#include "app/bootstrap_screen.h"

#include <QAccessible>
#include <QAccessibleValueChangeEvent>
#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/bootstrap_screen_p.h"
#include "app/emblem.h"
#include "shared/failures.h"

namespace vantle {
namespace {

detail::AccessibilityNotifier accessibilityNotifier = &QAccessible::updateAccessibility;

void notifyAccessibility(QAccessibleEvent* event) { accessibilityNotifier(event); }

const QColor kWhite(255, 255, 255);
const QColor kStatusColour(255, 255, 255, 179);  // 70 %
const QColor kTrackColour(255, 255, 255, 31);    // 12 %
const QColor kErrorColour(255, 77, 77);

class Emblem : public QWidget {
public:
    explicit Emblem(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintEmblem(p, rect(), kWhite);
    }
};

// Animated indicators take their phase from one clock, so frames differ by time shown.
class ProgressBar : public QWidget {
public:
    ProgressBar(QWidget* parent, const QElapsedTimer& clock) : QWidget(parent), clock_(clock) { setFixedSize(260, 6); }
    void setFraction(std::optional<double> fraction) {
        const bool wasAnimated = animated();
        const std::optional<int> before = percent();
        const int filledBefore = filledWidth();
        fraction_ = fraction;
        if (wasAnimated != animated() || filledWidth() != filledBefore) update();
        // What a screen reader says of it: the value, and busy while indeterminate.
        if (wasAnimated != animated()) {
            QAccessible::State busy;
            busy.busy = true;
            QAccessibleStateChangeEvent event(this, busy);
            notifyAccessibility(&event);
        }
        if (percent() != before && percent()) {
            QAccessibleValueChangeEvent event(this, *percent());
            notifyAccessibility(&event);
        }
    }
    bool animated() const { return !fraction_.has_value(); }
    // Device pixels filled, the only thing a new fraction can change on screen.
    int filledWidth() const {
        if (!fraction_ || std::isnan(*fraction_)) return -1;
        return int(std::clamp(*fraction_, 0.0, 1.0) * width() * devicePixelRatioF());
    }
    // The fraction as a whole percentage, limited to 0..100; absent while indeterminate.
    std::optional<int> percent() const {
        if (!fraction_ || std::isnan(*fraction_)) return std::nullopt;
        return int(std::lround(std::clamp(*fraction_, 0.0, 1.0) * 100));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF track = rect();
        const double round = track.height() / 2;
        p.setBrush(kTrackColour);
        p.drawRoundedRect(track, round, round);
        p.setBrush(kWhite);
        if (fraction_) {
            const double filled = std::clamp(*fraction_, 0.0, 1.0);
            if (std::isnan(filled) || filled <= 0) return;
            p.drawRoundedRect(QRectF(0, 0, track.width() * filled, track.height()), round, round);
        } else {
            // A segment of 30 % of the width sweeping across in 1.4 s.
            const double period = 1400.0;
            const double phase = std::fmod(double(clock_.elapsed()), period) / period;
            const double segment = track.width() * 0.3;
            const double left = -segment + (track.width() + segment) * phase;
            p.setClipRect(track);
            p.drawRoundedRect(QRectF(left, 0, segment, track.height()), round, round);
        }
    }

private:
    const QElapsedTimer& clock_;
    std::optional<double> fraction_;
};

class Spinner : public QWidget {
public:
    Spinner(QWidget* parent, const QElapsedTimer& clock) : QWidget(parent), clock_(clock) { setFixedSize(22, 22); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(kWhite, 2);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        const int turn = int((clock_.elapsed() % 1000) * 360 / 1000);
        p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), -turn * 16, 270 * 16);
    }

private:
    const QElapsedTimer& clock_;
};

// Screen-reader views of the painted indicators.
class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressBarAccessible(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.busy = bar()->animated();
        return state;
    }
    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Value)
            return bar()->percent() ? QStringLiteral("%1%").arg(*bar()->percent()) : QString();
        return QAccessibleWidget::text(type);
    }
    QVariant currentValue() const override { return bar()->percent() ? QVariant(*bar()->percent()) : QVariant(); }
    void setCurrentValue(const QVariant&) override {}  // read-only
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    const ProgressBar* bar() const { return static_cast<const ProgressBar*>(widget()); }
};

class SpinnerAccessible : public QAccessibleWidget {
public:
    explicit SpinnerAccessible(QWidget* spinner) : QAccessibleWidget(spinner, QAccessible::Animation) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.busy = true;
        return state;
    }
};

QAccessibleInterface* accessibleIndicator(const QString&, QObject* object) {
    if (auto* bar = dynamic_cast<ProgressBar*>(object)) return new ProgressBarAccessible(bar);
    if (auto* spinner = dynamic_cast<Spinner*>(object)) return new SpinnerAccessible(spinner);
    return nullptr;
}

// A changed line is announced: its name changed; an error also as an alert.
void announce(QLabel* label, const QString& text, bool alert) {
    if (label->text() == text) return;
    label->setText(text);
    QAccessibleEvent changed(label, QAccessible::NameChanged);
    notifyAccessibility(&changed);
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

detail::AccessibilityNotifier detail::setAccessibilityNotifier(AccessibilityNotifier notifier) {
    return std::exchange(accessibilityNotifier, notifier);
}

BootstrapScreenState::BootstrapScreenState(QString appId, std::function<void()> redraw)
    : appId_(std::move(appId)), redraw_(std::move(redraw)) {}

void BootstrapScreenState::redraw() {
    if (redraw_) redraw_();
}

void BootstrapScreenState::applyProgress(const InstallProgress& event) {
    if (!shown_) return;
    status = event.message;
    fraction = event.fraction;
    showBar = event.stage == InstallStage::downloading || event.stage == InstallStage::extracting;
    redraw();
}

void BootstrapScreenState::windowClosed() {
    shown_ = false;
    if (closeHandler_) closeHandler_();
}

void BootstrapScreenState::applyRunning() {
    title = appId_;
    status = QStringLiteral("실행 중...");
    redraw();
}

void BootstrapScreenState::applyFailure(const std::exception& failure) {
    if (!shown_) return;
    error = failureText(failure);
    status = QStringLiteral("오류 발생");
    showBar = false;
    redraw();
}

struct BootstrapScreen::Parts {
    QElapsedTimer clock;
    QTimer animation;
    QTimer pendingRefresh;  // a refresh held back by the rate limit
    QElapsedTimer sinceRefresh;
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QLabel* error = nullptr;
    ProgressBar* bar = nullptr;
    Spinner* spinner = nullptr;
};

BootstrapScreen::BootstrapScreen(const QString& appId, BootstrapSequence sequence, QWidget* parent)
    : QWidget(parent), state_(appId, [this] { requestRefresh(); }), parts_(new Parts) {
    static const bool accessible = (QAccessible::installFactory(&accessibleIndicator), true);
    Q_UNUSED(accessible);
    setAutoFillBackground(true);
    parts_->clock.start();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 32, 24);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(new Emblem(this), 0, Qt::AlignHCenter);
    column->addSpacing(18);
    parts_->title = makeLabel(this, 22, 600, kWhite);
    parts_->title->setObjectName(QStringLiteral("title"));
    column->addWidget(parts_->title);
    column->addSpacing(8);
    parts_->status = makeLabel(this, 13, 400, kStatusColour);
    parts_->status->setObjectName(QStringLiteral("status"));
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

    // The set-up step: start the sequence before the first drawing, without waiting for it.
    if (sequence) sequence_.emplace(sequence(state_));
}

BootstrapScreen::~BootstrapScreen() {
    state_.takeDown();
    delete parts_;
}

void BootstrapScreen::closeEvent(QCloseEvent* event) {
    event->accept();
    state_.windowClosed();
}

// A download reports every MiB, a thousand times for a 1 GiB archive: the state takes
// every update, the window shows the latest at most about fifteen times a second.
void BootstrapScreen::requestRefresh() {
    constexpr qint64 kMinInterval = 66;
    if (!isVisible() || !parts_->sinceRefresh.isValid() || parts_->sinceRefresh.elapsed() >= kMinInterval) {
        parts_->pendingRefresh.stop();
        refresh();
    } else if (!parts_->pendingRefresh.isActive()) {
        parts_->pendingRefresh.start(int(kMinInterval - parts_->sinceRefresh.elapsed()));
    }
}

void BootstrapScreen::refresh() {
    parts_->sinceRefresh.start();
    announce(parts_->title, state_.title, false);
    announce(parts_->status, state_.status, false);
    const bool showError = state_.error.has_value();
    const bool showBar = !showError && state_.showBar;
    announce(parts_->error, breakable(state_.error.value_or(QString())), true);
    parts_->error->setVisible(showError);
    parts_->bar->setVisible(showBar);
    parts_->bar->setFraction(state_.fraction);
    parts_->spinner->setVisible(!showError && !showBar);
    const bool animate = !showError && (!showBar || parts_->bar->animated());
    if (animate && !parts_->animation.isActive()) parts_->animation.start();
    if (!animate) parts_->animation.stop();
    // Only what changed repaints: the labels and the bar update themselves.
}

}  // namespace vantle
