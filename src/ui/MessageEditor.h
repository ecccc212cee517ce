#pragma once
// The read-only editor over a row of the notification list: the row's text laid out line for line as
// the row shows it, so that it fits the row and a part of it can be selected and copied.

#include <QTextEdit>

class QPaintDevice;

class TMessageEditor : public QTextEdit {
    Q_OBJECT
public:
    explicit TMessageEditor(QWidget* parent = nullptr);

    // Lays the markup text out as a row does at the width of the row's text, in the row's font
    // (bold for an unread row) and colour, measured for device.
    void SetRowText(const QString& text, const QFont& font, const QColor& color, int width,
                    const QPaintDevice* device);

protected:
    // A selection is copied as the notification's text: without the line breaks of the layout.
    QMimeData* createMimeDataFromSelection() const override;
};
