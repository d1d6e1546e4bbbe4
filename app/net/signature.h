// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/result.h"

#include <QString>

namespace tarnview {

// Size of a raw Ed25519 signature, the whole content of a detached ".sig" file.
inline constexpr qsizetype kEd25519SignatureBytes = 64;

// Checks that `sigFile` holds a raw 64-byte Ed25519 signature of the exact
// bytes of `file`, made with the private half of the PEM public key stored
// at `publicKeyPem` (a path, from the setting TARNVIEW_UPDATE_KEY).
// Succeeds only for a good signature. Otherwise the reason is a short text
// for the user: no key configured, key unreadable, not an Ed25519 key,
// updater missing, signature missing or malformed, signature does not match.
Result<void> VerifyUpdaterSignature(const QString &file, const QString &sigFile, const QString &publicKeyPem);

} // namespace tarnview
