#include "app/bootstrap_screen.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "shared/failures.h"

namespace vantle {
namespace {

const QColor kWhite(255, 255, 255);
const QColor kStatusColour(255, 255, 255, 179);  // 70 %
const QColor kTrackColour(255, 255, 255, 31);    // 12 %
const QColor kErrorColour(255, 77, 77);

// A filled hexagonal grid of circles: rings 0..2 of a hex lattice, 19 dots.
class Emblem : public QWidget {
public:
    explicit Emblem(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(kWhite);
        const double pitch = 15.0;  // centre distance between neighbours
        const double radius = 6.2;
        const QPointF centre(width() / 2.0, height() / 2.0);
        for (int q = -2; q <= 2; ++q) {
            for (int r = -2; r <= 2; ++r) {
                if (std::abs(q + r) > 2) continue;
                const QPointF at(centre.x() + pitch * (q + r / 2.0), centre.y() + pitch * std::sqrt(3.0) / 2.0 * r);
                p.drawEllipse(at, radius, radius);
            }
        }
    }
};

// Animated indicators take their phase from one clock, so frames differ by time shown.
class ProgressBar : public QWidget {
public:
    ProgressBar(QWidget* parent, const QElapsedTimer& clock) : QWidget(parent), clock_(clock) {
        setFixedSize(260, 6);
    }
    void setFraction(std::optional<double> fraction) {
        fraction_ = fraction;
        update();
    }
    bool animated() const { return !fraction_.has_value(); }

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
    QLabel* title = nullptr;
    QLabel* status = nullptr;
    QLabel* error = nullptr;
    ProgressBar* bar = nullptr;
    Spinner* spinner = nullptr;
};

BootstrapScreen::BootstrapScreen(const QString& appId, BootstrapSequence sequence, QWidget* parent)
    : QWidget(parent), state_(appId, [this] { refresh(); }), parts_(new Parts) {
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
    column->addWidget(parts_->bar, 0, Qt::AlignHCenter);
    parts_->spinner = new Spinner(this, parts_->clock);
    parts_->spinner->setObjectName(QStringLiteral("spinner"));
    column->addWidget(parts_->spinner, 0, Qt::AlignHCenter);
    column->addStretch(1);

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

void BootstrapScreen::refresh() {
    parts_->title->setText(state_.title);
    parts_->status->setText(state_.status);
    const bool showError = state_.error.has_value();
    const bool showBar = !showError && state_.showBar;
    parts_->error->setText(breakable(state_.error.value_or(QString())));
    parts_->error->setVisible(showError);
    parts_->bar->setVisible(showBar);
    parts_->bar->setFraction(state_.fraction);
    parts_->spinner->setVisible(!showError && !showBar);
    const bool animate = !showError && (!showBar || parts_->bar->animated());
    if (animate && !parts_->animation.isActive()) parts_->animation.start();
    if (!animate) parts_->animation.stop();
    update();
}

}  // namespace vantle
