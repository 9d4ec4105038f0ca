// A value or the failure that replaced it: failures travel as values.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace korvel {

template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// A step that yields nothing but may fail.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : e_(E(std::move(f.error))) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }

    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

}  // namespace korvel

// Returns the failure of a step to the caller, whatever the caller yields:
// `KORVEL_TRY(read_field(node, out));`
#define KORVEL_TRY(...)                                                       \
    do {                                                                      \
        if (auto korvel_try_ = (__VA_ARGS__); !korvel_try_)                   \
            return ::korvel::fail(std::move(korvel_try_).error());            \
    } while (0)

// KORVEL_TRY_INTO(declaration, step): runs the step; on failure returns the failure from
// the enclosing function, else initialises or assigns `declaration` from the value.
//   KORVEL_TRY_INTO(ExprPtr left, prefix());
//   KORVEL_TRY_INTO(item.alias, alias());
// It expands to several statements: write it as a statement of its own, never as the
// lone body of an unbraced `if` or loop.
#define KORVEL_TRY_INTO(declaration, step) KORVEL_TRY_INTO_(declaration, step, KORVEL_TRY_NAME_(__LINE__))
#define KORVEL_TRY_NAME2_(line) korvel_try_##line
#define KORVEL_TRY_NAME_(line) KORVEL_TRY_NAME2_(line)
#define KORVEL_TRY_INTO_(declaration, step, tmp)               \
    auto tmp = (step);                                         \
    if (!tmp) return ::korvel::fail(std::move(tmp).error());   \
    declaration = std::move(tmp).value()
