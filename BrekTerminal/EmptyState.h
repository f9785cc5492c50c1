#pragma once
// What a page shows while it has nothing yet: an icon badge, a title, a short
// explanation, a few points, a main action with a note, and a card offering
// sample content; and the thin banner that marks sample content with a remove
// action. Both take their colours from the current theme and re-colour on
// every switch. Main thread.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

// The empty-state pages' button: prominent (accent fill) or plain.
class EmptyStateButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit EmptyStateButton(bool prominent, QWidget* parent = nullptr);
    bool prominent() const { return m_prominent; }
    bool compact = false;
    bool hovering = false;
    // The title's width in the system font (12 compact, 13 otherwise; semibold
    // when prominent, medium otherwise), rounded up, plus 22 compact or 32.
    int preferredWidth() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QFont titleFont() const;
    bool m_prominent;
};

// The small "SAMPLE" tag.
class SampleTag : public QWidget {
    Q_OBJECT
public:
    explicit SampleTag(QWidget* parent = nullptr);
    void applyColors();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QLabel* m_label;
};

class BrekEmptyStateView : public QWidget {
    Q_OBJECT
public:
    struct Point {
        QString symbol;
        QString text;
    };
    struct Content {
        QString symbol;
        QString title;
        QString body;
        std::vector<Point> points;
        QString primary;
        QString primaryNote;
        QString sampleTitle;
        QString sampleBody;
        QString sampleButton;
    };

    explicit BrekEmptyStateView(Content content, QWidget* parent = nullptr);

    std::function<void()> onPrimary;
    std::function<void()> onSample;

    // Lays the column out for width W from y = 0 and answers its height.
    int layoutColumn(int width);

    // The parts, for pages and tests that look at them.
    QWidget* badge() const { return m_badge; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* bodyLabel() const { return m_body; }
    const std::vector<QLabel*>& pointIcons() const { return m_pointIcons; }
    const std::vector<QLabel*>& pointLabels() const { return m_pointLabels; }
    EmptyStateButton* primaryButton() const { return m_primaryButton; }
    QLabel* primaryNote() const { return m_primaryNote; }
    QWidget* sampleCard() const { return m_sampleCard; }
    EmptyStateButton* sampleButton() const { return m_sampleButton; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void applyColors();

    Content m_content;
    QWidget* m_badge;
    QLabel* m_badgeIcon;
    QLabel* m_title;
    QLabel* m_body;
    std::vector<QLabel*> m_pointIcons;
    std::vector<QLabel*> m_pointLabels;
    EmptyStateButton* m_primaryButton;
    QLabel* m_primaryNote;
    QWidget* m_sampleCard;
    SampleTag* m_sampleTag;
    QLabel* m_sampleTitle;
    QLabel* m_sampleBody;
    EmptyStateButton* m_sampleButton;
};

class SampleBanner : public QWidget {
    Q_OBJECT
public:
    explicit SampleBanner(const QString& text, QWidget* parent = nullptr);
    std::function<void()> onRemove;

    QLabel* label() const { return m_label; }
    EmptyStateButton* removeButton() const { return m_removeButton; }

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void applyColors();

    QString m_text;
    SampleTag* m_tag;
    QLabel* m_label;
    EmptyStateButton* m_removeButton;
    QWidget* m_line;
};
