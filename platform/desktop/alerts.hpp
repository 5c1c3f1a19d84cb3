// Alerts: modal questions to the person (a title, a sentence, buttons); the answer comes back as
// the index of the button chosen, through a callback, so the GUI thread never blocks.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

namespace brantel_platform {

struct Question {
    QString title;
    QString text;  // shown as plain text
    QStringList buttons;
    // The text can be selected (and so copied) with the mouse and the keyboard.
    bool selectableText = false;
    bool operator==(const Question&) const = default;
};

class Alerts {
  public:
    virtual ~Alerts() = default;
    virtual void ask(const Question& question, std::function<void(int button)> answer) = 0;
};

class FakeAlerts final : public Alerts {
  public:
    void ask(const Question& q, std::function<void(int)> answer) override {
        asked.push_back(q);
        int pick = 0;
        if (!answers.empty()) {
            pick = answers.front();
            answers.pop_front();
        }
        answer(pick);
    }
    std::deque<int> answers;
    std::vector<Question> asked;
};

}  // namespace brantel_platform
