#pragma once

#include <QIcon>
#include <QLineEdit>

// A line edit showing a faded grey icon inside on its left (the storage field of the project
// panel). Without an icon it is a plain line edit with 1-pixel text margins.
class LineEditIcon : public QLineEdit
{
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

    // Loads the icon from an image file; a file that cannot be loaded (or an empty path) leaves
    // no icon.
    void setIconFile(const QString &path);
    QIcon icon() const { return fieldIcon; }

    // The faded grey form of an image: grey (11 r + 16 g + 5 b) / 32, alpha / 3.
    static QImage fadedImage(const QImage &image);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QIcon fieldIcon;
};
