// The screen's painted parts: the emblem, the progress bar and the spinner, with what a
// screen reader is told of them. Animated indicators take their phase from one clock, so
// frames differ by the time shown.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <optional>

class QAccessibleEvent;

namespace vantle {

class EmblemView : public QWidget {
public:
    explicit EmblemView(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
};

// Determinate (a fraction, clamped to 0..1 when drawn) or, without one, an animated sweep.
class ProgressBar : public QWidget {
public:
    ProgressBar(QWidget* parent, const QElapsedTimer& clock);
    // Repaints only when the filled width or the mode changes; tells a screen reader of a
    // new whole percentage and of the busy state.
    void setFraction(std::optional<double> fraction);
    bool animated() const { return !fraction_.has_value(); }
    // Device pixels filled, the only thing a new fraction can change on screen.
    int filledWidth() const;
    // The fraction as a whole percentage, limited to 0..100; absent while indeterminate.
    std::optional<int> percent() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const QElapsedTimer& clock_;
    std::optional<double> fraction_;
};

class Spinner : public QWidget {
public:
    Spinner(QWidget* parent, const QElapsedTimer& clock);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const QElapsedTimer& clock_;
};

// Makes screen readers see the bar as a progress bar with a value (busy while
// indeterminate) and the spinner as a busy animation; once per process.
void installIndicatorAccessibility();
// Where the screen's accessibility events go (see indicators_p.h).
void notifyAccessibility(QAccessibleEvent* event);

}  // namespace vantle
