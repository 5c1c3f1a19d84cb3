// Observable values: a value with a `changed` signal raised only when an assignment really changes
// it. Side effects that belong to a property (a preference write, an observer of the popover's
// visibility) are run by the owner's setter on every assignment, whatever set() answers.
#pragma once

#include <QObject>
#include <utility>

namespace BrantelRuntime {

class ObservableSignal : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
  signals:
    void changed();
};

template <class T>
class Observable : public ObservableSignal {
  public:
    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}

    const T& get() const { return value_; }
    const T& operator()() const { return value_; }

    // Stores `v`; raises `changed` and answers true only when it differs from the stored value.
    bool set(T v) {
        const bool differs = !(value_ == v);
        value_ = std::move(v);
        if (differs) emit changed();
        return differs;
    }

  private:
    T value_;
};

}  // namespace BrantelRuntime
