// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/browser.h"

#include <QStringList>
#include <QWidget>

namespace tarnview::testing {

// A browser that records what the program asks of it and answers from
// fields the test sets.
class FakeBrowser : public Browser {
    Q_OBJECT
public:
    // The widget is a child of `parent`, not of this object.
    explicit FakeBrowser(QWidget *parent) : Browser(parent), m_widget(new QWidget(parent)) {}

    QWidget *widget() const { return m_widget; }

    void navigate(const QString &address) override
    {
        navigations.append(address);
        if (allowNavigation(QUrl(address), true))
            currentLocation = address;
    }
    void refresh() override { ++refreshes; }
    void stop() override { ++stops; }
    void setSilent(bool on) override { silent = on; }
    // The page leaves its full-screen state, as the engine answers.
    void exitFullScreen() override
    {
        ++fullScreenExits;
        if (inFullScreen)
            requestFullScreen(false);
    }
    // The page asks for full screen (its button) or leaves it (its script).
    void requestFullScreen(bool on)
    {
        inFullScreen = on;
        emit fullScreenRequested(on);
    }
    bool busy() const override { return isBusy; }
    QString location() const override { return currentLocation; }
    QString cookie() const override { return cookies; }
    void setCookie(const QString &nameValue) override
    {
        assignedCookies.append(nameValue);
        cookies = cookies.isEmpty() ? nameValue : cookies + QStringLiteral("; ") + nameValue;
    }
    QString title() const override { return pageTitle; }
    void fillClickRead(const QString &inputId, const QString &value, const QString &buttonId,
                       const QString &outputId, std::function<void(std::optional<QString>)> done) override
    {
        conversions.append(value);
        if (!hasConversionPage || inputId != u"text1" || buttonId != u"OkCmd" || outputId != u"text2") {
            done(std::nullopt);
            return;
        }
        done(convertedPrefix + value);
    }

    // Simulates the engine asking before a navigation (a link in the page).
    bool askBeforeNavigate(const QString &address, bool mainFrame = true)
    {
        // Returns only the verdict: `navigations` and `currentLocation` stay untouched, unlike
        // with `navigate`.
        return allowNavigation(QUrl(address), mainFrame);
    }

    QStringList navigations;
    QStringList assignedCookies;
    QStringList conversions;
    QString currentLocation;
    QString cookies;
    QString pageTitle;
    QString convertedPrefix = QStringLiteral("tnurl://converted/");
    bool hasConversionPage = true;
    bool isBusy = false;
    bool silent = false;
    int refreshes = 0;
    int stops = 0;
    int fullScreenExits = 0;
    bool inFullScreen = false;

private:
    QWidget *m_widget;
};

} // namespace tarnview::testing
