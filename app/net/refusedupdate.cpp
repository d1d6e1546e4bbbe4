// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/refusedupdate.h"

#include <QSettings>
#include <QStringList>

namespace tarnview {

namespace {

const QString kStore = QStringLiteral("tarnview");
const QString kRefusedKey = QStringLiteral("Update/Refused");

} // namespace

void RememberRefusedUpdate(const UpdateOffer &offer)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, kStore);
    // Both fields go under one key and replace the previous pair, so only the latest refused offer
    // is remembered.
    store.setValue(kRefusedKey, QStringList{offer.version, offer.url});
    // Written out before returning, so the record survives a process that ends right afterwards.
    store.sync();
}

bool IsRefusedUpdate(const UpdateOffer &offer)
{
    QSettings store(QSettings::IniFormat, QSettings::UserScope, kStore);
    const QStringList refused = store.value(kRefusedKey).toStringList();
    // A missing key gives an empty list; testing the size first keeps at() within range.
    return refused.size() == 2 && refused.at(0) == offer.version && refused.at(1) == offer.url;
}

} // namespace tarnview
