#pragma once
// A status bar panel for one line that may be longer than the panel: it shows what fits, ends the
// rest with "…", and carries the whole line as its tooltip, on one line when it fits on the screen,
// else broken into lines as wide as the screen.

#include <QLabel>

class TStatusPanel : public QLabel {
public:
    explicit TStatusPanel(QWidget* parent = nullptr);

    void SetText(const QString& line);
    // The part of the line the panel shows at its current width.
    QString ShownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect TextRect() const;
};
