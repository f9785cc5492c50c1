#pragma once
// The pane's native window, shared by the files that make up the view: the
// owner creates it, the drawing code renders into it.

#include "TerminalView.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWindow>

// The native window the pane draws into. It fills the pane; its input goes
// to the pane, and it asks the pane for a frame when it is exposed.
class TerminalView::Surface : public QWindow {
public:
    explicit Surface(TerminalView* view) : m_view(view) {
        setSurfaceType(QSurface::OpenGLSurface);
        setFormat(QSurfaceFormat::defaultFormat());
    }

protected:
    void exposeEvent(QExposeEvent*) override {
        if (isExposed()) m_view->renderNow(true);
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Leave) QCoreApplication::sendEvent(m_view, event);
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            if (event->type() == QEvent::MouseButtonPress && !m_view->hasFocus()) m_view->setFocus(Qt::MouseFocusReason);
            QCoreApplication::sendEvent(m_view, event);
            return true;
        default:
            return QWindow::event(event);
        }
    }

private:
    TerminalView* m_view;
};
