/*
 * Paints the white emblem, bar and spinner, and reports the bar's state to screen readers. A new
 * fraction is compared with the old one by mode, filled pixels and whole percentage, and each
 * difference decides separately on a repaint or an event. Events leave through one replaceable
 * function pointer. The sweep and the spinner work out their phase from the caller's clock while
 * painting and schedule no frames, so continuous motion needs repaints requested from elsewhere.
 */
#include "app/indicators.h"

#include <QAccessible>
#include <QAccessibleValueChangeEvent>
#include <QAccessibleWidget>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/emblem.h"
#include "app/indicators_p.h"

namespace vantle {
namespace {

// Called without a null check, so a replacement must be a real function.
detail::AccessibilityNotifier accessibilityNotifier = &QAccessible::updateAccessibility;

const QColor kWhite(255, 255, 255);
const QColor kTrackColour(255, 255, 255, 31);  // 12 %

// Screen-reader views of the painted indicators.
class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressBarAccessible(ProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        // Qt casts the returned void pointer straight to the value interface, so it must point at
        // that base; a plain this would point at the other one.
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
    // An invalid QVariant, not 0, while there is no percentage: an indeterminate bar must not be
    // read out as 0 %.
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
    // Matched by C++ type, not by the class name passed in: these widgets declare no Q_OBJECT, so
    // Qt knows them as QWidget. Null leaves other objects to Qt's remaining factories.
    if (auto* bar = dynamic_cast<ProgressBar*>(object)) return new ProgressBarAccessible(bar);
    if (auto* spinner = dynamic_cast<Spinner*>(object)) return new SpinnerAccessible(spinner);
    return nullptr;
}

}  // namespace

detail::AccessibilityNotifier detail::setAccessibilityNotifier(AccessibilityNotifier notifier) {
    return std::exchange(accessibilityNotifier, notifier);
}

void notifyAccessibility(QAccessibleEvent* event) { accessibilityNotifier(event); }

void installIndicatorAccessibility() {
    // The static's initialiser runs once, so repeated calls do not register the factory again.
    static const bool installed = (QAccessible::installFactory(&accessibleIndicator), true);
    Q_UNUSED(installed);
}

EmblemView::EmblemView(QWidget* parent) : QWidget(parent) { setFixedSize(72, 72); }

void EmblemView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintEmblem(p, rect(), kWhite);
}

// The clock is held by reference: it must outlive the bar and be started before an indeterminate
// bar is painted.
ProgressBar::ProgressBar(QWidget* parent, const QElapsedTimer& clock) : QWidget(parent), clock_(clock) {
    setFixedSize(260, 6);
}

void ProgressBar::setFraction(std::optional<double> fraction) {
    // All three readings derive from fraction_, so they are taken before it is overwritten.
    const bool wasAnimated = animated();
    const std::optional<int> before = percent();
    const int filledBefore = filledWidth();
    fraction_ = fraction;
    if (wasAnimated != animated() || filledWidth() != filledBefore) update();
    // What a screen reader says of it: the value, and busy while indeterminate.
    if (wasAnimated != animated()) {
        QAccessible::State busy;
        // The event's state marks which flags changed, not their new values, so busy is set on
        // leaving the indeterminate mode too; the reader then asks state() for the current value.
        busy.busy = true;
        QAccessibleStateChangeEvent event(this, busy);
        notifyAccessibility(&event);
    }
    // Pixels and percentages change at different moments: at 260 pixels and ratio 1, going from
    // 0.501 to 0.504 fills 131 instead of 130 and repaints, but both round to 50 % and send
    // nothing.
    if (percent() != before && percent()) {
        QAccessibleValueChangeEvent event(this, *percent());
        notifyAccessibility(&event);
    }
}

int ProgressBar::filledWidth() const {
    // -1 is no possible width, so a change from no fraction to 0 still counts. NaN is caught here
    // because clamp lets it through and converting it to int is undefined.
    if (!fraction_ || std::isnan(*fraction_)) return -1;
    return int(std::clamp(*fraction_, 0.0, 1.0) * width() * devicePixelRatioF());
}

std::optional<int> ProgressBar::percent() const {
    if (!fraction_ || std::isnan(*fraction_)) return std::nullopt;
    return int(std::lround(std::clamp(*fraction_, 0.0, 1.0) * 100));
}

void ProgressBar::paintEvent(QPaintEvent*) {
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
        // Starts just left of the track and ends just right of it, so the jump back is unseen: at
        // width 260 the segment is 78, and left runs from -78 through 91 at 700 ms towards 260.
        const double left = -segment + (track.width() + segment) * phase;
        p.setClipRect(track);
        p.drawRoundedRect(QRectF(left, 0, segment, track.height()), round, round);
    }
}

Spinner::Spinner(QWidget* parent, const QElapsedTimer& clock) : QWidget(parent), clock_(clock) { setFixedSize(22, 22); }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kWhite, 2);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const int turn = int((clock_.elapsed() % 1000) * 360 / 1000);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus turns it
    // clockwise. The inset of 1 is half the pen's width and keeps the stroke inside the widget.
    p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), -turn * 16, 270 * 16);
}

}  // namespace vantle
