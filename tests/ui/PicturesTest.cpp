// The program's pictures as the windows load them from the resources.

#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

QSize PixelSize(const QString& file) {
    return QImage(file).size();
}

// Each picture is drawn for screens scaled by 1 and by 2, so neither shows a blown-up copy; on a
// screen scaled by 2 Qt loads name@2x.png in place of name.png.
TEST(Pictures, EachExistsAtOneAndTwiceItsPixels) {
    const QDir images(u":/images"_s);
    const QStringList files = images.entryList({u"*.png"_s}, QDir::Files, QDir::Name);
    QStringList pictures = files.filter(QRegularExpression(u"^[^@]+\\.png$"_s));
    ASSERT_FALSE(pictures.isEmpty());
    for (const QString& name : pictures) {
        SCOPED_TRACE(name.toStdString());
        const QString twice = QString(name).replace(u".png"_s, u"@2x.png"_s);
        ASSERT_TRUE(files.contains(twice));
        const QSize one = PixelSize(images.filePath(name));
        EXPECT_FALSE(one.isEmpty());
        EXPECT_EQ(PixelSize(images.filePath(twice)), one * 2);
    }
    // No stray picture for one scale only.
    for (const QString& name : files.filter(u"@"_s))
        EXPECT_TRUE(pictures.contains(QString(name).replace(u"@2x"_s, QString()))) << name.toStdString();
}

// The tray shows the program icon while nothing is unread and the animation otherwise: the same size
// keeps the icon from shrinking when notifications arrive.
TEST(Pictures, TrayAnimationFramesHaveTheIdleIconsSize) {
    for (const char* scale : {"", "@2x"}) {
        SCOPED_TRACE(scale);
        const QSize idle = PixelSize(u":/images/program"_s + QString::fromLatin1(scale) + u".png"_s);
        ASSERT_FALSE(idle.isEmpty());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(PixelSize(u":/images/tray%1%2.png"_s.arg(i).arg(QString::fromLatin1(scale))), idle)
                << i;
    }
}

} // namespace
