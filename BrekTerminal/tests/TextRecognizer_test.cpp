// The application's text recogniser on a picture drawn with a known text, and
// on files that are no picture.

#include "TextRecognizer.h"

#include <QFont>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string read(char* text) {
    if (!text) return "<null>";
    std::string out(text);
    std::free(text);
    return out;
}

TEST(TextRecognizer, ReadsTheTextOfAPictureAndNothingOfANonPicture) {
    const auto dir = std::filesystem::temp_directory_path();
    QImage image(900, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setPen(Qt::black);
        QFont font("DejaVu Sans");
        font.setPixelSize(48);
        p.setFont(font);
        p.drawText(QRect(20, 20, 860, 80), Qt::AlignLeft, "Deploy finished");
        p.drawText(QRect(20, 110, 860, 80), Qt::AlignLeft, "42 tests passed");
    }
    const auto png = dir / "ocr-sample.png";
    ASSERT_TRUE(image.save(QString::fromStdString(png.string()), "PNG"));
    const std::string text = read(brekOcrImage(png.c_str()));
    EXPECT_NE(text.find("Deploy finished"), std::string::npos) << text;
    EXPECT_NE(text.find("42 tests passed"), std::string::npos) << text;

    const auto junk = dir / "not-a-picture.png";
    std::ofstream(junk) << "plain words, not a PNG";
    EXPECT_EQ(read(brekOcrImage(junk.c_str())), "<null>");
    EXPECT_EQ(read(brekOcrImage((dir / "missing.png").c_str())), "<null>");
    EXPECT_EQ(read(brekOcrImage(nullptr)), "<null>");
}

}  // namespace
