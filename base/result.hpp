// Result<T, E>: a value or a typed error, carried by value. Errors never travel as exceptions
// across module boundaries; they are turned into a status, an HTTP answer, an exit code or a
// log line only where they are reported.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brantel_engine {

// The error half of a Result, so `return Err{e};` converts into any Result<T, E>.
template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Turns the error into another type, keeping the value.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (ok()) return std::move(*this).value();
        return Err{f(std::move(*this).error())};
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> e) : e_(std::move(e.error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (ok()) return {};
        return Err{f(std::move(*e_))};
    }

private:
    std::optional<E> e_;
};


}  // namespace brantel_engine

// Early return on error: `auto v = TRY(parse(bytes));`. The error converts into the enclosing
// function's error type when that type can be built from it.
#define TRY(expr)                                                     \
    ({                                                                \
        auto&& brantel_try_result_ = (expr);                          \
        if (!brantel_try_result_.ok())                                \
            return ::brantel_engine::Err{std::move(brantel_try_result_).error()}; \
        std::move(brantel_try_result_).value();                       \
    })

// Early return on error with the error first turned into the enclosing function's type.
#define TRY_MAP(expr, fn)                                             \
    ({                                                                \
        auto&& brantel_try_result_ = (expr);                          \
        if (!brantel_try_result_.ok())                                \
            return ::brantel_engine::Err{fn(std::move(brantel_try_result_).error())}; \
        std::move(brantel_try_result_).value();                       \
    })
