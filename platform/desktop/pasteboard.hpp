// Pasteboard: the desktop's clipboard. Clearing empties the clipboard and, where the desktop has
// one (X11), the primary selection too: a pasted secret can sit in either.
#pragma once

#include <QString>
#include <optional>

namespace brantel_platform {

class Pasteboard {
  public:
    virtual ~Pasteboard() = default;
    virtual void clear() = 0;
    virtual void setText(const QString& text) = 0;
};

// Over QClipboard (needs the application object).
class SystemPasteboard final : public Pasteboard {
  public:
    void clear() override;
    void setText(const QString& text) override;
};

class FakePasteboard final : public Pasteboard {
  public:
    void clear() override {
        text_.reset();
        ++clears_;
    }
    void setText(const QString& text) override { text_ = text; }
    std::optional<QString> text() const { return text_; }
    int clears() const { return clears_; }

  private:
    std::optional<QString> text_;
    int clears_ = 0;
};

}  // namespace brantel_platform
