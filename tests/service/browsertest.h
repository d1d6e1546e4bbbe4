// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tests that play pages in a real embedded browser share (RunScript, from
// support/pagescript.h, comes with it).

#include "support/pagescript.h"

#include <QApplication>
#include <QSize>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>
#include <unistd.h>

// A browser window on the screen with a profile of its own (nothing kept from another
// test's pages), in which videos play without a click.
struct TestBrowser {
    explicit TestBrowser(QSize size)
        : profile(std::make_unique<QWebEngineProfile>()), page(std::make_unique<QWebEnginePage>(profile.get())),
          view(std::make_unique<QWebEngineView>())
    {
        page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        view->setPage(page.get());
        view->resize(size);
        view->show();
    }

    // In this order, so that they go in the reverse one.
    std::unique_ptr<QWebEngineProfile> profile;
    std::unique_ptr<QWebEnginePage> page;
    std::unique_ptr<QWebEngineView> view;
};

// The main() of such a test. As root (CI) the browser engine runs only without its sandbox.
#define TARNVIEW_BROWSER_TEST_MAIN(TestClass)                                                                          \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        if (::geteuid() == 0)                                                                                          \
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");                                                               \
        QApplication app(argc, argv);                                                                                  \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
