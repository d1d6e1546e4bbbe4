// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <utility>
#include <variant>

namespace tarnview {

// Why something did not work, in a short text. Each function says whom the
// text is for: most are for the log; a few are written for the user.
struct Failure {
    QString reason;
};

// The outcome of an operation of the program's core: a value, or the reason
// why there is none. Code with widgets turns a failure into a message box;
// code without them passes it on or logs it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : m_state(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T &value() const { return std::get<0>(m_state); }
    const T &operator*() const { return value(); }
    const T *operator->() const { return &value(); }

    // Only when !ok().
    const QString &reason() const { return std::get<1>(m_state).reason; }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Failure> m_state;
};

// The outcome of an operation that gives nothing back when it works.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : m_failure(std::move(failure)), m_ok(false) {}

    bool ok() const { return m_ok; }
    explicit operator bool() const { return ok(); }
    const QString &reason() const { return m_failure.reason; }

private:
    Failure m_failure;
    bool m_ok = true;
};

} // namespace tarnview
