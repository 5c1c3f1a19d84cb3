/*
 * Finds, reads and installs the translation of one string table. The locale is turned into an
 * ordered list of folder names, and the first folder whose file parses to at least one entry
 * supplies the whole translation; languages are not merged. Parsing is a single forward pass in
 * which the helpers share one position and move it past what they have read. An error anywhere
 * refuses the whole file, so a half-read table is never installed.
 */
#include "app/runtime/translations.hpp"

#include <QFile>

namespace BrantelRuntime::Translations {

QStringList languages(const QLocale& locale) {
    // The tags as they are (and with underscores), then their languages alone.
    QStringList out, bases;
    const auto add = [](QStringList& list, const QString& name) {
        // A tag without a hyphen, such as "de", is the same in both spellings and is its own base;
        // it stays once, at its first place.
        if (!name.isEmpty() && !list.contains(name)) list << name;
    };
    for (const QString& tag : locale.uiLanguages()) {
        // English is the built-in language: nothing after it is looked at.
        if (tag == QLatin1String("C") || tag.startsWith(QLatin1String("en"))) break;
        QString underscored = tag;
        underscored.replace(QLatin1Char('-'), QLatin1Char('_'));
        add(out, underscored);
        add(out, tag);
        add(bases, tag.section(QLatin1Char('-'), 0, 0));
    }
    // Bases come after all full tags: the tags "pt-BR", "de" give pt_BR, pt-BR, de, pt.
    for (const QString& base : bases) add(out, base);
    return out;
}

namespace {

// Reads one quoted string at `at` (on its opening quote); moves `at` past the closing one.
std::optional<std::string> quoted(const QByteArray& text, qsizetype& at) {
    std::string out;
    // The first step skips the opening quote. Other bytes are copied unchanged, which keeps UTF-8
    // whole because its multi-byte sequences contain no quote or backslash byte.
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            ++at;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at >= text.size()) return std::nullopt;
        switch (text[at]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '"':
            case '\\':
                out += text[at];
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

// Moves `at` past spaces, line breaks and comments.
bool skipBlank(const QByteArray& text, qsizetype& at) {
    // Reaching the end of the text is a success, so callers must check `at` before reading a
    // character. Only an unclosed block comment gives false.
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (text.mid(at, 2) == "/*") {
            const qsizetype end = text.indexOf("*/", at + 2);
            if (end < 0) return false;
            at = end + 2;
        } else if (text.mid(at, 2) == "//") {
            const qsizetype end = text.indexOf('\n', at);
            at = end < 0 ? text.size() : end + 1;
        } else {
            break;
        }
    }
    return true;
}

}  // namespace

std::optional<BrantelKit::Strings::Translation> parse(const QByteArray& text) {
    BrantelKit::Strings::Translation out;
    qsizetype at = 0;
    const auto expect = [&](char c) {
        if (!skipBlank(text, at) || at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    for (;;) {
        if (!skipBlank(text, at)) return std::nullopt;
        // Between entries is the one place where the text may end.
        if (at >= text.size()) return out;
        if (text[at] != '"') return std::nullopt;
        auto key = quoted(text, at);
        if (!key || !expect('=') || !skipBlank(text, at) || at >= text.size() || text[at] != '"')
            return std::nullopt;
        auto value = quoted(text, at);
        if (!value || !expect(';')) return std::nullopt;
        // A repeated key keeps its last value.
        out[*key] = *value;
    }
}

bool load(BrantelKit::Strings::Table table, std::string_view name, const QString& folder,
          const QLocale& locale) {
    const QString file = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
                         QStringLiteral(".strings");
    for (const QString& language : languages(locale)) {
        QFile f(folder + QLatin1Char('/') + language + QStringLiteral(".lproj/") + file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        auto sentences = parse(f.readAll());
        // A file that is refused or has no entries counts as absent, and the next language gets
        // its turn.
        if (!sentences || sentences->empty()) continue;
        BrantelKit::Strings::setTranslation(table, std::move(*sentences));
        return true;
    }
    // Without this, the sentences of an earlier load would stay after a change of language.
    BrantelKit::Strings::setTranslation(table, {});
    return false;
}

}  // namespace BrantelRuntime::Translations
